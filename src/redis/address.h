// The server address of the client, "host:port", split into its parts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "redis/result.h"

namespace dravo::redis {

// Where a client with an empty address connects.
inline constexpr std::string_view kDefaultAddress = "127.0.0.1:6379";

struct HostPort {
  std::string host;  // without the brackets of an IPv6 literal
  uint16_t port = 0;
};

// Splits "host:port" or "[v6]:port"; the host must not be empty and the port
// must be a decimal 1..65535. The error says what is wrong without repeating
// the text, which may be a password typed in the wrong place.
Result<HostPort> ParseAddress(std::string_view address);

}  // namespace dravo::redis
