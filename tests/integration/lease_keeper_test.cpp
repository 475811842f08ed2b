// The lease keeper and the recovery of dead instances' requests against a real
// redis-server: one instance of several leads, hands over when it gives the
// lease back or loses it, stops leading before an unrenewed lease could have
// lapsed, and the leader moves the processing lists of dead instances back.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "lease/fence.h"
#include "lease/keeper.h"
#include "lease/keys.h"
#include "lease/reclaim.h"
#include "redis/client.h"
#include "runtime/runtime.h"
#include "runtime/supervisor.h"
#include "support/redis_server.h"

namespace dravo::lease {
namespace {

using namespace std::chrono_literals;
using testing::RedisServer;

// ASSERT_TRUE for the coroutines of these tests, which end with co_return.
#define CO_ASSERT_TRUE(cond)            \
  do {                                  \
    if (!(cond)) {                      \
      ADD_FAILURE() << "false: " #cond; \
      co_return;                        \
    }                                   \
  } while (0)

constexpr Timing kTiming{900ms};  // renewals every 300 ms, stepping down 90 ms early

// One instance: its keeper and every change of leading it reported, with the time.
struct Party {
  std::unique_ptr<LeaseKeeper> keeper;
  std::vector<std::pair<bool, TimePoint>> changes;
  int names_taken = 0;
};

class LeaseKeeperTest : public ::testing::Test {
 protected:
  std::unique_ptr<Party> Make(const std::string& name, runtime::Supervisor* supervisor = nullptr,
                              std::function<void(bool)> also_on_change = nullptr) {
    auto party = std::make_unique<Party>();
    auto client =
        std::make_shared<redis::Client>(server_.address(), "", 0, redis::Timeouts{300ms, 300ms});
    Party* p = party.get();
    party->keeper = std::make_unique<LeaseKeeper>(
        client, name, kTiming,
        [p, also_on_change](bool leading) {
          p->changes.emplace_back(leading, Clock::now());
          if (also_on_change) also_on_change(leading);
        },
        [p] { p->names_taken++; }, supervisor);
    return party;
  }

  // Polls `cond` on the loop until it holds or `timeout` passes.
  static Task<bool> Eventually(std::function<bool()> cond, std::chrono::milliseconds timeout) {
    const TimePoint end = Clock::now() + timeout;
    while (!cond()) {
      if (Clock::now() > end) co_return false;
      co_await runtime::Sleep(10ms);
    }
    co_return true;
  }

  RedisServer server_;
};

TEST_F(LeaseKeeperTest, OneOfTwoLeadsUntilItGivesTheLeaseBack) {
  auto a = Make("a");
  auto b = Make("b");
  runtime::RunUntilDone([&]() -> Task<void> {
    EXPECT_FALSE(co_await a->keeper->Start());
    EXPECT_FALSE(co_await b->keeper->Start());
    // Both beat from the start; both are known to the leader.
    EXPECT_EQ(server_.Cli({"SMEMBERS", kInstancesKey}).size(), 3u);  // "a\nb" or "b\na"
    for (const char* name : {"a", "b"}) {
      const int ttl = std::stoi(server_.Cli({"PTTL", AliveKey(name)}));
      EXPECT_GT(ttl, 0);
      EXPECT_LE(ttl, 3 * 900);
    }
    CO_ASSERT_TRUE(
        co_await Eventually([&] { return a->keeper->leading() || b->keeper->leading(); }, 1s));
    Party* leader = a->keeper->leading() ? a.get() : b.get();
    Party* other = leader == a.get() ? b.get() : a.get();
    EXPECT_EQ(server_.Cli({"GET", kLeaderKey}), leader->keeper->instance());

    // Several leases later the same one leads and the other never did.
    co_await runtime::Sleep(2s);
    EXPECT_TRUE(leader->keeper->leading());
    EXPECT_EQ(leader->changes.size(), 1u);
    EXPECT_TRUE(other->changes.empty());
    EXPECT_LE(std::stoi(server_.Cli({"PTTL", kLeaderKey})), 900);

    // Given back on a graceful stop: the other takes over at its next try. The
    // heartbeat goes on until the instance leaves.
    const TimePoint released = Clock::now();
    leader->keeper->Resign();
    EXPECT_FALSE(co_await leader->keeper->GiveBack());
    CO_ASSERT_TRUE(leader->changes.size() == 2u);
    EXPECT_FALSE(leader->changes.back().first);
    CO_ASSERT_TRUE(co_await Eventually([&] { return other->keeper->leading(); }, 1s));
    EXPECT_LE(other->changes.front().second - released, 300ms + 300ms);
    co_await runtime::Sleep(3s);  // longer than the heartbeat's time to live
    const std::string gone = AliveKey(leader->keeper->instance());
    EXPECT_EQ(server_.Cli({"EXISTS", gone}), "1");
    EXPECT_FALSE(co_await leader->keeper->Leave(Clock::now() + 2s));
    EXPECT_EQ(server_.Cli({"EXISTS", gone}), "0");
    co_await runtime::Sleep(500ms);
    EXPECT_EQ(server_.Cli({"EXISTS", gone}), "0");
    other->keeper->Resign();
    co_await other->keeper->Leave(Clock::now() + 2s);
  }());
}

TEST_F(LeaseKeeperTest, StepsDownAtOnceWhenItsLeaseHoldsAnotherName) {
  auto a = Make("a");
  runtime::RunUntilDone([&]() -> Task<void> {
    EXPECT_FALSE(co_await a->keeper->Start());
    CO_ASSERT_TRUE(co_await Eventually([&] { return a->keeper->leading(); }, 1s));
    EXPECT_EQ(server_.Cli({"SET", kLeaderKey, "intruder", "PX", "5000"}), "OK");
    const TimePoint taken = Clock::now();
    CO_ASSERT_TRUE(co_await Eventually([&] { return !a->keeper->leading(); }, 1s));
    EXPECT_LE(a->changes.back().second - taken, 300ms + 300ms);
    // A late renewal never takes it back, and a release leaves it alone.
    co_await runtime::Sleep(1s);
    EXPECT_FALSE(a->keeper->leading());
    EXPECT_EQ(server_.Cli({"GET", kLeaderKey}), "intruder");
    a->keeper->Resign();
    EXPECT_FALSE(co_await a->keeper->GiveBack());
    EXPECT_EQ(server_.Cli({"GET", kLeaderKey}), "intruder");
    EXPECT_EQ(a->changes.size(), 2u);
    co_await a->keeper->Leave(Clock::now() + 2s);
  }());
}

TEST_F(LeaseKeeperTest, TakesUpALeaseLeftInItsOwnNameAtOnce) {
  // As a crashed instance leaves it for its next start.
  EXPECT_EQ(server_.Cli({"SET", kLeaderKey, "a", "PX", "60000"}), "OK");
  auto a = Make("a");
  runtime::RunUntilDone([&]() -> Task<void> {
    const TimePoint started = Clock::now();
    EXPECT_FALSE(co_await a->keeper->Start());
    CO_ASSERT_TRUE(co_await Eventually([&] { return a->keeper->leading(); }, 1s));
    EXPECT_LT(a->changes.front().second - started, 500ms);
    EXPECT_LE(std::stoi(server_.Cli({"PTTL", kLeaderKey})), 900);
    a->keeper->Resign();
    co_await a->keeper->Leave(Clock::now() + 2s);
  }());
}

TEST_F(LeaseKeeperTest, StopsLeadingBeforeAnUnrenewedLeaseCouldLapseAndLeadsAgainAfter) {
  auto a = Make("a");
  runtime::RunUntilDone([&]() -> Task<void> {
    EXPECT_FALSE(co_await a->keeper->Start());
    CO_ASSERT_TRUE(co_await Eventually([&] { return a->keeper->leading(); }, 1s));
    co_await runtime::Sleep(500ms);

    const TimePoint before = Clock::now();
    server_.Stop();
    const TimePoint after = Clock::now();
    CO_ASSERT_TRUE(co_await Eventually([&] { return !a->keeper->leading(); }, 2s));
    const TimePoint stepped_down = a->changes.back().second;
    // The last renewal the server answered was sent before it stopped, so the
    // lease could lapse no earlier than after + lease; and it held on while
    // the lease was surely its own (the last renewal at most a third earlier).
    EXPECT_LT(stepped_down, after + kTiming.lease);
    EXPECT_GE(stepped_down,
              before + kTiming.lease - kTiming.RenewEvery() - kTiming.Margin() - 50ms);

    // Back, empty: it takes the lease again.
    server_.Start();
    CO_ASSERT_TRUE(co_await Eventually([&] { return a->keeper->leading(); }, 2s));
    EXPECT_EQ(server_.Cli({"GET", kLeaderKey}), "a");
    EXPECT_EQ(a->changes.size(), 3u);
    a->keeper->Resign();
    co_await a->keeper->Leave(Clock::now() + 2s);
  }());
}

TEST_F(LeaseKeeperTest, TheLeaderMovesTheListsOfDeadInstancesBackOldestFirst) {
  const auto processing = [](std::string_view instance) {
    return "restQueue|processing|" + std::string(instance);
  };
  server_.Cli({"SADD", kInstancesKey, "self", "dead", "alive", "gone"});
  server_.Cli({"SET", AliveKey("alive"), "1"});
  // The consumer pushes each request it takes on the left: r1 is the oldest.
  server_.Cli({"LPUSH", processing("dead"), "r1", "r2", "r3"});
  server_.Cli({"LPUSH", processing("alive"), "a1"});
  server_.Cli({"LPUSH", processing("self"), "s1"});
  server_.Cli({"LPUSH", "restQueue", "q1"});

  redis::Client client(server_.address(), "", 0);
  int64_t moved = 0;
  ::testing::internal::CaptureStderr();
  runtime::RunUntilDone([&]() -> Task<void> {
    moved = co_await ReclaimOrphans(client, "self", "restQueue", processing);
  }());
  const std::string err = ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(moved, 3);
  // Taken from the right: q1 first, then the dead one's requests oldest first.
  EXPECT_EQ(server_.Cli({"LRANGE", "restQueue", "0", "-1"}), "q1\nr3\nr2\nr1");
  EXPECT_EQ(server_.Cli({"EXISTS", processing("dead")}), "0");
  EXPECT_EQ(server_.Cli({"LRANGE", processing("alive"), "0", "-1"}), "a1");
  EXPECT_EQ(server_.Cli({"LRANGE", processing("self"), "0", "-1"}), "s1");
  // The dead leave the set, with or without requests; the living stay.
  EXPECT_EQ(server_.Cli({"SISMEMBER", kInstancesKey, "dead"}), "0");
  EXPECT_EQ(server_.Cli({"SISMEMBER", kInstancesKey, "gone"}), "0");
  EXPECT_EQ(server_.Cli({"SISMEMBER", kInstancesKey, "alive"}), "1");
  EXPECT_EQ(server_.Cli({"SISMEMBER", kInstancesKey, "self"}), "1");
  EXPECT_NE(err.find("msg=\"instance \\\"dead\\\" has no heartbeat: 3 requests of "
                     "restQueue|processing|dead moved back onto restQueue\""),
            std::string::npos)
      << err;
  EXPECT_EQ(err.find("gone"), std::string::npos) << err;
}

TEST_F(LeaseKeeperTest, ALongListMovesBackInPiecesInTheSameOrder) {
  std::vector<std::string> push{"LPUSH", "restQueue|processing|big"};
  for (int i = 0; i < 2500; ++i) push.push_back("b" + std::to_string(i));  // b0 oldest
  server_.Cli(push);
  server_.Cli({"SADD", kInstancesKey, "big"});
  redis::Client client(server_.address(), "", 0);
  int64_t moved = 0;
  ::testing::internal::CaptureStderr();
  runtime::RunUntilDone([&]() -> Task<void> {
    moved = co_await ReclaimOrphans(client, "self", "restQueue", [](std::string_view instance) {
      return "restQueue|processing|" + std::string(instance);
    });
  }());
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(moved, 2500);
  EXPECT_EQ(server_.Cli({"LINDEX", "restQueue", "-1"}), "b0");  // served first
  EXPECT_EQ(server_.Cli({"LINDEX", "restQueue", "-1001"}), "b1000");
  EXPECT_EQ(server_.Cli({"LINDEX", "restQueue", "0"}), "b2499");
  EXPECT_EQ(server_.Cli({"SISMEMBER", kInstancesKey, "big"}), "0");
  EXPECT_NE(err.find("2500 requests of restQueue|processing|big"), std::string::npos) << err;
}

// A step of the pass that the server refuses (a managed Redis that denies
// CLIENT is common) leaves the dead instance's requests where they are, and
// standard error says which step failed and why.
TEST_F(LeaseKeeperTest, AReclaimStepThatFailsLeavesTheListAndSaysWhy) {
  struct Case {
    const char* denied;  // what the server's default user may not run
    const char* said;
  } const cases[] = {
      {"-smembers", "reclaiming: dravo|instances could not be read: NOPERM"},
      {"-client",
       "instance \\\"dead\\\" has no heartbeat: its connections on the server could not be "
       "ended, its requests stay in restQueue|processing|dead for now: NOPERM"},
      {"-lmove",
       "instance \\\"dead\\\" has no heartbeat: moving restQueue|processing|dead back onto "
       "restQueue failed, the rest stays there for now: "},
  };
  for (const Case& c : cases) {
    testing::RedisServer server;
    server.Cli({"SADD", kInstancesKey, "dead"});
    server.Cli({"LPUSH", "restQueue|processing|dead", "r1", "r2"});
    server.Cli({"ACL", "SETUSER", "default", c.denied});
    redis::Client client(server.address(), "", 0);
    int64_t moved = -1;
    ::testing::internal::CaptureStderr();
    runtime::RunUntilDone([&]() -> Task<void> {
      moved = co_await ReclaimOrphans(client, "self", "restQueue", [](std::string_view instance) {
        return "restQueue|processing|" + std::string(instance);
      });
    }());
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(moved, 0) << c.denied;
    EXPECT_EQ(server.Cli({"LLEN", "restQueue|processing|dead"}), "2") << c.denied;
    EXPECT_EQ(server.Cli({"SISMEMBER", kInstancesKey, "dead"}), "1") << c.denied;
    EXPECT_NE(err.find(c.said), std::string::npos) << c.denied << ": " << err;
  }
}

TEST_F(LeaseKeeperTest, ASecondProcessWithALiveNameIsRefusedAndADeadOnesNameIsTakenOver) {
  auto first = Make("x");
  runtime::RunUntilDone([&]() -> Task<void> {
    CO_ASSERT_TRUE(!co_await first->keeper->Start());
    CO_ASSERT_TRUE(co_await Eventually([&] { return first->keeper->leading(); }, 1s));

    // The first one beats: the second start sees its beats go on and gives up
    // within a heartbeat life, without leading or touching the heartbeat.
    const std::string held = server_.Cli({"GET", AliveKey("x")});
    auto second = Make("x");
    const TimePoint started = Clock::now();
    Err refused = co_await second->keeper->Start();
    CO_ASSERT_TRUE(refused.has_value());
    EXPECT_LT(Clock::now() - started, kTiming.HeartbeatLife());
    EXPECT_EQ(refused->message,
              "instance \"x\" runs in another process: its heartbeat dravo|alive|x is renewed "
              "under another token");
    EXPECT_TRUE(second->changes.empty());
    EXPECT_TRUE(first->keeper->leading());
    EXPECT_EQ(server_.Cli({"GET", AliveKey("x")}).substr(0, 16), held.substr(0, 16));
    EXPECT_EQ(first->names_taken, 0);

    // The first one dies without leaving (its tasks end, its keys stay): the
    // next start waits until the heartbeat lapses, then takes the name and the
    // lease left in it.
    first.reset();
    auto third = Make("x");
    CO_ASSERT_TRUE(!co_await third->keeper->Start());
    CO_ASSERT_TRUE(co_await Eventually([&] { return third->keeper->leading(); }, 1s));
    EXPECT_EQ(server_.Cli({"GET", AliveKey("x")}).substr(0, 16), third->keeper->token());
    third->keeper->Resign();
    co_await third->keeper->GiveBack();
    co_await third->keeper->Leave(Clock::now() + 2s);
  }());
}

TEST_F(LeaseKeeperTest, ARunningInstanceWhoseNameIsTakenStopsLeadingAndLeavesTheOthersKeys) {
  auto a = Make("x");
  runtime::RunUntilDone([&]() -> Task<void> {
    CO_ASSERT_TRUE(!co_await a->keeper->Start());
    CO_ASSERT_TRUE(co_await Eventually([&] { return a->keeper->leading(); }, 1s));
    // Another process claims the name, as after this one was frozen longer
    // than its heartbeat's life.
    server_.Cli({"SET", AliveKey("x"), "0123456789abcdef 1", "PX", "60000"});
    CO_ASSERT_TRUE(co_await Eventually([&] { return a->names_taken == 1; }, 1s));
    EXPECT_FALSE(a->keeper->leading());
    EXPECT_FALSE(a->keeper->StillLeading());
    // Its lease is not given back and the other's heartbeat is not removed:
    // both are in the name the other process now holds.
    EXPECT_FALSE(co_await a->keeper->GiveBack());
    EXPECT_EQ(server_.Cli({"GET", kLeaderKey}), "x");
    EXPECT_FALSE(co_await a->keeper->Leave(Clock::now() + 2s));
    EXPECT_EQ(server_.Cli({"GET", AliveKey("x")}), "0123456789abcdef 1");
    // Nor does it beat or renew any more.
    co_await runtime::Sleep(1s);
    EXPECT_EQ(a->names_taken, 1);
    EXPECT_EQ(server_.Cli({"GET", AliveKey("x")}), "0123456789abcdef 1");
    EXPECT_EQ(server_.Cli({"EXISTS", kLeaderKey}), "0");
  }());
}

// Under a supervisor, a keeper's task that fails is reported by its worker's
// name, is down until it starts again after the pause, and then goes on: here
// the lease is won and the owner's handler of the change throws.
TEST_F(LeaseKeeperTest, AFailedKeeperTaskIsReportedByNameDownMeanwhileAndStartedAgain) {
  std::vector<std::string> reports;
  runtime::Supervisor supervisor([&](const std::string& text) { reports.push_back(text); });
  bool thrown = false;
  auto a = Make("a", &supervisor, [&](bool) {
    if (std::exchange(thrown, true)) return;
    throw std::runtime_error("handler failed");
  });
  runtime::RunUntilDone([&]() -> Task<void> {
    CO_ASSERT_TRUE(!co_await a->keeper->Start());
    CO_ASSERT_TRUE(co_await Eventually([&] { return !supervisor.down().empty(); }, 2s));
    EXPECT_EQ(supervisor.down(), std::vector<std::string>{"lease keeper"});
    CO_ASSERT_TRUE(co_await Eventually([&] { return supervisor.down().empty(); }, 5s));
    // Started again, it renews the lease it won: still leading a lease later.
    co_await runtime::Sleep(kTiming.lease + kTiming.RenewEvery());
    EXPECT_TRUE(a->keeper->leading());
    EXPECT_EQ(server_.Cli({"GET", kLeaderKey}), "a");
    EXPECT_FALSE(co_await a->keeper->Leave(Clock::now() + 2s));
  }());
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0],
            "worker lease keeper ended by an exception: handler failed; starting it again in 1s");
}

// A keeper that stops because another process took its name is not started
// again by its supervisor, nor reported: its groups were stopped.
TEST_F(LeaseKeeperTest, ASupervisedKeeperWhoseNameIsTakenStaysStoppedQuietly) {
  std::vector<std::string> reports;
  runtime::Supervisor supervisor([&](const std::string& text) { reports.push_back(text); });
  auto a = Make("x", &supervisor);
  runtime::RunUntilDone([&]() -> Task<void> {
    CO_ASSERT_TRUE(!co_await a->keeper->Start());
    CO_ASSERT_TRUE(co_await Eventually([&] { return a->keeper->leading(); }, 1s));
    server_.Cli({"SET", AliveKey("x"), "0123456789abcdef 1", "PX", "60000"});
    CO_ASSERT_TRUE(co_await Eventually([&] { return a->names_taken == 1; }, 1s));
    co_await runtime::Sleep(1500ms);  // longer than the supervisor's first pause
    EXPECT_TRUE(supervisor.down().empty());
    EXPECT_EQ(server_.Cli({"GET", AliveKey("x")}), "0123456789abcdef 1");
    EXPECT_FALSE(co_await a->keeper->Leave(Clock::now() + 2s));
  }());
  EXPECT_TRUE(reports.empty());
}

TEST_F(LeaseKeeperTest, TheFenceStopsALeaderFrozenPastItsLeaseAndPushesOnlyInTheLeadersName) {
  auto a = Make("a");
  redis::Client pusher(server_.address(), "", 0);
  runtime::RunUntilDone([&]() -> Task<void> {
    CO_ASSERT_TRUE(!co_await a->keeper->Start());
    CO_ASSERT_TRUE(co_await Eventually([&] { return a->keeper->leading(); }, 1s));
    const Fence fence = a->keeper->MakeFence();
    EXPECT_TRUE(fence.Holds());
    auto pushed = co_await fence.Push(pusher, "q", "r1");
    EXPECT_FALSE(pushed.err);
    EXPECT_TRUE(pushed.value);

    // The loop freezes (as a stopped process does) for longer than the lease:
    // the first thing it asks afterwards is the fence, which steps it down
    // before any timer of the keeper has run.
    std::this_thread::sleep_for(kTiming.lease + 100ms);
    const std::size_t changes_before = a->changes.size();
    EXPECT_FALSE(fence.Holds());
    EXPECT_EQ(a->changes.size(), changes_before + 1);
    EXPECT_FALSE(a->changes.back().first);

    // A push whose lease holds another name pushes nothing, whatever the clock says.
    CO_ASSERT_TRUE(co_await Eventually([&] { return a->keeper->leading(); }, 2s));
    server_.Cli({"SET", kLeaderKey, "b", "PX", "5000"});
    pushed = co_await fence.Push(pusher, "q", "r2");
    EXPECT_FALSE(pushed.err);
    EXPECT_FALSE(pushed.value);
    EXPECT_EQ(server_.Cli({"LRANGE", "q", "0", "-1"}), "r1");
    // An instance that always leads pushes plainly.
    pushed = co_await Fence().Push(pusher, "q", "r3");
    EXPECT_TRUE(pushed.value);
    EXPECT_EQ(server_.Cli({"LRANGE", "q", "0", "-1"}), "r3\nr1");
    a->keeper->Resign();
    co_await a->keeper->Leave(Clock::now() + 2s);
  }());
}

TEST_F(LeaseKeeperTest, NoVerdictUntilAHeartbeatLifeAfterLeadingAndAfterRedisIsBack) {
  auto a = Make("a");
  runtime::RunUntilDone([&]() -> Task<void> {
    CO_ASSERT_TRUE(!co_await a->keeper->Start());
    CO_ASSERT_TRUE(co_await Eventually([&] { return a->keeper->leading(); }, 1s));
    const TimePoint led = a->changes.back().second;
    EXPECT_GE(a->keeper->FirstVerdictAt(), led + kTiming.HeartbeatLife() - 20ms);
    EXPECT_LE(a->keeper->FirstVerdictAt(), led + kTiming.HeartbeatLife());

    // Redis away for a while: the verdicts wait a heartbeat life from its return.
    co_await runtime::Sleep(kTiming.HeartbeatLife());
    server_.Stop();
    CO_ASSERT_TRUE(
        co_await Eventually([&] { return a->keeper->FirstVerdictAt() == TimePoint::max(); }, 2s));
    co_await runtime::Sleep(kTiming.RenewEvery());
    const TimePoint restarted = Clock::now();
    server_.Start();
    // While its commands go unanswered there is no verdict at all.
    CO_ASSERT_TRUE(co_await Eventually(
        [&] { return a->keeper->FirstVerdictAt() != TimePoint::max() && a->keeper->leading(); },
        2s));
    EXPECT_GE(a->keeper->FirstVerdictAt(), restarted + kTiming.HeartbeatLife());
    a->keeper->Resign();
    co_await a->keeper->Leave(Clock::now() + 2s);
  }());
}

}  // namespace
}  // namespace dravo::lease
