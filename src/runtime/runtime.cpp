// The event loop, detached tasks and sleeping.
#include "runtime/runtime.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <string>

#include "diag/journal.h"
#include "diag/line.h"
#include "diag/output.h"
#include "runtime/handler_end.h"

namespace dravo::runtime {

void ReportEscaped(std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    // An error line like the logger's: its priority for the journal, and the
    // text (which may quote outside data) on one line.
    diag::WriteError(std::string(diag::PriorityPrefix(diag::Priority::kError)) +
                     "task ended by an exception: " + diag::Escaped(ex.what()) + "\n");
  } catch (...) {
    diag::WriteError(std::string(diag::PriorityPrefix(diag::Priority::kError)) +
                     "task ended by an unknown exception\n");
  }
}

// Destroyed at exit like any object, after main has returned: by then every
// task that uses main's objects has ended, and what is left on the loop (a
// connection's read, a signal wait) owns all it touches.
asio::io_context& Loop() {
  static asio::io_context loop(1);
  return loop;
}

void Spawn(Task<void> task) { asio::co_spawn(Loop(), std::move(task), ReportEscaped); }

Task<void> Sleep(std::chrono::nanoseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

void RunUntilDone(Task<void> task) {
  auto& loop = Loop();
  auto guard = asio::make_work_guard(loop);
  std::exception_ptr failure;
  asio::co_spawn(loop, std::move(task), [&](std::exception_ptr e) {
    failure = e;
    loop.stop();
  });
  loop.restart();
  diag::GatherLines();
  // One handler at a time, so that what waits for the end of a handler runs
  // right after it: the lines it printed, the commands it gave.
  {
    struct Driving {
      Driving() { SetHandlerEndsDriven(true); }
      ~Driving() { SetHandlerEndsDriven(false); }
    } driving;
    while (loop.run_one() != 0) {
      RunHandlerEnds();
      diag::HandlerEnded();
    }
  }
  RunHandlerEnds();
  diag::StopGatheringLines();
  loop.restart();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace dravo::runtime
