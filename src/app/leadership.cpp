// Starting and stopping the leader's work with the lease.
#include "app/leadership.h"

#include <algorithm>

#include "candle/rest_queue.h"
#include "candle/taken_requests.h"
#include "lease/keeper.h"
#include "lease/reclaim.h"
#include "ops/metrics.h"
#include "redis/client.h"

namespace dravo::app {

namespace {

using namespace std::chrono_literals;

// The schedulers fire at instants of the wall clock. Started only at the next
// whole second, a new leader never handles the second in which the old one
// stopped, even when it took the lease within that second: no firing twice.
Task<void> SpawnAtNextSecond(runtime::StopGroup& group, SpawnLeaderWork spawn) {
  const auto into_second = runtime::Now().time_since_epoch() % 1s;
  co_await runtime::Sleep(1s - into_second);
  spawn(group);
}

Task<void> ReclaimEvery(std::shared_ptr<const redis::Client> client, std::string self,
                        std::chrono::milliseconds period) {
  for (;;) {
    const int64_t moved = co_await lease::ReclaimOrphans(*client, self, candle::kRestQueue,
                                                         candle::ProcessingListName);
    if (moved > 0) ops::RequestsRecovered(ops::RecoveredFrom::kDeadInstance, moved);
    co_await runtime::Sleep(period);
  }
}

// A client of the lease's own: lease commands never wait behind other traffic,
// and none waits longer than a renewal period.
std::shared_ptr<const redis::Client> LeaseClient(const Core& core, std::chrono::milliseconds cap) {
  return core.MakeRedisClient(std::min<std::chrono::milliseconds>(3s, cap));
}

}  // namespace

Task<std::unique_ptr<Leadership>> Leadership::Start(CoreRef core, lease::Settings settings,
                                                    std::string instance, runtime::StopGroup& group,
                                                    SpawnLeaderWork spawn) {
  std::unique_ptr<Leadership> leadership(new Leadership());
  if (!settings.use_lease) {
    ops::SetLeading(true);
    spawn(group);
    co_return leadership;
  }
  ops::SetLeading(false);  // until the lease is won
  const lease::Timing timing{settings.lease};
  auto client = LeaseClient(*core, timing.RenewEvery());
  auto on_change = [&group, spawn, client, instance, timing](bool leading) {
    ops::SetLeading(leading);
    ops::LeadershipChanged();
    if (!leading) {
      group.Stop();
      return;
    }
    group.Restart();
    group.Spawn(SpawnAtNextSecond(group, spawn));
    group.Spawn(ReclaimEvery(client, instance, timing.RenewEvery()));
  };
  leadership->keeper_ = std::make_shared<lease::LeaseKeeper>(client, instance, timing, on_change);
  co_await leadership->keeper_->Start();
  co_return leadership;
}

Leadership::~Leadership() = default;

void Leadership::StepAside() {
  if (!keeper_) return;
  keeper_->Resign();
  runtime::Spawn([](std::shared_ptr<lease::LeaseKeeper> keeper) -> Task<void> {
    co_await keeper->GiveBack();
  }(keeper_));
}

Task<void> Leadership::Leave() {
  if (keeper_) co_await keeper_->Leave();
}

}  // namespace dravo::app
