// The wire side of the Redis client without a network: argument encoding,
// score form, address splitting, and reply parsing and decoding.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "redis/address.h"
#include "redis/protocol.h"

namespace dravo::redis {
namespace {

using namespace std::string_literals;

TEST(RedisEncode, EveryArgumentIsItsOwnBulkString) {
  std::vector<std::string> args{"SET", "a b", "x\0\r\ny"s, ""};
  EXPECT_EQ(EncodeCommand(args), "*4\r\n$3\r\nSET\r\n$3\r\na b\r\n$5\r\nx\0\r\ny\r\n$0\r\n\r\n"s);
}

TEST(RedisEncode, SameBytesAsHiredis) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"PING"},
      {"SET", std::string(9, 'a'), std::string(10, 'b'), std::string(12345, 'c'), "EX", "23220"},
      {"PUBLISH", "ch", "\0\r\n\xff"s},
      std::vector<std::string>(12, "ZADD"),
  };
  for (const auto& args : cases) {
    std::vector<const char*> argv;
    std::vector<size_t> lens;
    for (const auto& a : args) {
      argv.push_back(a.data());
      lens.push_back(a.size());
    }
    char* target = nullptr;
    int n =
        redisFormatCommandArgv(&target, static_cast<int>(args.size()), argv.data(), lens.data());
    ASSERT_GE(n, 0);
    const std::string want(target, static_cast<size_t>(n));
    redisFreeCommand(target);
    EXPECT_EQ(EncodeCommand(args), want) << args.size() << " arguments";
  }
}

// A command written in place is the same bytes as its arguments encoded as
// texts, integers in decimal; a miscounted command is refused.
TEST(RedisEncode, WrittenInPlaceAsTheTextsWouldBe) {
  EXPECT_EQ(CommandWriter(6, 8)
                .Arg("SET")
                .Arg("k")
                .Arg("\0\r\n"s)
                .Arg("EX")
                .Arg(int64_t{23220})
                .Arg(std::numeric_limits<int64_t>::min())
                .Take(),
            EncodeCommand({"SET", "k", "\0\r\n"s, "EX", "23220", "-9223372036854775808"}));
  EXPECT_EQ(CommandWriter(0).Take(), EncodeCommand({}));
  // Arguments far longer than the room guessed at the start.
  const std::string long_arg(5000, 'x');
  EXPECT_EQ(CommandWriter(3).Arg("SET").Arg(long_arg).Arg(long_arg + "y").Take(),
            EncodeCommand({"SET", long_arg, long_arg + "y"}));
  EXPECT_THROW(CommandWriter(1).Take(), std::logic_error);
  CommandWriter over(1);
  over.Arg("PING");
  EXPECT_THROW(over.Arg("x"), std::logic_error);
}

TEST(RedisScore, PlainDecimalWithoutExponent) {
  struct Case {
    double score;
    const char* want;
  } cases[] = {
      {0, "0"},
      {-3, "-3"},
      {0.25, "0.25"},
      {0.1, "0.1"},
      {1700000000000, "1700000000000"},
      {1.7e12, "1700000000000"},
      {1700000000000.5, "1700000000000.5"},
      {1e21, "1000000000000000000000"},
      {1e-7, "0.0000001"},
      {INFINITY, "inf"},  // the server reads inf as a score
  };
  for (const auto& c : cases) EXPECT_EQ(FormatScore(c.score), c.want) << c.score;
}

TEST(RedisAddress, SplitsHostAndPort) {
  struct Case {
    const char* address;
    const char* host;
    int port;
    const char* error;
  } cases[] = {
      {"127.0.0.1:6379", "127.0.0.1", 6379, nullptr},
      {"redis:6380", "redis", 6380, nullptr},
      {"[::1]:7000", "::1", 7000, nullptr},
      {"127.0.0.1", "", 0, "missing port in address"},
      {"::1:6379", "", 0, "too many colons in address"},
      {":6379", "", 0, "missing host in address"},
      {"[]:6379", "", 0, "missing host in address"},
      {"host:", "", 0, "the port is not a number from 1 to 65535"},
      {"host:0", "", 0, "the port is not a number from 1 to 65535"},
      {"host:65536", "", 0, "the port is not a number from 1 to 65535"},
      {"host:63x", "", 0, "the port is not a number from 1 to 65535"},
  };
  for (const auto& c : cases) {
    auto got = ParseAddress(c.address);
    if (c.error) {
      ASSERT_TRUE(got.err) << c.address;
      EXPECT_EQ(got.err->message, c.error);
    } else {
      ASSERT_FALSE(got.err) << got.err->message;
      EXPECT_EQ(got.value.host, c.host);
      EXPECT_EQ(got.value.port, c.port);
    }
  }
}

// A shape that admits every reply a server may give, within the sizes
// Redis itself allows.
const ReplyShape kAnything{
    kStatusKind | kErrorKind | kIntegerKind | kBulkKind | kNilKind | kArrayKind,
    kStatusKind | kErrorKind | kIntegerKind | kBulkKind | kNilKind,
    uint64_t{512} << 20,
    uint64_t{1} << 20,
    UINT64_MAX,
};

// Parses one whole reply from `bytes`, fed one byte at a time as a slow
// socket would deliver them.
Reply ParseOne(const std::string& bytes) {
  ReplyReader reader;
  reader.Expect(kAnything);
  for (size_t i = 0; i < bytes.size(); i++) {
    Parsed early = reader.Next();
    EXPECT_FALSE(early.reply) << "a reply before its last byte: " << bytes;
    reader.Feed(bytes.data() + i, 1);
  }
  Parsed parsed = reader.Next();
  EXPECT_FALSE(parsed.err);
  EXPECT_TRUE(parsed.reply) << bytes;
  return std::move(parsed.reply);
}

TEST(RedisReplies, DecodedIntoTheValueOfTheirCommand) {
  EXPECT_EQ(DecodeStatus(*ParseOne("+PONG\r\n")).value, "PONG");

  auto members = DecodeStrings(*ParseOne("*3\r\n$1\r\nA\r\n$0\r\n\r\n$3\r\na\0b\r\n"s));
  EXPECT_FALSE(members.err);
  EXPECT_EQ(members.value, (std::vector<std::string>{"A", "", "a\0b"s}));
  EXPECT_TRUE(DecodeStrings(*ParseOne("*0\r\n")).value.empty());

  auto moved = DecodeOptionalText(*ParseOne("$4\r\n{\r\n}\r\n"));
  EXPECT_FALSE(moved.err);
  EXPECT_EQ(moved.value, std::optional<std::string>("{\r\n}"));
  EXPECT_EQ(DecodeOptionalText(*ParseOne("$0\r\n\r\n")).value, std::optional<std::string>(""));
  EXPECT_EQ(DecodeOptionalText(*ParseOne("$-1\r\n")).value, std::nullopt);

  EXPECT_EQ(DecodeText(*ParseOne("$1\r\n1\r\n")).value, "1");
  auto absent = DecodeText(*ParseOne("$-1\r\n"));
  EXPECT_FALSE(absent.err);
  EXPECT_EQ(absent.value, "");

  EXPECT_EQ(DecodeInteger(*ParseOne(":1\r\n")).value, 1);
  EXPECT_FALSE(DecodeError(*ParseOne(":3\r\n")));
  EXPECT_FALSE(DecodeError(*ParseOne("+OK\r\n")));
}

TEST(RedisReplies, ErrorsCarryTheServerTextOrTheUnexpectedType) {
  const std::string wrongtype = "WRONGTYPE Operation against a key holding the wrong kind of value";
  struct Case {
    std::string bytes;
    Err (*decode)(const redisReply&);
    std::string want;
  } cases[] = {
      {"-" + wrongtype + "\r\n", [](const redisReply& r) { return DecodeStrings(r).err; },
       wrongtype},
      {"-ERR wrong number\r\n", [](const redisReply& r) { return DecodeStatus(r).err; },
       "ERR wrong number"},
      {"-" + wrongtype + "\r\n", [](const redisReply& r) { return DecodeText(r).err; }, wrongtype},
      {"-" + wrongtype + "\r\n", [](const redisReply& r) { return DecodeInteger(r).err; },
       wrongtype},
      {"-ERR oops\r\n", DecodeError, "ERR oops"},
      {":1\r\n", [](const redisReply& r) { return DecodeStatus(r).err; },
       "redis: unexpected reply type integer"},
      {"$2\r\nhi\r\n", [](const redisReply& r) { return DecodeStrings(r).err; },
       "redis: unexpected reply type bulk string"},
      {"*1\r\n:1\r\n", [](const redisReply& r) { return DecodeStrings(r).err; },
       "redis: unexpected reply type integer"},
  };
  for (const auto& c : cases) {
    Err err = c.decode(*ParseOne(c.bytes));
    ASSERT_TRUE(err) << c.bytes;
    EXPECT_EQ(err->message, c.want);
  }
}

TEST(RedisReplies, RepliesComeOutInOrderAndGarbageIsAProtocolError) {
  ReplyReader reader;
  for (int i = 0; i < 4; i++) reader.Expect(kAnything);
  std::string bytes = "+OK\r\n:7\r\n$-1\r\n?x\r\n";
  reader.Feed(bytes.data(), bytes.size());
  EXPECT_EQ(reader.Next().reply->type, REDIS_REPLY_STATUS);
  EXPECT_EQ(reader.Next().reply->integer, 7);
  EXPECT_EQ(reader.Next().reply->type, REDIS_REPLY_NIL);
  Parsed bad = reader.Next();
  EXPECT_FALSE(bad.reply);
  ASSERT_TRUE(bad.err);
  EXPECT_EQ(bad.err->message.rfind("redis: protocol error: ", 0), 0u) << bad.err->message;
}

// The first error of `bytes`, read as the replies of commands of the given
// shapes, fed whole and fed in small pieces (a byte at a time for short
// texts; the two must agree); the replies before it are counted in `replies`.
std::string FirstError(const std::string& bytes, int& replies,
                       const std::vector<ReplyShape>& shapes = std::vector<ReplyShape>(4,
                                                                                       kAnything)) {
  std::string errors[2];
  int counts[2] = {0, 0};
  for (int piecewise = 0; piecewise < 2; piecewise++) {
    ReplyReader reader;
    for (const auto& shape : shapes) reader.Expect(shape);
    const size_t step = !piecewise ? bytes.size() : bytes.size() < 100 ? 1 : 1000;
    for (size_t i = 0; i < bytes.size() && errors[piecewise].empty(); i += step) {
      reader.Feed(bytes.data() + i, std::min(step, bytes.size() - i));
      for (Parsed next = reader.Next(); next.reply || next.err; next = reader.Next()) {
        if (next.err) {
          errors[piecewise] = next.err->message;
          break;
        }
        counts[piecewise]++;
      }
    }
  }
  EXPECT_EQ(errors[0], errors[1]) << bytes.substr(0, 40);
  EXPECT_EQ(counts[0], counts[1]) << bytes.substr(0, 40);
  replies = counts[0];
  return errors[0];
}

TEST(RedisReplies, MalformedHeadersAndSizesBeyondRedisAreProtocolErrors) {
  const std::string p = "redis: protocol error: ";
  struct Case {
    std::string bytes;
    int replies_before;
    std::string want;  // empty: no error, the reader waits for more
  } cases[] = {
      {"*777777771\r\n", 0, p + "array of 777777771 elements, over the bound of 1048576"},
      {"*1048577\r\n", 0, p + "array of 1048577 elements, over the bound of 1048576"},
      {"*1048576\r\n", 0, ""},
      {"$536870913\r\n", 0, p + "bulk string of 536870913 bytes, over the bound of 536870912"},
      {"$536870912\r\n", 0, ""},
      {"+OK\r\n*1\r\n$1\r\na\r\n*777777771\r\n", 2,
       p + "array of 777777771 elements, over the bound of 1048576"},
      // A bulk payload may hold anything, a header's look-alike too.
      {"$12\r\n*777777771\r\n\r\n+OK\r\n", 2, ""},
      {"*99999999999999999999\r\n", 0, p + "length in reply header of more than 19 digits"},
      {"$-2\r\n", 0, p + "invalid length in reply header"},
      {"*-1\r\n$-1\r\n", 2, ""},
      {"*\r\n", 0, p + "invalid length in reply header"},
      {"$1x\r\n", 0, p + "invalid length in reply header"},
      {"$1\r9\r\n", 0, p + "invalid length in reply header"},
      {"+" + std::string(70000, 'a'), 0, p + "reply line longer than 65536 bytes"},
      {"-ERR " + std::string(60000, 'e') + "\r\n", 1, ""},
      {"?x\r\n", 0, p + "unexpected reply type byte 63"},
      {"+OK\r\n+OK\r\n+OK\r\n+OK\r\n+OK\r\n", 4, p + "reply without a command"},
  };
  for (const auto& c : cases) {
    int replies = -1;
    EXPECT_EQ(FirstError(c.bytes, replies), c.want) << c.bytes.substr(0, 40);
    EXPECT_EQ(replies, c.replies_before) << c.bytes.substr(0, 40);
  }
}

// A long array of small bulks: within each element's bound, not the whole's.
std::string ManyBulks(int count, int bytes) {
  std::string out = "*" + std::to_string(count) + "\r\n";
  for (int i = 0; i < count; i++) {
    out += "$" + std::to_string(bytes) + "\r\n" + std::string(bytes, 'x') + "\r\n";
  }
  return out;
}

TEST(RedisReplies, ASubscriptionTakesEveryMessageInTheStandingShape) {
  ReplyReader reader;
  reader.Expect(StatusReply());
  reader.ExpectEvery(PushReply(64));
  std::string bytes = "+OK\r\n";
  for (int i = 0; i < 3; i++) bytes += "*3\r\n$7\r\nmessage\r\n$2\r\nch\r\n$2\r\nhi\r\n";
  bytes += "*3\r\n$7\r\nmessage\r\n$2\r\nch\r\n$65\r\n";
  reader.Feed(bytes.data(), bytes.size());
  for (int i = 0; i < 4; i++) {
    Parsed next = reader.Next();
    ASSERT_FALSE(next.err) << i;
    ASSERT_TRUE(next.reply) << i;
  }
  Parsed over = reader.Next();
  ASSERT_TRUE(over.err);
  EXPECT_EQ(over.err->message,
            "redis: protocol error: bulk string of 65 bytes, over the bound of 64");
}

TEST(RedisReplies, AReplyBreakingItsCommandsShapeIsRefusedAtItsHeader) {
  const std::string p = "redis: protocol error: ";
  const ReplyShape bulk = BulkReply(65536);
  const ReplyShape list = BulkArrayReply(3, 10, 1000);
  const ReplyShape wide = BulkArrayReply(1000, 1000, 100000);
  struct Case {
    std::vector<ReplyShape> shapes;
    std::string bytes;
    int replies_before;
    std::string want;
  } cases[] = {
      // A queue element over the request bound: refused before its payload.
      {{bulk}, "$65537\r\n", 0, p + "bulk string of 65537 bytes, over the bound of 65536"},
      {{bulk},
       "$300000000\r\n" + std::string(20000, 'x'),
       0,
       p + "bulk string of 300000000 bytes, over the bound of 65536"},
      {{bulk}, "$65536\r\n", 0, ""},
      {{bulk}, "$-1\r\n", 1, ""},
      {{bulk},
       "*2\r\n$1\r\na\r\n$1\r\nb\r\n",
       0,
       p + "array reply, which the command does not answer"},
      {{bulk}, "*1000\r\n*1000\r\n", 0, p + "array reply, which the command does not answer"},
      {{StatusReply()}, ":1\r\n", 0, p + "integer reply, which the command does not answer"},
      {{StatusReply()}, "$-1\r\n", 0, p + "nil reply, which the command does not answer"},
      {{StatusOrNilReply()}, "$-1\r\n", 1, ""},
      // An error reply is always the answer a command may give.
      {{IntegerReply()}, "-ERR no\r\n", 1, ""},
      {{list}, "*4\r\n", 0, p + "array of 4 elements, over the bound of 3"},
      {{list}, "*2\r\n*1\r\n", 0, p + "array inside an array, which the command does not answer"},
      {{list}, "*2\r\n:1\r\n", 0, p + "integer in an array, which the command does not answer"},
      {{list}, "*2\r\n$11\r\n", 0, p + "bulk string of 11 bytes, over the bound of 10"},
      {{list}, "*0\r\n", 1, ""},
      {{IntegerArrayReply(4)}, "*2\r\n:1\r\n:2\r\n", 1, ""},
      // ROLE nests the replicas' arrays in its own, and nothing deeper.
      {{RoleReply(), StatusReply()},
       "*3\r\n$6\r\nmaster\r\n:42\r\n*1\r\n*3\r\n$9\r\n127.0.0.1\r\n$4\r\n6380\r\n$2\r\n42\r\n+"
       "OK\r\n",
       2,
       ""},
      {{RoleReply()},
       "*1\r\n*1\r\n*1\r\n*1\r\n",
       0,
       p + "array inside an array, which the command does not answer"},
      // Nested elements count against the one bound of the whole reply.
      {{RoleReply()},
       "*2\r\n*4000\r\n*97\r\n",
       0,
       p + "array of 97 elements, over the bound of 94"},
      // The budget is for the reply as a whole: the element that would cross
      // it is refused at its header.
      {{wide}, ManyBulks(1000, 1000), 0, p + "reply of more than 100000 bytes"},
      {{wide}, ManyBulks(90, 1000), 1, ""},
      // Each reply has the budget of its own command.
      {{StatusReply(), bulk},
       "+OK\r\n$70000\r\n",
       1,
       p + "bulk string of 70000 bytes, over the bound of 65536"},
      {{bulk, StatusReply()},
       "$3\r\nabc\r\n:1\r\n",
       1,
       p + "integer reply, which the command does not answer"},
  };
  for (const auto& c : cases) {
    int replies = -1;
    EXPECT_EQ(FirstError(c.bytes, replies, c.shapes), c.want) << c.bytes.substr(0, 40);
    EXPECT_EQ(replies, c.replies_before) << c.bytes.substr(0, 40);
  }
}

TEST(RedisReplies, AReplyIsUnderWayFromItsFirstByteToItsLast) {
  ReplyBudget budget;
  budget.Expect(BulkReply(100));
  budget.Expect(IntegerReply());
  const std::string bytes = "$5\r\nhello\r\n:1\r\n";
  std::vector<bool> under_way;
  for (char c : bytes) {
    EXPECT_EQ(budget.Check(&c, 1), 1u);
    under_way.push_back(budget.in_reply());
  }
  // Whole after the bulk's CR LF and after the integer's.
  const std::vector<bool> want{true, true, true,  true, true, true, true, true,
                               true, true, false, true, true, true, false};
  EXPECT_EQ(under_way, want);
  EXPECT_EQ(budget.error(), "");
}

}  // namespace
}  // namespace dravo::redis
