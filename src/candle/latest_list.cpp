// The one-list slot between a scheduler's watch-list tasks and its main loop.
#include "candle/latest_list.h"

#include <boost/asio/use_awaitable.hpp>
#include <utility>

namespace dravo::candle {

LatestList::LatestList() : wake_(runtime::Loop().get_executor(), 1) {}

void LatestList::Put(std::vector<std::string> list) {
  waiting_ = std::move(list);
  // Fails while a wake-up is already held, which is just as good.
  wake_.try_send(boost::system::error_code{});
}

Task<std::vector<std::string>> LatestList::Take() {
  // A wake-up can outlive its list: two puts before the woken taker runs leave
  // one behind, and a list taken without waiting leaves its own. Such a
  // wake-up finds the slot empty, and the taker waits again.
  while (!waiting_) co_await wake_.async_receive(asio::use_awaitable);
  std::vector<std::string> list = std::move(*waiting_);
  waiting_.reset();
  co_return list;
}

}  // namespace dravo::candle
