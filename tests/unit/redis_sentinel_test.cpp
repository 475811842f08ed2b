// What the sentinels answer, read without a network: the master's address
// from SENTINEL get-master-addr-by-name and the new address of a
// +switch-master message.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "redis/protocol.h"
#include "redis/sentinel.h"

namespace dravo::redis {
namespace {

Reply ParseReply(const std::string& bytes) {
  ReplyReader reader;
  // Any short reply: these are the decoder's cases, not the budget's.
  ReplyShape anything = BulkArrayReply(8, 1024, 8192);
  anything.kinds |= kStatusKind | kIntegerKind | kBulkKind | kNilKind;
  reader.Expect(anything);
  reader.Feed(bytes.data(), bytes.size());
  Parsed parsed = reader.Next();
  EXPECT_FALSE(parsed.err);
  return std::move(parsed.reply);
}

TEST(RedisSentinel, TheMasterAddressOfAnAnswer) {
  struct Case {
    std::string bytes;
    std::optional<std::string> address;  // none: the sentinel does not know the name
    std::string error;
  } cases[] = {
      {"*2\r\n$9\r\n127.0.0.1\r\n$4\r\n6379\r\n", "127.0.0.1:6379", ""},
      {"*2\r\n$3\r\n::1\r\n$4\r\n7000\r\n", "[::1]:7000", ""},
      {"*-1\r\n", std::nullopt, ""},
      {"$-1\r\n", std::nullopt, ""},
      {"-NOAUTH Authentication required.\r\n", std::nullopt, "NOAUTH Authentication required."},
      {"*1\r\n$9\r\n127.0.0.1\r\n", std::nullopt,
       "redis: unexpected answer to SENTINEL get-master-addr-by-name"},
      {":1\r\n", std::nullopt, "redis: unexpected answer to SENTINEL get-master-addr-by-name"},
  };
  for (const auto& c : cases) {
    Reply reply = ParseReply(c.bytes);
    ASSERT_TRUE(reply) << c.bytes;
    auto got = DecodeMasterAddress(*reply);
    if (!c.error.empty()) {
      ASSERT_TRUE(got.err) << c.bytes;
      EXPECT_EQ(got.err->message, c.error);
    } else {
      ASSERT_FALSE(got.err) << got.err->message;
      EXPECT_EQ(got.value, c.address) << c.bytes;
    }
  }
}

TEST(RedisSentinel, TheNewAddressOfASwitchMasterMessageForOurMaster) {
  struct Case {
    std::string message;
    std::optional<std::string> address;
  } cases[] = {
      {"mymaster 127.0.0.1 7001 127.0.0.1 7002", "127.0.0.1:7002"},
      {"mymaster ::1 7001 ::1 7002", "[::1]:7002"},
      {"othermaster 127.0.0.1 7001 127.0.0.1 7002", std::nullopt},
      {"mymaster2 127.0.0.1 7001 127.0.0.1 7002", std::nullopt},
      {"mymaster 127.0.0.1 7001 127.0.0.1", std::nullopt},
      {"mymaster 127.0.0.1 7001 127.0.0.1 7002 extra", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SwitchedAddress(c.message, "mymaster"), c.address) << c.message;
  }
}

}  // namespace
}  // namespace dravo::redis
