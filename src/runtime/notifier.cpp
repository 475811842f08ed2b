// Each waiter sleeps on a timer of its own; a notification cancels them all.
#include "runtime/notifier.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace dravo::runtime {

Task<void> Notifier::WaitUntil(std::chrono::steady_clock::time_point deadline) {
  auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor, deadline);
  waiters_.push_back(timer);
  // Woken, expired or cancelled: the caller looks at its state either way.
  co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
}

void Notifier::NotifyAll() {
  std::vector<std::shared_ptr<asio::steady_timer>> waiting;
  waiting.swap(waiters_);
  for (auto& timer : waiting) timer->cancel();
}

}  // namespace dravo::runtime
