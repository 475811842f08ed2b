// Refusing header values with control characters.
#include "http/header_check.h"

#include <algorithm>
#include <string>

namespace dravo::http {

namespace {

// Scans the headers in order and returns an error at the first value with a byte below 0x20 or
// equal to 0x7f, otherwise no error.
bool IsControl(char c) {
  // A signed char would hold 0xC3 as a negative number, which counts as below 0x20.
  auto u = static_cast<unsigned char>(c);
  return u < 0x20 || u == 0x7f;
}

}  // namespace

Err CheckHeaderValues(const std::vector<Header>& headers) {
  for (const Header& h : headers) {
    if (std::any_of(h.value.begin(), h.value.end(), IsControl)) {
      return MakeErr("invalid header field value for \"" + h.name +
                     "\": it holds a control character (such as a line break), so the request "
                     "was not sent");
    }
  }
  return std::nullopt;
}

}  // namespace dravo::http
