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

// The settings of one more instance of the given name on `world`.
testing::DravoSettings InstanceSettings(const DrillWorld& world, const std::string& name) {
  testing::DravoSettings s = world.Settings();
  s.extra_env.push_back("DRAVO_INSTANCE=" + name);
  s.extra_env.push_back("DRAVO_LEASE_SECONDS=" + std::to_string(kLeaseSeconds));
  return s;
}

// The three instances of a drill, started on one world.
class Instances {
 public:
  // `env`: further "K=V" entries for every instance.
  explicit Instances(DrillWorld& world, std::vector<std::string> env = {})
      : world_(world), env_(std::move(env)) {
    for (const char* name : {"i1", "i2", "i3"}) Start(name);
  }

  void Start(const std::string& name) {
    testing::DravoSettings s = InstanceSettings(world_, name);
    s.extra_env.insert(s.extra_env.end(), env_.begin(), env_.end());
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
    return testing::Occurrences(text, needle);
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

  // Slow answers keep requests in the processing lists while the leader is killed. The
  // others are frozen while the requests are pushed, so that the leader holds some however
  // the machine shares its time between the three takers (briefly: well within a heartbeat).
  const std::vector<std::string> requests = OneRowRequests("FAULT-DELAY2500-USDT", 30);
  std::vector<std::string> others;
  for (const std::string& name : instances.Names()) {
    if (name != leader) others.push_back(name);
  }
  for (const std::string& name : others) instances[name].process().Signal(SIGSTOP);
  world.Push(requests);
  const std::string processing = "restQueue|processing|" + leader;
  const bool leader_holds = WaitFor(
      [&] { return std::stoi(world.redis().Cli({"LLEN", processing})) >= 5; }, 2s);
  for (const std::string& name : others) instances[name].process().Signal(SIGCONT);
  ASSERT_TRUE(leader_holds);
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

// The ticker calls the exchange received.
int TickerCalls(testing::SimExchange& sim) {
  int n = 0;
  for (const auto& r : sim.Requests()) {
    n += std::string(r.at("target").as_string()).rfind("/api/v5/market/tickers?", 0) == 0 ? 1 : 0;
  }
  return n;
}

// The leader is frozen (SIGSTOP) across its minute tick and its lease; another leads
// meanwhile. Thawed, its overdue tick finds the lease past its margin: it steps down
// before acting, with no ticker call and no push.
TEST(DrillInstances, AFrozenLeaderMakesNoCallAndNoPushAfterItIsThawed) {
  DrillWorld world;
  Instances instances(world);
  const std::string leader = instances.WaitForOneLeader(10s);
  ASSERT_FALSE(leader.empty());
  const auto count = [&](const std::string& name, const std::string& prefix) {
    return CountLinesStartingWith(instances[name].Stdout(), prefix);
  };
  // The first snapshot has ended: the next tick comes a minute later.
  ASSERT_TRUE(WaitFor([&] { return count(leader, "itemList length:") == 1; }, 10s));
  const Clock::time_point first = Clock::now();
  std::this_thread::sleep_until(first + 56s);
  instances[leader].process().Signal(SIGSTOP);
  const Clock::time_point frozen = Clock::now();
  std::string next;
  ASSERT_TRUE(WaitFor(
      [&] {
        next = world.redis().Cli({"GET", "dravo|leader"});
        return next != leader && next != "(nil)" && instances.LeadLines(next) == 1 &&
               count(next, "itemList length:") == 1;
      },
      10s))
      << next;
  std::this_thread::sleep_until(std::max(first + 64s, Clock::now()));  // the tick is overdue
  instances[leader].process().Signal(SIGCONT);
  const auto frozen_for = Clock::now() - frozen;

  ASSERT_TRUE(WaitFor([&] { return instances.StepDownLines(leader) == 1; }, 5s))
      << instances[leader].Stderr();
  EXPECT_NE(instances[leader].Stderr().find("stopped leading: the lease could not be renewed"),
            std::string::npos)
      << instances[leader].Stderr();
  // A few seconds later it has still made no call and no push, and leads no more.
  std::this_thread::sleep_for(3s);
  std::printf("[drill] leader %s frozen %lld ms across its tick; %s led meanwhile\n",
              leader.c_str(),
              static_cast<long long>(
                  std::chrono::duration_cast<std::chrono::milliseconds>(frozen_for).count()),
              next.c_str());
  EXPECT_EQ(count(leader, "getAllTickerInfo err: "), 1) << instances[leader].Stdout();
  EXPECT_EQ(count(leader, "allCoins lpush js:"), 0);
  EXPECT_EQ(instances.LeadLines(leader), 1);
  EXPECT_EQ(instances.Leaders(), std::vector<std::string>{next});
  int snapshots = 0;
  for (const std::string& name : instances.Names())
    snapshots += count(name, "getAllTickerInfo err: ");
  EXPECT_EQ(TickerCalls(world.sim()), snapshots);
  EXPECT_TRUE(instances[leader].process().Running());
}

// A second process started with the name of a running instance sees its heartbeat renewed
// and exits with 1, without leading or taking a request; the first goes on.
TEST(DrillInstances, ASecondProcessWithALiveNameExitsWithoutLeadingOrTakingARequest) {
  DrillWorld world;
  Instances instances(world);
  const std::string leader = instances.WaitForOneLeader(10s);
  ASSERT_FALSE(leader.empty());
  const std::string heartbeat = world.redis().Cli({"GET", "dravo|alive|" + leader});

  DravoProcess twin(InstanceSettings(world, leader));
  ASSERT_TRUE(twin.WaitForOutput("serverSystem time:", 10s));
  const std::vector<std::string> requests = OneRowRequests("BTC-USDT", 20);
  world.Push(requests);
  EXPECT_EQ(twin.process().Wait(std::chrono::seconds(kLeaseSeconds * 3 + 5)), 1);
  EXPECT_NE(twin.Stderr().find("level=error msg=\"instance \\\"" + leader +
                               "\\\" runs in another process: its heartbeat dravo|alive|" + leader +
                               " is renewed under another token\""),
            std::string::npos)
      << twin.Stderr();
  EXPECT_EQ(twin.Stderr().find(" leads: "), std::string::npos) << twin.Stderr();
  EXPECT_EQ(twin.Stdout().find("LoopRestTicker"), std::string::npos) << twin.Stdout();
  EXPECT_EQ(twin.Stdout().find("cr.v5PublicInvoke"), std::string::npos) << twin.Stdout();

  // The first one still leads under its own token, and every request was served once.
  EXPECT_EQ(world.redis().Cli({"GET", "dravo|leader"}), leader);
  EXPECT_EQ(world.redis().Cli({"GET", "dravo|alive|" + leader}).substr(0, 16),
            heartbeat.substr(0, 16));
  ASSERT_TRUE(WaitFor([&] { return CandleFetches(world.sim()).size() == requests.size(); }, 15s));
  for (const auto& [target, n] : CandleFetches(world.sim())) EXPECT_EQ(n, 1) << target;
  EXPECT_EQ(instances.Leaders(), std::vector<std::string>{leader});
}

// A running instance whose heartbeat is found under another token (another process took
// its name while this one could not beat) stops leading and consuming and exits with 1.
TEST(DrillInstances, ARunningInstanceWhoseNameIsTakenExitsWithOne) {
  DrillWorld world;
  DravoProcess solo(InstanceSettings(world, "solo"));
  ASSERT_TRUE(WaitFor([&] { return testing::Occurrences(solo.Stderr(), " leads: ") == 1; }, 10s));
  world.redis().Cli({"SET", "dravo|alive|solo", "0123456789abcdef 1", "PX", "60000"});
  EXPECT_EQ(solo.process().Wait(std::chrono::seconds(kLeaseSeconds)), 1);
  EXPECT_NE(solo.Stderr().find("level=error msg=\"instance \\\"solo\\\": another process took its "
                               "name (dravo|alive|solo holds another token); it stops leading and "
                               "consuming\""),
            std::string::npos)
      << solo.Stderr();
  // What the other process holds is left alone.
  EXPECT_EQ(world.redis().Cli({"GET", "dravo|alive|solo"}), "0123456789abcdef 1");
}

// A process killed with SIGKILL leaves its heartbeat behind; the next start of the same
// name waits until it lapses, takes the name over and serves requests.
TEST(DrillInstances, AStartRightAfterAKillOfTheSameNameServesRequests) {
  DrillWorld world;
  auto first = std::make_unique<DravoProcess>(InstanceSettings(world, "solo"));
  ASSERT_TRUE(WaitFor([&] { return testing::Occurrences(first->Stderr(), " leads: ") == 1; }, 10s));
  first->process().Kill();
  first.reset();
  const Clock::time_point killed = Clock::now();

  DravoProcess again(InstanceSettings(world, "solo"));
  ASSERT_TRUE(WaitFor(
      [&] {
        return again.Stderr().find("the process that held its name stopped beating; taken over") !=
               std::string::npos;
      },
      std::chrono::seconds(kLeaseSeconds * 3 + 5)))
      << again.Stderr();
  const auto taken_over = Clock::now() - killed;
  const std::vector<std::string> requests = OneRowRequests("ETH-USDT", 5);
  world.Push(requests);
  ASSERT_TRUE(WaitFor(
      [&] {
        return CountLinesStartingWith(again.Stdout(), "cr.v5PublicInvoke result count: 1") == 5;
      },
      15s))
      << again.Stdout() << again.Stderr();
  std::printf("[drill] a start right after a kill took the name over after %lld ms\n",
              static_cast<long long>(
                  std::chrono::duration_cast<std::chrono::milliseconds>(taken_over).count()));
  EXPECT_LE(taken_over, std::chrono::seconds(kLeaseSeconds * 3 + 2));
  EXPECT_TRUE(WaitFor([&] { return testing::Occurrences(again.Stderr(), " leads: ") == 1; }, 10s));
  EXPECT_TRUE(again.process().Running());
}

// Redis is away for longer than every heartbeat's life while instances hold requests open,
// and comes back with every write it answered (a Redis that loses writes gives a request
// taken after its last save back to the queue, and serving it twice is then right). Every
// heartbeat has lapsed; the leader judges nobody dead until a heartbeat life has passed, by
// when all have beaten again: no request is served twice.
TEST(DrillInstances, RedisAwayLongerThanEveryHeartbeatFetchesNoRequestTwice) {
  DrillWorld world("", {}, {}, /*durable_redis=*/true);
  Instances instances(world);
  ASSERT_FALSE(instances.WaitForOneLeader(10s).empty());
  const std::vector<std::string> requests = OneRowRequests("FAULT-DELAY2500-USDT", 12);
  world.Push(requests);
  const auto open_in = [&](const std::string& name) {
    return std::stoi(world.redis().Cli({"LLEN", "restQueue|processing|" + name}));
  };
  ASSERT_TRUE(WaitFor(
      [&] {
        int holding = 0;
        for (const std::string& name : instances.Names()) holding += open_in(name) > 0 ? 1 : 0;
        return holding >= 2;
      },
      10s));

  world.redis().Stop();
  std::this_thread::sleep_for(std::chrono::seconds(kLeaseSeconds * 3 + 2));
  world.redis().Start();
  const Clock::time_point back = Clock::now();
  EXPECT_EQ(world.redis().Cli({"KEYS", "dravo|alive|*"}), "");
  EXPECT_NE(world.redis().Cli({"SCARD", "dravo|instances"}), "0");

  ASSERT_TRUE(WaitFor([&] { return CandleFetches(world.sim()).size() == requests.size(); }, 30s));
  // Long enough for a wrong verdict to show: a heartbeat life and a round of reclaiming.
  std::this_thread::sleep_until(back + std::chrono::seconds(kLeaseSeconds * 4 + 2));
  for (const auto& [target, n] : CandleFetches(world.sim())) EXPECT_EQ(n, 1) << target;
  for (const std::string& name : instances.Names()) {
    EXPECT_EQ(instances[name].Stderr().find("has no heartbeat"), std::string::npos)
        << instances[name].Stderr();
    EXPECT_TRUE(instances[name].process().Running()) << name;
  }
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

namespace dravo {
namespace {

// The clients the server lists with the given name, and how many of them wait blocked.
struct NamedClients {
  int all = 0;
  int blocked = 0;
};
NamedClients ClientsNamed(DrillWorld& world, const std::string& name) {
  NamedClients clients;
  for (const std::string& line : testing::Lines(world.redis().Cli({"CLIENT", "LIST"}))) {
    if (line.find(" name=" + name + " ") == std::string::npos) continue;
    clients.all++;
    const size_t flags = line.find(" flags=");
    clients.blocked += line.substr(flags + 7, line.find(' ', flags + 7) - flags - 7).find('b') !=
                       std::string::npos;
  }
  return clients;
}

// A non-leading instance to freeze.
std::string AnotherThan(Instances& instances, const std::string& leader) {
  for (const std::string& name : instances.Names()) {
    if (name != leader) return name;
  }
  return "";
}

TEST(DrillInstances, AFrozenInstanceTakesNothingOnceReclaimedAndOthersServeWhatComes) {
  DrillWorld world;
  Instances instances(world);
  const std::string leader = instances.WaitForOneLeader(10s);
  ASSERT_FALSE(leader.empty());
  const std::string frozen = AnotherThan(instances, leader);
  ASSERT_TRUE(
      WaitFor([&] { return ClientsNamed(world, "dravo|" + frozen + "|take").blocked == 1; }, 10s));
  instances[frozen].process().Signal(SIGSTOP);
  // Past its heartbeat (three leases) the leader ends its connections on the server.
  const std::string ended = "instance \\\"" + frozen + "\\\" has no heartbeat: ended ";
  ASSERT_TRUE(
      WaitFor([&] { return instances[leader].Stderr().find(ended) != std::string::npos; }, 20s))
      << instances[leader].Stderr();
  EXPECT_EQ(ClientsNamed(world, "dravo|" + frozen + "|take").all, 0);

  // Pushed while it is still frozen: no blocking move of it is left to take them.
  const std::vector<std::string> requests = OneRowRequests("BTC-USDT", 5);
  world.Push(requests);
  const std::string processing = "restQueue|processing|" + frozen;
  instances.Kill(frozen);
  EXPECT_TRUE(WaitFor(
      [&] {
        const auto fetches = CandleFetches(world.sim());
        for (const std::string& request : requests) {
          if (fetches.count(TargetOf(request)) == 0) return false;
        }
        return true;
      },
      15s));
  EXPECT_EQ(world.redis().Cli({"EXISTS", processing}), "0");
  EXPECT_EQ(world.redis().Cli({"LLEN", "restQueue"}), "0");
  // With its list empty and no connection left, it leaves the set of instances.
  EXPECT_TRUE(WaitFor(
      [&] {
        return world.redis().Cli({"SISMEMBER", "dravo|instances", frozen}) == "0";
      },
      10s));
}

TEST(DrillInstances, AFrozenInstanceThatWakesUpReclaimedGoesOnAsAfterALostConnection) {
  DrillWorld world;
  Instances instances(world);
  const std::string leader = instances.WaitForOneLeader(10s);
  ASSERT_FALSE(leader.empty());
  const std::string frozen = AnotherThan(instances, leader);
  const std::string take = "dravo|" + frozen + "|take";
  ASSERT_TRUE(WaitFor([&] { return ClientsNamed(world, take).blocked == 1; }, 10s));
  instances[frozen].process().Signal(SIGSTOP);
  const std::string ended = "instance \\\"" + frozen + "\\\" has no heartbeat: ended ";
  ASSERT_TRUE(
      WaitFor([&] { return instances[leader].Stderr().find(ended) != std::string::npos; }, 20s));
  instances[frozen].process().Signal(SIGCONT);
  // Its take finds the connection gone, and it takes again on a new one.
  EXPECT_TRUE(instances[frozen].WaitForOutput("brpop err: ", 5s)) << instances[frozen].Stdout();
  EXPECT_TRUE(WaitFor([&] { return ClientsNamed(world, take).blocked == 1; }, 10s));
  EXPECT_TRUE(WaitFor(
      [&] {
        return world.redis().Cli({"SISMEMBER", "dravo|instances", frozen}) == "1";
      },
      10s));
  EXPECT_TRUE(instances[frozen].process().Running());
}

TEST(DrillInstances, AnotherProgramsBlockingClientsSurviveARedisRestart) {
  DrillWorld world;
  Instances instances(world);
  ASSERT_FALSE(instances.WaitForOneLeader(10s).empty());
  for (const std::string& name : instances.Names()) {
    ASSERT_TRUE(
        WaitFor([&] { return ClientsNamed(world, "dravo|" + name + "|take").blocked == 1; }, 10s));
  }
  world.redis().Stop();
  world.redis().Start();
  world.FillWatchList();
  // Connected at once after the restart, they get the low ids dravo's connections had on
  // the server's previous run.
  std::vector<std::unique_ptr<testing::ChildProcess>> others;
  for (int i = 0; i < 25; i++) {
    others.push_back(std::make_unique<testing::ChildProcess>(
        std::vector<std::string>{"/usr/bin/redis-cli", "-p", std::to_string(world.redis().port()),
                                 "BLPOP", "other|queue", "0"}));
  }
  // Every instance has been through its lost take and waits on a new connection.
  for (const std::string& name : instances.Names()) {
    EXPECT_TRUE(
        WaitFor([&] { return ClientsNamed(world, "dravo|" + name + "|take").blocked == 1; }, 15s))
        << name;
  }
  world.Push({testing::Request("ETH-USDT", "30m", "1")});
  EXPECT_TRUE(WaitFor(
      [&] {
        return world.redis().Cli({"ZCARD", "candle30m|ETH-USDT|sortedSet"}) == "1";
      },
      15s));
  int running = 0;
  for (auto& other : others) running += other->Running();
  EXPECT_EQ(running, 25) << "dravo ended another program's connections";
  EXPECT_EQ(ClientsNamed(world, "").blocked, 25);
}

}  // namespace
}  // namespace dravo
