// Each command of the Redis client against a real redis-server: the arguments
// it sends and the value it gives back, checked through a separate connection.
#include <gtest/gtest.h>
#include <hiredis/hiredis.h>
#include <sys/time.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <string>
#include <vector>

#include "diag/line.h"
#include "redis/client.h"
#include "runtime/runtime.h"
#include "support/redis_server.h"

namespace dravo::redis {
namespace {

using namespace std::string_literals;
using testing::RedisServer;

// Exercises client commands by running a coroutine to its end with RunUntilDone, then reading the
// stored state back through server_.Cli, which does not go through the client under test. Setup
// mostly goes through Cli too, so a fault in one client command cannot hide behind another.
// Pub/sub needs its own listener, since a published message leaves nothing in the keyspace to look
// up. Blocking moves are observed through the server's count of blocked clients. Failures from the
// server are compared as the exact text that diag::Operand gives for the error.
constexpr auto kWrongType = "WRONGTYPE Operation against a key holding the wrong kind of value";

// GoogleTest builds a new fixture for each test, so server_ and client_ are constructed anew every
// time.
class RedisCommands : public ::testing::Test {
 protected:
  // Clients the server holds in a blocking command.
  int BlockedClients() const {
    const std::string info = server_.Cli({"INFO", "clients"});
    // The 16 added below is the length of "blocked_clients:", so atoi starts at the first digit
    // and stops at the line end. A missing field gives -1, which equals neither 0 nor 1, so the
    // polling loops that call this keep waiting.
    const size_t at = info.find("blocked_clients:");
    return at == std::string::npos ? -1 : std::atoi(info.c_str() + at + 16);
  }
  // Must stay declared before client_, whose initializer reads the address. Destruction runs in
  // reverse, so the client goes first.
  RedisServer server_;
  Client client_{server_.address(), "", 0};
};

TEST_F(RedisCommands, ZRangeGivesMembersByAscendingScoreThenBytes) {
  // Equal scores sort by the bytes of the member: "A" < "B" < "a" < "b".
  std::vector<std::string> zadd{"ZADD", "tickersList|sortedSet",
                                "1",    "ETH-USDT",
                                "2",    "b",
                                "2",    "B",
                                "2",    "a",
                                "2",    "A",
                                "0",    "BTC-USDT",
                                "3",    "SOL-USDT"};
  ASSERT_EQ(server_.Cli(zadd), "7");
  ASSERT_EQ(server_.Cli({"SET", "plain", "x"}), "OK");
  const std::vector<std::string> all{"BTC-USDT", "ETH-USDT", "A", "B", "a", "b", "SOL-USDT"};
  struct Case {
    std::string key;
    int64_t start, stop;
    std::vector<std::string> want;
  };
  // Both ends of the range are inclusive: 0 to 4 gives five members. A missing key is an empty
  // result, not an error.
  const std::vector<Case> cases{
      {"tickersList|sortedSet", 0, 4, {"BTC-USDT", "ETH-USDT", "A", "B", "a"}},
      {"tickersList|sortedSet", 0, 99, all},  // a count larger than the set
      {"tickersList|sortedSet", 0, -1, all},  // a count of 0 asks for 0..-1
      {"missing", 0, 4, {}},
  };
  // The coroutine reaches its captures through the lambda object, a temporary that lasts until the
  // end of this statement, so the coroutine has to finish inside RunUntilDone.
  runtime::RunUntilDone([&]() -> Task<void> {
    for (const auto& c : cases) {
      auto got = co_await client_.ZRange(c.key, c.start, c.stop);
      EXPECT_FALSE(got.err) << diag::Operand(got.err);
      EXPECT_EQ(got.value, c.want) << c.key << " " << c.start << " " << c.stop;
    }
    auto wrong = co_await client_.ZRange("plain", 0, 4);
    EXPECT_EQ(diag::Operand(wrong.err), kWrongType);
    EXPECT_TRUE(wrong.value.empty());
  }());
}

TEST_F(RedisCommands, SetSendsExOnlyForANonZeroLifetime) {
  runtime::RunUntilDone([&]() -> Task<void> {
    EXPECT_FALSE(co_await client_.Set("candle15m|BTC-USDT|ts:1", "[\"1\"]", 600));
    EXPECT_FALSE(co_await client_.Set("forever", "v", 0));
  }());
  // TTL counts down in whole seconds, so the checks accept 591 to 600 to leave room for a slow
  // run.
  int ttl = std::stoi(server_.Cli({"TTL", "candle15m|BTC-USDT|ts:1"}));
  EXPECT_GT(ttl, 590);
  EXPECT_LE(ttl, 600);
  EXPECT_EQ(server_.Cli({"GET", "candle15m|BTC-USDT|ts:1"}), "[\"1\"]");
  // TTL answers -1 for a key without expiry and -2 for an absent one, so this also shows that the
  // key was stored.
  EXPECT_EQ(server_.Cli({"TTL", "forever"}), "-1");
  EXPECT_EQ(server_.Cli({"GET", "forever"}), "v");
}

TEST_F(RedisCommands, GetSetGivesTheOldValueAndEmptyForAnAbsentKey) {
  ASSERT_EQ(server_.Cli({"RPUSH", "list", "x"}), "1");
  runtime::RunUntilDone([&]() -> Task<void> {
    auto first = co_await client_.GetSet("k|refer", "1");
    EXPECT_FALSE(first.err) << diag::Operand(first.err);
    // Redis answers nil here, which the client turns into an empty string without an error; by
    // value alone, an absent key and an empty one look the same.
    EXPECT_EQ(first.value, "");
    auto second = co_await client_.GetSet("k|refer", "1");
    EXPECT_FALSE(second.err) << diag::Operand(second.err);
    EXPECT_EQ(second.value, "1");
    auto wrong = co_await client_.GetSet("list", "1");
    EXPECT_EQ(diag::Operand(wrong.err), kWrongType);
  }());
}

TEST_F(RedisCommands, ExpireSetsTheLifetime) {
  ASSERT_EQ(server_.Cli({"SET", "k|refer", "1"}), "OK");
  runtime::RunUntilDone([&]() -> Task<void> {
    EXPECT_FALSE(co_await client_.Expire("k|refer", 86400));
    EXPECT_FALSE(co_await client_.Expire("missing", 10));  // answers 0, not an error
  }());
  int ttl = std::stoi(server_.Cli({"TTL", "k|refer"}));
  EXPECT_GT(ttl, 86390);
  EXPECT_LE(ttl, 86400);
}

TEST_F(RedisCommands, ZAddCountsAddedMembersAndKeepsTheScoreExact) {
  ASSERT_EQ(server_.Cli({"SET", "plain", "x"}), "OK");
  runtime::RunUntilDone([&]() -> Task<void> {
    auto added =
        co_await client_.ZAdd("idx", 1700000000000.0, "candle1H|BTC-USDT|ts:1700000000000");
    EXPECT_FALSE(added.err) << diag::Operand(added.err);
    EXPECT_EQ(added.value, 1);
    // ZADD counts only new members, so repeating the same member and score gives 0.
    auto again =
        co_await client_.ZAdd("idx", 1700000000000.0, "candle1H|BTC-USDT|ts:1700000000000");
    EXPECT_EQ(again.value, 0);
    // The score needs 14 significant digits. Formatted with the usual six it would become 1.7e+12
    // and lose the half; a double holds it exactly.
    auto half = co_await client_.ZAdd("idx", 1700000000000.5, "half");
    EXPECT_EQ(half.value, 1);
    auto wrong = co_await client_.ZAdd("plain", 1, "m");
    EXPECT_EQ(diag::Operand(wrong.err), kWrongType);
  }());
  EXPECT_EQ(server_.Cli({"ZSCORE", "idx", "candle1H|BTC-USDT|ts:1700000000000"}), "1700000000000");
  EXPECT_EQ(server_.Cli({"ZSCORE", "idx", "half"}), "1700000000000.5");
}

// A subscriber on its own blocking connection, to see what PUBLISH delivers.
class Subscriber {
 public:
  Subscriber(int port, const std::string& channel) {
    timeval timeout{2, 0};
    c_ = redisConnectWithTimeout("127.0.0.1", port, timeout);
    // Bounds later reads as well as the connect, so a message that does not arrive ends Next after
    // two seconds instead of hanging the test.
    redisSetTimeout(c_, timeout);
    const char* argv[] = {"SUBSCRIBE", channel.c_str()};
    // The answer is the confirmation of the subscription.
    freeReplyObject(redisCommandArgv(c_, 2, argv, nullptr));
  }
  ~Subscriber() { redisFree(c_); }
  // The next message pushed to the subscriber, "(none)" after the time-out.
  std::vector<std::string> Next() {
    void* reply = nullptr;
    if (redisGetReply(c_, &reply) != REDIS_OK) return {"(none)"};
    std::vector<std::string> items;
    auto* r = static_cast<redisReply*>(reply);
    for (size_t i = 0; i < r->elements; i++) {
      // Elements without text are taken as integers. Building from the length, not from a
      // terminator, keeps NUL bytes inside a payload.
      items.emplace_back(r->element[i]->str ? std::string(r->element[i]->str, r->element[i]->len)
                                            : std::to_string(r->element[i]->integer));
    }
    freeReplyObject(r);
    return items;
  }

 private:
  redisContext* c_;
};

TEST_F(RedisCommands, PublishDeliversTheMessage) {
  // Subscribed before anything is published, because Redis does not keep messages for later
  // subscribers. The message then waits in the socket until Next reads it.
  Subscriber subscriber(server_.port(), "tickerInfo|publish");
  const std::string message = "{\"instId\":\"BTC-USDT\",\"last\":4.5}";
  runtime::RunUntilDone([&]() -> Task<void> {
    EXPECT_FALSE(co_await client_.Publish("tickerInfo|publish", message));
    // No receivers is a count of 0 from the server, not an error.
    EXPECT_FALSE(co_await client_.Publish("nobody|listens", "x"));
  }());
  EXPECT_EQ(subscriber.Next(),
            (std::vector<std::string>{"message", "tickerInfo|publish", message}));
}

TEST_F(RedisCommands, BinaryValuesRoundTrip) {
  // NUL, CR LF and text that looks like the protocol itself.
  const std::string value = "a\0b\r\n$3\r\n*1\r\n \x01\xff"s;
  runtime::RunUntilDone([&]() -> Task<void> {
    EXPECT_FALSE(co_await client_.Set("bin", value, 0));
    auto old = co_await client_.GetSet("bin", "new");
    EXPECT_EQ(old.value, value);

    EXPECT_FALSE(co_await client_.LPush("q", value));
    auto popped = co_await client_.BLMove("q", "taken", End::kRight, End::kLeft, 0, 1024);
    EXPECT_FALSE(popped.err) << diag::Operand(popped.err);
    EXPECT_EQ(popped.value, std::optional<std::string>(value));

    auto added = co_await client_.ZAdd("z", 1, value);
    EXPECT_EQ(added.value, 1);
    auto members = co_await client_.ZRange("z", 0, -1);
    EXPECT_EQ(members.value, std::vector<std::string>{value});
  }());
}

TEST_F(RedisCommands, MovesBetweenListsAreAtomicAndRemovalTakesTheExactElement) {
  runtime::RunUntilDone([&]() -> Task<void> {
    for (const char* element : {"a", "", "b"}) co_await client_.LPush("src", element);
    // src is [b, "", a]: the tail "a" moves to the head of dst.
    auto moved = co_await client_.BLMove("src", "dst", End::kRight, End::kLeft, 0, 1024);
    EXPECT_EQ(moved.value, std::optional<std::string>("a"));
    // Leaves src as [b] and dst as ["", a].
    auto empty_element = co_await client_.BLMove("src", "dst", End::kRight, End::kLeft, 1, 1024);
    EXPECT_EQ(empty_element.value, std::optional<std::string>(""));  // an element, not nil
    // Takes the head of src and appends it, so dst becomes ["", a, b] and src is empty.
    auto last = co_await client_.BLMove("src", "dst", End::kLeft, End::kRight, 1, 1024);
    EXPECT_EQ(last.value, std::optional<std::string>("b"));
    // With src empty the one-second wait runs out, which gives nullopt, distinct from the empty
    // element above.
    auto timed_out = co_await client_.BLMove("src", "dst", End::kRight, End::kLeft, 1, 1024);
    EXPECT_EQ(timed_out.value, std::nullopt);

    auto removed = co_await client_.LRem("dst", 1, "a");
    EXPECT_EQ(removed.value, 1);
    auto again = co_await client_.LRem("dst", 1, "a");
    EXPECT_EQ(again.value, 0);
    co_await client_.Set("str", "x", 0);
    auto wrong = co_await client_.BLMove("str", "dst", End::kLeft, End::kRight, 1, 1024);
    EXPECT_EQ(diag::Operand(wrong.err), kWrongType);
  }());
  // After "a" is removed dst is ["", b]; the empty element prints as an empty line before "b".
  EXPECT_EQ(server_.Cli({"LRANGE", "dst", "0", "-1"}), "\nb");
}

TEST_F(RedisCommands, ACancelledBlockingMoveLeavesLaterElementsWhereTheyAre) {
  runtime::RunUntilDone([&]() -> Task<void> {
    asio::cancellation_signal cancel;
    bool ended = false;
    asio::co_spawn(runtime::Loop(), client_.BLMove("src", "dst", End::kRight, End::kLeft, 0, 1024),
                   asio::bind_cancellation_slot(cancel.slot(),
                                                [&](std::exception_ptr, auto) { ended = true; }));
    // Cancelled only once the server holds the move as a waiting client.
    for (int i = 0; i < 200 && BlockedClients() != 1; ++i) {
      co_await runtime::Sleep(std::chrono::milliseconds(10));
    }
    if (BlockedClients() != 1) {
      // ASSERT macros use a plain return, which a coroutine does not allow, hence the recorded
      // failure and co_return.
      ADD_FAILURE() << "the move never blocked at the server";
      co_return;
    }
    cancel.emit(asio::cancellation_type::terminal);
    for (int i = 0; i < 200 && (!ended || BlockedClients() != 0); ++i) {
      co_await runtime::Sleep(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(ended);
    EXPECT_EQ(BlockedClients(), 0);
    // The waiting connection is gone, so the server moves nothing for it.
    co_await client_.LPush("src", "later");
    // Gives a move still pending at the server time to take the element, so that the checks below
    // would notice it.
    co_await runtime::Sleep(std::chrono::milliseconds(50));
  }());
  EXPECT_EQ(server_.Cli({"LRANGE", "src", "0", "-1"}), "later");
  EXPECT_EQ(server_.Cli({"LLEN", "dst"}), "0");
}

}  // namespace
}  // namespace dravo::redis
