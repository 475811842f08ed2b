// Moving the processing lists of dead instances back onto the request queue.
#include "lease/reclaim.h"

#include <vector>

#include "diag/line.h"
#include "lease/keys.h"
#include "logship/logger.h"
#include "redis/client.h"

namespace dravo::lease {

namespace {

using redis::Result;

// Checked and moved by a script, so an instance that comes back meanwhile
// keeps its list. The consumer takes from the queue's right end and its
// processing list holds the newest request on the left: moving left to right
// puts the oldest request at the queue's right end, to be served first. At
// most ARGV[1] requests move per call, so a long list never holds the server
// up for long.
constexpr const char* kReclaimScript = R"(
if redis.call('EXISTS', KEYS[1]) == 1 then return -1 end
local moved = 0
while moved < tonumber(ARGV[1]) and redis.call('LMOVE', KEYS[2], KEYS[3], 'LEFT', 'RIGHT') do
  moved = moved + 1
end
return moved)";

// The instance leaves the set only while it is still dead and its list empty.
constexpr const char* kLeaveScript = R"(
if redis.call('EXISTS', KEYS[1]) == 1 or redis.call('LLEN', KEYS[2]) > 0 then return 0 end
return redis.call('SREM', KEYS[3], ARGV[1]))";

constexpr const char* kAliveScript = "return redis.call('EXISTS', KEYS[1])";

constexpr int64_t kMovesPerCall = 1000;

// Moves the whole list of one instance whose heartbeat has expired.
Task<Result<int64_t>> MoveBack(const redis::Client& client, const std::string& instance,
                               const std::string& list, const std::string& queue) {
  int64_t total = 0;
  for (;;) {
    std::vector<std::string> keys{AliveKey(instance), list, queue};
    std::vector<std::string> args{std::to_string(kMovesPerCall)};
    auto moved = co_await client.EvalInteger(kReclaimScript, std::move(keys), std::move(args));
    if (moved.err) co_return Result<int64_t>{total, moved.err};
    if (moved.value < 0) co_return Result<int64_t>{total, std::nullopt};  // alive again
    total += moved.value;
    if (moved.value < kMovesPerCall) co_return Result<int64_t>{total, std::nullopt};
  }
}

void Warn(const std::string& text) { logship::DefaultLogger().Log(logship::Level::kWarning, text); }

// A step of a pass that failed: the requests it was to move stay where they
// are until a later pass, and the operator learns why (one entry a minute
// for each step, as an outage fails every pass alike).
void WarnFailed(const char* step, const std::string& text, const Error& err) {
  logship::DefaultLogger().LogLimited(logship::Level::kWarning, std::string("reclaim ") + step,
                                      text + ": " + err.message);
}

// One instance of the set, unless it is alive: its connections end first, so
// that no blocking move of a frozen process can take a request after its
// list was emptied; then its list goes back; it leaves the set once it has
// neither a request nor a connection left. Gives the requests moved.
Task<int64_t> ReclaimOne(const redis::Client& client, const std::string& instance,
                         const std::string& list, const std::string& queue) {
  std::vector<std::string> alive_keys{AliveKey(instance)};
  std::vector<std::string> no_args;
  auto alive = co_await client.EvalInteger(kAliveScript, std::move(alive_keys), std::move(no_args));
  if (alive.err) {
    WarnFailed("heartbeat check",
               "reclaiming: the heartbeat of instance \"" + instance +
                   "\" could not be checked, its requests stay in " + list + " for now",
               *alive.err);
  }
  if (alive.err || alive.value != 0) co_return 0;
  const std::string who = "instance \"" + instance + "\" has no heartbeat: ";
  auto ended = co_await client.EndClientsOf(instance);
  if (ended.value > 0) {
    Warn(who + "ended " + diag::CountOf(ended.value, "connection") + " of it on the server");
  }
  // With a connection maybe left that could still take, the list is not
  // emptied now: the next pass tries again.
  if (ended.err) {
    WarnFailed("end connections",
               who + "its connections on the server could not be ended, its requests stay in " +
                   list + " for now",
               *ended.err);
    co_return 0;
  }
  auto moved = co_await MoveBack(client, instance, list, queue);
  if (moved.value > 0) {
    Warn(who + diag::CountOf(moved.value, "request") + " of " + list + " moved back onto " + queue);
  }
  if (moved.err) {
    WarnFailed(
        "move back",
        who + "moving " + list + " back onto " + queue + " failed, the rest stays there for now",
        *moved.err);
    co_return moved.value;
  }
  auto left = co_await client.CountClientsOf(instance);
  if (left.err) {
    WarnFailed(
        "count connections",
        who + "its connections could not be counted, it stays in " + kInstancesKey + " for now",
        *left.err);
  }
  if (left.err || left.value > 0) co_return moved.value;
  std::vector<std::string> keys{AliveKey(instance), list, kInstancesKey};
  std::vector<std::string> args{instance};
  // Should this fail, the instance stays in the set, and the next pass,
  // which finds its list empty, tries again.
  auto removed = co_await client.EvalInteger(kLeaveScript, std::move(keys), std::move(args));
  if (removed.err) {
    logship::DefaultLogger().LogLimited(
        logship::Level::kWarning, "reclaim leave",
        who + "left in " + kInstancesKey + " for now: " + removed.err->message);
  }
  co_return moved.value;
}

}  // namespace

Task<int64_t> ReclaimOrphans(const redis::Client& client, std::string self, std::string queue,
                             ProcessingListName processing_list) {
  auto members = co_await client.SMembers(kInstancesKey);
  if (members.err) {
    WarnFailed("instances", std::string("reclaiming: ") + kInstancesKey + " could not be read",
               *members.err);
    co_return 0;
  }
  int64_t total = 0;
  for (const std::string& instance : members.value) {
    if (instance == self) continue;
    total += co_await ReclaimOne(client, instance, processing_list(instance), queue);
  }
  co_return total;
}

}  // namespace dravo::lease
