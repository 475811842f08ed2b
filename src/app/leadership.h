// Who runs the ticker loop and the ten schedulers. A single instance (no
// DRAVO_INSTANCE, or DRAVO_LEADER=always) always runs them and sends no lease
// traffic. With the lease, only the instance that holds it runs them, in the
// leader's stop group: stopped when the lease is lost, started again as at
// start-up when it is won. The leader also moves the requests of dead
// instances back onto the queue. Every instance consumes either way.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/core.h"
#include "diag/error.h"
#include "lease/settings.h"
#include "runtime/runtime.h"
#include "runtime/stop.h"

namespace dravo::lease {
class LeaseKeeper;
}

namespace dravo::app {

// Spawns what only the leader runs into the given group.
using SpawnLeaderWork = std::function<void(runtime::StopGroup&)>;

class Leadership {
 public:
  // Always: spawns the leader's work into `group` at once. With the lease:
  // writes the first heartbeat and starts seeking the lease; the work is
  // spawned whenever the lease is won. `group` must outlive the leadership.
  static Task<std::unique_ptr<Leadership>> Start(CoreRef core, lease::Settings settings,
                                                 std::string instance, runtime::StopGroup& group,
                                                 SpawnLeaderWork spawn);
  ~Leadership();

  // For a graceful stop, before anything else stops: the leader's work stops
  // at once, and the lease is given back meanwhile.
  void StepAside();
  // For a graceful stop, last: the heartbeat is removed.
  Task<void> Leave();

 private:
  Leadership() = default;
  std::shared_ptr<lease::LeaseKeeper> keeper_;  // empty without the lease
};

}  // namespace dravo::app
