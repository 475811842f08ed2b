// The lease keeper of one instance: it seeks the lease "dravo|leader", renews
// it while it is ours, steps down on time when it cannot renew, and keeps the
// instance's heartbeat "dravo|alive|<instance>". Every change of leading is
// one line on standard error and a call of the given function, through which
// the caller starts or stops what only the leader runs.
#pragma once

#include <boost/asio/steady_timer.hpp>
#include <functional>
#include <memory>
#include <string>

#include "diag/error.h"
#include "lease/lease_machine.h"
#include "runtime/runtime.h"

namespace dravo::redis {
class Client;
}

namespace dravo::lease {

// The heartbeat lives this many leases: an instance is taken for dead only
// after it has missed many beats, never for one slow moment.
inline constexpr int kHeartbeatLeases = 3;

class LeaseKeeper : public std::enable_shared_from_this<LeaseKeeper> {
 public:
  using OnChange = std::function<void(bool leading)>;

  // `client` should be a client of its own, so that lease commands never wait
  // behind other traffic.
  LeaseKeeper(std::shared_ptr<const redis::Client> client, std::string instance, Timing timing,
              OnChange on_change);
  LeaseKeeper(const LeaseKeeper&) = delete;
  LeaseKeeper& operator=(const LeaseKeeper&) = delete;

  // Writes the first heartbeat (so no leader takes this instance's processing
  // list for an orphan once it consumes), then keeps the heartbeat and the
  // lease in tasks of their own.
  Task<void> Start();
  // For a graceful stop, first: stops seeking and renewing, and ends leading
  // at once.
  void Resign();
  // Then gives the lease back if it still holds our name, so that another
  // instance may lead without waiting for it to lapse.
  Task<Err> GiveBack();
  // For a graceful stop, last, once this instance takes and serves no more
  // requests: stops the heartbeat and removes it, so that the leader moves
  // whatever is left in this instance's processing list back at once.
  Task<Err> Leave();

  bool leading() const { return machine_.leading(); }
  const std::string& instance() const { return instance_; }

 private:
  // `self` keeps the keeper alive while these tasks run.
  Task<void> SeekAndRenew(std::shared_ptr<LeaseKeeper> self);
  Task<void> WatchDeadline(std::shared_ptr<LeaseKeeper> self);
  Task<void> Beat(std::shared_ptr<LeaseKeeper> self);
  Task<Err> BeatOnce();
  void Changed(const char* why);

  std::shared_ptr<const redis::Client> client_;
  std::string instance_;
  OnChange on_change_;
  LeaseMachine machine_;
  bool stepped_aside_ = false;
  bool left_ = false;
  asio::steady_timer attempt_timer_;
  asio::steady_timer deadline_timer_;
  asio::steady_timer beat_timer_;
};

}  // namespace dravo::lease
