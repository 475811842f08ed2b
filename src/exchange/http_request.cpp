// Canonical header names and the hand-over to the HTTP client.
#include "exchange/http_request.h"

#include <cctype>

namespace dravo::exchange {

// Gives header names one canonical spelling, groups values under it and flattens the groups into
// the client's request. Add canonicalizes before it compares, so names that differ only in case
// share one entry, and ToHttp repeats the name for each stored value.
std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    auto u = static_cast<unsigned char>(c);
    c = static_cast<char>(upper ? std::toupper(u) : std::tolower(u));
    // Characters other than a hyphen, digits included, clear the flag: x-1a becomes X-1a.
    upper = c == '-';
  }
  return out;
}

void HeaderMap::Add(std::string_view name, std::string value) {
  std::string key = CanonicalHeaderKey(name);
  for (Entry& e : entries_) {
    if (e.name == key) {
      e.values.push_back(std::move(value));
      return;
    }
  }
  entries_.push_back({std::move(key), {std::move(value)}});
}

http::Request ToHttp(const HttpRequest& request, std::chrono::nanoseconds timeout) {
  http::Request out;
  out.method = request.Method;
  out.url = request.Url;
  for (const HeaderMap::Entry& e : request.Header.Entries()) {
    for (const std::string& v : e.values) out.headers.push_back({e.name, v});
  }
  out.body = request.Body;
  out.timeout = timeout;
  return out;
}

}  // namespace dravo::exchange
