// The server a client is given: a plain "host:port", or the URL form that
// users of Redis clients write, redis://[user:password@]host[:port][/db].
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "redis/result.h"

namespace dravo::redis {

struct ServerTarget {
  std::string address;                  // host:port; never holds a user or password
  std::optional<std::string> user;      // the URL's user, when it names one
  std::optional<std::string> password;  // the URL's password, whenever it has userinfo
  std::optional<int64_t> index;         // the URL's database, when it names one
};

// A text without "://" is a plain address, kept as it is (its port is checked
// when the client dials). A URL's port defaults to 6379; its userinfo is
// percent-decoded and is everything before the last "@", so an "@" or "/" in a
// password need not be encoded; without a ":" it is the password alone. The
// error never holds the userinfo.
Result<ServerTarget> ParseServerUrl(std::string_view text);

// The text with any userinfo taken out: the form shown for a text that does
// not parse.
std::string WithoutUserinfo(std::string_view text);

}  // namespace dravo::redis
