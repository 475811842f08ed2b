// Stop groups: what Stop ends, what it leaves alone, what it reports, and starting again.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/channel.h"
#include "runtime/runtime.h"
#include "runtime/stop.h"

namespace dravo::runtime {
namespace {

using namespace std::chrono_literals;

// A worker that waits, in the way `wait` says, and notes how it ended.
Task<void> Waiter(std::string name, std::vector<std::string>& log, Task<void> wait) {
  struct Note {
    std::string name;
    std::vector<std::string>& log;
    ~Note() { log.push_back(name + " unwound"); }
  } note{name, log};
  co_await std::move(wait);
  log.push_back(name + " returned");
}

Task<void> TakeOne(RendezvousQueue<int>& queue) { co_await queue.Receive(); }

TEST(StopGroup, StopEndsEveryWaitOfItsTasksQuietlyAndLeavesOtherTasksAlone) {
  std::vector<std::string> log;
  RendezvousQueue<int> queue;
  testing::internal::CaptureStderr();
  RunUntilDone([&]() -> Task<void> {
    StopGroup group;
    EXPECT_TRUE(group.Spawn(Waiter("sleeper", log, Sleep(1h))));
    EXPECT_TRUE(group.Spawn(Waiter("receiver", log, TakeOne(queue))));
    Spawn(Waiter("outsider", log, Sleep(30ms)));
    co_await Sleep(5ms);
    EXPECT_EQ(group.running(), 2u);

    group.Stop();
    EXPECT_TRUE(group.stopped());
    EXPECT_TRUE(co_await group.WaitEnded(Monotonic() + 1s));
    EXPECT_EQ(group.running(), 0u);
    EXPECT_FALSE(group.Spawn(Waiter("late", log, Sleep(1ms))));
    co_await Sleep(50ms);
  }());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(log, (std::vector<std::string>{"sleeper unwound", "receiver unwound",
                                           "outsider returned", "outsider unwound"}));
}

TEST(StopGroup, RestartStartsTasksAgainAndOtherFailuresAreStillReported) {
  std::vector<std::string> log;
  testing::internal::CaptureStderr();
  RunUntilDone([&]() -> Task<void> {
    StopGroup group;
    group.Spawn(Waiter("first", log, Sleep(1h)));
    group.Stop();
    group.Restart();
    EXPECT_FALSE(group.stopped());
    EXPECT_TRUE(group.Spawn(Waiter("second", log, Sleep(5ms))));
    group.Spawn([]() -> Task<void> {
      co_await Sleep(1ms);
      throw std::runtime_error("a real failure");
    }());
    EXPECT_TRUE(co_await group.WaitEnded(Monotonic() + 1s));
  }());
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("a real failure"), std::string::npos) << err;
  EXPECT_EQ(log, (std::vector<std::string>{"first unwound", "second returned", "second unwound"}));
}

TEST(StopGroup, WaitEndedGivesUpAtItsDeadlineAndTheDestructorStopsTheRest) {
  std::vector<std::string> log;
  RunUntilDone([&]() -> Task<void> {
    {
      StopGroup group;
      group.Spawn(Waiter("long", log, Sleep(1h)));
      EXPECT_FALSE(co_await group.WaitEnded(Monotonic() + 20ms));
      EXPECT_EQ(group.running(), 1u);
      EXPECT_TRUE(log.empty());
    }
    co_await Sleep(5ms);
  }());
  EXPECT_EQ(log, (std::vector<std::string>{"long unwound"}));
}

struct BodyFailed {};

// A helper that sleeps until cancelled, under a body that ends in the way
// `end` says; the scope's end is noted after everything it owned.
Task<void> Scope(std::vector<std::string>& log, int end) {
  std::function<Task<void>(StopGroup&)> body = [&log, end](StopGroup& helpers) -> Task<void> {
    helpers.Spawn(Waiter("helper", log, Sleep(1h)));
    co_await Sleep(5ms);
    if (end == 1) throw BodyFailed{};
    if (end == 2) co_await Sleep(1h);  // until the owner stops it
  };
  try {
    co_await WithGroup(std::move(body));
    log.push_back("scope returned");
  } catch (const BodyFailed&) {
    log.push_back("scope threw");
  }
}

TEST(WithGroup, EndsOnlyAfterItsHelpersAndAsItsBodyDid) {
  struct Case {
    int end;
    std::vector<std::string> log;
  } cases[] = {
      {0, {"helper unwound", "scope returned"}},
      {1, {"helper unwound", "scope threw"}},
      {2, {"helper unwound"}},  // cancelled: the scope unwinds too, quietly
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.end);
    std::vector<std::string> log;
    bool ended = false;
    ::testing::internal::CaptureStderr();
    RunUntilDone([&]() -> Task<void> {
      StopGroup owner;
      owner.Spawn(Scope(log, c.end));
      co_await Sleep(20ms);
      owner.Stop();
      ended = co_await owner.WaitEnded(Monotonic() + 1s);
    }());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(ended);
    EXPECT_EQ(log, c.log);
  }
}

}  // namespace
}  // namespace dravo::runtime
