// Whether the running task has been stopped by its group. A wait that ends
// by cancellation may return normally (a notifier's wait, a Redis command's
// error value); a task of an owner that may already be gone then touches
// nothing of it and returns.
#pragma once

#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/this_coro.hpp>

#include "runtime/runtime.h"

namespace dravo::lease {

inline Task<bool> Stopped() {
  auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

}  // namespace dravo::lease
