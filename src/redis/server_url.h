// The server a client is given: a plain "host:port", or the URL form that
// users of Redis clients write, redis://[user:password@]host[:port][/db], and
// rediss:// for the same over TLS.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "redis/result.h"

namespace dravo::redis {

// The largest database index a URL may name: the server's own limit.
inline constexpr int64_t kMaxDatabase = 2147483647;

struct ServerTarget {
  std::string address;                  // host:port; never holds a user or password
  std::optional<std::string> user;      // the URL's user, when it names one
  std::optional<std::string> password;  // the URL's password, whenever it has userinfo
  std::optional<int64_t> index;         // the URL's database, when it names one
  bool tls = false;                     // rediss://
};

// A text without "://" is a plain host:port. A URL's port defaults to 6379;
// its userinfo is percent-decoded and is everything before the last "@", so
// an "@" or "/" in a password need not be encoded; without a ":" it is the
// password alone. The host must not be empty, the port must be 1..65535, the
// database 0..kMaxDatabase with nothing after it, and there is no query.
// The error says what is wrong and never repeats any of the text: a text that
// does not read may hold a password anywhere (a forgotten "@", a third colon).
Result<ServerTarget> ParseServerUrl(std::string_view text);

// What of a text may be shown when it does not read: its scheme with "://"
// when it has a well-formed one, else nothing.
std::string ShownScheme(std::string_view text);

}  // namespace dravo::redis
