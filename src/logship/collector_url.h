// The address of one post to the log collector.
#pragma once

#include <string>
#include <string_view>

namespace dravo::logship {

// The tag as one path segment: every byte outside the RFC 3986 path
// characters (letters, digits, -._~!$&'()*+,;=:@) is percent-encoded, and the
// dot segments "." and ".." are written as %2E and %2E%2E. The tag comes from
// outside data (instrument names, bars), so "/", "?", "#", "%", spaces and
// line breaks must not change the path, the query or the request line.
// Ordinary tags such as vembrel.log.candle.15m come out unchanged.
std::string EncodeTagSegment(std::string_view tag);

// "http://" + the collector address + "/" + the encoded tag.
std::string CollectorUrl(std::string_view address, std::string_view tag);

}  // namespace dravo::logship
