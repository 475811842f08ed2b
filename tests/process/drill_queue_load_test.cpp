// Load drills of the request queue: a hundred thousand requests against a slow exchange
// (memory stays flat, the rest waits in Redis), and a thousand at once against an exchange
// that enforces its published rate limits (every one served, none refused).
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "support/drill.h"

namespace dravo {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::CountLinesStartingWith;
using testing::DrillWorld;
using testing::Request;

constexpr const char* kCount = "cr.v5PublicInvoke result count: ";
constexpr const char* kFailed = "cr.v5PublicInvoke err: ";

int64_t Length(DrillWorld& world, const std::string& list) {
  return std::stoll(world.redis().Cli({"LLEN", list}));
}

TEST(DrillQueueLoad, AHundredThousandRequestsWaitInRedisWhileMemoryStaysFlat) {
  DrillWorld world;
  world.redis().Cli({"DEL", "tickersList|sortedSet"});
  testing::SimFault slow;
  slow.mode = "delay";
  slow.path = "/api/v5/market/candles";
  slow.ms = 2000;
  world.sim().AddFault(slow);
  // Rows are not stored: what is drilled is the taking. The stop budget lets a thousand
  // one-row requests be open, so the backlog is the bound here.
  auto dravo =
      world.StartDravo({"DRAVO_INSTANCE=load", "DRAVO_SAVECANDLE=", "DRAVO_STOP_SECONDS=60"});
  const pid_t pid = dravo->process().pid();
  std::this_thread::sleep_for(1s);
  const int64_t idle_kib = testing::RssKib(pid);

  constexpr int kRequests = 100'000;
  constexpr int kChunk = 5'000;
  for (int pushed = 0; pushed < kRequests; pushed += kChunk) {
    world.Push(std::vector<std::string>(kChunk, Request("BTC-USDT", "15m", "1")));
  }
  ASSERT_TRUE(dravo->WaitForOutput("restLink: ", 10s));

  // Sampled for a bounded time: the backlog fills at once, then the exchange's pace rules.
  int64_t peak_kib = 0;
  int64_t shortest_queue = kRequests;
  for (const Clock::time_point end = Clock::now() + 8s; Clock::now() < end;) {
    peak_kib = std::max(peak_kib, testing::RssKib(pid));
    shortest_queue = std::min(shortest_queue, Length(world, "restQueue"));
    std::this_thread::sleep_for(200ms);
  }
  const std::string out = dravo->Stdout();
  const int taken = CountLinesStartingWith(out, "before: ");
  const int ended = CountLinesStartingWith(out, kCount) + CountLinesStartingWith(out, kFailed);
  std::printf(
      "[drill] 100000 requests, slow exchange: RSS idle %lld KiB, peak %lld KiB "
      "(+%lld KiB), %d taken, %d ended, restQueue never below %lld\n",
      static_cast<long long>(idle_kib), static_cast<long long>(peak_kib),
      static_cast<long long>(peak_kib - idle_kib), taken, ended,
      static_cast<long long>(shortest_queue));
  EXPECT_LE(taken, 1000 + ended) << "more requests open than the backlog";
  EXPECT_GE(taken, 1000);
  EXPECT_GT(shortest_queue, 0);
  // A thousand open requests cost a few MB; taking all 100000 would cost hundreds.
  EXPECT_LT(peak_kib - idle_kib, 8 * 1024);

  // Killed, nothing is lost: every request is served, waiting, or in the processing list
  // for the next start.
  dravo->process().Kill();
  const int served = CountLinesStartingWith(dravo->Stdout(), kCount);
  EXPECT_EQ(Length(world, "restQueue") + Length(world, "restQueue|processing|load") + served,
            kRequests);
}

TEST(DrillQueueLoad, AThousandRequestsAtOnceStayWithinTheExchangeLimits) {
  DrillWorld world("", {"--rate-limits"});
  world.redis().Cli({"DEL", "tickersList|sortedSet"});
  // One row each and no storage: the shipper's 20 records a second then keeps up with the
  // fetches, and the drill lasts about as long as the fetches at their default pace.
  auto dravo = world.StartDravo({"DRAVO_SAVECANDLE="});
  // The first answers are slow: more fetches than the gate allows would meet at the
  // exchange.
  testing::SimFault slow;
  slow.mode = "delay";
  slow.path = "/api/v5/market/candles";
  slow.ms = 1000;
  slow.count = 40;
  world.sim().AddFault(slow);
  const Clock::time_point began = Clock::now();
  world.Push(std::vector<std::string>(1000, Request("BTC-USDT", "15m", "1")));
  const bool all = testing::WaitFor(
      [&] {
        const std::string out = dravo->Stdout();
        return CountLinesStartingWith(out, kCount) + CountLinesStartingWith(out, kFailed) == 1000;
      },
      180s);
  const auto took = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - began);
  const std::string out = dravo->Stdout();
  const testing::SimStats stats = world.sim().Stats();
  std::printf(
      "[drill] 1000 requests at once: all ended %s in %lld s, %d with one row, %d "
      "failed; the exchange saw %lld candle requests, refused %lld, busiest 2 s window "
      "%lld (limit 40), at most %lld at once\n",
      all ? "yes" : "no", static_cast<long long>(took.count()),
      CountLinesStartingWith(out, std::string(kCount) + "1"), CountLinesStartingWith(out, kFailed),
      static_cast<long long>(stats.candles.seen), static_cast<long long>(stats.candles.refused),
      static_cast<long long>(stats.candles.busiest),
      static_cast<long long>(stats.candles.most_in_flight));
  ASSERT_TRUE(all);
  EXPECT_LE(stats.candles.most_in_flight, 4);
  EXPECT_GE(stats.candles.most_in_flight, 2);
  EXPECT_EQ(CountLinesStartingWith(out, std::string(kCount) + "1"), 1000);
  EXPECT_EQ(out.find("50011"), std::string::npos);
  EXPECT_EQ(stats.candles.refused, 0);
  EXPECT_LE(stats.candles.busiest, 40);
  EXPECT_EQ(stats.candles.seen, 1000);
}

}  // namespace
}  // namespace dravo
