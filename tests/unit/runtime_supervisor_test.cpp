// The supervisor: the pauses before a failed worker starts again, what it
// reports, what counts as down, and a stop that ends it in any state.
#include <gtest/gtest.h>

#include <new>
#include <string>
#include <vector>

#include "runtime/runtime.h"
#include "runtime/stop.h"
#include "runtime/supervisor.h"

namespace dravo::runtime {
namespace {

using namespace std::chrono_literals;

TEST(RestartPause, DoublesToAMinuteAndStartsOverAfterASteadyRun) {
  struct Step {
    std::chrono::nanoseconds ran;
    std::chrono::nanoseconds pause;
  };
  const std::vector<Step> steps = {
      {0s, 1s},  {5s, 2s},    {1s, 4s},    {1s, 8s}, {1s, 16s},   {1s, 32s},
      {1s, 60s}, {9min, 60s}, {10min, 1s}, {1s, 2s}, {11min, 1s},
  };
  RestartPause pause;
  for (const Step& step : steps) {
    EXPECT_EQ(pause.After(step.ran), step.pause) << "after a run of " << step.ran.count() << " ns";
  }
}

struct Seen {
  std::vector<std::string> reports;
  std::vector<std::string> down_while_paused;
  int runs = 0;
};

// Fails its first run in the way `fail` says, then runs until cancelled.
Task<void> FailsOnce(Seen& seen, const Supervisor& supervisor, void (*fail)()) {
  if (seen.runs++ == 0) {
    co_await Sleep(1ms);
    fail();
    co_return;
  }
  seen.down_while_paused = supervisor.down();  // already up again here
  co_await Sleep(1h);
}

TEST(Supervisor, AFailedWorkerIsReportedDownMeanwhileAndStartedAgainAfterASecond) {
  struct Case {
    const char* name;
    void (*fail)();
    const char* cause;
  } cases[] = {
      {"thrower", [] { throw std::bad_alloc(); }, "ended by an exception: std::bad_alloc"},
      {"returner", [] {}, "returned, which it never should"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Seen seen;
    std::vector<std::string> down_after_failure;
    Supervisor supervisor([&](const std::string& text) {
      seen.reports.push_back(text);
      down_after_failure = supervisor.down();
    });
    std::chrono::steady_clock::duration restarted_after{};
    RunUntilDone([&]() -> Task<void> {
      StopGroup group;
      const auto began = Monotonic();
      group.Spawn(supervisor.Run(c.name, [&] { return FailsOnce(seen, supervisor, c.fail); }));
      for (int i = 0; i < 1000 && seen.runs < 2; i++) co_await Sleep(5ms);
      restarted_after = Monotonic() - began;
      group.Stop();
      EXPECT_TRUE(co_await group.WaitEnded(Monotonic() + 5s));
    }());
    EXPECT_EQ(seen.runs, 2);
    EXPECT_GE(restarted_after, 1s);
    EXPECT_EQ(seen.reports, std::vector<std::string>{std::string("worker ") + c.name + " " +
                                                     c.cause + "; starting it again in 1s"});
    EXPECT_EQ(down_after_failure, std::vector<std::string>{c.name});
    EXPECT_TRUE(seen.down_while_paused.empty());
    EXPECT_TRUE(supervisor.down().empty());
  }
}

TEST(Supervisor, AStopDuringThePauseEndsItQuietlyAndUp) {
  std::vector<std::string> reports;
  Supervisor supervisor([&](const std::string& text) { reports.push_back(text); });
  bool stopped_in_time = false;
  RunUntilDone([&]() -> Task<void> {
    StopGroup group;
    group.Spawn(supervisor.Run("failing", []() -> Task<void> { throw std::runtime_error("no"); }));
    for (int i = 0; i < 1000 && supervisor.down().empty(); i++) co_await Sleep(1ms);
    EXPECT_EQ(supervisor.down(), std::vector<std::string>{"failing"});
    group.Stop();
    stopped_in_time = co_await group.WaitEnded(Monotonic() + 500ms);
  }());
  EXPECT_TRUE(stopped_in_time);
  EXPECT_EQ(reports.size(), 1u);
  EXPECT_TRUE(supervisor.down().empty());
}

}  // namespace
}  // namespace dravo::runtime
