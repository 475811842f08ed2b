// The periodic timer: a chain of timer waits puts a tick into a channel of
// capacity one at every period; try_send drops ticks while one is already
// held. The chain is plain handlers on the loop, each holding the state: no
// task of its own runs beside the timer's owner.
#include <boost/asio/experimental/channel.hpp>

#include "runtime/channel.h"

namespace dravo::runtime {

struct PeriodicTimer::State {
  explicit State(std::chrono::nanoseconds p)
      : period(p), timer(Loop().get_executor()), ticks(Loop().get_executor(), 1) {}
  std::chrono::nanoseconds period;
  std::chrono::steady_clock::time_point next = std::chrono::steady_clock::now();
  asio::steady_timer timer;
  asio::experimental::channel<void(boost::system::error_code)> ticks;
  bool stopped = false;
};

namespace {

// Ticks fall on start + k * period, so a slow loop does not make them drift.
void WaitForNextTick(std::shared_ptr<PeriodicTimer::State> state) {
  state->next += state->period;
  state->timer.expires_at(state->next);
  state->timer.async_wait([state](boost::system::error_code ec) {
    if (ec || state->stopped) return;
    state->ticks.try_send(boost::system::error_code{});
    WaitForNextTick(state);
  });
}

}  // namespace

PeriodicTimer::PeriodicTimer(std::chrono::nanoseconds period)
    : state_(std::make_shared<State>(period)) {
  WaitForNextTick(state_);
}
PeriodicTimer::~PeriodicTimer() { Stop(); }

Task<void> PeriodicTimer::Tick() {
  auto state = state_;  // keeps the state alive while this task waits
  co_await state->ticks.async_receive(asio::use_awaitable);
}

void PeriodicTimer::Stop() {
  state_->stopped = true;
  state_->timer.cancel();
}

}  // namespace dravo::runtime
