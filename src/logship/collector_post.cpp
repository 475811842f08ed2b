// The post: a kept connection or a new one, the request and its answer, one
// retry on a new connection.
#include "logship/collector_post.h"

#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <memory>
#include <utility>

#include "logship/collector_connection.h"
#include "logship/collector_url.h"

namespace dravo::logship {

namespace {

// A cancelled post ends as cancelled, as a cancelled transfer of libcurl's
// does: its step has ended early with an error that is no answer of the
// collector's, and the connection it was on goes with the post's frame.
Task<void> EndIfCancelled() {
  const auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) {
    throw boost::system::system_error(asio::error::operation_aborted, "log post");
  }
}

}  // namespace

Task<CollectorAnswer> PostToCollector(std::string_view address, std::string_view target,
                                      WriteLogRef log, bool keep_connection,
                                      std::chrono::nanoseconds timeout) {
  const auto started = CollectorConnection::Clock::now();
  const auto deadline = started + timeout;
  std::unique_ptr<CollectorConnection> connection = CollectorPool().Take(address);
  for (bool retried = false;; retried = true) {
    const bool kept = connection != nullptr;
    if (!kept) {
      connection = std::make_unique<CollectorConnection>(std::string(address),
                                                         SplitCollectorAddress(address));
      std::string failed = co_await connection->Connect(started, deadline);
      co_await EndIfCancelled();
      if (!failed.empty()) {
        CollectorAnswer answer;
        answer.error = std::move(failed);
        co_return answer;
      }
    }
    CollectorConnection::Exchange exchange =
        co_await connection->Post(target, log->Content, started, deadline);
    co_await EndIfCancelled();
    if (exchange.nothing_came && kept && !retried) {
      connection.reset();
      continue;
    }
    if (exchange.reusable && keep_connection) CollectorPool().GiveBack(std::move(connection));
    co_return std::move(exchange.answer);
  }
}

}  // namespace dravo::logship
