// Moving the processing lists of dead instances back onto the request queue.
#include "lease/reclaim.h"

#include <vector>

#include "diag/line.h"
#include "lease/keys.h"
#include "logship/logger.h"
#include "redis/client.h"

namespace dravo::lease {

namespace {

// Checked and moved by a script, so an instance that comes back meanwhile
// keeps its list. The consumer takes from the queue's right end and its
// processing list holds the newest request on the left: moving left to right
// puts the oldest request at the queue's right end, to be served first. At
// most ARGV[2] requests move per call, so a long list never holds the server
// up for long; the instance leaves the set once its list is empty.
constexpr const char* kReclaimScript = R"(
if redis.call('EXISTS', KEYS[1]) == 1 then return -1 end
local moved = 0
while moved < tonumber(ARGV[2]) and redis.call('LMOVE', KEYS[2], KEYS[3], 'LEFT', 'RIGHT') do
  moved = moved + 1
end
if moved < tonumber(ARGV[2]) then redis.call('SREM', KEYS[4], ARGV[1]) end
return moved)";

constexpr int64_t kMovesPerCall = 1000;

// Moves the whole list of one instance whose heartbeat has expired; 0 when it
// is alive.
Task<int64_t> ReclaimOne(const redis::Client& client, const std::string& instance,
                         const std::string& list, const std::string& queue) {
  int64_t total = 0;
  for (;;) {
    std::vector<std::string> keys{AliveKey(instance), list, queue, kInstancesKey};
    std::vector<std::string> args{instance, std::to_string(kMovesPerCall)};
    auto moved = co_await client.EvalInteger(kReclaimScript, std::move(keys), std::move(args));
    if (moved.err || moved.value <= 0) co_return total;
    total += moved.value;
    if (moved.value < kMovesPerCall) co_return total;
  }
}

}  // namespace

Task<int64_t> ReclaimOrphans(const redis::Client& client, std::string self, std::string queue,
                             ProcessingListName processing_list) {
  auto members = co_await client.SMembers(kInstancesKey);
  if (members.err) co_return 0;
  int64_t total = 0;
  for (const std::string& instance : members.value) {
    if (instance == self) continue;
    const std::string list = processing_list(instance);
    const int64_t moved = co_await ReclaimOne(client, instance, list, queue);
    if (moved == 0) continue;
    total += moved;
    logship::DefaultLogger().Log(logship::Level::kWarning,
                                 "instance \"" + instance +
                                     "\" has no heartbeat: " + diag::CountOf(moved, "request") +
                                     " of " + list + " moved back onto " + queue);
  }
  co_return total;
}

}  // namespace dravo::lease
