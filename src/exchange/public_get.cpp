// The unsigned GET.
#include "exchange/public_get.h"

#include "http/client.h"

namespace dravo::exchange {

// Sets only the URL and the time bound; method, headers and body keep the request type's defaults.
Task<http::Response> PublicGet(std::string url) {
  http::Request request;
  request.url = std::move(url);
  request.timeout = kPublicGetTimeout;
  co_return co_await http::Perform(std::move(request));
}

}  // namespace dravo::exchange
