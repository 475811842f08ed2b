// The collector URL of a record: the tag stays one path segment whatever it holds.
#include <gtest/gtest.h>

#include <boost/url/parse.hpp>

#include "logship/collector_url.h"

namespace dravo::logship {
namespace {

TEST(CollectorUrl, OrdinaryTagsAreUnchanged) {
  const char* tags[] = {
      "vembrel.log.candle.15m",
      "vembrel.log.candle.1H",
      "vembrel.log.candle.5D",
      "vembrel.log.ticker.BTC-USDT",
      "app_log~x",
      "...",
  };
  for (const char* tag : tags) {
    EXPECT_EQ(CollectorUrl("127.0.0.1:9880", tag), std::string("http://127.0.0.1:9880/") + tag);
  }
}

TEST(CollectorUrl, EncodesWhatWouldLeaveTheSegment) {
  struct Case {
    const char* tag;
    const char* want;
  } cases[] = {
      {"a/b", "a%2Fb"},
      {"a?x=1", "a%3Fx=1"},
      {"a#frag", "a%23frag"},
      {"a b", "a%20b"},
      {"a\r\nHost: evil", "a%0D%0AHost:%20evil"},
      {"100%", "100%25"},
      {"a\\b", "a%5Cb"},
      {"\xE4\xB8\xAD", "%E4%B8%AD"},
      {".", "%2E"},
      {"..", "%2E%2E"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EncodeTagSegment(c.tag), c.want) << c.tag;
  }
  EXPECT_EQ(EncodeTagSegment(std::string_view("a\0b", 3)), "a%00b");
}

TEST(CollectorUrl, NoTagReachesAnotherHostPathOrQuery) {
  const std::string_view tags[] = {
      "vembrel.log.ticker.../../admin",
      "x/../../y",
      "@evil.example:80/x",
      "x?y#z",
      "x y HTTP/1.1\r\nHost: evil\r\n\r\n",
      "%2F%2e%2e",
      "//evil.example/x",
      "..",
      std::string_view("nul\0byte", 8),
      "\xFF\xFE",
      "x;y=1&z",
      "[::1]",
  };
  for (std::string_view tag : tags) {
    const std::string url = CollectorUrl("127.0.0.1:9880", tag);
    for (unsigned char c : url) ASSERT_TRUE(c > 0x20 && c < 0x7f) << url;
    auto parsed = boost::urls::parse_uri(url);
    ASSERT_TRUE(parsed.has_value()) << url;
    EXPECT_EQ(parsed->host(), "127.0.0.1") << url;
    EXPECT_EQ(parsed->port(), "9880") << url;
    EXPECT_FALSE(parsed->has_query()) << url;
    EXPECT_FALSE(parsed->has_fragment()) << url;
    ASSERT_EQ(parsed->encoded_segments().size(), 1u) << url;
    EXPECT_EQ(std::string(parsed->segments().front()), tag) << url;
  }
}

TEST(CollectorUrl, AnEmptyAddressNamesNoHost) {
  EXPECT_EQ(CollectorUrl("", "vembrel.log.candle.15m"), "http:///vembrel.log.candle.15m");
}

}  // namespace
}  // namespace dravo::logship
