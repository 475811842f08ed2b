// Stop groups: every task is co_spawned with a cancellation signal of its own,
// kept until the task has ended, and counted in the group's wait group; Stop
// emits them all. The stop signals: an Asio signal set on the loop.
#include "runtime/stop.h"

#include <signal.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/channel_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <list>
#include <vector>

#include "runtime/handler_end.h"
#include "runtime/wait_group.h"

namespace dravo::runtime {

struct StopGroup::State final : HandlerEndWork {
  struct Member {
    asio::cancellation_signal signal;
    bool cancelled = false;
  };
  std::list<Member> members;  // stable addresses: each task's slot points into its member
  bool stopped = false;
  WaitGroup tasks;  // counts every task from its spawn to its end
  // Members of tasks that have ended, dropped once the handler in which they
  // ended has returned: each one's signal belongs to the operation that was
  // completing then.
  std::vector<std::list<Member>::iterator> ended;
  std::shared_ptr<State> keep;  // alive until then, even when the group has gone

  void AtHandlerEnd() override {
    const std::shared_ptr<State> self = std::move(keep);  // the last thing to go
    std::vector<std::list<Member>::iterator> now;
    now.swap(ended);
    for (auto member : now) {
      members.erase(member);
      tasks.Done();
    }
  }
};

namespace {

bool IsCancellation(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& error) {
    // A cancelled channel operation reports its own code.
    return error.code() == asio::error::operation_aborted ||
           error.code() == asio::experimental::error::channel_cancelled;
  } catch (...) {
    return false;
  }
}

}  // namespace

StopGroup::StopGroup() : state_(std::make_shared<State>()) {}

StopGroup::~StopGroup() { Stop(); }

bool StopGroup::Spawn(Task<void> task) {
  if (state_->stopped) return false;
  auto member = state_->members.emplace(state_->members.end());
  state_->tasks.Add();
  auto done = [state = state_, member](std::exception_ptr e) {
    const bool cancelled = member->cancelled;
    state->ended.push_back(member);
    state->keep = state;
    state->QueueForHandlerEnd();
    if (e && !(cancelled && IsCancellation(e))) ReportEscaped(e);
  };
  asio::co_spawn(Loop(), std::move(task),
                 asio::bind_cancellation_slot(member->signal.slot(), std::move(done)));
  return true;
}

void StopGroup::Stop() {
  state_->stopped = true;
  for (auto& member : state_->members) {
    if (member.cancelled) continue;
    member.cancelled = true;
    member.signal.emit(asio::cancellation_type::terminal);
  }
}

void StopGroup::Restart() { state_->stopped = false; }

bool StopGroup::stopped() const { return state_->stopped; }

std::size_t StopGroup::running() const { return static_cast<std::size_t>(state_->tasks.count()); }

Task<bool> StopGroup::WaitEnded(std::chrono::steady_clock::time_point deadline) const {
  auto state = state_;  // the group may go while this waits
  co_return co_await state->tasks.Wait(deadline);
}

Task<void> WithGroup(std::function<Task<void>(StopGroup&)> body) {
  StopGroup group;
  std::exception_ptr ended;
  try {
    co_await body(group);
  } catch (...) {
    ended = std::current_exception();
  }
  group.Stop();
  // The helpers were cancelled; waiting for them to unwind must not itself be
  // cut short by the cancellation that may have ended `body`. The task stays
  // cancelled, so its owner still sees why it ended.
  const bool throwing = co_await asio::this_coro::throw_if_cancelled();
  co_await asio::this_coro::throw_if_cancelled(false);
  co_await group.WaitEnded(std::chrono::steady_clock::time_point::max());
  co_await asio::this_coro::throw_if_cancelled(throwing);
  if (ended) std::rethrow_exception(ended);
}

StopSignals::StopSignals() : set_(Loop()) {
  // A parent may hand its blocked mask down; a blocked signal would never
  // reach the set.
  sigset_t wanted;
  sigemptyset(&wanted);
  sigaddset(&wanted, SIGTERM);
  sigaddset(&wanted, SIGINT);
  pthread_sigmask(SIG_UNBLOCK, &wanted, nullptr);
  // Adding installs the set's own handler, replacing an inherited SIG_IGN.
  set_.add(SIGTERM);
  set_.add(SIGINT);
}

Task<int> StopSignals::Next() { co_return co_await set_.async_wait(asio::use_awaitable); }

const char* SignalName(int signal_number) {
  switch (signal_number) {
    case SIGTERM:
      return "SIGTERM";
    case SIGINT:
      return "SIGINT";
    default:
      return "another signal";
  }
}

}  // namespace dravo::runtime
