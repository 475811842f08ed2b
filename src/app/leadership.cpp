// Starting and stopping the leader's work with the lease, one term at a time.
#include "app/leadership.h"

#include <algorithm>

#include "candle/rest_queue.h"
#include "candle/taken_requests.h"
#include "lease/keeper.h"
#include "lease/reclaim.h"
#include "lease/stopped.h"
#include "logship/logger.h"
#include "ops/metrics.h"
#include "redis/client.h"

namespace dravo::app {

namespace {

using namespace std::chrono_literals;
using lease::Clock;

// How long a stop waits for the leadership's tasks to end.
constexpr auto kLeaveBound = 3s;

// The schedulers fire at instants of the wall clock. Started only at the next
// whole second, a new leader never handles the second in which the old one
// stopped, even when it took the lease within that second: no firing twice.
Task<void> SpawnAtNextSecond(runtime::StopGroup& term, SpawnLeaderWork spawn, lease::Fence fence) {
  const auto into_second = runtime::Now().time_since_epoch() % 1s;
  co_await runtime::Sleep(1s - into_second);
  spawn(term, std::move(fence));
}

// No instance is judged dead before FirstVerdictAt: just after an outage, or
// just after winning the lease, a live instance's heartbeat may have lapsed
// while it could not reach Redis (or while nobody looked), and it beats again
// within a third of a lease.
Task<void> ReclaimEvery(std::shared_ptr<const redis::Client> client,
                        const lease::LeaseKeeper& keeper, std::chrono::milliseconds period) {
  for (;;) {
    if (Clock::now() >= keeper.FirstVerdictAt()) {
      const int64_t moved = co_await lease::ReclaimOrphans(
          *client, keeper.instance(), candle::kRestQueue, candle::ProcessingListName);
      if (moved > 0) ops::RequestsRecovered(ops::RecoveredFrom::kDeadInstance, moved);
    }
    co_await runtime::Sleep(period);
  }
}

// A client of the lease's own: lease commands never wait behind other traffic,
// and none waits longer than a renewal period.
std::shared_ptr<const redis::Client> LeaseClient(const Core& core, std::chrono::milliseconds cap) {
  return core.MakeRedisClient(std::min<std::chrono::milliseconds>(3s, cap), "lease");
}

}  // namespace

Task<std::pair<std::unique_ptr<Leadership>, Err>> Leadership::Start(
    CoreRef core, lease::Settings settings, std::string instance, SpawnLeaderWork spawn,
    OnNameTaken on_name_taken, runtime::Supervisor* supervisor) {
  std::shared_ptr<const redis::Client> client;
  if (settings.use_lease) client = LeaseClient(*core, lease::Timing{settings.lease}.RenewEvery());
  co_return co_await Start(std::move(client), settings, std::move(instance), std::move(spawn),
                           std::move(on_name_taken), supervisor);
}

Task<std::pair<std::unique_ptr<Leadership>, Err>> Leadership::Start(
    std::shared_ptr<const redis::Client> lease_client, lease::Settings settings,
    std::string instance, SpawnLeaderWork spawn, OnNameTaken on_name_taken,
    runtime::Supervisor* supervisor) {
  std::unique_ptr<Leadership> leadership(new Leadership());
  Leadership* self = leadership.get();
  self->spawn_ = std::move(spawn);
  if (!settings.use_lease) {
    ops::SetLeading(true);
    self->spawn_(self->term_, lease::Fence());
    co_return std::make_pair(std::move(leadership), Err{});
  }
  ops::SetLeading(false);  // until the lease is won
  self->client_ = std::move(lease_client);
  self->instance_ = instance;
  auto on_change = [self](bool leading) {
    ops::SetLeading(leading);
    ops::LeadershipChanged();
    self->changed_.NotifyAll();
  };
  auto name_taken = [self, on_name_taken = std::move(on_name_taken)] {
    self->term_.Stop();
    self->control_.Stop();
    on_name_taken();
  };
  self->keeper_ = std::make_unique<lease::LeaseKeeper>(
      self->client_, std::move(instance), lease::Timing{settings.lease}, std::move(on_change),
      std::move(name_taken), supervisor);
  if (Err err = co_await self->keeper_->Start()) co_return std::make_pair(nullptr, err);
  self->control_.Spawn(self->RunTerms());
  co_return std::make_pair(std::move(leadership), Err{});
}

Leadership::~Leadership() = default;

Task<void> Leadership::RunTerms() {
  // Each wait may end by this task's cancellation, after which the leadership
  // may be gone: nothing of it is touched then.
  const auto wait_for_change = [this]() -> Task<bool> {
    co_await changed_.WaitUntil(lease::TimePoint::max());
    const bool stopped = co_await lease::Stopped();
    co_return !stopped;
  };
  for (;;) {
    while (!keeper_->leading()) {
      const bool changed = co_await wait_for_change();
      if (!changed) co_return;
    }
    const int64_t term = keeper_->terms();
    // The last term's tasks may still be unwinding (a wait that cannot be
    // cancelled runs to its end): the next term begins only after them, so
    // two ticker loops or two firings of one scheduler never overlap.
    co_await term_.WaitEnded(lease::TimePoint::max());
    const bool stopped = co_await lease::Stopped();
    if (stopped) co_return;
    const auto current = [&] { return keeper_->leading() && keeper_->terms() == term; };
    if (current()) {
      term_.Restart();
      term_.Spawn(SpawnAtNextSecond(term_, spawn_, keeper_->MakeFence()));
      term_.Spawn(ReclaimEvery(client_, *keeper_, keeper_->timing().RenewEvery()));
      while (current()) {
        const bool changed = co_await wait_for_change();
        if (!changed) co_return;
      }
    }
    term_.Stop();
  }
}

void Leadership::StepAside() {
  term_.Stop();
  control_.Stop();
  if (!keeper_) return;
  keeper_->Resign();
  leaving_.Spawn([](lease::LeaseKeeper& keeper) -> Task<void> {
    if (Err err = co_await keeper.GiveBack()) {
      logship::DefaultLogger().Log(
          logship::Level::kWarning,
          std::string("the lease could not be given back, it lapses by itself: ") + err->message);
    }
  }(*keeper_));
}

Task<void> Leadership::Leave() {
  const auto deadline = runtime::Monotonic() + kLeaveBound;
  term_.Stop();
  control_.Stop();
  co_await term_.WaitEnded(deadline);
  co_await control_.WaitEnded(deadline);
  co_await leaving_.WaitEnded(deadline);
  if (!keeper_) co_return;
  if (Err err = co_await keeper_->Leave(deadline)) {
    logship::DefaultLogger().Log(
        logship::Level::kWarning,
        "the heartbeat could not be removed, it lapses by itself: " + err->message);
  }
}

}  // namespace dravo::app
