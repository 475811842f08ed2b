// A candle fetch scheduler: once a period, at a fixed second, it reads the
// watch list and spreads one candle request per watched instrument over mdura
// seconds, pushing each onto "restQueue" for the consumer. The arithmetic of
// firing and of a request's After are plain functions of their own.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "candle/ticker_wrapper.h"
#include "core/core.h"
#include "lease/fence.h"
#include "runtime/runtime.h"

namespace dravo::candle {

// The period of the timer a firing waits for before reading the watch list.
inline constexpr std::chrono::nanoseconds kWatchListTimerPeriod = std::chrono::seconds(60);

// Whether the scheduler fires in this second since the Unix epoch.
constexpr bool IsFiringSecond(int64_t unix_seconds, int64_t period, int64_t delay) {
  return unix_seconds % period == delay;
}

// The After of one request: the start of the minute of `now_ms` (ms since the
// Unix epoch), `bars_back` bars of `bar_minutes` before it.
constexpr int64_t RequestAfter(int64_t now_ms, int64_t bars_back, int64_t bar_minutes) {
  return now_ms - now_ms % 60000 - bars_back * bar_minutes * 60000;
}

// Reseeds the process's pseudo-random generator with `seed` and draws a
// whole number of bars uniformly from 0 to rge - 1 (0 when rge < 1).
int64_t DrawBarsBack(uint64_t seed, int64_t rge);

// The dispatch operation of a scheduler: builds the request for entry `index`
// of `list` with a random After and pushes it onto "restQueue" through the
// scheduler's own client, through `fence`: nothing is pushed (or printed)
// once the lease is no longer this leader's. A failed push is not reported:
// the request is lost.
Task<Err> PushRestQueue(CoreRef core, std::string bar, int64_t rge, int64_t index,
                        std::vector<std::string> list, lease::Fence fence = {});

// Runs one scheduler and never returns. It makes and initialises a Core of
// its own. period, delay and mdura are in seconds; `timer_period` is the
// watch-list timer's period, a parameter so that tests can run a short cycle.
// Each firing and each push passes `fence` first.
Task<void> LoopAllCoinsList(int64_t period, int64_t delay, int64_t mdura, std::string barPeriod,
                            int64_t onceCount, int64_t rge,
                            std::chrono::nanoseconds timer_period = kWatchListTimerPeriod,
                            lease::Fence fence = {});

}  // namespace dravo::candle
