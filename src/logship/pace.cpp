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
  bool set = false;     // its wait is pending
  bool rang = false;    // it expired before anyone waited on it
  uint64_t round = 0;   // tells the end of the latest wait from one set anew
  bool waited = false;  // the shipper waits on it

  void Set(TimePoint at) {
    timer.expires_at(at);  // ends a pending wait, whose round is then past
    set = true;
    rang = false;
    timer.async_wait([self = shared_from_this(), mine = ++round](boost::system::error_code) {
      if (mine != self->round) return;
      self->set = false;
      if (!self->waited) self->rang = true;
    });
  }

  Task<void> Wait() {
    if (rang || !set) {
      rang = false;
      co_return;
    }
    // A second wait on the same timer: the poller ends both at once and the
    // shipper goes on in that same turn. The wait is the loop's, never the
    // alarm's: a task parked in an object of its own frame would keep itself
    // alive forever.
    struct Waiting {
      Alarm& alarm;
      ~Waiting() { alarm.waited = false; }
    } waiting{*this};
    waited = true;
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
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
