// How dravo stops: the groups its workers run in, and the order in which a
// stop signal ends them.
#pragma once

#include <chrono>
#include <memory>

#include "app/leadership.h"
#include "candle/taken_requests.h"
#include "core/core.h"
#include "runtime/stop.h"
#include "runtime/supervisor.h"

namespace dravo::app {

// Every long-running worker runs under the supervisor, in the group of its
// stage of the stop. The groups go before the supervisor.
struct Workers {
  explicit Workers(runtime::Supervisor::Report report) : supervisor(std::move(report)) {}

  runtime::Supervisor supervisor;
  runtime::StopGroup scheduling;  // start-up (the leader's work runs in the leadership's terms)
  runtime::StopGroup taking;      // the request queue consumer
  runtime::StopGroup shipping;    // the log shipper
  runtime::StopGroup serving;     // the metrics endpoint and its restQueue sampler
  std::shared_ptr<Core> core;     // the main Core (its client is set once Init has run)
  std::shared_ptr<candle::TakenRequests> taken;  // the open requests, their tasks among them
  std::unique_ptr<Leadership> leadership;        // set once start-up has begun to seek the lease
};

// After the first stop signal: take no more requests and stop scheduling;
// then let the open requests go on and the log shipper post what it has
// taken, at its pace, until none is left or `budget` has passed. Then the
// shipper, the requests' tasks and the posts still in flight are cancelled
// and waited for, so none of them runs afterwards. Requests still open go
// back to "restQueue" (or, when Redis cannot be reached, stay in the
// processing list for the next start). One line on standard error tells what
// was finished and what was left.
Task<void> StopInOrder(Workers& workers, std::chrono::seconds budget, int signal_number);

// For a process that must not go on (its start failed, or another process
// took its name): every worker is cancelled and waited for at once; nothing
// is finished or returned, open requests stay in the processing list, and no
// stop line is written.
Task<void> EndAll(Workers& workers);

// Waits for a second stop signal and ends the process at once by that
// signal, after one line on standard error: unfinished requests stay in the
// processing list.
Task<void> EndAtSecondSignal(runtime::StopSignals& signals, const Workers& workers);

}  // namespace dravo::app
