// The client against a server that answers what no genuine Redis would: a
// bulk string far over what the command can give, trickled after its header;
// a bulk within bounds but trickled; nested arrays; arrays whose elements are
// of another kind. Each is a protocol error that drops the connection, soon,
// with an error that says what was wrong, and the client goes on with a new
// connection for the next command.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "diag/line.h"
#include "redis/client.h"
#include "runtime/runtime.h"
#include "support/child_process.h"
#include "support/scripted_redis_server.h"

namespace dravo::redis {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::ScriptedRedisAnswer;

// `*count` arrays of `count` empty bulks each: small on the wire, a great many replies
// once read.
std::string NestedArrays(int count) {
  std::string inner = "*" + std::to_string(count) + "\r\n";
  for (int i = 0; i < count; i++) inner += "$0\r\n\r\n";
  std::string out = "*" + std::to_string(count) + "\r\n";
  for (int i = 0; i < count; i++) out += inner;
  return out;
}

TEST(RedisHostileServer, RepliesBreakingTheirCommandsShapeDropTheConnectionSoon) {
  using Call = std::function<Task<Err>(const Client&)>;
  struct Case {
    const char* name;
    ScriptedRedisAnswer answer;  // to the command under test
    Call call;
    std::string want;  // the error
    std::chrono::milliseconds at_most;
  } cases[] = {
      {"a take answered with a 400 MB bulk, trickled",
       {"$400000000\r\n", 1 << 20, 1024, 500ms},
       [](const Client& c) -> Task<Err> {
         auto r = co_await c.BLMove("restQueue", "taken", End::kRight, End::kLeft, 0, 65536);
         co_return r.err;
       },
       "redis: protocol error: bulk string of 400000000 bytes, over the bound of 65536",
       1s},
      {"a take answered within its bound, trickled",
       {"$60000\r\n", 60000, 1024, 500ms},
       [](const Client& c) -> Task<Err> {
         auto r = co_await c.BLMove("restQueue", "taken", End::kRight, End::kLeft, 0, 65536);
         co_return r.err;
       },
       "redis: protocol error: reply not whole within 1000 ms of its first byte: read tcp ",
       4s},
      {"a take answered with an array",
       {NestedArrays(100)},
       [](const Client& c) -> Task<Err> {
         auto r = co_await c.BLMove("restQueue", "taken", End::kRight, End::kLeft, 0, 65536);
         co_return r.err;
       },
       "redis: protocol error: array reply, which the command does not answer",
       1s},
      {"a set's members answered with nested arrays",
       {NestedArrays(1000)},
       [](const Client& c) -> Task<Err> {
         auto r = co_await c.SMembers("dravo|instances");
         co_return r.err;
       },
       "redis: protocol error: array inside an array, which the command does not answer",
       1s},
      {"a list page answered with more elements than asked for",
       {"*1000\r\n"},
       [](const Client& c) -> Task<Err> {
         auto r = co_await c.LRange("restQueue|processing|a", 0, 99, 65536);
         co_return r.err;
       },
       "redis: protocol error: array of 1000 elements, over the bound of 100",
       1s},
      {"a script's integers answered with bulks",
       {"*2\r\n$1\r\n1\r\n"},
       [](const Client& c) -> Task<Err> {
         std::vector<std::string> keys, args;
         auto r = co_await c.EvalIntegers("return {1, 2}", keys, args, 10);
         co_return r.err;
       },
       "redis: protocol error: bulk string in an array, which the command does not answer",
       1s},
  };
  for (const auto& c : cases) {
    testing::ScriptedRedisServer server([&](const std::vector<std::string>& command, int) {
      if (command[0] == "PING") return ScriptedRedisAnswer{"+PONG\r\n"};
      return c.answer;
    });
    Client client(server.address(), "", 0, Timeouts{.connect = 1s, .command = 1s},
                  Naming{"a", "core"});
    runtime::RunUntilDone([&]() -> Task<void> {
      const auto start = Clock::now();
      Err err = co_await c.call(client);
      const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
      EXPECT_EQ(diag::Operand(err).substr(0, c.want.size()), c.want) << c.name;
      EXPECT_LE(took, c.at_most) << c.name;
      // The client goes on: the next command dials anew.
      auto pong = co_await client.Ping();
      EXPECT_EQ(pong.value, "PONG") << c.name << ": " << diag::Operand(pong.err);
    }());
    EXPECT_TRUE(testing::WaitFor([&] { return server.closed_by_client() >= 1; }, 2s)) << c.name;
  }
}

}  // namespace
}  // namespace dravo::redis
