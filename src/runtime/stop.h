// Stopping work on the loop: stop groups, which end a set of tasks together
// and may start tasks again later, and the signals that ask the process to
// stop. The runtime only provides the means; src/app decides what is stopped
// in which order. No task ever calls exit.
//
// A task started with StopGroup::Spawn runs like one of runtime::Spawn until
// its group is stopped. Stop then cancels it: the wait it is in ends at once
// when that wait can be cancelled (timers, sleeps, channels, Redis commands;
// an HTTP transfer runs to its end first), and from then on every co_await in
// it throws operation_aborted, so the task unwinds from its next wait (its
// destructors run; code after a wait does not). A task that ends so is not
// reported. Any other exception that escapes it is reported on standard error,
// as runtime::Spawn does.
//
// Groups are independent of each other: the process's shutdown stops all of
// them, while leadership stops only the group that holds the ticker loop and
// the schedulers and, after Restart, spawns them into it again. Every group
// has an owner that stops it and waits for its tasks to end (WaitEnded), so
// nothing outlives what it uses. A worker's own helper tasks run in a group
// made by WithGroup, which ends only after they have.
#pragma once

#include <boost/asio/signal_set.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include "runtime/runtime.h"

namespace dravo::runtime {

class StopGroup {
 public:
  StopGroup();
  ~StopGroup();  // stops the tasks still running
  StopGroup(const StopGroup&) = delete;
  StopGroup& operator=(const StopGroup&) = delete;

  // Starts `task` in the group. While the group is stopped nothing is started
  // and the answer is false.
  bool Spawn(Task<void> task);

  // Cancels every task of the group; no new task starts until Restart.
  // Stopping a stopped group does nothing.
  void Stop();
  // Lets the group start tasks again. Tasks cancelled by the last Stop may
  // still be unwinding; they count in running() until they have ended.
  void Restart();

  bool stopped() const;
  // Tasks of the group that have not ended yet, cancelled ones included.
  std::size_t running() const;

  // Waits until no task of the group runs, or until `deadline`. True when
  // none runs.
  Task<bool> WaitEnded(std::chrono::steady_clock::time_point deadline) const;

  struct State;  // shared with the completion of every task of the group

 private:
  std::shared_ptr<State> state_;
};

// Runs `body` with a group of its own for the helper tasks it starts. When
// `body` ends, returned, failed or cancelled, the group is stopped and its
// tasks are waited for; then WithGroup ends as `body` did. So a task that
// starts helpers ends only once they have.
Task<void> WithGroup(std::function<Task<void>(StopGroup&)> body);

// SIGTERM and SIGINT, delivered on the loop. They are caught whatever
// disposition the process inherited (a shell starts background jobs with
// SIGINT ignored) and unblocked if the parent left them blocked.
class StopSignals {
 public:
  StopSignals();
  // Waits for the next of these signals and gives its number.
  Task<int> Next();

 private:
  asio::signal_set set_;
};

// "SIGTERM", "SIGINT", or "another signal".
const char* SignalName(int signal_number);

}  // namespace dravo::runtime
