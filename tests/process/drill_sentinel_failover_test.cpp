// Fail-over drill: dravo finds its Redis master through three sentinels (the
// configured address points nowhere), the master is killed, the sentinels
// promote the replica, and dravo follows without a restart: requests pushed to
// the new master are served, no processing list keeps anything, and one line
// on standard error names the new master. The same with TLS on every server.
// Prints the time from the master's death to the first request served on the
// new one.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>

#include "support/drill.h"
#include "support/sentinel_group.h"
#include "support/servers.h"

namespace dravo {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::DravoProcess;
using testing::DrillWorld;
using testing::RedisServer;
using testing::Request;
using testing::SentinelGroup;

// Every processing list on `server` and how many elements it holds, "" when none holds any.
std::string NonEmptyProcessingLists(const RedisServer& server) {
  std::string found;
  for (const std::string& key : testing::Lines(server.Cli({"KEYS", "restQueue|processing|*"}))) {
    if (key.empty()) continue;
    const std::string length = server.Cli({"LLEN", key});
    if (length != "0") found += key + "=" + length + " ";
  }
  return found;
}

void RunFailoverDrill(bool tls) {
  const testing::TestCa& ca = testing::TestCa::Shared();
  std::optional<testing::RedisTls> server_tls;
  if (tls) {
    server_tls = testing::RedisTls{ca.cert_file(), ca.key_file(), ca.ca_file(), false, "", "", ""};
  }
  SentinelGroup group(server_tls, "m4ster-pw", "s3ntinel-pw");
  DrillWorld world;  // the exchange and the collector; its own Redis is not dravo's
  testing::DravoSettings settings = world.Settings();
  settings.redis_address = std::string(tls ? "rediss" : "redis") + "://127.0.0.1:1/0";
  settings.redis_password = "m4ster-pw";
  settings.extra_env.insert(
      settings.extra_env.end(),
      {"DRAVO_REDIS_SENTINELS=" + group.SentinelList(),
       "DRAVO_REDIS_MASTER=" + std::string(SentinelGroup::kMaster),
       "DRAVO_REDIS_SENTINEL_PASSWORD=s3ntinel-pw", "DRAVO_INSTANCE=drill-a"});
  if (tls) settings.extra_env.push_back("DRAVO_REDIS_CA_FILE=" + ca.ca_file());
  DravoProcess dravo(settings);
  const pid_t pid = dravo.process().pid();

  // Found through the sentinels: a request pushed to the master is served.
  group.master().Cli({"LPUSH", "restQueue", Request("BTC-USDT", "15m", "2")});
  ASSERT_TRUE(testing::WaitFor(
      [&] {
        return group.master().Cli({"ZCARD", "candle15m|BTC-USDT|sortedSet"}) == "2";
      },
      20s))
      << dravo.Stdout() << dravo.Stderr();
  const std::string master_at = "127.0.0.1:" + std::to_string(group.master().port());
  const std::string replica_at = "127.0.0.1:" + std::to_string(group.replica().port());
  EXPECT_NE(dravo.Stderr().find("redis: following master mymaster at " + master_at),
            std::string::npos)
      << dravo.Stderr();
  EXPECT_NE(dravo.Stderr().find(tls ? "redis=rediss+sentinel://" : "redis=redis+sentinel://"),
            std::string::npos)
      << dravo.Stderr();

  const Clock::time_point death = Clock::now();
  ASSERT_TRUE(group.KillMasterAndAwaitPromotion(30s)) << "no promotion";
  const Clock::time_point promoted = Clock::now();
  RedisServer& now_master = group.master();
  now_master.Cli({"LPUSH", "restQueue", Request("ETH-USDT", "30m", "3")});
  ASSERT_TRUE(testing::WaitFor(
      [&] {
        return now_master.Cli({"ZCARD", "candle30m|ETH-USDT|sortedSet"}) == "3";
      },
      30s))
      << dravo.Stdout() << dravo.Stderr();
  const Clock::time_point served = Clock::now();
  std::printf(
      "%s: master killed -> replica promoted %lld ms, -> first request served on it %lld ms\n",
      tls ? "TLS" : "plain",
      static_cast<long long>(
          std::chrono::duration_cast<std::chrono::milliseconds>(promoted - death).count()),
      static_cast<long long>(
          std::chrono::duration_cast<std::chrono::milliseconds>(served - death).count()));

  // More requests go on being served there, and nothing stays taken.
  now_master.Cli({"LPUSH", "restQueue", Request("SOL-USDT", "1H", "1")});
  EXPECT_TRUE(testing::WaitFor(
      [&] {
        return now_master.Cli({"ZCARD", "candle1H|SOL-USDT|sortedSet"}) == "1";
      },
      20s))
      << dravo.Stdout();
  EXPECT_TRUE(testing::WaitFor(
      [&] {
        return NonEmptyProcessingLists(now_master).empty() &&
               now_master.Cli({"LLEN", "restQueue"}) == "0";
      },
      20s))
      << NonEmptyProcessingLists(now_master);
  // The lease and the heartbeat go on on the new master.
  EXPECT_TRUE(testing::WaitFor(
      [&] {
        return now_master.Cli({"GET", "dravo|leader"}).find("drill-a") != std::string::npos;
      },
      20s))
      << now_master.Cli({"GET", "dravo|leader"});
  EXPECT_NE(now_master.Cli({"SMEMBERS", "dravo|instances"}).find("drill-a"), std::string::npos);

  const std::string moved = "redis: following master mymaster at " + replica_at + " now";
  size_t lines = 0;
  for (const std::string& line : testing::Lines(dravo.Stderr())) {
    lines += line.find(moved) != std::string::npos ? 1 : 0;
  }
  EXPECT_EQ(lines, 1u) << dravo.Stderr();
  EXPECT_TRUE(dravo.process().Running());
  EXPECT_EQ(dravo.process().pid(), pid);
}

TEST(DrillSentinelFailover, DravoFollowsThePromotedReplicaWithoutARestart) {
  RunFailoverDrill(false);
}

TEST(DrillSentinelFailover, TheSameWithTlsOnEveryServerAndSentinel) { RunFailoverDrill(true); }

}  // namespace
}  // namespace dravo
