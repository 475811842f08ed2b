// How dravo stops: the groups its workers run in, and the order in which a
// stop signal ends them.
#pragma once

#include <chrono>
#include <memory>

#include "app/leadership.h"
#include "candle/taken_requests.h"
#include "core/core.h"
#include "runtime/stop.h"

namespace dravo::app {

struct Workers {
  runtime::StopGroup scheduling;  // start-up (the leader's work runs in the leadership's terms)
  runtime::StopGroup taking;      // the request queue consumer
  std::shared_ptr<Core> core;     // the main Core (its client is set once Init has run)
  std::shared_ptr<candle::TakenRequests> taken;
  std::unique_ptr<Leadership> leadership;  // set once start-up has begun to seek the lease
};

// After the first stop signal: take no more requests and stop scheduling;
// then let the open requests go on and the log shipper post what it has
// taken, at its pace, until none is left or `budget` has passed. Requests
// still open then go back to "restQueue" (or, when Redis cannot be reached,
// stay in the processing list for the next start). One line on standard
// error tells what was finished and what was left.
Task<void> StopInOrder(Workers& workers, std::chrono::seconds budget, int signal_number);

// Waits for a second stop signal and ends the process at once by that
// signal, after one line on standard error: unfinished requests stay in the
// processing list.
Task<void> EndAtSecondSignal(runtime::StopSignals& signals, const Workers& workers);

}  // namespace dravo::app
