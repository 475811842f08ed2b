// Drill of the open work of two instances: forty requests shared by two dravo processes,
// neither of which holds more requests than its shipper can finish within its stop budget,
// so the queue stays in Redis where both take from it; a SIGTERM under that load finishes
// every open request, and the stop line counts them.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <regex>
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
using testing::WaitFor;

constexpr int kRequests = 40;
constexpr int kRows = 20;
constexpr int kStopSeconds = 10;
// The shipper posts 20 records a second: what one instance may hold.
constexpr int kBudgetRows = kStopSeconds * 20;

// Distinct requests of kRows one-minute candles each.
std::vector<std::string> Requests() {
  const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  std::vector<std::string> requests;
  for (int k = 0; k < kRequests; ++k) {
    requests.push_back(R"({"InstId":"BTC-USDT","Bar":"1m","Limit":")" + std::to_string(kRows) +
                       R"(","After":)" +
                       std::to_string(now_ms - now_ms % 60000 - k * kRows * 60000) + "}");
  }
  return requests;
}

int64_t Length(DrillWorld& world, const std::string& list) {
  return std::stoll(world.redis().Cli({"LLEN", list}));
}

TEST(DrillStopBudget, TwoInstancesShareTheQueueAndAStopFinishesWhatWasOpen) {
  DrillWorld world;
  world.redis().Cli({"DEL", "tickersList|sortedSet"});  // no scheduled requests
  const auto start = [&](const std::string& name) {
    return world.StartDravo({"DRAVO_INSTANCE=" + name, "DRAVO_LEADER=always",
                             "DRAVO_STOP_SECONDS=" + std::to_string(kStopSeconds)});
  };
  auto b1 = start("b1");
  auto b2 = start("b2");
  world.Push(Requests());

  // Sampled for a few seconds: each holds what its shipper can post within its stop budget.
  int64_t most_b1 = 0;
  int64_t most_b2 = 0;
  for (const Clock::time_point end = Clock::now() + 4s; Clock::now() < end;) {
    most_b1 = std::max(most_b1, Length(world, "restQueue|processing|b1"));
    most_b2 = std::max(most_b2, Length(world, "restQueue|processing|b2"));
    std::this_thread::sleep_for(100ms);
  }
  std::printf("[drill] %d requests of %d rows: b1 held at most %lld, b2 at most %lld\n", kRequests,
              kRows, static_cast<long long>(most_b1), static_cast<long long>(most_b2));
  // What counts is rows not yet posted, and the requests open are partly posted: the
  // budget's worth of whole requests, and a couple whose last rows are being stored. Taking
  // by the backlog alone, one instance would hold all forty.
  constexpr int64_t kMostOpen = kBudgetRows / kRows + 2;
  EXPECT_LE(most_b1, kMostOpen);
  EXPECT_LE(most_b2, kMostOpen);
  EXPECT_GE(most_b1, 1);
  EXPECT_GE(most_b2, 1);
  EXPECT_GT(Length(world, "restQueue"), 0);  // the rest waits in Redis

  // Frozen, b1's list cannot change: it holds what the stop must finish.
  b1->process().Signal(SIGSTOP);
  const int64_t open = Length(world, "restQueue|processing|b1");
  b1->process().Signal(SIGTERM);
  b1->process().Signal(SIGCONT);
  EXPECT_EQ(b1->process().Wait(std::chrono::seconds(kStopSeconds + 15)), 0) << b1->Stderr();
  const std::string err = b1->Stderr();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(
      err, m,
      std::regex(
          R"(stopped on SIGTERM in [^:]*: (\d+) requests? finished, (\d+) requests? unfinished)")))
      << err;
  const int64_t finished = std::stoll(m[1]);
  std::printf("[drill] SIGTERM with %lld open: %s\n", static_cast<long long>(open),
              m[0].str().c_str());
  EXPECT_EQ(m[2], "0") << err;
  // A take whose reply was on its way when b1 froze, or an end whose removal was, moves the
  // count by one.
  EXPECT_GE(finished, open - 1) << err;
  EXPECT_LE(finished, open + 1) << err;
  EXPECT_GE(finished, 1) << err;
  EXPECT_EQ(Length(world, "restQueue|processing|b1"), 0);

  // b2 serves the rest: every request stored.
  EXPECT_TRUE(WaitFor(
      [&] {
        return world.redis().Cli({"ZCARD", "candle1m|BTC-USDT|sortedSet"}) ==
               std::to_string(kRequests * kRows);
      },
      90s))
      << world.redis().Cli({"ZCARD", "candle1m|BTC-USDT|sortedSet"});
  EXPECT_TRUE(WaitFor([&] { return Length(world, "restQueue|processing|b2") == 0; }, 10s));
  EXPECT_EQ(Length(world, "restQueue"), 0);
  EXPECT_GE(CountLinesStartingWith(b2->Stdout(), "cr.v5PublicInvoke result count: 20"), 1);
}

}  // namespace
}  // namespace dravo
