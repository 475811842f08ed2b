// Stop drills: candle requests pushed, then dravo stopped by SIGTERM or killed by SIGKILL at
// a chosen moment, then started again. Requests live in Redis until they have ended, so after
// the restart every candle of every request is stored and indexed.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <set>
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

constexpr const char* kInstance = "drill";
constexpr const char* kProcessing = "restQueue|processing|drill";
constexpr int kStopSeconds = 3;

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

int64_t BarMs(const std::string& bar) { return bar == "1H" ? 3'600'000 : 900'000; }

// Requests for disjoint windows of `rows` bars: two instruments, two bars, five windows each,
// all within the bars the exchange serves. Gives the elements and the candle keys they store.
struct Batch {
  std::vector<std::string> elements;
  std::set<std::string> keys;
};

Batch Requests(int rows) {
  Batch batch;
  for (const std::string inst : {"BTC-USDT", "ETH-USDT"}) {
    for (const std::string bar : {"15m", "1H"}) {
      const int64_t bar_ms = BarMs(bar);
      const int64_t open_now = NowMs() / bar_ms * bar_ms;
      for (int window = 0; window < 5; ++window) {
        const int64_t after = open_now - window * rows * bar_ms;
        boost::json::object o;
        o["InstId"] = inst;
        o["Bar"] = bar;
        o["Limit"] = std::to_string(rows);
        o["After"] = after;
        batch.elements.push_back(boost::json::serialize(o));
        for (int i = 1; i <= rows; ++i) {
          batch.keys.insert("candle" + bar + "|" + inst +
                            "|ts:" + std::to_string(after - i * bar_ms));
        }
      }
    }
  }
  return batch;
}

// The candle keys in Redis.
std::set<std::string> Stored(DrillWorld& world) {
  std::set<std::string> stored;
  for (const std::string& key : testing::RedisKeys(world.redis())) {
    if (key.rfind("candle", 0) == 0 && key.find("|ts:") != std::string::npos &&
        key.find("|refer") == std::string::npos) {
      stored.insert(key);
    }
  }
  return stored;
}

// The candle keys in Redis that are stored and in their index.
std::set<std::string> StoredAndIndexed(DrillWorld& world) {
  std::set<std::string> indexed;
  for (const std::string inst : {"BTC-USDT", "ETH-USDT"}) {
    for (const std::string bar : {"15m", "1H"}) {
      const std::string members =
          world.redis().Cli({"ZRANGE", "candle" + bar + "|" + inst + "|sortedSet", "0", "-1"});
      for (const std::string& key : testing::Lines(members)) indexed.insert(key);
    }
  }
  std::set<std::string> both;
  for (const std::string& key : testing::RedisKeys(world.redis())) {
    if (indexed.count(key) == 1) both.insert(key);
  }
  return both;
}

int64_t Length(DrillWorld& world, const std::string& list) {
  return std::stoll(world.redis().Cli({"LLEN", list}));
}

class DrillStop : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only the pushed requests: with no watch list the schedulers queue nothing.
    world_.redis().Cli({"DEL", "tickersList|sortedSet"});
  }
  std::unique_ptr<testing::DravoProcess> Start() {
    // A single instance: it always leads, without lease lines on standard error.
    return world_.StartDravo({std::string("DRAVO_INSTANCE=") + kInstance, "DRAVO_LEADER=always",
                              "DRAVO_STOP_SECONDS=" + std::to_string(kStopSeconds)});
  }
  // Waits until every key of the batch is in `found`; false on time-out.
  bool AllStored(const Batch& batch, std::chrono::seconds timeout,
                 std::set<std::string> (*found)(DrillWorld&) = StoredAndIndexed) {
    return testing::WaitFor(
        [&] {
          const std::set<std::string> stored = found(world_);
          for (const std::string& key : batch.keys) {
            if (stored.count(key) == 0) return false;
          }
          return true;
        },
        timeout);
  }

  DrillWorld world_;
};

TEST_F(DrillStop, SigtermFinishesInTimeAndTheRestartStoresEveryCandle) {
  const Batch batch = Requests(100);
  ASSERT_EQ(batch.keys.size(), 2000u);
  auto first = Start();
  world_.Push(batch.elements);
  ASSERT_TRUE(first->WaitForOutput("start writelog: ", 10s));
  std::this_thread::sleep_for(3s);

  const Clock::time_point signalled = Clock::now();
  first->process().Signal(SIGTERM);
  const int status = first->process().Wait(std::chrono::seconds(kStopSeconds + 2));
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - signalled);
  EXPECT_EQ(status, 0) << first->Stderr();
  EXPECT_LT(took, std::chrono::seconds(kStopSeconds + 2));
  const std::string summary = first->Stderr();
  EXPECT_NE(summary.find("stopped on SIGTERM in "), std::string::npos) << summary;
  EXPECT_EQ(testing::Lines(summary).size(), 2u) << summary;  // the start line and the stop line

  // What was not finished is back at the tail of the queue; nothing stays in the processing list.
  const int64_t waiting = Length(world_, "restQueue");
  const int64_t posted = CountLinesStartingWith(first->Stdout(), "requested, response:");
  std::printf(
      "[drill] SIGTERM after 3 s: exit %d in %lld ms, %lld records posted, %lld of 20 "
      "requests back on restQueue\n[drill] %s",
      status, static_cast<long long>(took.count()), static_cast<long long>(posted),
      static_cast<long long>(waiting), summary.c_str());
  EXPECT_GT(waiting, 0);
  EXPECT_EQ(Length(world_, kProcessing), 0);
  first->Stop();

  const Clock::time_point restarted = Clock::now();
  auto second = Start();
  EXPECT_TRUE(AllStored(batch, 180s)) << StoredAndIndexed(world_).size() << " of 2000 stored";
  std::printf(
      "[drill] after the restart all 2000 candles stored and indexed in %lld s\n",
      static_cast<long long>(
          std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - restarted).count()));
  EXPECT_TRUE(testing::WaitFor([&] { return Length(world_, kProcessing) == 0; }, 10s));
  EXPECT_EQ(Length(world_, "restQueue"), 0);
}

// A shell starts background jobs with SIGINT ignored: dravo still stops on it, and a second
// signal ends it at once, leaving the open requests in the processing list.
TEST_F(DrillStop, SigintStopsEvenWhenIgnoredAndASecondSignalEndsAtOnce) {
  testing::SimFault hang;
  hang.mode = "hang";
  hang.path = "/api/v5/market/candles";
  world_.sim().AddFault(hang);
  testing::DravoSettings settings = world_.Settings();
  settings.extra_env.push_back(std::string("DRAVO_INSTANCE=") + kInstance);
  settings.extra_env.push_back("DRAVO_STOP_SECONDS=30");
  settings.launcher = {"/bin/sh", "-c", "trap '' INT; exec \"$0\" \"$@\""};
  testing::DravoProcess dravo(settings);
  ASSERT_TRUE(dravo.WaitForOutput("LoopRestTicker\n", 10s)) << dravo.Stdout();
  world_.Push({testing::Request("BTC-USDT", "15m", "2"), testing::Request("ETH-USDT", "15m", "2")});
  ASSERT_TRUE(testing::WaitFor([&] { return Length(world_, kProcessing) == 2; }, 10s));

  dravo.process().Signal(SIGINT);
  // The hung fetches hold the stop; the second signal does not wait for them.
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(dravo.process().Running()) << "the first signal waits for the open requests";
  dravo.process().Signal(SIGINT);
  EXPECT_EQ(dravo.process().Wait(2s), 128 + SIGINT);
  EXPECT_NE(dravo.Stderr().find("second stop signal (SIGINT): ending at once; 2 requests "
                                "unfinished stay in restQueue|processing|drill"),
            std::string::npos)
      << dravo.Stderr();
  EXPECT_EQ(Length(world_, kProcessing), 2);
}

// A parent may hand SIGTERM down blocked in the signal mask (not ignored): a
// blocked signal never arrives unless dravo unblocks it, so a service manager's
// stop would wait for its kill.
TEST_F(DrillStop, SigtermStopsEvenWhenBlockedInTheInheritedMask) {
  testing::DravoSettings settings = world_.Settings();
  settings.extra_env.push_back(std::string("DRAVO_INSTANCE=") + kInstance);
  settings.launcher = {"/usr/bin/perl", "-e",
                       "use POSIX; sigprocmask(SIG_BLOCK, POSIX::SigSet->new(SIGTERM)) or die; "
                       "exec @ARGV or die",
                       "--"};
  testing::DravoProcess dravo(settings);
  ASSERT_TRUE(dravo.WaitForOutput("LoopRestTicker\n", 10s)) << dravo.Stdout();
  dravo.process().Signal(SIGTERM);
  EXPECT_EQ(dravo.process().Wait(20s), 0) << dravo.Stderr();
  EXPECT_NE(dravo.Stderr().find("stopped on SIGTERM in "), std::string::npos) << dravo.Stderr();
}

// SIGKILL at a moment after the push: while the requests are being taken, while their
// fetches are in flight, and while their rows are being shipped.
class DrillKill : public DrillStop, public ::testing::WithParamInterface<int> {};

TEST_P(DrillKill, EveryCandleIsStoredAfterTheRestart) {
  const Batch batch = Requests(20);
  auto first = Start();
  world_.Push(batch.elements);
  std::this_thread::sleep_for(std::chrono::milliseconds(GetParam()));
  first->process().Kill();
  const int64_t left = Length(world_, kProcessing);
  std::printf(
      "[drill] SIGKILL %d ms after the push: %lld requests in the processing list, %lld "
      "in restQueue\n",
      GetParam(), static_cast<long long>(left),
      static_cast<long long>(Length(world_, "restQueue")));
  first->Stop();

  // Stored, every one. The index may miss a candle whose marker the killed run had set
  // just before it was killed: the marker then tells the next run that it is indexed.
  auto second = Start();
  EXPECT_TRUE(AllStored(batch, 90s, Stored)) << Stored(world_).size() << " of 400 stored";
  std::printf("[drill] after the restart: %zu of 400 stored, %zu indexed\n", Stored(world_).size(),
              StoredAndIndexed(world_).size());
  if (left > 0) {
    const std::string recovered = "recovered " + std::to_string(left) + " unfinished request" +
                                  (left == 1 ? " " : "s ");
    EXPECT_NE(second->Stderr().find(recovered), std::string::npos)
        << second->Stderr();
  }
  EXPECT_TRUE(testing::WaitFor([&] { return Length(world_, kProcessing) == 0; }, 10s));
}

INSTANTIATE_TEST_SUITE_P(Moments, DrillKill, ::testing::Values(50, 1500, 6000),
                         [](const auto& info) { return std::to_string(info.param) + "ms"; });

}  // namespace
}  // namespace dravo
