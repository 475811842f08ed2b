// The one event loop and the basic tools every task uses: spawning detached
// tasks, sleeping, and the clocks. Everything runs on the loop's single thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

namespace dravo {

namespace asio = boost::asio;

template <class T = void>
using Task = asio::awaitable<T>;

namespace runtime {

// The process-wide event loop.
asio::io_context& Loop();

// Starts a detached task on the loop. An exception that escapes the task is
// reported on standard error instead of being lost. The system's own tasks
// start in a StopGroup (stop.h) that cancels them and waits for their end;
// this is for tasks that need no owner, such as a test's helpers.
void Spawn(Task<void> task);

// Reports an exception that escaped a task on standard error (nothing when
// `e` is empty).
void ReportEscaped(std::exception_ptr e);

Task<void> Sleep(std::chrono::nanoseconds d);

// Runs the loop until `task` has finished (used by main and by tests), one
// handler at a time: after each, the work queued for the end of a handler
// (handler_end.h) and the lines it printed. Other tasks stay suspended on the
// loop and go on at the next run.
void RunUntilDone(Task<void> task);

// Wall clock and monotonic clock.
inline std::chrono::system_clock::time_point Now() { return std::chrono::system_clock::now(); }
inline std::chrono::steady_clock::time_point Monotonic() {
  return std::chrono::steady_clock::now();
}

}  // namespace runtime
}  // namespace dravo
