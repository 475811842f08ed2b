// The Redis client with sentinels against real ones: the master found when
// the first sentinel is gone, and the errors when no sentinel answers, when
// they do not know the master's name, or refuse the sentinel password.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "redis/client.h"
#include "runtime/runtime.h"
#include "support/child_process.h"
#include "support/sentinel_group.h"

namespace dravo::redis {
namespace {

using namespace std::chrono_literals;
using testing::SentinelGroup;

std::string Ping(ServerConfig config) {
  std::string got;
  runtime::RunUntilDone([](ServerConfig c, std::string& out) -> Task<void> {
    Client client(std::move(c), Timeouts{3s, 3s});
    auto pong = co_await client.Ping();
    out = pong.err ? pong.err->message : pong.value;
  }(std::move(config), got));
  return got;
}

ServerConfig WithSentinels(std::vector<std::string> sentinels, std::string master,
                           std::string sentinel_password) {
  ServerConfig config;
  config.address = "127.0.0.1:1";  // never dialled
  config.password = "m4ster-pw";
  config.sentinel =
      SentinelConfig{std::move(sentinels), std::move(master), std::move(sentinel_password), false};
  return config;
}

TEST(RedisSentinelClient, FindsTheMasterAndSaysWhyWhenItCannot) {
  SentinelGroup group(std::nullopt, "m4ster-pw", "s3ntinel-pw");
  const std::string dead = "127.0.0.1:" + std::to_string(testing::FreeLoopbackPort());
  std::vector<std::string> sentinels{dead};
  std::string list = group.SentinelList();
  for (size_t start = 0; start <= list.size();) {
    size_t comma = list.find(',', start);
    if (comma == std::string::npos) comma = list.size();
    sentinels.push_back(list.substr(start, comma - start));
    start = comma + 1;
  }
  EXPECT_EQ(Ping(WithSentinels(sentinels, SentinelGroup::kMaster, "s3ntinel-pw")), "PONG");
  EXPECT_EQ(Ping(WithSentinels(sentinels, "othermaster", "s3ntinel-pw")),
            "redis: no sentinel names the master othermaster (" + dead + ": dial tcp " + dead +
                ": connect: connection refused)");
  EXPECT_EQ(Ping(WithSentinels({sentinels[1]}, "othermaster", "s3ntinel-pw")),
            "redis: the sentinels do not know the master othermaster");
  const std::string refused = Ping(WithSentinels({sentinels[1]}, SentinelGroup::kMaster, "wrong"));
  EXPECT_NE(
      refused.find("redis: no sentinel names the master mymaster (" + sentinels[1] + ": WRONGPASS"),
      std::string::npos)
      << refused;
}

// A master demoted under an open connection: a write answers READONLY, the
// connection is dropped, and the next one checks ROLE before it is used, so
// nothing is sent to a replica until the sentinels' master is a master again.
TEST(RedisSentinelClient, AReadOnlyReplyAndAReplicaAtTheNamedAddressAreLeft) {
  SentinelGroup group(std::nullopt, "m4ster-pw", "");
  ServerConfig config = WithSentinels({}, SentinelGroup::kMaster, "");
  const std::string list = group.SentinelList();
  config.sentinel->sentinels = {list.substr(0, list.find(','))};
  runtime::RunUntilDone([](ServerConfig c, SentinelGroup& g) -> Task<void> {
    Client client(std::move(c), Timeouts{3s, 3s});
    EXPECT_FALSE(co_await client.LPush("q", "before"));
    const std::string replica_port = std::to_string(g.replica().port());
    EXPECT_EQ(g.master().Cli({"REPLICAOF", "127.0.0.1", replica_port}), "OK");
    Err refused = co_await client.LPush("q", "demoted");
    EXPECT_EQ(refused.value_or(Error{}).message.rfind("READONLY", 0), 0u);
    auto pong = co_await client.Ping();
    EXPECT_NE(pong.err.value_or(Error{}).message.find("is not the master (its role is slave)"),
              std::string::npos)
        << pong.value;
    EXPECT_EQ(g.master().Cli({"REPLICAOF", "NO", "ONE"}), "OK");
    pong = co_await client.Ping();
    EXPECT_FALSE(pong.err) << pong.err->message;
  }(std::move(config), group));
}

}  // namespace
}  // namespace dravo::redis
