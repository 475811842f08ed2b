// Fault drill: dravo under the common descriptor limit of 1,024 while the log collector
// accepts posts and never answers, for 90 s at the shipper's full pace (20 records a
// second, each post held for its 60 s time-out). The posts in flight must stay within
// their bound, records beyond it fail at once, and every candle fetch and every Redis
// command still succeeds, also when the exchange restarts late in the drill and its
// connections must be made anew. Also: dravo raises its soft descriptor limit to the
// hard one at start.
#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <string>
#include <thread>

#include "support/drill.h"

namespace dravo {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::CountLinesStartingWith;
using testing::DrillWorld;
using testing::Request;

constexpr char kPrlimit[] = "/usr/bin/prlimit";
constexpr char kInFlight[] =
    " posts to the log collector are in flight, as many as may be: the collector is not "
    "answering, and this record is dropped";

std::unique_ptr<testing::DravoProcess> StartUnder(const DrillWorld& world, std::string nofile) {
  testing::DravoSettings settings = world.Settings();
  settings.launcher = {kPrlimit, "--nofile=" + nofile, "--"};
  // Every request pushed is fetched at once, however far the shipper is behind: what is
  // drilled is the descriptors, not the open work's bound.
  settings.extra_env.push_back("DRAVO_STOP_SECONDS=3600");
  auto dravo = std::make_unique<testing::DravoProcess>(settings);
  EXPECT_TRUE(dravo->WaitForOutput("LoopRestTicker\n", 15s)) << dravo->Stdout() << dravo->Stderr();
  return dravo;
}

// "Max open files  SOFT  HARD  files" of /proc/<pid>/limits.
std::string OpenFilesLimits(pid_t pid) {
  std::smatch m;
  const std::string limits = testing::ReadFile("/proc/" + std::to_string(pid) + "/limits");
  if (!std::regex_search(limits, m, std::regex(R"(Max open files +(\d+) +(\d+))"))) return "";
  return std::string(m[1]) + ":" + std::string(m[2]);
}

TEST(DrillDescriptorLimit, StartRaisesTheSoftLimitToTheHardOne) {
  DrillWorld world;
  auto dravo = StartUnder(world, "256:4096");
  EXPECT_EQ(OpenFilesLimits(dravo->process().pid()), "4096:4096");
}

TEST(DrillDescriptorLimit, StalledCollectorUnderTheCommonLimitStarvesNeitherRedisNorTheExchange) {
  const std::string address = "127.0.0.1:" + std::to_string(testing::FreeLoopbackPort());
  testing::LogSink stalled("stall", {"--listen", address});
  DrillWorld world(address);
  // No watch list: the schedulers and the ticker loop queue nothing, so every fetch is one
  // of this drill's requests, and none falls into the exchange's restart.
  world.redis().Cli({"DEL", "tickersList|sortedSet"});
  auto dravo = StartUnder(world, "1024:1024");
  ASSERT_EQ(OpenFilesLimits(dravo->process().pid()), "1024:1024");

  // 25 candles a second, more than the shipper takes, so it runs at its full pace.
  const auto start = Clock::now();
  const auto drill = 90s;
  int pushed = 0;
  bool restarted = false;
  for (auto next = start; next < start + drill; next += 1s) {
    std::this_thread::sleep_until(next);
    world.Push({Request(pushed % 2 ? "ETH-USDT" : "BTC-USDT", "1m", "25")});
    ++pushed;
    // Late in the drill, with the pool of posts long full, the exchange's connections must
    // be made anew: between two requests (a fetch takes milliseconds) it restarts.
    if (!restarted && next - start >= 70s) {
      std::this_thread::sleep_for(300ms);
      world.StopExchange();
      world.StartExchange();
      restarted = true;
    }
  }
  EXPECT_TRUE(testing::WaitFor(
      [&] {
        return CountLinesStartingWith(dravo->Stdout(), "cr.v5PublicInvoke result count: 25") >=
               pushed;
      },
      10s));
  // Standard error first: each failed post prints its line before its error entry.
  const std::string err = dravo->Stderr();
  const std::string out = dravo->Stdout();
  const int taken = CountLinesStartingWith(out, "start writelog: ");
  int bound_errors = 0;
  int timeouts = 0;
  std::vector<std::string> other_errors;
  for (const std::string& line : testing::Lines(err)) {
    // The start line and start-up warnings are no post failures.
    if (line.find(" level=error ") == std::string::npos) continue;
    if (line.find(kInFlight) != std::string::npos) {
      ++bound_errors;
    } else if (line.find("msg=\"Timeout was reached") != std::string::npos) {
      ++timeouts;
    } else {
      other_errors.push_back(line);
    }
  }
  const int stores = CountLinesStartingWith(out, "setToKey: ");
  const int indexed = CountLinesStartingWith(out, "sortedSet added to redis: ") +
                      CountLinesStartingWith(out, "refName exist: ");
  std::printf(
      "[drill] %d s stalled under 1024 descriptors: %d requests pushed, %d fetches failed, %d "
      "records taken, %zu posts held, %d refused over the bound, %d timed out, %zu other post "
      "failures, %d candles stored\n",
      static_cast<int>(drill / 1s), pushed, CountLinesStartingWith(out, "cr.v5PublicInvoke err:"),
      taken, stalled.Records().size(), bound_errors, timeouts, other_errors.size(), stores);

  // Every fetch and every Redis command succeeded, the exchange's new connections included.
  for (const char* failure :
       {"cr.v5PublicInvoke err:", "brpop err:", "err of ma7|ma30",
        "zrevrange err:", "redis状态不可用:", "restInvoke1 err:", "请求失败！"}) {
    EXPECT_EQ(CountLinesStartingWith(out, failure), 0) << failure;
  }
  EXPECT_GT(stores, 1000);
  EXPECT_EQ(indexed, stores);
  // The stalled collector held posts up to the bound; the records beyond it failed at once,
  // each with its <nil> line and one error entry, and no post failed for want of a socket.
  EXPECT_GT(bound_errors, 0);
  EXPECT_TRUE(other_errors.empty()) << (other_errors.empty() ? "" : other_errors.front());
  int nil_lines = 0;
  for (const std::string& line : testing::Lines(out)) {
    nil_lines += line.starts_with("requested, response: ") && line.ends_with(" <nil>");
  }
  EXPECT_GE(nil_lines, bound_errors + timeouts);
  EXPECT_LE(static_cast<int>(stalled.Records().size()), taken - bound_errors);
  EXPECT_TRUE(dravo->process().Running());
}

}  // namespace
}  // namespace dravo
