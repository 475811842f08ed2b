// The periodic timer: a feeding task puts a tick into a channel of capacity
// one at every period; try_send drops ticks while one is already held.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/channel.hpp>

#include "runtime/channel.h"

namespace dravo::runtime {

struct PeriodicTimer::State {
  explicit State(std::chrono::nanoseconds p)
      : period(p), timer(Loop().get_executor()), ticks(Loop().get_executor(), 1) {}
  std::chrono::nanoseconds period;
  asio::steady_timer timer;
  asio::experimental::channel<void(boost::system::error_code)> ticks;
  bool stopped = false;
};

namespace {

Task<void> Feed(std::shared_ptr<PeriodicTimer::State> state) {
  // Ticks fall on start + k * period, so a slow loop does not make them drift.
  auto next = std::chrono::steady_clock::now();
  while (!state->stopped) {
    next += state->period;
    state->timer.expires_at(next);
    auto [ec] = co_await state->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec || state->stopped) break;
    state->ticks.try_send(boost::system::error_code{});
  }
}

}  // namespace

PeriodicTimer::PeriodicTimer(std::chrono::nanoseconds period)
    : state_(std::make_shared<State>(period)) {
  asio::co_spawn(Loop(), Feed(state_), asio::detached);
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
