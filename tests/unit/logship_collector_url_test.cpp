// The collector URL of a record: the tag stays one path segment whatever it holds.
#include <gtest/gtest.h>

#include <boost/url/parse.hpp>

#include "logship/collector_url.h"

namespace dravo::logship {
namespace {

TEST(CollectorUrl, OrdinaryTagsAreUnchanged) {
  // The last entry, three dots, is an ordinary segment name. Only one dot or two have a meaning of
  // their own in a URL path, so dots elsewhere stay as they are.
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
  // What would end the segment, a backslash, and whatever is not printable ASCII become %XX, one
  // escape per byte: the three UTF-8 bytes E4 B8 AD give three escapes. The percent sign is
  // encoded too, or "100%" would read as the start of an escape. "=", ":" and "@" are legal inside
  // a segment and stay.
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
  // The length of 3 must be given: a view made from the bare literal would stop at the NUL and
  // hold just "a".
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
    // The open range leaves out the space, control characters, DEL and non-ASCII, so the URL can
    // stand in a request line without breaking it.
    for (unsigned char c : url) ASSERT_TRUE(c > 0x20 && c < 0x7f) << url;
    auto parsed = boost::urls::parse_uri(url);
    ASSERT_TRUE(parsed.has_value()) << url;
    EXPECT_EQ(parsed->host(), "127.0.0.1") << url;
    EXPECT_EQ(parsed->port(), "9880") << url;
    EXPECT_FALSE(parsed->has_query()) << url;
    EXPECT_FALSE(parsed->has_fragment()) << url;
    // An escaped slash does not separate segments, so "x/../../y" still counts as one. This
    // assertion also guards the front() below.
    ASSERT_EQ(parsed->encoded_segments().size(), 1u) << url;
    // segments() decodes, so this compares the round trip. "%2F%2e%2e" must come back as that same
    // text, which holds only if its percent signs were encoded and not taken for escapes already
    // made.
    EXPECT_EQ(std::string(parsed->segments().front()), tag) << url;
  }
}

TEST(CollectorUrl, OnlyAPlainHostAndPortIsACollectorAddress) {
  for (const char* good : {"127.0.0.1:9880", "127.0.0.1", "localhost:9880", "fluent-bit_1.svc:1",
                           "[::1]:9880", "[::1]", "collector:65535"}) {
    // An Err that converts to false means the address was accepted.
    EXPECT_FALSE(CheckCollectorAddress(good)) << good;
  }
  struct Case {
    std::string address;
    std::string fault;  // what the message says after "it "; empty: the unset message
  } cases[] = {
      {"", ""},
      {"http://127.0.0.1:9880", "holds a scheme"},
      {"user:pw@127.0.0.1:9880", "holds userinfo"},
      {"@127.0.0.1:9880", "holds userinfo"},
      {"127.0.0.1:9880/x", "holds a path, a query or a fragment"},
      {"127.0.0.1:9880?x", "holds a path, a query or a fragment"},
      {"127.0.0.1:9880#x", "holds a path, a query or a fragment"},
      {"127.0.0.1\\x", "holds a path, a query or a fragment"},
      {" 127.0.0.1:9880", "holds a space, a control character or non-ASCII"},
      {"127.0.0.1:9880\n", "holds a space, a control character or non-ASCII"},
      {std::string("127.0.0.1\0:9880", 15), "holds a space, a control character or non-ASCII"},
      {"h\xC3\xA9te:9880", "holds a space, a control character or non-ASCII"},
      {"127.0.0.1:", "has a port that is not a number from 1 to 65535"},
      {"127.0.0.1:0", "has a port that is not a number from 1 to 65535"},
      {"127.0.0.1:65536", "has a port that is not a number from 1 to 65535"},
      {"127.0.0.1:98800", "has a port that is not a number from 1 to 65535"},
      {"127.0.0.1:-1", "is no host[:port]"},
      {"127.0.0.1:80:80", "is no host[:port]"},
      {":9880", "is no host[:port]"},
      {"::1", "is no host[:port]"},
      {"[v1.x]:9880", "is no host[:port]"},
      {"a%2Fb:9880", "holds a character no host name has"},
      {"a,b:9880", "holds a character no host name has"},
  };
  for (const Case& c : cases) {
    Err err = CheckCollectorAddress(c.address);
    // This must stop the test, since the next check reads through err.
    ASSERT_TRUE(err) << c.address;
    EXPECT_EQ(err->message,
              c.fault.empty()
                  ? "DRAVO_FluentBitUrl is unset or empty: posts need the log collector's "
                    "address, host[:port]"
                  : "DRAVO_FluentBitUrl is not a plain host[:port]: it " + c.fault)
        << c.address;
  }
}

TEST(CollectorUrl, TheAuthorityIsExactlyTheAddress) {
  // The tag holds "@" and a port on purpose. The authority ends at the first slash after the
  // scheme's two, so an "@" behind it cannot turn the address into userinfo.
  for (const char* address : {"127.0.0.1:9880", "[::1]:9880", "collector"}) {
    const std::string url = CollectorUrl(address, "x@evil.example:80");
    auto parsed = boost::urls::parse_uri(url);
    ASSERT_TRUE(parsed.has_value()) << url;
    EXPECT_EQ(parsed->encoded_authority(), address) << url;
    EXPECT_EQ(url, std::string("http://") + address + "/x@evil.example:80");
  }
}

TEST(CollectorUrl, AnEmptyAddressNamesNoHost) {
  // No default host is filled in: the authority stays empty, which gives three slashes in a row.
  EXPECT_EQ(CollectorUrl("", "vembrel.log.candle.15m"), "http:///vembrel.log.candle.15m");
  // The text of a refused post's line never shows a password given in the address.
  EXPECT_EQ(CollectorUrl("user:s3cret@fluent:2020", "t"), "http://(hidden)@fluent:2020/t");
}

TEST(CollectorUrl, AnAddressSplitsIntoWhereToDialAndTheHostHeader) {
  // The header is rebuilt from the parsed parts, not copied: "08080" becomes 8080, and port 80,
  // the default of HTTP, is dropped even when written out. An IPv6 address loses its brackets for
  // dialing but keeps them in the header, where they set it apart from the port. The host's case
  // is kept.
  struct Case {
    const char* address;
    const char* host;
    int port;
    const char* header;
  } cases[] = {
      {"127.0.0.1:9880", "127.0.0.1", 9880, "127.0.0.1:9880"},
      {"collector.internal", "collector.internal", 80, "collector.internal"},
      {"collector.internal:80", "collector.internal", 80, "collector.internal"},
      {"Collector:08080", "Collector", 8080, "Collector:8080"},
      {"[::1]:9880", "::1", 9880, "[::1]:9880"},
      {"[::1]", "::1", 80, "[::1]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    ASSERT_FALSE(CheckCollectorAddress(c.address));
    const CollectorHost where = SplitCollectorAddress(c.address);
    EXPECT_EQ(where.host, c.host);
    EXPECT_EQ(where.port, c.port);
    EXPECT_EQ(where.header, c.header);
  }
}

}  // namespace
}  // namespace dravo::logship
