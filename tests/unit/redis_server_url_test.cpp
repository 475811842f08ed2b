// The server a Redis client is given: plain addresses, the URL form, and that
// no error or shown address ever holds the password.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "redis/server_url.h"

namespace dravo::redis {
namespace {

TEST(RedisServerUrl, PlainAddressesAndUrls) {
  struct Case {
    std::string text;
    std::string address;
    std::optional<std::string> user, password;
    std::optional<int64_t> index;
    bool tls = false;
  } cases[] = {
      {"127.0.0.1:6380", "127.0.0.1:6380", {}, {}, {}},
      {"[::1]:6380", "[::1]:6380", {}, {}, {}},
      {"redis://127.0.0.1:6380/0", "127.0.0.1:6380", {}, {}, 0},
      {"redis://:s3cret@127.0.0.1:6380/0", "127.0.0.1:6380", {}, "s3cret", 0},
      {"redis://s3cret@host", "host:6379", {}, "s3cret", {}},
      {"redis://alice:s3cret@host:1/15", "host:1", "alice", "s3cret", 15},
      {"REDIS://alice:@host/", "host:6379", "alice", "", {}},
      {"redis://@host", "host:6379", {}, "", {}},
      {"redis://:p@ss/w:rd@host:2", "host:2", {}, "p@ss/w:rd", {}},
      {"redis://:p%40ss%2Fw%3ard@host:2", "host:2", {}, "p@ss/w:rd", {}},
      {"redis://[::1]/3", "[::1]:6379", {}, {}, 3},
      {"redis://:pw@[::1]:7000", "[::1]:7000", {}, "pw", {}},
      {"redis://host:65535/2147483647", "host:65535", {}, {}, 2147483647},
      {"rediss://alice:s3cret@cache.example.com:6380/1", "cache.example.com:6380", "alice",
       "s3cret", 1, true},
      {"RedisS://10.0.0.1", "10.0.0.1:6379", {}, {}, {}, true},
  };
  for (const auto& c : cases) {
    auto got = ParseServerUrl(c.text);
    ASSERT_FALSE(got.err) << c.text << ": " << got.err->message;
    EXPECT_EQ(got.value.address, c.address) << c.text;
    EXPECT_EQ(got.value.user, c.user) << c.text;
    EXPECT_EQ(got.value.password, c.password) << c.text;
    EXPECT_EQ(got.value.index, c.index) << c.text;
    EXPECT_EQ(got.value.tls, c.tls) << c.text;
  }
}

// Every text that does not read is refused with a reason that repeats none
// of it: the secret may sit anywhere in a malformed address.
TEST(RedisServerUrl, MalformedAddressesAreRefusedWithoutTheirText) {
  struct Case {
    std::string text, why, scheme;
  } cases[] = {
      {"redis://:s3cret@:6379", "missing host in address", "redis://"},
      {"redis://:s3cret@/0", "missing host in address", "redis://"},
      {"redis://:s3cret@host:0", "the port is not a number from 1 to 65535", "redis://"},
      {"redis://:s3cret@host:99999", "the port is not a number from 1 to 65535", "redis://"},
      {"redis://:s3cret@host:63x/0", "the port is not a number from 1 to 65535", "redis://"},
      {"rediss://:s3cret@host:", "the port is not a number from 1 to 65535", "rediss://"},
      {"redis://:s3cret@host/-1", "the database is not a number from 0 to 2147483647", "redis://"},
      {"redis://:s3cret@host/2147483648", "the database is not a number from 0 to 2147483647",
       "redis://"},
      {"redis://:s3cret@host/0junk", "the database is not a number from 0 to 2147483647",
       "redis://"},
      {"redis://:s3cret@host/0/", "the database is not a number from 0 to 2147483647", "redis://"},
      {"redis://:s3cret@host/+1", "the database is not a number from 0 to 2147483647", "redis://"},
      {"redis://:s3cret@host?db=1", "a query or fragment is not supported", "redis://"},
      {"redis://:s3cret@host#x", "a query or fragment is not supported", "redis://"},
      {"http://:s3cret@host:6380", "the scheme must be redis:// or rediss://", "http://"},
      {"redis://:s3cret%zz@host", "invalid percent-encoding in the user or password", "redis://"},
      {"redis://:s3cret127.0.0.1:6379", "too many colons in address", "redis://"},
      {"127.0.0.1:6379:s3cret", "too many colons in address", ""},
      {"s3cret@host:6380", "a user or password needs the form redis://user:password@host:port", ""},
      {"s3cret", "missing port in address", ""},
      {":6379", "missing host in address", ""},
      {"a:s3cret://host", "the scheme must be redis:// or rediss://", ""},
  };
  for (const auto& c : cases) {
    auto got = ParseServerUrl(c.text);
    ASSERT_TRUE(got.err) << c.text;
    EXPECT_EQ(got.err->message, c.why) << c.text;
    EXPECT_EQ(ShownScheme(c.text), c.scheme) << c.text;
  }
}

}  // namespace
}  // namespace dravo::redis
