// The fetch gate: at most kFetchesInFlight passes at once, served in order, and starts
// spaced by the pace.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "exchange/fetch_gate.h"
#include "runtime/runtime.h"

namespace dravo::exchange {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Passes {
  Clock::time_point began;
  std::vector<int> order;  // in which the fetches entered
  std::vector<Clock::time_point> entered;
  int in_flight = 0;
  int most_in_flight = 0;
};

Task<void> Fetch(FetchGate& gate, int id, Passes& run, std::chrono::milliseconds hold) {
  FetchGate::Pass pass = co_await gate.Enter();
  run.order.push_back(id);
  run.entered.push_back(Clock::now());
  run.most_in_flight = std::max(run.most_in_flight, ++run.in_flight);
  co_await runtime::Sleep(hold);
  run.in_flight--;
}

Passes Burst(double rate, int fetches, std::chrono::milliseconds hold) {
  FetchGate gate;
  gate.SetRate(rate);
  Passes run;
  runtime::RunUntilDone([&]() -> Task<void> {
    run.began = Clock::now();
    for (int i = 0; i < fetches; ++i) runtime::Spawn(Fetch(gate, i, run, hold));
    const auto give_up = Clock::now() + 30s;
    while ((run.order.size() < static_cast<size_t>(fetches) || run.in_flight > 0) &&
           Clock::now() < give_up) {
      co_await runtime::Sleep(5ms);
    }
  }());
  return run;
}

TEST(FetchGate, BoundsTheFetchesInFlightAndServesThemInOrder) {
  const Passes run = Burst(0, 12, 30ms);
  EXPECT_EQ(run.most_in_flight, kFetchesInFlight);
  for (int i = 0; i < 12; ++i) EXPECT_EQ(run.order[i], i);
}

TEST(FetchGate, SpacesTheStartsByThePace) {
  const Passes run = Burst(50, 6, 0ms);  // one start per 20 ms
  ASSERT_EQ(run.entered.size(), 6u);
  // The n-th start has its turn n intervals after the first, never earlier.
  for (size_t i = 1; i < run.entered.size(); ++i) {
    EXPECT_GE(run.entered[i] - run.began, i * 20ms) << i;
  }
}

}  // namespace
}  // namespace dravo::exchange
