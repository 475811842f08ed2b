// The lease keeper of one instance: it claims the instance's name, seeks the
// lease "dravo|leader", renews it while it is ours, steps down on time when it
// cannot renew, and keeps the instance's heartbeat "dravo|alive|<instance>".
// Every change of leading is one line on standard error and a call of the
// given function, through which the caller starts or stops what only the
// leader runs. Its tasks run in stop groups of its own: stopping the keeper
// cancels them, and Leave waits for their end.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "diag/error.h"
#include "lease/fence.h"
#include "lease/lease_machine.h"
#include "redis/result.h"
#include "runtime/notifier.h"
#include "runtime/runtime.h"
#include "runtime/stop.h"
#include "runtime/supervisor.h"

namespace dravo::redis {
class Client;
}

namespace dravo::lease {

class LeaseKeeper {
 public:
  using OnChange = std::function<void(bool leading)>;
  using OnNameTaken = std::function<void()>;

  // `client` should be a client of its own, so that lease commands never wait
  // behind other traffic. `on_name_taken` is called once if another process
  // takes this instance's name while it runs; the keeper has stopped leading
  // and beating by then. With a `supervisor` (which must outlive the keeper)
  // its tasks run under it as the workers "lease keeper" (seeking and
  // renewing), "lease deadline" and "heartbeat": one that fails is reported
  // by name and started again after the pause, and is down meanwhile; without
  // one a failure is only reported.
  LeaseKeeper(std::shared_ptr<const redis::Client> client, std::string instance, Timing timing,
              OnChange on_change, OnNameTaken on_name_taken,
              runtime::Supervisor* supervisor = nullptr);
  LeaseKeeper(const LeaseKeeper&) = delete;
  LeaseKeeper& operator=(const LeaseKeeper&) = delete;

  // Claims the instance's name with the first heartbeat (so that no leader
  // takes this instance's processing list for an orphan once it consumes),
  // then keeps the heartbeat and the lease in tasks of its own. A heartbeat
  // held under another process's token is watched for at most one heartbeat
  // life: renewed meanwhile, the name is in use and the error says so; not
  // renewed, its process has died and the name is taken over.
  Task<Err> Start();
  // The fence's check: true while the lease is surely ours. A leader whose
  // lease may have lapsed (its renewals failed, or it was frozen) steps down
  // here, before it acts.
  bool StillLeading();
  // The fence for the actions of the current term.
  Fence MakeFence();
  // For a graceful stop, first: stops seeking and renewing, and ends leading
  // at once.
  void Resign();
  // Then gives the lease back if it still holds our name, so that another
  // instance may lead without waiting for it to lapse.
  Task<Err> GiveBack();
  // For a graceful stop, last, once this instance takes and serves no more
  // requests: stops the heartbeat, waits (until `deadline`) for every task of
  // the keeper to end, and removes the heartbeat while it is still ours, so
  // that the leader moves whatever is left in this instance's processing list
  // back at once.
  Task<Err> Leave(TimePoint deadline);

  bool leading() const { return machine_.leading(); }
  const Timing& timing() const { return machine_.timing(); }
  // How many times this keeper began to lead: a term's number.
  int64_t terms() const { return terms_; }
  // The first instant at which the leader may take another instance for dead:
  // a whole heartbeat life after it began to lead and after its Redis
  // connection last came back, so every live instance has beaten meanwhile;
  // never while its last command went unanswered.
  TimePoint FirstVerdictAt() const;
  const std::string& instance() const { return instance_; }
  const std::string& token() const { return token_; }

 private:
  Task<void> SeekAndRenew();
  Task<void> WatchDeadline();
  Task<void> Beat();
  // Runs `work` under the supervisor as `name`, or as it is without one.
  Task<void> Supervised(const char* name, runtime::Supervisor::Worker work);
  // One heartbeat: 0 when it is ours now, otherwise the time of the last beat
  // of the process that holds the name (ms since the Unix epoch). `force`
  // takes the name whoever holds it.
  Task<redis::Result<int64_t>> BeatOnce(bool force);
  // Notes whether a command reached the server, for FirstVerdictAt.
  void Reached(bool reached);
  void NameTaken();
  void Changed(const char* why, bool graceful = false);

  std::shared_ptr<const redis::Client> client_;
  std::string instance_;
  std::string token_;  // drawn at start: which process holds the name
  OnChange on_change_;
  OnNameTaken on_name_taken_;
  runtime::Supervisor* supervisor_;
  LeaseMachine machine_;
  int64_t terms_ = 0;
  TimePoint led_since_{};
  TimePoint back_at_{};  // when a command last reached the server after one failed
  bool cut_off_ = false;
  bool name_taken_ = false;
  runtime::Notifier deadline_moved_;
  runtime::StopGroup lease_tasks_;  // seeking, renewing, the step-down deadline
  runtime::StopGroup beat_tasks_;   // the heartbeat
};

}  // namespace dravo::lease
