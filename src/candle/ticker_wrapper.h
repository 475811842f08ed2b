// The paced dispatcher: spreads the entries of one list over a stretch of
// time, one entry per tick of a timer of its own. It knows nothing of what a
// dispatch does; the caller hands it the operation.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "diag/error.h"
#include "runtime/runtime.h"
#include "runtime/stop.h"

namespace dravo::candle {

// The operation called for one dispatched entry: its index and the whole list.
// An error it returns is printed as "inner err: " and the run goes on.
using PushRestQ = std::function<Task<Err>(int64_t, std::vector<std::string>)>;

// The shortest gap between two dispatches: a long list over a short stretch
// must not turn into a burst.
inline constexpr std::chrono::nanoseconds kMinDispatchInterval = std::chrono::milliseconds(100);

// mdura / (n + 2) in whole nanoseconds (remainder dropped), at least
// kMinDispatchInterval.
std::chrono::nanoseconds DispatchInterval(std::chrono::nanoseconds mdura, std::size_t n);

// Dispatches entries 0 .. n-2 of `list` (n >= 1) at 1, 2, ..., n-1 intervals
// after the start, each in a task of its own; the n-th tick ends the run, so
// the last entry is never dispatched and a list of one dispatches nothing.
// Returns after mdura and waits neither for the timing nor for a dispatch:
// with a raised interval the run outlasts the return. The timing and the
// dispatches run in the caller's group `helpers`, so stopping the group (or
// its end with the scheduler that owns it) ends the run too.
Task<void> TickerWrapper(std::chrono::nanoseconds mdura, std::vector<std::string> list,
                         PushRestQ op, runtime::StopGroup& helpers);

}  // namespace dravo::candle
