// The event loop, detached tasks and sleeping.
#include "runtime/runtime.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <string>

#include "diag/output.h"

namespace dravo::runtime {

void ReportEscaped(std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    diag::WriteError(std::string("task ended by an exception: ") + ex.what() + "\n");
  } catch (...) {
    diag::WriteError("task ended by an unknown exception\n");
  }
}

namespace {

// Runs the loop until it is stopped, writing the gathered lines just before
// it waits for events: once a handler has printed, every handler that is
// ready by then runs first, so the lines of all of them go out in one write.
// poll ends with a non-blocking look at the reactor before run_one blocks;
// without lines the loop runs exactly as run() would.
void RunFlushingLinesBeforeWaits(asio::io_context& loop) {
  while (loop.run_one() != 0) {
    if (!diag::LinesGathered()) continue;
    loop.poll();
    diag::FlushLines();
  }
}

}  // namespace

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
  diag::GatherLinesOnThisThread();
  RunFlushingLinesBeforeWaits(loop);
  diag::StopGatheringLines();
  loop.restart();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace dravo::runtime
