// Who runs the ticker loop and the ten schedulers. A single instance (no
// DRAVO_INSTANCE, or DRAVO_LEADER=always) always runs them and sends no lease
// traffic. With the lease, only the instance that holds it runs them, each
// tenure of the lease a term of its own: one stop group, stopped when the
// lease is lost; the next term starts, as at start-up, once every task of the
// last one has ended, so two terms never overlap. Every action of a term
// passes the term's fence first. The leader also moves the requests of dead
// instances back onto the queue. Every instance consumes either way.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "core/core.h"
#include "diag/error.h"
#include "lease/fence.h"
#include "lease/settings.h"
#include "runtime/notifier.h"
#include "runtime/runtime.h"
#include "runtime/stop.h"
#include "runtime/supervisor.h"

namespace dravo::lease {
class LeaseKeeper;
}

namespace dravo::redis {
class Client;
}

namespace dravo::app {

// Spawns what only the leader runs into the term's group; its leader-only
// actions ask the fence first.
using SpawnLeaderWork = std::function<void(runtime::StopGroup& term, lease::Fence fence)>;

class Leadership {
 public:
  // Called once when another process has taken this instance's name while it
  // runs: leading has stopped; the caller stops consuming and exits.
  using OnNameTaken = std::function<void()>;

  // Always: spawns the leader's work at once. With the lease: claims the
  // instance's name with the first heartbeat, then seeks the lease; the work
  // is spawned whenever the lease is won. The error: another live process
  // holds the name. With a `supervisor`, the keeper's tasks run under it.
  static Task<std::pair<std::unique_ptr<Leadership>, Err>> Start(
      CoreRef core, lease::Settings settings, std::string instance, SpawnLeaderWork spawn,
      OnNameTaken on_name_taken, runtime::Supervisor* supervisor = nullptr);
  // The same with the lease commands on `lease_client`, a client of their own.
  static Task<std::pair<std::unique_ptr<Leadership>, Err>> Start(
      std::shared_ptr<const redis::Client> lease_client, lease::Settings settings,
      std::string instance, SpawnLeaderWork spawn, OnNameTaken on_name_taken,
      runtime::Supervisor* supervisor = nullptr);
  ~Leadership();

  // For a graceful stop, before anything else stops: the leader's work stops
  // at once, and the lease is given back meanwhile.
  void StepAside();
  // For a graceful stop, last: waits (within a bound) until every task of the
  // leadership has ended, then removes the heartbeat.
  Task<void> Leave();

 private:
  Leadership() = default;
  Task<void> RunTerms();

  // Declared first, so that it goes last: the terms' tasks use it.
  std::unique_ptr<lease::LeaseKeeper> keeper_;  // empty without the lease
  std::shared_ptr<const redis::Client> client_;
  std::string instance_;
  SpawnLeaderWork spawn_;
  runtime::Notifier changed_;   // leading changed
  runtime::StopGroup term_;     // the leader's work of the current term
  runtime::StopGroup control_;  // the task that starts and ends terms
  runtime::StopGroup leaving_;  // giving the lease back
};

}  // namespace dravo::app
