// The readiness check and the restQueue sampler.
#include "app/operations.h"

#include "candle/rest_queue.h"
#include "ops/metrics.h"
#include "redis/client.h"
#include "runtime/channel.h"

namespace dravo::app {

std::optional<std::string> NotReadyReason(
    const Err& redis_err, std::optional<std::chrono::system_clock::time_point> last_snapshot,
    std::chrono::system_clock::time_point now) {
  if (redis_err) return "redis does not answer: " + redis_err->message;
  if (!last_snapshot) return "no good ticker snapshot yet";
  const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - *last_snapshot);
  if (age >= kSnapshotFreshness) {
    return "last good ticker snapshot " + std::to_string(age.count()) + "s ago";
  }
  return std::nullopt;
}

std::optional<std::string> WorkersDownReason(const std::vector<std::string>& down) {
  if (down.empty()) return std::nullopt;
  std::string names;
  for (const std::string& name : down) names += (names.empty() ? "" : ", ") + name;
  return (down.size() == 1 ? "worker down: " : "workers down: ") + names;
}

Task<std::optional<std::string>> CheckReadiness(CoreRef core,
                                                const runtime::Supervisor* supervisor) {
  if (auto down = WorkersDownReason(supervisor->down())) co_return down;
  if (!core->RedisCli) co_return "starting";
  const redis::Result<std::string> pong = co_await core->RedisCli->Ping();
  const auto now = std::chrono::system_clock::now();
  // An instance that does not lead takes no ticker snapshots: Redis alone decides.
  if (ops::Following()) co_return NotReadyReason(pong.err, now, now);
  co_return NotReadyReason(pong.err, ops::LastGoodTickerSnapshot(), now);
}

Task<void> SampleRestQueue(CoreRef core, std::chrono::nanoseconds period) {
  runtime::PeriodicTimer timer(period);
  for (;;) {
    // A failed LLEN is counted with the Redis errors; the gauge keeps the
    // last length read.
    const redis::Result<int64_t> length = co_await core->RedisCli->LLen(candle::kRestQueue);
    if (!length.err) ops::SetRestQueueLength(length.value);
    co_await timer.Tick();
  }
}

}  // namespace dravo::app
