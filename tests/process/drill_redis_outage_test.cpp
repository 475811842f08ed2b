// Fault drill: Redis goes away for ten seconds while candle requests and ticker snapshots
// flow, and comes back empty. dravo must keep running, report each failure with the line
// its behaviour defines without flooding the output or spinning on the CPU, and serve
// requests pushed after Redis is back without a restart.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "support/drill.h"

namespace dravo {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::CountLinesStartingWith;
using testing::DrillWorld;
using testing::Request;

// Posts the collector received for the tag (the path of the post is "/" + tag).
std::size_t RecordsTagged(const testing::LogSink& sink, const std::string& tag) {
  std::size_t n = 0;
  for (const auto& r : sink.Records()) n += r.at("path").as_string() == "/" + tag ? 1 : 0;
  return n;
}

// The value of dravo_redis_up in a scrape of the endpoint; -1 when it cannot be read.
double RedisUp(int port) {
  try {
    const std::string scrape = testing::HttpCall(port, "GET", "/metrics", "", {}, 5s).body;
    const size_t at = scrape.find("\ndravo_redis_up ");
    return at == std::string::npos ? -1 : std::strtod(scrape.c_str() + at + 16, nullptr);
  } catch (const std::exception&) {
    return -1;
  }
}

TEST(DrillRedisOutage, KeepsRunningReportsCalmlyAndServesRequestsOnceRedisIsBack) {
  DrillWorld world;
  const int metrics = testing::FreeLoopbackPort();
  std::unique_ptr<testing::DravoProcess> dravo =
      world.StartDravo({"DRAVO_METRICS_ADDR=127.0.0.1:" + std::to_string(metrics)});
  const pid_t pid = dravo->process().pid();

  // Tickers flow: the first snapshot logs the three watched USDT spot tickers. The next
  // snapshot starts 60 s after this one ended, which sets the time of the outage below.
  ASSERT_TRUE(testing::WaitFor(
      [&] { return RecordsTagged(world.sink(), "vembrel.log.ticker.SOL-USDT") == 1; }, 10s))
      << dravo->Stdout();
  const Clock::time_point first_snapshot_end = Clock::now();

  // Requests flow: one is served end to end before the outage...
  world.Push({Request("BTC-USDT", "15m", "2")});
  ASSERT_TRUE(testing::WaitFor(
      [&] {
        return world.redis().Cli({"ZCARD", "candle15m|BTC-USDT|sortedSet"}) == "2";
      },
      10s))
      << dravo->Stdout();

  // ...and more keep coming, one every four seconds, until shortly before it.
  int pushed = 0;
  while (Clock::now() < first_snapshot_end + 45s) {
    world.Push({Request("SOL-USDT", "30m", "1")});
    pushed++;
    std::this_thread::sleep_for(4s);
  }
  EXPECT_EQ(CountLinesStartingWith(dravo->Stdout(), "cr.v5PublicInvoke result count: 1"), pushed);

  // One is in flight across its start: its answer comes three seconds after the fetch,
  // when Redis is already gone, so it is logged but cannot be stored or published.
  std::this_thread::sleep_until(first_snapshot_end + 49500ms);
  testing::SimFault slow;
  slow.mode = "delay";
  slow.inst_id = "ETH-USDT";
  slow.ms = 3000;
  world.sim().AddFault(slow);
  world.Push({Request("ETH-USDT", "1H", "2")});
  ASSERT_TRUE(dravo->WaitForOutput("restLink:  /api/v5/market/candles?instId=ETH-USDT", 5s));

  // The outage: ten seconds, around the second snapshot.
  std::this_thread::sleep_until(first_snapshot_end + 51s);
  const int brpop_errors_before = CountLinesStartingWith(dravo->Stdout(), "brpop err: ");
  EXPECT_EQ(RedisUp(metrics), 1);
  world.redis().Stop();
  const Clock::time_point down = Clock::now();
  const std::chrono::milliseconds cpu_down = testing::CpuTime(pid);
  std::this_thread::sleep_until(down + 5s);
  EXPECT_EQ(RedisUp(metrics), 0);
  std::this_thread::sleep_until(down + 10s);
  const std::chrono::milliseconds cpu_used = testing::CpuTime(pid) - cpu_down;
  const std::string during = dravo->Stdout();
  world.redis().Start();
  const Clock::time_point up = Clock::now();

  ASSERT_TRUE(dravo->process().Running()) << during;
  const int brpop_errors = CountLinesStartingWith(during, "brpop err: ") - brpop_errors_before;
  std::printf("[drill] Redis down 10 s: %d \"brpop err:\" lines, %lld ms of CPU\n", brpop_errors,
              static_cast<long long>(cpu_used.count()));
  // The consumer reports every failed pop and tries again once a second, no faster.
  EXPECT_GE(brpop_errors, 5) << during;
  EXPECT_LE(brpop_errors, 12) << during;
  // Waiting for Redis costs next to nothing: a spinning loop would burn all ten seconds.
  EXPECT_LT(cpu_used, 1500ms) << "CPU time used during the outage";
  // The snapshot that ran during the outage found no watch list and published nothing.
  EXPECT_GE(CountLinesStartingWith(during, "zrevrange err: "), 1) << during;
  // The request in flight still logged its first row; storing and publishing it failed
  // with their lines, once: it is tried again, quietly, until Redis is back, and the next
  // row waits for it.
  EXPECT_EQ(RecordsTagged(world.sink(), "vembrel.log.candle.1H"), 1u);
  EXPECT_EQ(CountLinesStartingWith(during, "err of ma7|ma30 add to redis: "), 1) << during;
  EXPECT_EQ(CountLinesStartingWith(during, "err of ma7|ma30 add to redis2: "), 1) << during;

  // Redis is back, empty: a request pushed now is fetched, logged, stored and published by
  // the same process, and the consumer stops reporting failures.
  testing::ChannelRecorder channels(world.redis());
  world.FillWatchList();
  world.Push({Request("SOL-USDT", "15m", "2")});
  ASSERT_TRUE(testing::WaitFor(
      [&] {
        return world.redis().Cli({"ZCARD", "candle15m|SOL-USDT|sortedSet"}) == "2";
      },
      10s))
      << dravo->Stdout();
  EXPECT_TRUE(testing::WaitFor([&] { return channels.Channels().size() >= 2; }, 5s));
  for (const std::string& channel : channels.Channels()) {
    EXPECT_EQ(channel, "allCandles|publish-demoEnv");
  }
  // A row is handed to the shipper before it is stored, but its post may still be on its way.
  EXPECT_TRUE(testing::WaitFor(
      [&] { return RecordsTagged(world.sink(), "vembrel.log.candle.15m") >= 4u; }, 5s));
  EXPECT_LT(Clock::now() - up, 15s);
  // The rows of the request that was in flight are stored too, each posted once.
  EXPECT_TRUE(testing::WaitFor(
      [&] {
        return world.redis().Cli({"ZCARD", "candle1H|ETH-USDT|sortedSet"}) == "2";
      },
      10s));
  EXPECT_EQ(RecordsTagged(world.sink(), "vembrel.log.candle.1H"), 2u);

  const int errors_after = CountLinesStartingWith(dravo->Stdout(), "brpop err: ");
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(CountLinesStartingWith(dravo->Stdout(), "brpop err: "), errors_after);
  EXPECT_TRUE(dravo->process().Running());
  EXPECT_EQ(RedisUp(metrics), 1);
  // Standard error tells the outage once, when it began, and once when it
  // ended; beside it only that a row is being tried again.
  const std::string warnings = dravo->WarningsAndErrors();
  const std::string gone =
      "level=warning msg=\"Redis at " + world.redis().address() + " stopped answering: ";
  EXPECT_EQ(testing::Occurrences(warnings, gone), 1) << warnings;
  for (const std::string& line : testing::Lines(warnings)) {
    if (line.find(gone) != std::string::npos) continue;
    EXPECT_NE(line.find("storing candle row candle1H|ETH-USDT|ts:"), std::string::npos) << line;
  }
  const std::string err = dravo->Stderr();
  const std::string back_text =
      "level=info msg=\"Redis at " + world.redis().address() + " answers again, after ";
  const size_t back = err.find(back_text);
  ASSERT_NE(back, std::string::npos) << err;
  // Away for about the ten seconds of the outage (the line gives it in seconds).
  const double away = std::strtod(err.c_str() + back + back_text.size(), nullptr);
  EXPECT_GE(away, 9) << err.substr(back);
  EXPECT_LE(away, 30) << err.substr(back);
  std::printf("[drill] standard error of the outage:\n%s", err.c_str());
}

}  // namespace
}  // namespace dravo
