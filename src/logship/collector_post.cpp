// The post: a kept connection or a new one, the request and its answer, one
// retry on a new connection.
#include "logship/collector_post.h"

#include <memory>
#include <utility>

#include "logship/collector_connection.h"
#include "logship/collector_url.h"

namespace dravo::logship {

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
      if (std::string failed = co_await connection->Connect(started, deadline); !failed.empty()) {
        CollectorAnswer answer;
        answer.error = std::move(failed);
        co_return answer;
      }
    }
    CollectorConnection::Exchange exchange =
        co_await connection->Post(target, log->Content, started, deadline);
    if (exchange.nothing_came && kept && !retried) {
      connection.reset();
      continue;
    }
    if (exchange.reusable && keep_connection) CollectorPool().GiveBack(std::move(connection));
    co_return std::move(exchange.answer);
  }
}

}  // namespace dravo::logship
