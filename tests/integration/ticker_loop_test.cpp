// The ticker loop: the first snapshot runs at once and is awaited, the period
// starts after it, and later snapshots start at every tick without waiting for
// earlier ones, so slow snapshots overlap.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "logship_wait.h"
#include "runtime/runtime.h"
#include "support/capture.h"
#include "support/servers.h"
#include "ticker/snapshot.h"
#include "ticker_servers.h"
#include "ticker_subscriber.h"

namespace dravo::ticker {
namespace {

using namespace std::chrono_literals;

class TickerLoop : public testing::TickerServers {};

TEST_F(TickerLoop, FirstSnapshotAtOnceThenOneNewSnapshotPerTick) {
  // Every answer takes 700 ms, longer than the 400 ms period.
  testing::SimFault slow;
  slow.mode = "delay";
  slow.path = "/api/v5/market/tickers";
  slow.ms = 700;
  sim_.AddFault(slow);
  Watch({"BTC-USDT"});
  testing::PatternSubscriber sub(redis_.port(), "*");

  testing::CapturedOutput out;
  const std::int64_t started_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::system_clock::now().time_since_epoch())
                                      .count();
  runtime::RunUntilDone([](CoreRef core, const testing::CapturedOutput& out) -> Task<void> {
    runtime::Spawn(LoopRestTicker(core, 400ms));
    // The third request of the loop, and the second snapshot's records.
    EXPECT_TRUE(co_await testing::WaitForText(out, "getAllTickerInfo err: ", 3, 5s));
    EXPECT_TRUE(co_await testing::WaitForText(out, "start writelog: ", 2, 5s));
  }(core_, out));

  auto requests = sim_.Requests();
  ASSERT_GE(requests.size(), 3u);
  std::vector<std::int64_t> at;
  for (const auto& r : requests) at.push_back(r.at("time_ms").as_int64());
  // At once, in the loop's own task.
  EXPECT_LT(at[0] - started_ms, 300);
  // The first snapshot (700 ms) is awaited; the period starts after it.
  EXPECT_GE(at[1] - at[0], 700 + 400 - 20);
  // The next tick does not wait for the second snapshot, still waiting for its answer.
  EXPECT_GE(at[2] - at[1], 400 - 20);
  EXPECT_LT(at[2] - at[1], 700);

  // Each finished snapshot published its watched ticker.
  auto messages = sub.Messages(2);
  ASSERT_GE(messages.size(), 2u);
  EXPECT_EQ(messages[0].channel, "tickerInfo|publish");
}

}  // namespace
}  // namespace dravo::ticker
