// Drills of the candle road under Redis faults: Redis killed while rows are being stored and
// back ten seconds later (every row of every request stored and indexed, nothing left in the
// lists); Redis gone when a request ends (its removal from the processing list is tried
// until Redis is back, and the request is served once); dropped requests, more than the
// backlog holds, each ending so that a good request after them is served.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "support/drill.h"

namespace dravo {
namespace {

using namespace std::chrono_literals;
using testing::DrillWorld;
using testing::WaitFor;

int64_t Number(const std::string& reply) { return std::stoll(reply); }

// The candle fetches the exchange received whose target names the instrument.
int FetchesOf(testing::SimExchange& sim, const std::string& inst_id) {
  int n = 0;
  for (const auto& r : sim.Requests()) {
    const std::string target(r.at("target").as_string());
    n += target.find("instId=" + inst_id + "&") != std::string::npos ? 1 : 0;
  }
  return n;
}

struct Series {
  std::string inst_id;
  std::string bar;
  std::string Index() const { return "candle" + bar + "|" + inst_id + "|sortedSet"; }
  std::string Element(int rows) const {
    return R"({"InstId":")" + inst_id + R"(","Bar":")" + bar + R"(","Limit":")" +
           std::to_string(rows) + R"("})";
  }
};

TEST(DrillCandleStorage, RedisKilledWhileRowsAreStoredLosesNoRow) {
  DrillWorld world("", {}, {}, /*durable_redis=*/true);
  world.redis().Cli({"DEL", "tickersList|sortedSet"});  // no scheduled requests
  auto dravo = world.StartDravo({"DRAVO_INSTANCE=store", "DRAVO_LEADER=always"});
  constexpr int kRows = 40;
  std::vector<Series> series;
  for (const char* inst : {"BTC-USDT", "ETH-USDT"}) {
    for (const char* bar : {"1m", "3m", "5m", "15m", "30m"}) series.push_back({inst, bar});
  }
  std::vector<std::string> elements;
  for (const Series& s : series) elements.push_back(s.Element(kRows));
  world.Push(elements);
  const auto stored = [&] {
    int64_t n = 0;
    for (const Series& s : series) {
      const std::string reply = world.redis().Cli({"ZCARD", s.Index()});
      if (reply.rfind("(", 0) != 0) n += Number(reply);
    }
    return n;
  };
  ASSERT_TRUE(WaitFor([&] { return stored() >= 20; }, 30s)) << dravo->Stdout();
  world.redis().Stop();
  std::this_thread::sleep_for(10s);
  world.redis().Start();

  const int64_t rows = kRows * static_cast<int64_t>(series.size());
  const bool all = WaitFor([&] { return stored() == rows; }, 120s);
  std::printf("[drill] Redis killed for 10 s while storing: %lld of %lld rows indexed\n",
              static_cast<long long>(stored()), static_cast<long long>(rows));
  ASSERT_TRUE(all) << dravo->Stderr();
  for (const Series& s : series) {
    for (const std::string& key :
         testing::Lines(world.redis().Cli({"ZRANGE", s.Index(), "0", "-1"}))) {
      EXPECT_NE(world.redis().Cli({"GET", key}), "(nil)") << key;
      EXPECT_EQ(world.redis().Cli({"GET", key + "|refer"}), "1") << key;
    }
  }
  EXPECT_TRUE(WaitFor(
      [&] {
        return world.redis().Cli({"LLEN", "restQueue|processing|store"}) == "0";
      },
      10s));
  EXPECT_EQ(world.redis().Cli({"LLEN", "restQueue"}), "0");
  // Each request was fetched once, and each row posted once.
  for (const Series& s : series) EXPECT_EQ(FetchesOf(world.sim(), s.inst_id), 5) << s.inst_id;
  EXPECT_TRUE(world.sink().WaitForRecords(rows, 10s));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(static_cast<int64_t>(world.sink().Records().size()), rows);
}

TEST(DrillCandleStorage, AnEndThatFindsRedisGoneIsRemovedOnceItIsBack) {
  DrillWorld world("", {}, {}, /*durable_redis=*/true);
  world.redis().Cli({"DEL", "tickersList|sortedSet"});
  const std::vector<std::string> env{"DRAVO_INSTANCE=lrem", "DRAVO_LEADER=always",
                                     "DRAVO_SAVECANDLE="};
  auto dravo = world.StartDravo(env);
  testing::SimFault slow;
  slow.mode = "delay";
  slow.inst_id = "SOL-USDT";
  slow.ms = 3000;
  slow.count = 1;
  world.sim().AddFault(slow);
  world.Push({testing::Request("SOL-USDT", "15m", "2")});
  ASSERT_TRUE(dravo->WaitForOutput("restLink:  /api/v5/market/candles?instId=SOL-USDT", 10s));
  // Redis goes while the fetch is in flight: the rows still go to the collector, and the
  // removal of the ended request fails.
  world.redis().Stop();
  ASSERT_TRUE(world.sink().WaitForRecords(2, 10s));
  std::this_thread::sleep_for(2s);
  world.redis().Start();
  EXPECT_TRUE(WaitFor(
      [&] {
        return world.redis().Cli({"LLEN", "restQueue|processing|lrem"}) == "0";
      },
      15s))
      << dravo->Stdout();
  dravo->process().Signal(SIGTERM);
  EXPECT_EQ(dravo->process().Wait(15s), 0) << dravo->Stderr();

  // Served once: the next start of the instance finds nothing of it left.
  auto again = world.StartDravo(env);
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(FetchesOf(world.sim(), "SOL-USDT"), 1);
  EXPECT_EQ(world.redis().Cli({"LLEN", "restQueue"}), "0");
  EXPECT_EQ(again->Stderr().find("recovered"), std::string::npos) << again->Stderr();
}

TEST(DrillCandleStorage, DroppedRequestsBeyondTheBacklogEndAndAGoodOneAfterIsServed) {
  DrillWorld world;
  world.redis().Cli({"DEL", "tickersList|sortedSet"});
  auto dravo =
      world.StartDravo({"DRAVO_INSTANCE=drop", "DRAVO_LEADER=always", "DRAVO_QUEUE_BACKLOG=2"});
  std::vector<std::string> elements(5, R"({"InstId":"USDT|position","Bar":"15m"})");
  elements.push_back(testing::Request("ETH-USDT", "15m", "2"));
  world.Push(elements);
  EXPECT_TRUE(WaitFor(
      [&] {
        return world.redis().Cli({"ZCARD", "candle15m|ETH-USDT|sortedSet"}) == "2";
      },
      15s))
      << dravo->Stdout();
  EXPECT_TRUE(WaitFor(
      [&] {
        return world.redis().Cli({"LLEN", "restQueue|processing|drop"}) == "0";
      },
      5s));
  EXPECT_EQ(world.redis().Cli({"LLEN", "restQueue"}), "0");
}

}  // namespace
}  // namespace dravo
