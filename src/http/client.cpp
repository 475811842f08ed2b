// Perform: one exchange as a coroutine that waits for its transfer to finish
// in the shared multi handle.
#include "http/client.h"

#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "http/curl_pool.h"
#include "http/transfer.h"

namespace dravo::http {

Task<Response> Perform(Request request) {
  Transfer transfer(std::move(request));
  CURLcode result = CURLE_OK;
  if (CURL* easy = transfer.Easy()) {
    // A cancelled transfer throws operation_aborted here, and the task unwinds.
    result = co_await asio::async_initiate<decltype(asio::use_awaitable),
                                           void(boost::system::error_code, CURLcode)>(
        [easy](auto handler) { CurlPool::Get().Start(easy, std::move(handler)); },
        asio::use_awaitable);
  }
  co_return transfer.Finish(result);
}

}  // namespace dravo::http
