// Drills with three dravo instances on one Redis, each with its own DRAVO_INSTANCE and a
// lease of 3 s: the requests pushed are shared among them and each is served once; when
// the leader is killed with requests in its processing list another leads within the lease
// and a renewal, and serves them; when Redis restarts under them, one leads again.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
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
using testing::DravoProcess;
using testing::DrillWorld;
using testing::WaitFor;

constexpr int kLeaseSeconds = 3;

// The three instances of a drill, started on one world.
class Instances {
 public:
  // `env`: further "K=V" entries for every instance.
  explicit Instances(DrillWorld& world, std::vector<std::string> env = {})
      : world_(world), env_(std::move(env)) {
    for (const char* name : {"i1", "i2", "i3"}) Start(name);
  }

  void Start(const std::string& name) {
    testing::DravoSettings s = world_.Settings();
    s.extra_env.insert(s.extra_env.end(), env_.begin(), env_.end());
    s.extra_env.push_back("DRAVO_INSTANCE=" + name);
    s.extra_env.push_back("DRAVO_LEASE_SECONDS=" + std::to_string(kLeaseSeconds));
    if (metrics_port_.count(name) == 0) metrics_port_[name] = testing::FreeLoopbackPort();
    s.extra_env.push_back("DRAVO_METRICS_ADDR=127.0.0.1:" + std::to_string(metrics_port_[name]));
    auto dravo = std::make_unique<DravoProcess>(s);
    if (!dravo->WaitForOutput("serverSystem time:", 10s)) {
      throw std::runtime_error("dravo did not start:\n" + dravo->Stdout() + dravo->Stderr());
    }
    by_name_[name] = std::move(dravo);
  }

  DravoProcess& operator[](const std::string& name) { return *by_name_.at(name); }
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& [name, p] : by_name_) names.push_back(name);
    return names;
  }
  void Kill(const std::string& name) { by_name_.at(name)->process().Kill(); }
  // The value of one series (name and labels as written) in the instance's scrape; -1 when
  // absent.
  double Scraped(const std::string& name, const std::string& series) {
    const std::string scrape =
        testing::HttpCall(metrics_port_.at(name), "GET", "/metrics", "", {}, 5s).body;
    const size_t at = scrape.find("\n" + series + " ");
    return at == std::string::npos ? -1
                                   : std::strtod(scrape.c_str() + at + series.size() + 2, nullptr);
  }

  // Lines on standard error that say the instance began or stopped leading.
  int LeadLines(const std::string& name) {
    return Count(by_name_.at(name)->Stderr(), "instance \\\"" + name + "\\\" leads: ");
  }
  int StepDownLines(const std::string& name) {
    return Count(by_name_.at(name)->Stderr(), "instance \\\"" + name + "\\\" stopped leading: ");
  }
  // The instances that say they lead now.
  std::vector<std::string> Leaders() {
    std::vector<std::string> leaders;
    for (const auto& [name, p] : by_name_) {
      if (p->process().Running() && LeadLines(name) > StepDownLines(name)) leaders.push_back(name);
    }
    return leaders;
  }
  // Waits until exactly one instance other than `old` leads; empty on time-out.
  std::string WaitForNextLeader(const std::string& old, std::chrono::milliseconds timeout) {
    std::string next;
    WaitFor(
        [&] {
          auto leaders = Leaders();
          next = leaders.size() == 1 && leaders[0] != old ? leaders[0] : "";
          return !next.empty();
        },
        timeout);
    return next;
  }
  // Waits until exactly one instance leads, and the lease in Redis names it.
  std::string WaitForOneLeader(std::chrono::milliseconds timeout) {
    std::string leader;
    WaitFor(
        [&] {
          auto leaders = Leaders();
          leader = leaders.size() == 1 ? leaders[0] : "";
          return !leader.empty() && world_.redis().Cli({"GET", "dravo|leader"}) == leader;
        },
        timeout);
    return leader;
  }

 private:
  static int Count(const std::string& text, const std::string& needle) {
    int n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) n++;
    return n;
  }

  DrillWorld& world_;
  std::map<std::string, int> metrics_port_;
  std::vector<std::string> env_;
  std::map<std::string, std::unique_ptr<DravoProcess>> by_name_;
};

// Distinct requests for one 1m candle each: the After of each is its own, so every fetch
// at the exchange shows which request it served.
std::vector<std::string> OneRowRequests(const std::string& inst_id, int count) {
  const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  std::vector<std::string> requests;
  for (int k = 1; k <= count; ++k) {
    requests.push_back(R"({"InstId":")" + inst_id + R"(","Bar":"1m","Limit":"1","After":)" +
                       std::to_string(now_ms - now_ms % 60000 - k * 60000) + "}");
  }
  return requests;
}

// The candle fetches the exchange received from `since` on, by their target.
std::map<std::string, int> CandleFetches(testing::SimExchange& sim,
                                         std::chrono::system_clock::time_point since = {}) {
  const auto since_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(since.time_since_epoch()).count();
  std::map<std::string, int> fetches;
  for (const auto& r : sim.Requests()) {
    const std::string target(r.at("target").as_string());
    if (target.rfind("/api/v5/market/candles?", 0) == 0 &&
        r.at("time_ms").to_number<int64_t>() >= since_ms) {
      fetches[target]++;
    }
  }
  return fetches;
}

// The path and query dravo prints and fetches for a request made by OneRowRequests.
std::string TargetOf(const std::string& request) {
  const auto field = [&](const std::string& key, char end) {
    const auto at = request.find("\"" + key + "\":") + key.size() + 3;
    const auto from = request[at] == '"' ? at + 1 : at;
    return request.substr(from, request.find(end, from) - from);
  };
  return "/api/v5/market/candles?instId=" + field("InstId", '"') +
         "&bar=1m&limit=1&after=" + field("After", '}');
}

TEST(DrillInstances, TwoHundredRequestsAreEachServedOnceBySeveralInstances) {
  DrillWorld world;
  Instances instances(world);
  ASSERT_FALSE(instances.WaitForOneLeader(10s).empty());

  const std::vector<std::string> requests = OneRowRequests("BTC-USDT", 200);
  world.Push(requests);
  ASSERT_TRUE(WaitFor(
      [&] {
        int served = 0;
        for (const std::string& name : instances.Names()) {
          served +=
              CountLinesStartingWith(instances[name].Stdout(), "cr.v5PublicInvoke result count: 1");
        }
        return served >= 200;
      },
      30s));

  // Each request was fetched exactly once, whichever instance took it.
  const std::map<std::string, int> fetches = CandleFetches(world.sim());
  for (const std::string& request : requests) {
    auto it = fetches.find(TargetOf(request));
    EXPECT_TRUE(it != fetches.end() && it->second == 1) << TargetOf(request);
  }
  int serving = 0;
  std::string shares;
  for (const std::string& name : instances.Names()) {
    const int served =
        CountLinesStartingWith(instances[name].Stdout(), "cr.v5PublicInvoke result count: 1");
    serving += served > 0 ? 1 : 0;
    shares += " " + name + "=" + std::to_string(served);
  }
  std::printf("[drill] 200 requests served by:%s\n", shares.c_str());
  EXPECT_GE(serving, 2) << shares;
  EXPECT_EQ(world.redis().Cli({"LLEN", "restQueue"}), "0");
  // Every row was logged once.
  EXPECT_TRUE(world.sink().WaitForRecords(200, 10s));
  std::size_t candle_posts = 0;
  for (const auto& r : world.sink().Records()) {
    candle_posts += r.at("path").as_string() == "/vembrel.log.candle.1m" ? 1 : 0;
  }
  EXPECT_EQ(candle_posts, 200u);
}

TEST(DrillInstances, AKilledLeaderIsReplacedInTimeAndItsRequestsAreServed) {
  DrillWorld world;
  Instances instances(world);
  const std::string leader = instances.WaitForOneLeader(10s);
  ASSERT_FALSE(leader.empty());

  // Slow answers keep requests in the processing lists while the leader is killed.
  const std::vector<std::string> requests = OneRowRequests("FAULT-DELAY2500-USDT", 30);
  world.Push(requests);
  const std::string processing = "restQueue|processing|" + leader;
  ASSERT_TRUE(WaitFor([&] { return std::stoi(world.redis().Cli({"LLEN", processing})) >= 5; }, 5s));
  const std::string held = world.redis().Cli({"LRANGE", processing, "0", "-1"});
  instances.Kill(leader);
  const Clock::time_point killed = Clock::now();
  const auto killed_wall = std::chrono::system_clock::now();

  const std::string next = instances.WaitForNextLeader(leader, 10s);
  ASSERT_FALSE(next.empty());
  const auto takeover = Clock::now() - killed;
  // Its requests go back onto the queue once its heartbeat has expired, and are served.
  ASSERT_TRUE(WaitFor([&] { return world.redis().Cli({"EXISTS", processing}) == "0"; }, 20s));
  const auto recovered = Clock::now() - killed;
  std::vector<std::string> held_requests = testing::Lines(held);
  ASSERT_TRUE(WaitFor(
      [&] {
        const auto fetches = CandleFetches(world.sim(), killed_wall);
        for (const std::string& request : held_requests) {
          if (fetches.count(TargetOf(request)) == 0) return false;
        }
        return true;
      },
      15s));
  std::printf(
      "[drill] leader %s killed with %zu requests held: %s leads after %lld ms, "
      "requests moved back after %lld ms\n",
      leader.c_str(), held_requests.size(), next.c_str(),
      static_cast<long long>(
          std::chrono::duration_cast<std::chrono::milliseconds>(takeover).count()),
      static_cast<long long>(
          std::chrono::duration_cast<std::chrono::milliseconds>(recovered).count()));
  EXPECT_LE(takeover, std::chrono::seconds(kLeaseSeconds) * 4 / 3 + 300ms);
  EXPECT_NE(instances[next].Stderr().find("instance \\\"" + leader + "\\\" has no heartbeat: "),
            std::string::npos)
      << instances[next].Stderr();
  // The new leader counts what it moved back from the dead instance's list.
  const double moved =
      instances.Scraped(next, "dravo_requests_recovered_total{from=\"dead_instance\"}");
  EXPECT_GE(moved, static_cast<double>(held_requests.size()));
  EXPECT_LE(moved, static_cast<double>(requests.size()));
  // Every request was served.
  ASSERT_TRUE(WaitFor([&] { return CandleFetches(world.sim()).size() == requests.size(); }, 15s));
  EXPECT_EQ(world.redis().Cli({"LLEN", "restQueue"}), "0");
}

TEST(DrillInstances, AfterRedisRestartsUnderThemOneLeadsAgain) {
  DrillWorld world;
  Instances instances(world);
  ASSERT_FALSE(instances.WaitForOneLeader(10s).empty());

  world.redis().Stop();
  std::this_thread::sleep_for(2s);
  world.redis().Start();
  const Clock::time_point back = Clock::now();
  world.FillWatchList();
  const std::string leader = instances.WaitForOneLeader(15s);
  ASSERT_FALSE(leader.empty());
  std::printf(
      "[drill] Redis down 2 s and back empty: %s leads %lld ms after it is back\n", leader.c_str(),
      static_cast<long long>(
          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - back).count()));
  // One leader stays one leader, and all three serve requests again.
  std::this_thread::sleep_for(std::chrono::seconds(kLeaseSeconds));
  EXPECT_EQ(instances.Leaders(), std::vector<std::string>{leader});
  world.Push(OneRowRequests("SOL-USDT", 30));
  EXPECT_TRUE(WaitFor([&] { return CandleFetches(world.sim()).size() >= 30; }, 15s));
  for (const std::string& name : instances.Names()) {
    EXPECT_TRUE(instances[name].process().Running()) << name;
  }
}

TEST(DrillInstances, AStoppedLeaderHandsOverAtOnce) {
  DrillWorld world;
  Instances instances(world);
  const std::string leader = instances.WaitForOneLeader(10s);
  ASSERT_FALSE(leader.empty());

  instances[leader].process().Signal(SIGTERM);
  const Clock::time_point stopped = Clock::now();
  const std::string next = instances.WaitForNextLeader(leader, 5s);
  ASSERT_FALSE(next.empty());
  // The lease was given back: the next one took it at its next try, a third of the lease.
  const auto handover = Clock::now() - stopped;
  std::printf("[drill] leader %s stopped by SIGTERM: %s leads after %lld ms\n", leader.c_str(),
              next.c_str(),
              static_cast<long long>(
                  std::chrono::duration_cast<std::chrono::milliseconds>(handover).count()));
  EXPECT_LE(handover, std::chrono::seconds(kLeaseSeconds) / 3 + 500ms);
  EXPECT_EQ(instances[leader].process().Wait(10s), 0);
  EXPECT_NE(instances[leader].Stderr().find("instance \\\"" + leader +
                                            "\\\" stopped leading: it is stopping"),
            std::string::npos)
      << instances[leader].Stderr();
  EXPECT_EQ(world.redis().Cli({"EXISTS", "dravo|alive|" + leader}), "0");
  EXPECT_EQ(world.redis().Cli({"GET", "dravo|leader"}), next);
}

TEST(DrillInstances, ASingleInstanceSendsNoLeaseTrafficAndBadSettingsStopTheStart) {
  DrillWorld world;
  {
    std::unique_ptr<DravoProcess> single = world.StartDravo();  // waits for "LoopRestTicker"
    world.Push(OneRowRequests("BTC-USDT", 1));
    ASSERT_TRUE(single->WaitForOutput("cr.v5PublicInvoke result count: 1", 10s));
    for (const std::string& key : testing::RedisKeys(world.redis())) {
      EXPECT_NE(key.rfind("dravo|", 0), 0u) << key;
    }
    EXPECT_EQ(single->Stderr().find("\\\" leads: "), std::string::npos) << single->Stderr();
    EXPECT_EQ(single->Stderr().find(" leading: "), std::string::npos) << single->Stderr();
  }
  struct Case {
    std::string setting;
    std::string error;
  };
  const Case cases[] = {
      {"DRAVO_LEADER=yes",
       R"( level=error msg="DRAVO_LEADER: want \"always\" or \"lease\", got \"yes\"")"
       "\n"},
      {"DRAVO_LEASE_SECONDS=0",
       R"( level=error msg="DRAVO_LEASE_SECONDS: want a whole number from 1 to 3600, got \"0\"")"
       "\n"},
  };
  for (const Case& c : cases) {
    testing::DravoSettings s = world.Settings();
    s.extra_env.push_back("DRAVO_INSTANCE=i1");
    s.extra_env.push_back(c.setting);
    DravoProcess dravo(s);
    EXPECT_EQ(dravo.process().Wait(5s), 1) << c.setting;
    // One entry: its time, then the error.
    const std::string err = dravo.Stderr();
    EXPECT_EQ(err.rfind("time=\"", 0), 0u) << err;
    EXPECT_TRUE(err.ends_with(c.error)) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
    EXPECT_EQ(dravo.Stdout(), "");
  }
}

// The firing seconds of the ten schedulers: each fires when the Unix time in seconds, modulo
// its period, equals its delay.
struct Firing {
  const char* bar;
  int64_t period, delay;
};
constexpr Firing kFirings[] = {
    {"15m", 380, 90},  {"30m", 510, 90},   {"1H", 770, 0},  {"2H", 820, 0},    {"4H", 1280, 150},
    {"6H", 1440, 180}, {"12H", 1680, 180}, {"1D", 1920, 4}, {"2D", 3840, 220}, {"5D", 6400, 4}};

// The schedulers that fire in the seconds [from, to].
std::vector<std::string> FiringIn(int64_t from, int64_t to) {
  std::vector<std::string> bars;
  for (const Firing& f : kFirings) {
    const int64_t first = from + ((f.delay - from % f.period) % f.period + f.period) % f.period;
    if (first <= to) bars.push_back(f.bar);
  }
  return bars;
}

int64_t UnixSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

constexpr const char* kFakeTimeLibrary = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1";

// The schedulers' periods are long and their firing instants come from the wall clock, so
// this drill runs dravo and the exchange on a clock set ahead (libfaketime; the monotonic
// clock and Redis keep real time) to a moment where the "15m" scheduler fires 75 s after the
// start, when the leader's 60 s timer holds a tick, and another scheduler fires 80 s after
// that, when the next leader's has one; no other scheduler fires in between.
TEST(DrillInstances, OneLeaderTicksAndSchedulesAndAKilledLeadersRoundIsNotRunAgain) {
  ASSERT_EQ(access(kFakeTimeLibrary, R_OK), 0) << "needs libfaketime (scripts/setup)";
  // Firings fall on whole tens of seconds (two schedulers on ...4), so the second one is
  // 80 s after the first.
  const int64_t start = UnixSeconds();
  int64_t first = -1;
  std::string second_bar;
  for (int64_t s = start + 75 + ((90 - (start + 75) % 380) % 380 + 380) % 380;
       first < 0 && s < start + 380 * 10000; s += 380) {
    const auto next = FiringIn(s + 80, s + 80);
    if (FiringIn(s - 70, s + 79) == std::vector<std::string>{"15m"} && next.size() == 1 &&
        FiringIn(s + 81, s + 90).empty()) {
      first = s;
      second_bar = next[0];
    }
  }
  ASSERT_GT(first, 0) << "no such moment in the schedule";
  const int64_t second = first + 80;
  const int64_t offset = first - (start + 75);
  const std::vector<std::string> fake = {"LD_PRELOAD=" + std::string(kFakeTimeLibrary),
                                         "FAKETIME=+" + std::to_string(offset),
                                         "FAKETIME_DONT_FAKE_MONOTONIC=1"};
  DrillWorld world("", {}, fake);
  Instances instances(world, fake);
  const auto real_at = [&](int64_t fake_second) {
    return std::chrono::system_clock::time_point(std::chrono::seconds(fake_second - offset));
  };
  const std::string leader = instances.WaitForOneLeader(10s);
  ASSERT_FALSE(leader.empty());
  const auto count = [&](const std::string& name, const std::string& prefix) {
    return CountLinesStartingWith(instances[name].Stdout(), prefix);
  };
  const auto ticker_posts = [&] {
    int n = 0;
    for (const auto& r : world.sink().Records()) {
      n += std::string(r.at("path").as_string()).rfind("/vembrel.log.ticker.", 0) == 0 ? 1 : 0;
    }
    return n;
  };

  // The "15m" scheduler fires on the leader alone and begins its round: a dispatch run
  // over 380 s, whose first push would come 63 s later.
  const std::string watch_list = "allCoins allScore [BTC-USDT ETH-USDT SOL-USDT BTC-USDC]";
  ASSERT_TRUE(WaitFor([&] { return count(leader, watch_list) == 1; }, 80s));
  const auto read_late = std::chrono::system_clock::now() - real_at(first);
  EXPECT_LT(read_late, 1500ms);
  // Meanwhile the leader took two ticker snapshots a minute apart; the others none.
  EXPECT_EQ(count(leader, "getAllTickerInfo err: "), 2);
  EXPECT_EQ(count(leader, "start LoopAllCoinsList: "), 10);
  for (const std::string& name : instances.Names()) {
    if (name == leader) continue;
    EXPECT_EQ(count(name, "getAllTickerInfo err: "), 0) << name;
    EXPECT_EQ(count(name, "start LoopAllCoinsList: "), 0) << name;
    EXPECT_EQ(count(name, "LoopRestTicker"), 0) << name;
  }
  EXPECT_TRUE(WaitFor([&] { return ticker_posts() == 6; }, 5s)) << ticker_posts();
  std::printf("[drill] before the kill: %d ticker records at the collector, all from %s\n",
              ticker_posts(), leader.c_str());

  std::this_thread::sleep_for(5s);
  instances.Kill(leader);
  const std::string next = instances.WaitForNextLeader(leader, 10s);
  ASSERT_FALSE(next.empty());
  // The next leader starts the ticker loop and the schedulers as at start-up: a snapshot at
  // once, the schedulers' timers anew. It fires at the next instant of the schedule.
  ASSERT_TRUE(WaitFor([&] { return count(next, watch_list) == 1; }, 90s))
      << instances[next].Stdout();
  const auto second_late = std::chrono::system_clock::now() - real_at(second);
  std::printf(
      "[drill] %s read its watch list %lld ms after the 15m firing; %s took over and "
      "read it %lld ms after the %s firing\n",
      leader.c_str(),
      static_cast<long long>(
          std::chrono::duration_cast<std::chrono::milliseconds>(read_late).count()),
      next.c_str(),
      static_cast<long long>(
          std::chrono::duration_cast<std::chrono::milliseconds>(second_late).count()),
      second_bar.c_str());
  EXPECT_GT(second_late, -500ms);
  EXPECT_LT(second_late, 1500ms);
  EXPECT_EQ(count(next, "start LoopAllCoinsList: "), 10);
  EXPECT_EQ(count(next, "LoopRestTicker"), 1);
  EXPECT_EQ(count(next, "getAllTickerInfo err: "), 2);  // at the take-over and a minute later
  // The round the dead leader had begun is lost with it, including its first push, which
  // was due 63 s after its firing: nobody ran it again.
  for (const std::string& name : instances.Names()) {
    EXPECT_EQ(count(name, "allCoins lpush js:"), 0) << name;
    if (name != leader && name != next) {
      EXPECT_EQ(count(name, "getAllTickerInfo err: "), 0) << name;
      EXPECT_EQ(count(name, "allCoins"), 0) << name;
    }
  }
  EXPECT_EQ(world.redis().Cli({"LLEN", "restQueue"}), "0");
  EXPECT_TRUE(WaitFor([&] { return ticker_posts() == 12; }, 5s)) << ticker_posts();
}

}  // namespace
}  // namespace dravo
