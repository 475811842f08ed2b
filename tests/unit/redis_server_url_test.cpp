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
  } cases[] = {
      {"127.0.0.1:6380", "127.0.0.1:6380", {}, {}, {}},
      {"no-port", "no-port", {}, {}, {}},  // checked when dialling, as before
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
  };
  for (const auto& c : cases) {
    auto got = ParseServerUrl(c.text);
    ASSERT_FALSE(got.err) << c.text << ": " << got.err->message;
    EXPECT_EQ(got.value.address, c.address) << c.text;
    EXPECT_EQ(got.value.user, c.user) << c.text;
    EXPECT_EQ(got.value.password, c.password) << c.text;
    EXPECT_EQ(got.value.index, c.index) << c.text;
  }
}

TEST(RedisServerUrl, ErrorsNameTheTextWithoutItsUserinfo) {
  struct Case {
    std::string text, want;
  } cases[] = {
      {"rediss://:s3cret@host:6380",
       "redis url rediss://host:6380: TLS to Redis (rediss://) is not "
       "supported; use redis://"},
      {"http://:s3cret@host:6380", "redis url http://host:6380: the scheme must be redis://"},
      {"s3cret@host:6380",
       "redis url host:6380: a user or password needs the form "
       "redis://user:password@host:port"},
      {"redis://:s3cret@host:63x/0",
       "redis url redis://host:63x/0: address host:63x: invalid port"},
      {"redis://:s3cret@::1:6379",
       "redis url redis://::1:6379: address ::1:6379: too many colons "
       "in address"},
      {"redis://:s3cret@host/x", "redis url redis://host/x: invalid database x"},
      {"redis://:s3cret@host/-1", "redis url redis://host/-1: invalid database -1"},
      {"redis://:s3cret@/0", "redis url redis:///0: missing host"},
      {"redis://:s3cret@host?db=1",
       "redis url redis://host?db=1: a query or fragment is not "
       "supported"},
      {"redis://:s3cret%zz@host",
       "redis url redis://host: invalid percent-encoding in the user "
       "or password"},
  };
  for (const auto& c : cases) {
    auto got = ParseServerUrl(c.text);
    ASSERT_TRUE(got.err) << c.text;
    EXPECT_EQ(got.err->message, c.want);
    EXPECT_EQ(got.err->message.find("s3cret"), std::string::npos);
    EXPECT_EQ(WithoutUserinfo(c.text).find("s3cret"), std::string::npos) << c.text;
  }
}

}  // namespace
}  // namespace dravo::redis
