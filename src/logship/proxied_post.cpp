// The libcurl post and its answer in the collector's answer form.
#include "logship/proxied_post.h"

#include <cstdlib>
#include <utility>

#include "http/client.h"

namespace dravo::logship {

bool ProxyConfigured() {
  // libcurl reads only the lower-case name for http, so that a CGI
  // environment's HTTP_PROXY (a request header) cannot choose the proxy.
  for (const char* name : {"http_proxy", "all_proxy", "ALL_PROXY"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return true;
  }
  return false;
}

Task<CollectorAnswer> PostThroughCurl(std::string url, WriteLogRef log, bool keep_connection,
                                      std::chrono::nanoseconds timeout) {
  http::Request request;
  request.method = "POST";
  request.url = std::move(url);
  request.headers.push_back({"Content-Type", "application/json"});
  request.body = log->Content;
  request.timeout = timeout;
  request.forbid_reuse = !keep_connection;
  request.discard_body = true;
  http::Response response = co_await http::Perform(std::move(request));
  CollectorAnswer answer;
  // A failure after the head still leaves an answer.
  answer.answered = response.failure != http::Failure::kSend;
  if (!answer.answered) {
    answer.error = response.err ? response.err->message : "post failed";
    co_return answer;
  }
  answer.status = static_cast<int>(response.status);
  answer.reason = std::move(response.reason);
  answer.proto = std::move(response.proto);
  co_return answer;
}

}  // namespace dravo::logship
