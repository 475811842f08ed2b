// The HTTP request of one signed call while it is being built: method, URL,
// body and a header map that holds every name in canonical form.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "http/message.h"

namespace dravo::exchange {

// The first letter and every letter after a hyphen in upper case, all other
// letters in lower case: ok-access-key -> Ok-Access-Key.
std::string CanonicalHeaderKey(std::string_view name);

class HeaderMap {
 public:
  struct Entry {
    std::string name;  // canonical
    std::vector<std::string> values;
  };

  // Appends `value` to the values held under the canonical form of `name`.
  void Add(std::string_view name, std::string value);
  // In the order the names were first added.
  const std::vector<Entry>& Entries() const { return entries_; }

 private:
  std::vector<Entry> entries_;
};

struct HttpRequest {
  std::string Method;
  std::string Url;
  HeaderMap Header;
  std::string Body;
};

// The request for the HTTP client, every value of every name as a header of
// its own, bounded by `timeout` (zero: none).
http::Request ToHttp(const HttpRequest& request, std::chrono::nanoseconds timeout);

}  // namespace dravo::exchange
