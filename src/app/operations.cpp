// The readiness check, the list sampler and the availability reports.
#include "app/operations.h"

#include "candle/rest_queue.h"
#include "diag/line.h"
#include "logship/logger.h"
#include "ops/metrics.h"
#include "redis/availability.h"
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

Task<void> SampleRestQueue(CoreRef core, std::string processing_list,
                           std::chrono::nanoseconds period) {
  runtime::PeriodicTimer timer(period);
  for (;;) {
    // Both go out in one write. A failed LLEN is counted with the Redis
    // errors; its gauge keeps the last length read.
    Task<redis::Result<int64_t>> queued = core->RedisCli->LLen(candle::kRestQueue);
    Task<redis::Result<int64_t>> own = core->RedisCli->LLen(processing_list);
    const redis::Result<int64_t> queue_length = co_await std::move(queued);
    const redis::Result<int64_t> own_length = co_await std::move(own);
    if (!queue_length.err) ops::SetRestQueueLength(queue_length.value);
    if (!own_length.err) ops::SetProcessingListLength(own_length.value);
    co_await timer.Tick();
  }
}

void ReportRedisAvailability(CoreRef core) {
  // The watch outlives every core; it keeps none alive.
  std::weak_ptr<const Core> weak = core;
  redis::WatchAvailability([weak](const redis::AvailabilityChange& change) {
    ops::SetRedisUp(change.up());
    const auto& log = logship::DefaultLogger();
    const CoreRef core = weak.lock();
    const std::string redis =
        core && core->RedisCli ? "Redis at " + core->RedisCli->address() : std::string("Redis");
    using Kind = redis::AvailabilityChange::Kind;
    // A Redis that flaps gives a pair of entries a minute at most.
    if (change.kind == Kind::kLost) {
      log.LogLimited(
          logship::Level::kWarning, "redis lost",
          redis + " stopped answering: " + change.error + "; commands fail until it is back");
    } else if (change.kind == Kind::kBack) {
      const auto away = std::chrono::duration_cast<std::chrono::milliseconds>(change.away);
      log.LogLimited(logship::Level::kInfo, "redis back",
                     redis + " answers again, after " + diag::FormatDuration(away) + " away");
    }
  });
}

}  // namespace dravo::app
