// The exchange's request signature: the timestamp text, the pre-hash text and
// Base64(HMAC-SHA256) over it.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>

#include "diag/error.h"

namespace dravo::exchange {

// The time in UTC as YYYY-MM-DDTHH:MM:SS.mmmZ, always 24 characters; the
// milliseconds are truncated, not rounded.
std::string IsoTime(std::chrono::system_clock::time_point t);
// The current time in that form.
std::string IsoTime();

// timestamp + upper-case method + request path (with its query) + body.
std::string PreHashString(std::string_view timestamp, std::string_view method,
                          std::string_view request_path, std::string_view body);

// Base64 (standard alphabet, padded: 44 characters) of HMAC-SHA256 of
// `message` keyed with `secret_key`; an empty text and the error should the
// HMAC fail.
std::pair<std::string, Err> HmacSha256Base64Signer(std::string_view message,
                                                   std::string_view secret_key);

}  // namespace dravo::exchange
