// Fault drill: the log collector is down (nothing listens on its port), then stalled (it
// accepts posts and never answers), then back. The shipper must keep taking one record per
// 50 ms throughout, the posts held by the stalled collector must not make dravo's memory
// grow beyond a small cost per post, and records taken after the collector is back must
// arrive.
#include <gtest/gtest.h>

#include <cstdio>
#include <thread>

#include "support/drill.h"

namespace dravo {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::CountLinesStartingWith;
using testing::DrillWorld;
using testing::Request;

constexpr const char* kTaken = "start writelog: ";

// Records taken by the shipper during `window`, starting now.
int TakenDuring(const testing::DravoProcess& dravo, std::chrono::milliseconds window) {
  const int before = CountLinesStartingWith(dravo.Stdout(), kTaken);
  std::this_thread::sleep_for(window);
  return CountLinesStartingWith(dravo.Stdout(), kTaken) - before;
}

int ErrorEntries(const testing::DravoProcess& dravo) {
  int n = 0;
  for (const std::string& line : testing::Lines(dravo.Stderr())) {
    n += line.find("\" level=error msg=") != std::string::npos ? 1 : 0;
  }
  return n;
}

// With no collector address every post fails alike: a hundred rows give their hundred
// lines on standard output and one error entry.
TEST(DrillLogCollector, OneCauseOfFailedPostsIsOneErrorEntry) {
  DrillWorld world;
  std::unique_ptr<testing::DravoProcess> dravo = world.StartDravo({"DRAVO_FluentBitUrl="});
  world.Push({Request("BTC-USDT", "1m", "100")});
  ASSERT_TRUE(testing::WaitFor(
      [&] {
        return CountLinesStartingWith(dravo->Stdout(),
                                      "requested, response: http:///vembrel.log.candle.1m ") == 100;
      },
      20s))
      << dravo->Stdout();
  EXPECT_EQ(ErrorEntries(*dravo), 1) << dravo->Stderr();
  EXPECT_NE(dravo->Stderr().find("level=error msg=\"DRAVO_FluentBitUrl is unset or empty"),
            std::string::npos)
      << dravo->Stderr();
}

TEST(DrillLogCollector, ShipperKeepsItsPaceThroughDownStalledAndBack) {
  const int port = testing::FreeLoopbackPort();
  const std::string address = "127.0.0.1:" + std::to_string(port);
  DrillWorld world(address);
  std::unique_ptr<testing::DravoProcess> dravo = world.StartDravo();
  const pid_t pid = dravo->process().pid();

  // Enough candles to keep the shipper busy for the whole drill: 900 records, 45 s at
  // 20 per second.
  world.Push({Request("BTC-USDT", "1m", "300"), Request("ETH-USDT", "1m", "300"),
              Request("SOL-USDT", "1m", "300")});
  ASSERT_TRUE(dravo->WaitForOutput(kTaken, 10s)) << dravo->Stdout();

  // Down: every post fails at once and is reported on both outputs; the pace holds. Five
  // seconds allow at most 101 records.
  std::this_thread::sleep_for(500ms);
  const int taken_down = TakenDuring(*dravo, 5s);
  const std::string down_out = dravo->Stdout();
  EXPECT_GE(taken_down, 70);
  EXPECT_LE(taken_down, 101);
  EXPECT_GE(CountLinesStartingWith(down_out, "requested, response: http://" + address), 70);
  EXPECT_NE(down_out.find(" <nil>\n"), std::string::npos);
  // One cause, one error entry: the ones after it within a minute are left out.
  EXPECT_EQ(ErrorEntries(*dravo), 1) << dravo->Stderr();

  // Stalled: a collector on that port that reads every post and never answers. Posts pile
  // up, each holding its connection, while the shipper keeps taking records.
  testing::LogSink stalled("stall", {"--listen", address});
  std::this_thread::sleep_for(1s);
  const std::int64_t rss_stall_start = testing::RssKib(pid);
  const int posts_start = static_cast<int>(stalled.Records().size());
  const int taken_stalled = TakenDuring(*dravo, 5s);
  const std::int64_t rss_stall_end = testing::RssKib(pid);
  const int posts_held = static_cast<int>(stalled.Records().size()) - posts_start;
  EXPECT_GE(taken_stalled, 70);
  EXPECT_LE(taken_stalled, 101);
  EXPECT_GE(posts_held, 70);
  // Each post in flight costs its transfer and its socket, a few dozen KiB at most; a leak
  // of the answers waited for, or a copy of every record ever taken, would show here.
  const std::int64_t growth = rss_stall_end - rss_stall_start;
  std::printf(
      "[drill] collector down 5 s: %d records taken; stalled 5 s: %d taken, %d posts "
      "held, RSS %lld -> %lld KiB\n",
      taken_down, taken_stalled, posts_held, static_cast<long long>(rss_stall_start),
      static_cast<long long>(rss_stall_end));
  EXPECT_LT(growth, 64 * posts_held) << "KiB of RSS growth over " << posts_held << " held posts";

  // Back: the collector answers again; records taken now arrive and are answered.
  stalled.SetMode("ok");
  const int taken_back = TakenDuring(*dravo, 3s);
  EXPECT_GE(taken_back, 40);
  EXPECT_TRUE(testing::WaitFor(
      [&] {
        int answered = 0;
        for (const auto& r : stalled.Records()) answered += r.at("status").as_int64() == 201;
        return answered >= 40;
      },
      5s));
  EXPECT_TRUE(dravo->process().Running());
}

}  // namespace
}  // namespace dravo
