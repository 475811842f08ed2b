// Moving the processing lists of dead instances back onto the request queue.
#include "lease/reclaim.h"

#include <vector>

#include "lease/keys.h"
#include "logship/logger.h"
#include "redis/client.h"

namespace dravo::lease {

namespace {

// Checked and moved in one script, so an instance that comes back meanwhile
// keeps its list. The consumer takes from the queue's right end and its
// processing list holds the newest request on the left: moving left to right
// puts the oldest request at the queue's right end, to be served first.
constexpr const char* kReclaimScript = R"(
if redis.call('EXISTS', KEYS[1]) == 1 then return -1 end
local moved = 0
while redis.call('LMOVE', KEYS[2], KEYS[3], 'LEFT', 'RIGHT') do moved = moved + 1 end
redis.call('SREM', KEYS[4], ARGV[1])
return moved)";

}  // namespace

Task<int64_t> ReclaimOrphans(const redis::Client& client, std::string self, std::string queue,
                             ProcessingListName processing_list) {
  auto members = co_await client.SMembers(kInstancesKey);
  if (members.err) co_return 0;
  int64_t total = 0;
  for (const std::string& instance : members.value) {
    if (instance == self) continue;
    const std::string list = processing_list(instance);
    std::vector<std::string> keys{AliveKey(instance), list, queue, kInstancesKey};
    std::vector<std::string> args{instance};
    auto moved = co_await client.EvalInteger(kReclaimScript, std::move(keys), std::move(args));
    if (moved.err || moved.value <= 0) continue;
    total += moved.value;
    logship::DefaultLogger().Log(logship::Level::kWarning,
                                 "instance \"" + instance +
                                     "\" has no heartbeat: " + std::to_string(moved.value) +
                                     " requests of " + list + " moved back onto " + queue);
  }
  co_return total;
}

}  // namespace dravo::lease
