// The lease keeper's tasks: claiming the name, seeking and renewing the
// lease, the deadline by which an unrenewed lease stops scheduling, and the
// heartbeat.
#include "lease/keeper.h"

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "lease/keys.h"
#include "lease/scripts.h"
#include "lease/stopped.h"
#include "logship/logger.h"
#include "redis/client.h"

namespace dravo::lease {

namespace {

using namespace std::chrono_literals;

// Takes the lease when it is free (ARGV[4] is "1") and extends it while it
// holds our name; a lease that lapsed and went to another instance is never
// taken back by a late renewal. A lease in our own name while we do not lead
// was left by this name's last process (it crashed, and this one claimed the
// name after its heartbeat had lapsed) or kept after we stepped down on time:
// no other instance leads, so it is taken up at once. -1: another process has
// taken the name, so nothing is done in it.
const std::string& LeaseScript() {
  static const std::string script = std::string(kNameIsOursLua) + R"(
if not name_is_ours(KEYS[2], ARGV[2]) then return -1 end
local holder = redis.call('GET', KEYS[1])
if holder == ARGV[1] then
  redis.call('PEXPIRE', KEYS[1], ARGV[3])
  return 1
end
if holder == false and ARGV[4] == '1' then
  redis.call('SET', KEYS[1], ARGV[1], 'PX', ARGV[3])
  return 1
end
return 0)";
  return script;
}

// The heartbeat, "<token> <ms since the epoch>", with the instance's name in
// the set the leader looks through. Held under another token (and not forced
// by ARGV[4]), it is left alone and the answer is the time of that process's
// last beat, which changes whenever it beats.
const std::string& BeatScript() {
  static const std::string script = std::string(kNameIsOursLua) + R"(
if ARGV[4] ~= '1' and not name_is_ours(KEYS[1], ARGV[2]) then
  local beat = redis.call('GET', KEYS[1])
  return tonumber(string.match(beat, '%d+$')) or 1
end
redis.call('SET', KEYS[1], ARGV[2] .. ' ' .. ARGV[3], 'PX', ARGV[5])
redis.call('SADD', KEYS[2], ARGV[1])
return 0)";
  return script;
}

// Gives the lease back only while it holds our name and the name is ours.
const std::string& ReleaseScript() {
  static const std::string script = std::string(kNameIsOursLua) + R"(
if redis.call('GET', KEYS[1]) == ARGV[1] and name_is_ours(KEYS[2], ARGV[2]) then
  return redis.call('DEL', KEYS[1])
end
return 0)";
  return script;
}

// Removes the heartbeat only while it is this process's.
constexpr const char* kEndBeatScript = R"(
local beat = redis.call('GET', KEYS[1])
if beat and string.match(beat, '^%S+') == ARGV[1] then return redis.call('DEL', KEYS[1]) end
return 0)";

int64_t UnixMillisNow() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(runtime::Now().time_since_epoch())
      .count();
}

// Tells this process from any other that starts with the same name.
std::string DrawToken() {
  std::random_device device;
  const uint64_t bits = (static_cast<uint64_t>(device()) << 32) ^ device();
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(bits));
  return text;
}

}  // namespace

LeaseKeeper::LeaseKeeper(std::shared_ptr<const redis::Client> client, std::string instance,
                         Timing timing, OnChange on_change, OnNameTaken on_name_taken,
                         runtime::Supervisor* supervisor)
    : client_(std::move(client)),
      instance_(std::move(instance)),
      token_(DrawToken()),
      on_change_(std::move(on_change)),
      on_name_taken_(std::move(on_name_taken)),
      supervisor_(supervisor),
      machine_(timing) {}

Task<Err> LeaseKeeper::Start() {
  const Timing& timing = machine_.timing();
  // A process that still beats under the name renews within a third of a
  // lease; one that died leaves a heartbeat that lapses within its life.
  const TimePoint give_up = Clock::now() + timing.HeartbeatLife();
  const auto look_every = std::max<std::chrono::milliseconds>(50ms, timing.RenewEvery() / 4);
  std::optional<int64_t> seen;
  for (;;) {
    auto beat = co_await BeatOnce(Clock::now() >= give_up);
    // Unanswered, the name cannot be checked now; the beats that follow claim
    // it, or find that another process holds it.
    if (beat.err || beat.value == 0) break;
    if (seen && *seen != beat.value) {
      co_return MakeErr("instance \"" + instance_ + "\" runs in another process: its heartbeat " +
                        AliveKey(instance_) + " is renewed under another token");
    }
    if (!seen) {
      logship::DefaultLogger().Log(logship::Level::kWarning,
                                   "instance \"" + instance_ + "\": " + AliveKey(instance_) +
                                       " is held by another process; waiting up to " +
                                       std::to_string(timing.HeartbeatLife().count()) +
                                       " ms to see whether it still beats");
    }
    seen = beat.value;
    co_await runtime::Sleep(look_every);
  }
  if (seen) {
    logship::DefaultLogger().Log(
        logship::Level::kWarning,
        "instance \"" + instance_ +
            "\": the process that held its name stopped beating; taken over");
  }
  beat_tasks_.Spawn(Supervised("heartbeat", [this] { return Beat(); }));
  lease_tasks_.Spawn(Supervised("lease deadline", [this] { return WatchDeadline(); }));
  lease_tasks_.Spawn(Supervised("lease keeper", [this] { return SeekAndRenew(); }));
  co_return Err{};
}

Task<void> LeaseKeeper::Supervised(const char* name, runtime::Supervisor::Worker work) {
  if (supervisor_ == nullptr) {
    co_await work();
  } else {
    co_await supervisor_->Run(name, std::move(work));
  }
}

bool LeaseKeeper::StillLeading() {
  if (machine_.OnClock(Clock::now())) {
    Changed("the lease could not be renewed in time");
    deadline_moved_.NotifyAll();
  }
  return machine_.leading();
}

Fence LeaseKeeper::MakeFence() {
  return Fence([this] { return StillLeading(); }, instance_, token_);
}

void LeaseKeeper::Resign() {
  lease_tasks_.Stop();
  if (machine_.Resign()) Changed("it is stopping", true);
}

Task<Err> LeaseKeeper::GiveBack() {
  std::vector<std::string> keys{kLeaderKey, AliveKey(instance_)};
  std::vector<std::string> args{instance_, token_};
  auto released = co_await client_->EvalInteger(ReleaseScript(), std::move(keys), std::move(args));
  co_return released.err;
}

Task<Err> LeaseKeeper::Leave(TimePoint deadline) {
  lease_tasks_.Stop();
  beat_tasks_.Stop();
  co_await lease_tasks_.WaitEnded(deadline);
  co_await beat_tasks_.WaitEnded(deadline);
  // A heartbeat under another token is that process's own.
  if (name_taken_) co_return Err{};
  std::vector<std::string> keys{AliveKey(instance_)};
  std::vector<std::string> args{token_};
  auto removed = co_await client_->EvalInteger(kEndBeatScript, std::move(keys), std::move(args));
  co_return removed.err;
}

TimePoint LeaseKeeper::FirstVerdictAt() const {
  if (cut_off_) return TimePoint::max();
  return std::max(led_since_, back_at_) + machine_.timing().HeartbeatLife();
}

Task<void> LeaseKeeper::SeekAndRenew() {
  const std::chrono::milliseconds lease = machine_.timing().lease;
  asio::steady_timer attempt_timer(co_await asio::this_coro::executor);
  for (;;) {
    attempt_timer.expires_at(machine_.NextAttemptAt());
    co_await attempt_timer.async_wait(asio::use_awaitable);

    const TimePoint sent = Clock::now();
    std::vector<std::string> keys{kLeaderKey, AliveKey(instance_)};
    std::vector<std::string> args{instance_, token_, std::to_string(lease.count()),
                                  machine_.leading() ? "0" : "1"};
    auto answered = co_await client_->EvalInteger(LeaseScript(), std::move(keys), std::move(args));
    const bool stopped = co_await Stopped();
    if (stopped) co_return;
    Reached(!answered.err);
    if (!answered.err && answered.value == -1) co_return NameTaken();
    const Answer answer = answered.err          ? Answer::kFailed
                          : answered.value == 1 ? Answer::kOurs
                                                : Answer::kRefused;
    // After a resignation the machine takes up no answer: a lease taken
    // meanwhile is given back by GiveBack's script, which the server runs
    // after this one.
    if (machine_.OnAnswer(sent, Clock::now(), answer)) {
      if (machine_.leading()) {
        terms_++;
        led_since_ = Clock::now();
        Changed("it took the lease");
      } else if (answer == Answer::kRefused) {
        Changed("the lease is no longer its own");
      } else {
        Changed("the lease could not be renewed in time");
      }
    }
    deadline_moved_.NotifyAll();  // the deadline moved: watch the new one
  }
}

Task<void> LeaseKeeper::WatchDeadline() {
  for (;;) {
    const TimePoint step_down = machine_.leading() ? machine_.StepDownAt() : TimePoint::max();
    co_await deadline_moved_.WaitUntil(step_down);
    const bool stopped = co_await Stopped();
    if (stopped) co_return;
    if (machine_.OnClock(Clock::now())) Changed("the lease could not be renewed in time");
  }
}

Task<void> LeaseKeeper::Beat() {
  asio::steady_timer beat_timer(co_await asio::this_coro::executor);
  for (;;) {
    beat_timer.expires_after(machine_.timing().RenewEvery());
    co_await beat_timer.async_wait(asio::use_awaitable);
    // A failed beat is not reported: the failing Redis shows in the consumer's
    // own lines, and the next beat comes a third of a lease later.
    auto beat = co_await BeatOnce(false);
    const bool stopped = co_await Stopped();
    if (stopped) co_return;
    if (!beat.err && beat.value != 0) co_return NameTaken();
  }
}

Task<redis::Result<int64_t>> LeaseKeeper::BeatOnce(bool force) {
  const auto ttl = machine_.timing().HeartbeatLife();
  std::vector<std::string> keys{AliveKey(instance_), kInstancesKey};
  std::vector<std::string> args{instance_, token_, std::to_string(UnixMillisNow()),
                                force ? "1" : "0", std::to_string(ttl.count())};
  auto beat = co_await client_->EvalInteger(BeatScript(), std::move(keys), std::move(args));
  const bool stopped = co_await Stopped();
  if (!stopped) Reached(!beat.err);
  co_return beat;
}

void LeaseKeeper::Reached(bool reached) {
  if (!reached) {
    cut_off_ = true;
  } else if (cut_off_) {
    cut_off_ = false;
    back_at_ = Clock::now();
  }
}

void LeaseKeeper::NameTaken() {
  if (name_taken_) return;
  name_taken_ = true;
  logship::DefaultLogger().Error("instance \"" + instance_ + "\": another process took its name (" +
                                 AliveKey(instance_) +
                                 " holds another token); it stops leading and consuming");
  lease_tasks_.Stop();
  beat_tasks_.Stop();
  if (machine_.Resign()) Changed("another process took its name");
  on_name_taken_();
}

void LeaseKeeper::Changed(const char* why, bool graceful) {
  const std::string who = "instance \"" + instance_ + "\" ";
  if (machine_.leading()) {
    logship::DefaultLogger().Log(logship::Level::kInfo,
                                 who + "leads: " + why + " " + kLeaderKey + " for " +
                                     std::to_string(machine_.timing().lease.count()) + " ms");
  } else {
    // A graceful stop is news; losing the lease while running is a warning.
    const auto level = graceful ? logship::Level::kInfo : logship::Level::kWarning;
    logship::DefaultLogger().Log(level, who + "stopped leading: " + why);
  }
  on_change_(machine_.leading());
}

}  // namespace dravo::lease
