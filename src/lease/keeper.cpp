// The lease keeper's tasks: seeking and renewing the lease, the deadline by
// which an unrenewed lease stops scheduling, and the heartbeat.
#include "lease/keeper.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <string>
#include <utility>
#include <vector>

#include "lease/keys.h"
#include "logship/logger.h"
#include "redis/client.h"

namespace dravo::lease {

namespace {

// Extends the lease only while it still holds our name: a lease that lapsed
// and went to another instance is never taken back by a late renewal.
constexpr const char* kRenewScript = R"(
if redis.call('GET', KEYS[1]) == ARGV[1] then
  return redis.call('PEXPIRE', KEYS[1], ARGV[2])
end
return 0)";

// The heartbeat, with the instance's name in the set the leader looks through.
constexpr const char* kBeatScript = R"(
redis.call('SET', KEYS[1], ARGV[2], 'PX', ARGV[3])
redis.call('SADD', KEYS[2], ARGV[1])
return 1)";

// Gives the lease back only while it holds our name.
constexpr const char* kReleaseScript = R"(
if redis.call('GET', KEYS[1]) == ARGV[1] then
  return redis.call('DEL', KEYS[1])
end
return 0)";

constexpr const char* kEndBeatScript = "return redis.call('DEL', KEYS[1])";

int64_t UnixMillisNow() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(runtime::Now().time_since_epoch())
      .count();
}

}  // namespace

LeaseKeeper::LeaseKeeper(std::shared_ptr<const redis::Client> client, std::string instance,
                         Timing timing, OnChange on_change)
    : client_(std::move(client)),
      instance_(std::move(instance)),
      on_change_(std::move(on_change)),
      machine_(timing),
      attempt_timer_(runtime::Loop()),
      deadline_timer_(runtime::Loop()),
      beat_timer_(runtime::Loop()) {}

Task<void> LeaseKeeper::Start() {
  co_await BeatOnce();
  runtime::Spawn(Beat(shared_from_this()));
  runtime::Spawn(WatchDeadline(shared_from_this()));
  runtime::Spawn(SeekAndRenew(shared_from_this()));
}

void LeaseKeeper::Resign() {
  stepped_aside_ = true;
  attempt_timer_.cancel();
  deadline_timer_.cancel();
  if (machine_.Resign()) Changed("it is stopping");
}

Task<Err> LeaseKeeper::GiveBack() {
  std::vector<std::string> keys{kLeaderKey};
  std::vector<std::string> args{instance_};
  auto released = co_await client_->EvalInteger(kReleaseScript, std::move(keys), std::move(args));
  co_return released.err;
}

Task<Err> LeaseKeeper::Leave() {
  left_ = true;
  beat_timer_.cancel();
  std::vector<std::string> keys{AliveKey(instance_)};
  std::vector<std::string> args;
  auto removed = co_await client_->EvalInteger(kEndBeatScript, std::move(keys), std::move(args));
  co_return removed.err;
}

Task<void> LeaseKeeper::SeekAndRenew(std::shared_ptr<LeaseKeeper> /*self*/) {
  const std::chrono::milliseconds lease = machine_.timing().lease;
  while (!stepped_aside_) {
    attempt_timer_.expires_at(machine_.NextAttemptAt());
    co_await attempt_timer_.async_wait(asio::as_tuple(asio::use_awaitable));
    if (stepped_aside_) break;

    const TimePoint sent = Clock::now();
    Answer answer = Answer::kFailed;
    if (!machine_.leading()) {
      auto taken = co_await client_->SetIfAbsent(kLeaderKey, instance_, lease);
      if (!taken.err) answer = taken.value ? Answer::kOurs : Answer::kRefused;
    }
    // Renewing; or the lease that refused the take may hold our own name: left by
    // this instance before a crash and restart, or kept after it stepped down
    // on time. Its name tells no other instance leads, so it is taken up at once.
    if (machine_.leading() || answer == Answer::kRefused) {
      std::vector<std::string> keys{kLeaderKey};
      std::vector<std::string> args{instance_, std::to_string(lease.count())};
      auto renewed = co_await client_->EvalInteger(kRenewScript, std::move(keys), std::move(args));
      answer =
          renewed.err ? Answer::kFailed : (renewed.value == 1 ? Answer::kOurs : Answer::kRefused);
    }
    // A lease taken meanwhile is given back by GiveBack's script, which the
    // server runs after this command.
    if (stepped_aside_) break;

    if (machine_.OnAnswer(sent, Clock::now(), answer)) {
      if (machine_.leading()) {
        Changed("it took the lease");
      } else if (answer == Answer::kRefused) {
        Changed("the lease is no longer its own");
      } else {
        Changed("the lease could not be renewed in time");
      }
    }
    deadline_timer_.cancel();  // the deadline moved: watch the new one
  }
}

Task<void> LeaseKeeper::WatchDeadline(std::shared_ptr<LeaseKeeper> /*self*/) {
  while (!stepped_aside_) {
    deadline_timer_.expires_at(machine_.leading() ? machine_.StepDownAt() : TimePoint::max());
    co_await deadline_timer_.async_wait(asio::as_tuple(asio::use_awaitable));
    if (stepped_aside_) break;
    if (machine_.OnClock(Clock::now())) Changed("the lease could not be renewed in time");
  }
}

Task<void> LeaseKeeper::Beat(std::shared_ptr<LeaseKeeper> /*self*/) {
  while (!left_) {
    beat_timer_.expires_after(machine_.timing().RenewEvery());
    co_await beat_timer_.async_wait(asio::as_tuple(asio::use_awaitable));
    if (left_) break;
    co_await BeatOnce();
  }
}

Task<Err> LeaseKeeper::BeatOnce() {
  const auto ttl = machine_.timing().lease * kHeartbeatLeases;
  std::vector<std::string> keys{AliveKey(instance_), kInstancesKey};
  std::vector<std::string> args{instance_, std::to_string(UnixMillisNow()),
                                std::to_string(ttl.count())};
  // A failed beat is not reported: the failing Redis shows in the consumer's
  // own lines, and the next beat comes a third of a lease later.
  auto beat = co_await client_->EvalInteger(kBeatScript, std::move(keys), std::move(args));
  co_return beat.err;
}

void LeaseKeeper::Changed(const char* why) {
  const std::string who = "instance \"" + instance_ + "\" ";
  if (machine_.leading()) {
    logship::DefaultLogger().Log(logship::Level::kInfo,
                                 who + "leads: " + why + " " + kLeaderKey + " for " +
                                     std::to_string(machine_.timing().lease.count()) + " ms");
  } else {
    // A graceful stop is news; losing the lease while running is a warning.
    const auto level = stepped_aside_ ? logship::Level::kInfo : logship::Level::kWarning;
    logship::DefaultLogger().Log(level, who + "stopped leading: " + why);
  }
  on_change_(machine_.leading());
}

}  // namespace dravo::lease
