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

#include "diag/journal.h"
#include "diag/line.h"
#include "diag/output.h"

namespace {

// The loop's own epoll set, the one it blocks on; other sets of the process
// (the curl pool's) are only ever looked at.
thread_local int loop_set = -1;
thread_local int looks_answered = 0;

// Between rounds of ready handlers Asio looks at its set with a time-out of
// 0, so that a long chain of handlers does not starve the I/O; a short chain
// pays a system call per round that mostly finds nothing. Up to this many
// such looks in a row are answered "nothing" here: what arrived meanwhile is
// seen when the chain ends and the loop waits (at once, as it is ready), or at
// the next look that does reach the kernel.
constexpr int kLooksAnswered = 8;

}  // namespace

// The loop waits for events in the reactor's epoll_wait, and Asio offers no
// hook before it does; so that call is wrapped here, in the executable, to
// write the lines gathered on the loop's thread just before the loop waits
// (a time-out of 0 is a look between rounds of ready handlers, not a wait).
// Every ready handler has run by then, so their lines go out in one write,
// and not a single system call is added for it.
extern "C" int epoll_wait(int epoll_fd, epoll_event* events, int max_events, int timeout_ms) {
  using EpollWait = int (*)(int, epoll_event*, int, int);
  static const auto next = reinterpret_cast<EpollWait>(dlsym(RTLD_NEXT, "epoll_wait"));
  if (timeout_ms != 0) {
    loop_set = epoll_fd;
    looks_answered = 0;
    dravo::diag::FlushLines();
  } else if (epoll_fd == loop_set) {
    if (looks_answered < kLooksAnswered) {
      looks_answered++;
      return 0;
    }
    looks_answered = 0;
  }
  return next(epoll_fd, events, max_events, timeout_ms);
}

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

// Never destroyed: destroying the loop at exit would destroy every task still
// suspended on it, in whatever order its queues hold them, after main's own
// objects are gone; a task's frame could then let go of what they already
// freed. The process ends with its tasks as they are.
asio::io_context& Loop() {
  static auto* loop = new asio::io_context(1);
  return *loop;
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
