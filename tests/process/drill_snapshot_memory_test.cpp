// Drill: a ticker snapshot far larger than the exchange's usual answer. Its parsed
// document takes tens of MB in small blocks, all freed when the snapshot ends; an idle
// leader must give those pages back to the system rather than keep them resident until
// the next snapshot.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "support/drill.h"

namespace dravo {
namespace {

using namespace std::chrono_literals;
using testing::DrillWorld;
using testing::StatusKib;

// An answer of `count` USDT spot tickers, none watched but the last, BTC-USDT.
std::string TickersAnswer(int count) {
  std::string body = R"({"code":"0","msg":"","data":[)";
  for (int i = 0; i < count; ++i) {
    const std::string inst_id = i + 1 == count ? "BTC-USDT" : "T" + std::to_string(i) + "-USDT";
    if (i > 0) body += ',';
    body += R"({"instType":"SPOT","instId":")" + inst_id +
            R"(","last":"1.2345","lastSz":"10.5","askPx":"1.2346","askSz":"5.25",)"
            R"("bidPx":"1.2344","bidSz":"7.75","open24h":"1.2","high24h":"1.3","low24h":"1.1",)"
            R"("volCcy24h":"12345.67","vol24h":"10000.5","ts":"1700000000000",)"
            R"("sodUtc0":"1.21","sodUtc8":"1.22"})";
  }
  return body + "]}";
}

TEST(DrillSnapshotMemory, ALeaderGivesBackWhatALargeSnapshotFreed) {
  DrillWorld world;
  testing::SimFault large;
  large.mode = "body";
  large.path = "/api/v5/market/tickers";
  large.body = TickersAnswer(4000);
  world.sim().AddFault(large);
  std::unique_ptr<testing::DravoProcess> dravo = world.StartDravo();
  const pid_t pid = dravo->process().pid();

  // The watched ticker is the answer's last: once the shipper has taken its record, only
  // its PUBLISH is left before the snapshot ends.
  ASSERT_TRUE(dravo->WaitForOutput("start writelog: vembrel.log.ticker.BTC-USDT ", 60s))
      << dravo->Stdout();
  // Generous bounds: the document alone is about 25 MB, an idle dravo holds about 2 MB of
  // its own.
  const bool given_back =
      testing::WaitFor([&] { return StatusKib(pid, "RssAnon") < 8 * 1024; }, 30s);
  const std::int64_t peak = StatusKib(pid, "VmHWM");
  const std::int64_t now = StatusKib(pid, "VmRSS");
  std::printf("snapshot of 4000 tickers: VmHWM %lld KiB, VmRSS %lld KiB, RssAnon %lld KiB\n",
              static_cast<long long>(peak), static_cast<long long>(now),
              static_cast<long long>(StatusKib(pid, "RssAnon")));
  EXPECT_TRUE(given_back) << "RssAnon stayed at " << StatusKib(pid, "RssAnon") << " KiB";
  // The snapshot did hold the memory: the peak lies well above what is resident now.
  EXPECT_GT(peak - now, 12 * 1024) << "VmHWM " << peak << " KiB, VmRSS " << now << " KiB";
}

}  // namespace
}  // namespace dravo
