// A scheduler's dispatch through the leader's fence against a real
// redis-server: a fence that no longer holds stops the dispatch before it
// prints or pushes; one that holds pushes only while the lease names this
// instance and its heartbeat is this process's; the fence of an instance that
// always leads pushes as a plain LPUSH.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "candle/scheduler.h"
#include "lease/fence.h"
#include "redis/client.h"
#include "runtime/runtime.h"
#include "support/capture.h"
#include "support/redis_server.h"

namespace dravo::candle {
namespace {

struct Case {
  const char* what;
  bool holds;          // what the fence's clock check answers
  const char* leader;  // the value of dravo|leader, or nullptr for none
  const char* beat;    // the value of dravo|alive|me, or nullptr for none
  bool pushed;
  bool printed;
};

TEST(CandleSchedulerFence, ADispatchPushesOnlyBehindAFenceThatHolds) {
  const Case cases[] = {
      {"holds, the lease and the name are ours", true, "me", "tok 1", true, true},
      {"holds, no heartbeat (lapsed, nobody claimed it)", true, "me", nullptr, true, true},
      {"past its lease on the clock", false, "me", "tok 1", false, false},
      {"the lease names another instance", true, "other", "tok 1", false, true},
      {"the lease is gone", true, nullptr, "tok 1", false, true},
      {"another process holds the name", true, "me", "else 1", false, true},
  };
  for (const Case& c : cases) {
    testing::RedisServer server;
    if (c.leader != nullptr) server.Cli({"SET", "dravo|leader", c.leader});
    if (c.beat != nullptr) server.Cli({"SET", "dravo|alive|me", c.beat});
    auto core = std::make_shared<Core>();
    core->RedisCli = std::make_shared<redis::Client>(server.address(), "", 0);
    const bool holds = c.holds;
    const lease::Fence fence([holds] { return holds; }, "me", "tok");
    testing::CapturedOutput out;
    runtime::RunUntilDone([](CoreRef core, lease::Fence fence) -> Task<void> {
      std::vector<std::string> list{"BTC-USDT", "ETH-USDT"};
      co_await PushRestQueue(core, "15m", 3, 0, list, fence);
    }(core, fence));
    EXPECT_EQ(server.Cli({"LLEN", "restQueue"}), c.pushed ? "1" : "0") << c.what;
    EXPECT_EQ(out.Text().find("allCoins lpush js:") != std::string::npos, c.printed) << c.what;
  }
  // An instance that always leads sends no lease traffic: a plain push.
  testing::RedisServer server;
  auto core = std::make_shared<Core>();
  core->RedisCli = std::make_shared<redis::Client>(server.address(), "", 0);
  runtime::RunUntilDone([](CoreRef core) -> Task<void> {
    std::vector<std::string> list{"BTC-USDT", "ETH-USDT"};
    co_await PushRestQueue(core, "15m", 3, 0, list, lease::Fence());
  }(core));
  EXPECT_EQ(server.Cli({"LLEN", "restQueue"}), "1");
}

// A push that fails prints nothing on standard output and the request is
// lost; standard error says so, with the server's reason.
TEST(CandleSchedulerFence, AFailedPushIsReportedOnStandardError) {
  testing::RedisServer server;
  server.Cli({"ACL", "SETUSER", "default", "-lpush"});
  auto core = std::make_shared<Core>();
  core->RedisCli = std::make_shared<redis::Client>(server.address(), "", 0);
  testing::CapturedOutput out;
  ::testing::internal::CaptureStderr();
  runtime::RunUntilDone([](CoreRef core) -> Task<void> {
    std::vector<std::string> list{"BTC-USDT", "ETH-USDT"};
    co_await PushRestQueue(core, "15m", 3, 0, list, lease::Fence());
  }(core));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(
      err.find(
          "a dispatch push onto restQueue failed, the request for BTC-USDT 15m is lost: NOPERM"),
      std::string::npos)
      << err;
  EXPECT_EQ(out.Text().find("NOPERM"), std::string::npos) << out.Text();
  EXPECT_EQ(server.Cli({"LLEN", "restQueue"}), "0");
}

}  // namespace
}  // namespace dravo::candle
