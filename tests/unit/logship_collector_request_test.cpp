// The bytes of a post to the collector: the head in its fixed order and case,
// the length of the body as it is, and the buffer reused from post to post.
#include <gtest/gtest.h>

#include <string>

#include "logship/collector_request.h"

namespace dravo::logship {
namespace {

TEST(CollectorRequest, TheHeadInItsOrderThenTheBodyAsItIs) {
  struct Case {
    std::string body;
    const char* length;
  } cases[] = {
      {R"({"_id":"e9ee4a8208a86d393ecebb6","InstId":"ETH-USDT"})", "53"},
      {"", "0"},
      {std::string(100000, 'x') + "\r\n\r\nPOST / HTTP/1.1\r\n", "100021"},
  };
  for (const Case& c : cases) {
    std::string out = "left over from the post before";
    WriteCollectorPost(out, "/vembrel.log.candle.5m", "127.0.0.1:9880", c.body);
    EXPECT_EQ(out,
              "POST /vembrel.log.candle.5m HTTP/1.1\r\nHost: 127.0.0.1:9880\r\nUser-Agent: "
              "dravo/1.0\r\nAccept-Encoding: deflate, gzip, br, zstd\r\nContent-Type: "
              "application/json\r\nContent-Length: " +
                  std::string(c.length) + "\r\n\r\n" + c.body);
  }
}

TEST(CollectorRequest, APostOfTheUsualSizeReusesTheBufferOfTheOneBefore) {
  std::string out;
  const std::string body(216, 'r');
  WriteCollectorPost(out, "/vembrel.log.candle.5m", "127.0.0.1:9880", body);
  const char* data = out.data();
  WriteCollectorPost(out, "/vembrel.log.candle.3m", "127.0.0.1:9880", body);
  EXPECT_EQ(out.data(), data);
}

}  // namespace
}  // namespace dravo::logship
