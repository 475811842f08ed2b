// Splitting the server address.
#include "redis/address.h"

#include <charconv>

namespace dravo::redis {

Result<HostPort> ParseAddress(std::string_view address) {
  auto fail = [](std::string_view why) { return Result<HostPort>{{}, MakeErr(std::string(why))}; };
  // The last colon, because an IPv6 host holds colons itself.
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  std::string_view host = address.substr(0, colon);
  std::string_view port_text = address.substr(colon + 1);
  // "[::1]:6379" gives the host "::1"; the bare "::1:6379" is refused below, since nothing marks
  // where its host ends.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return fail("too many colons in address");
  }
  if (host.empty()) return fail("missing host in address");
  unsigned port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // from_chars stops at the first character that is no digit, so "6379x" is caught only by
  // comparing end; 70000 parses and fails the range.
  if (port_text.empty() || ec != std::errc{} || end != port_text.data() + port_text.size() ||
      port == 0 || port > 65535) {
    return fail("the port is not a number from 1 to 65535");
  }
  return {HostPort{std::string(host), static_cast<uint16_t>(port)}, std::nullopt};
}

}  // namespace dravo::redis
