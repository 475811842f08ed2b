// Two alarms take turns: the one that ends this pause, and the one set in
// advance for the next.
#include "logship/pace.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdint>

namespace dravo::logship {

struct Pace::Alarm : std::enable_shared_from_this<Alarm> {
  explicit Alarm(const asio::any_io_executor& ex) : timer(ex) {}

  asio::steady_timer timer;
  bool set = false;    // its wait is pending
  bool rang = false;   // it expired before anyone waited on it
  uint64_t round = 0;  // tells the end of the latest wait from one set anew
  // The shipper's own wait while it waits on this alarm. The shipper's task
  // is held by that wait, which the loop owns, never by the alarm: a task
  // parked in an object of its own frame would keep itself alive forever.
  asio::steady_timer* waker = nullptr;

  void Set(TimePoint at) {
    timer.expires_at(at);  // ends a pending wait, whose round is then past
    set = true;
    rang = false;
    timer.async_wait([self = shared_from_this(), mine = ++round](boost::system::error_code) {
      if (mine != self->round) return;
      self->set = false;
      if (self->waker != nullptr) {
        self->waker->cancel();
      } else {
        self->rang = true;
      }
    });
  }

  Task<void> Wait() {
    if (rang) {
      rang = false;
      co_return;
    }
    // Never due by itself, so the loop's timer descriptor is not set for it.
    asio::steady_timer wake(timer.get_executor(), TimePoint::max());
    struct Parked {
      Alarm& alarm;
      ~Parked() { alarm.waker = nullptr; }
    } parked{*this};
    waker = &wake;
    co_await wake.async_wait(asio::as_tuple(asio::use_awaitable));
  }
};

Pace::Pace(std::chrono::nanoseconds pause) : pause_(pause) {
  for (auto& alarm : alarms_) alarm = std::make_shared<Alarm>(runtime::Loop().get_executor());
}

Pace::~Pace() {
  for (auto& alarm : alarms_) alarm->timer.cancel();
}

Task<void> Pace::After(TimePoint took, bool more) {
  const TimePoint due = took + pause_;
  Alarm& now = *alarms_[current_];
  // Set in advance for a take that came in time, it ends a little after `due`.
  if (!(now.set || now.rang) || now.timer.expiry() < due) now.Set(due);
  if (more) alarms_[1 - current_]->Set(due + pause_ + kMargin);
  co_await now.Wait();
  current_ = 1 - current_;
}

}  // namespace dravo::logship
