// The fenced push.
#include "lease/fence.h"

#include <utility>
#include <vector>

#include "lease/keys.h"
#include "lease/scripts.h"
#include "redis/client.h"

namespace dravo::lease {

namespace {

// Pushes only while the lease holds our name and the name is still this
// process's: checked and pushed in one step on the server.
const std::string& PushScript() {
  static const std::string script = std::string(kNameIsOursLua) + R"(
if redis.call('GET', KEYS[1]) ~= ARGV[1] or not name_is_ours(KEYS[2], ARGV[2]) then
  return 0
end
redis.call('LPUSH', KEYS[3], ARGV[3])
return 1)";
  return script;
}

}  // namespace

Fence::Fence(std::function<bool()> still_leading, std::string instance, std::string token)
    : still_leading_(std::move(still_leading)),
      instance_(std::move(instance)),
      token_(std::move(token)) {}

Task<redis::Result<bool>> Fence::Push(const redis::Client& client, std::string queue,
                                      std::string element) const {
  if (!still_leading_) {
    Err err = co_await client.LPush(std::move(queue), std::move(element));
    co_return redis::Result<bool>{!err, err};
  }
  std::vector<std::string> keys{kLeaderKey, AliveKey(instance_), std::move(queue)};
  std::vector<std::string> args{instance_, token_, std::move(element)};
  auto pushed = co_await client.EvalInteger(PushScript(), std::move(keys), std::move(args));
  co_return redis::Result<bool>{pushed.value == 1, pushed.err};
}

}  // namespace dravo::lease
