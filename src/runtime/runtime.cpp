// The event loop, detached tasks and sleeping.
#include "runtime/runtime.h"

#include <dlfcn.h>
#include <sys/epoll.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <string>

#include "diag/output.h"

// The loop waits for events in the reactor's epoll_wait, and Asio offers no
// hook before it does; so that call is wrapped here, in the executable, to
// write the lines gathered on the loop's thread just before the loop waits
// (a time-out of 0 is a look between rounds of ready handlers, not a wait).
// Every ready handler has run by then, so their lines go out in one write,
// and not a single system call is added for it.
extern "C" int epoll_wait(int epoll_fd, epoll_event* events, int max_events, int timeout_ms) {
  using EpollWait = int (*)(int, epoll_event*, int, int);
  static const auto next = reinterpret_cast<EpollWait>(dlsym(RTLD_NEXT, "epoll_wait"));
  if (timeout_ms != 0) dravo::diag::FlushLines();
  return next(epoll_fd, events, max_events, timeout_ms);
}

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
  loop.run();
  diag::StopGatheringLines();
  loop.restart();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace dravo::runtime
