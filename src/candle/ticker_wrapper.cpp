// The paced dispatcher: the interval, the timing task and the dispatch tasks.
#include "candle/ticker_wrapper.h"

#include <memory>
#include <utility>

#include "diag/line.h"
#include "runtime/channel.h"

namespace dravo::candle {

namespace {

Task<void> DispatchOne(int64_t index, std::vector<std::string> list, PushRestQ op) {
  Err err = co_await op(index, std::move(list));
  if (err) diag::Println("inner err: ", *err);
}

// Owns the run's timer: it stops with the n-th tick, whether or not the
// dispatcher has returned by then.
Task<void> Timing(std::unique_ptr<runtime::PeriodicTimer> timer, std::vector<std::string> list,
                  PushRestQ op, runtime::StopGroup& helpers) {
  const auto n = static_cast<int64_t>(list.size());
  for (int64_t i = 0;; ++i) {
    co_await timer->Tick();
    if (i >= n - 1) break;
    helpers.Spawn(DispatchOne(i, list, op));
  }
  timer->Stop();
}

}  // namespace

std::chrono::nanoseconds DispatchInterval(std::chrono::nanoseconds mdura, std::size_t n) {
  auto interval = mdura / static_cast<int64_t>(n + 2);
  return interval < kMinDispatchInterval ? kMinDispatchInterval : interval;
}

Task<void> TickerWrapper(std::chrono::nanoseconds mdura, std::vector<std::string> list,
                         PushRestQ op, runtime::StopGroup& helpers) {
  auto timer = std::make_unique<runtime::PeriodicTimer>(DispatchInterval(mdura, list.size()));
  helpers.Spawn(Timing(std::move(timer), std::move(list), std::move(op), helpers));
  co_await runtime::Sleep(mdura);
}

}  // namespace dravo::candle
