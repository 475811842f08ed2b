// The address of one post to the log collector.
#pragma once

#include <string>
#include <string_view>

#include "diag/error.h"

namespace dravo::logship {

// The setting that names the collector, read for every post.
inline constexpr char kCollectorSetting[] = "DRAVO_FluentBitUrl";

// Why `address` is not a plain host[:port] (a host name, an IPv4 address or a
// bracketed IPv6 address, and an optional port from 1 to 65535), or nothing.
// Without this check an empty address lets the tag become the host, and a
// scheme, userinfo or path in the address would change where posts go. The
// error names the setting and the fault, never the value, which may hold a
// password.
Err CheckCollectorAddress(std::string_view address);

// The tag as one path segment: every byte outside the RFC 3986 path
// characters (letters, digits, -._~!$&'()*+,;=:@) is percent-encoded, and the
// dot segments "." and ".." are written as %2E and %2E%2E. The tag comes from
// outside data (instrument names, bars), so "/", "?", "#", "%", spaces and
// line breaks must not change the path, the query or the request line.
// Ordinary tags such as vembrel.log.candle.15m come out unchanged.
std::string EncodeTagSegment(std::string_view tag);

// "http://" + the collector address + "/" + the encoded tag. For an address
// that passes CheckCollectorAddress the URL is built from its parts, so its
// authority is exactly that address whatever the tag holds; for any other
// address it is only the text that the post's failure line shows, with any
// userinfo shown as "(hidden)@".
std::string CollectorUrl(std::string_view address, std::string_view tag);

// Where an address that passed CheckCollectorAddress is dialled, and how the
// post names it in its Host header.
struct CollectorHost {
  std::string host;  // a name or an address; an IPv6 address without its brackets
  int port = 80;
  std::string header;  // host[:port], the port left out when it is 80
};
CollectorHost SplitCollectorAddress(std::string_view address);

}  // namespace dravo::logship
