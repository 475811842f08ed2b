// The paced dispatcher: how many entries it dispatches, their spacing, the
// 100 ms floor, when it returns, and the line for a failed dispatch.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "candle/ticker_wrapper.h"
#include "runtime/runtime.h"
#include "support/capture.h"

namespace dravo::candle {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(DispatchInterval, DividesByNPlusTwoInWholeNanosecondsWithAFloor) {
  struct Case {
    std::chrono::nanoseconds mdura;
    std::size_t n;
    std::chrono::nanoseconds want;
  };
  const Case cases[] = {
      {380s, 5, 54'285'714'285ns},    // remainder dropped
      {1s, 1, 333'333'333ns},         //
      {6400s, 5, 914'285'714'285ns},  //
      {700ms, 5, 100ms},              // exactly the floor
      {300ms, 5, 100ms},              // 42.8 ms raised to the floor
      {1s, 100, 100ms},               //
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DispatchInterval(c.mdura, c.n), c.want) << c.mdura.count() << " ns / " << c.n;
  }
}

// What the operation saw: the index, the list and when it was called.
struct Call {
  int64_t index;
  std::vector<std::string> list;
  Clock::duration at;
};

struct Recorder {
  Clock::time_point start = Clock::now();
  std::vector<Call> calls;
  int64_t fail_index = -1;  // the call with this index returns an error
};

Task<Err> Record(Recorder* rec, int64_t index, std::vector<std::string> list) {
  rec->calls.push_back({index, list, Clock::now() - rec->start});
  if (index == rec->fail_index) co_return MakeErr("entry " + list[index] + " refused");
  co_return Err{};
}

PushRestQ RecordingOp(Recorder& rec) {
  return [rec = &rec](int64_t index, std::vector<std::string> list) {
    return Record(rec, index, std::move(list));
  };
}

std::vector<std::string> Entries(std::size_t n) {
  std::vector<std::string> list;
  for (std::size_t i = 0; i < n; i++) list.push_back("C" + std::to_string(i) + "-USDT");
  return list;
}

// One run of the dispatcher: when it returned, and what was dispatched by then
// and by the time its timer must have stopped.
struct DispatchRun {
  std::chrono::nanoseconds mdura;
  std::size_t n;
  Recorder rec;
  Clock::duration returned_after{};
  std::size_t calls_at_return = 0;
};

// The run goes on after the return, in the group that outlives it.
Task<void> DriveRun(DispatchRun* run, Clock::duration observe) {
  co_await runtime::WithGroup([run, observe](runtime::StopGroup& helpers) -> Task<void> {
    run->rec.start = Clock::now();
    co_await TickerWrapper(run->mdura, Entries(run->n), RecordingOp(run->rec), helpers);
    run->returned_after = Clock::now() - run->rec.start;
    run->calls_at_return = run->rec.calls.size();
    co_await runtime::Sleep(observe - run->returned_after);
  });
}

// Every entry but the last, in order, with the whole list, one interval apart.
void ExpectPacedDispatches(const DispatchRun& run, std::chrono::nanoseconds interval) {
  const auto& calls = run.rec.calls;
  ASSERT_EQ(calls.size(), run.n - 1);
  for (std::size_t k = 0; k < calls.size(); k++) {
    SCOPED_TRACE("dispatch " + std::to_string(k));
    EXPECT_EQ(calls[k].index, static_cast<int64_t>(k));
    EXPECT_EQ(calls[k].list, Entries(run.n));
    EXPECT_GE(calls[k].at, interval * static_cast<int64_t>(k + 1) - 1ms);
    EXPECT_LT(calls[k].at, interval * static_cast<int64_t>(k + 1) + 150ms);
    if (k > 0) {
      EXPECT_GE(calls[k].at - calls[k - 1].at, interval / 2);
    }
  }
}

TEST(TickerWrapper, DispatchesAllButTheLastEntryOnePerIntervalAndReturnsAfterMdura) {
  // The three runs share the loop, so they take as long as the longest.
  std::vector<DispatchRun> runs;
  runs.push_back({900ms, 1, {}});   // interval 300 ms, nothing dispatched
  runs.push_back({800ms, 2, {}});   // interval 200 ms, entry 0 only
  runs.push_back({1050ms, 5, {}});  // interval 150 ms, entries 0..3
  runtime::RunUntilDone([](std::vector<DispatchRun>& rs) -> Task<void> {
    for (auto& r : rs) runtime::Spawn(DriveRun(&r, 1300ms));
    co_await runtime::Sleep(1400ms);
  }(runs));

  for (const auto& run : runs) {
    SCOPED_TRACE("n = " + std::to_string(run.n));
    EXPECT_GE(run.returned_after, run.mdura);
    EXPECT_LT(run.returned_after, run.mdura + 200ms);
    // The timing ended before the return: nothing comes afterwards.
    EXPECT_EQ(run.calls_at_return, run.n - 1);
    ExpectPacedDispatches(run, DispatchInterval(run.mdura, run.n));
  }
}

TEST(TickerWrapper, RaisedIntervalOutlastsTheReturnWhichDoesNotWait) {
  // 300 ms / 7 is below the floor: 100 ms apart, the fourth at 400 ms,
  // while the dispatcher returns at 300 ms.
  DispatchRun run{300ms, 5, {}};
  runtime::RunUntilDone(DriveRun(&run, 700ms));
  EXPECT_GE(run.returned_after, 300ms);
  EXPECT_LT(run.returned_after, 480ms);  // waiting for the run: 500 ms
  EXPECT_LT(run.calls_at_return, 4u);
  ExpectPacedDispatches(run, 100ms);
}

TEST(TickerWrapper, FailedDispatchIsPrintedAndTheRunGoesOn) {
  testing::CapturedOutput out;
  DispatchRun run{600ms, 4, {}};  // interval 100 ms: entries 0, 1, 2
  run.rec.fail_index = 0;
  runtime::RunUntilDone(DriveRun(&run, 700ms));
  EXPECT_EQ(out.Text(), "inner err:  entry C0-USDT refused\n");
  ExpectPacedDispatches(run, 100ms);
}

// A scheduler that is stopped takes its dispatch run with it: nothing more is dispatched.
TEST(TickerWrapper, StoppingItsScopeEndsTheRun) {
  Recorder rec;
  runtime::RunUntilDone([](Recorder& rec) -> Task<void> {
    runtime::StopGroup scope;
    co_await TickerWrapper(250ms, Entries(5), RecordingOp(rec), scope);  // 100 ms apart
    EXPECT_EQ(rec.calls.size(), 2u);
    scope.Stop();
    co_await runtime::Sleep(300ms);
  }(rec));
  EXPECT_EQ(rec.calls.size(), 2u);
}

}  // namespace
}  // namespace dravo::candle
