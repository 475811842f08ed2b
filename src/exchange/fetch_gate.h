// The gate every candle fetch passes on its way to the exchange, whoever
// makes it: at most kFetchesInFlight fetches (and so connections) at a time,
// and their starts spaced by 1/rate seconds. The exchange allows 40 candle
// requests per 2 s from one address and refuses the rest; the default pace
// stays below that, leaving room for the ticker and server-time calls and for
// the delays a request meets between leaving the gate and reaching the
// exchange.
#pragma once

#include <boost/asio/experimental/channel.hpp>
#include <chrono>
#include <memory>
#include <utility>

#include "runtime/runtime.h"

namespace dravo::exchange {

inline constexpr double kDefaultFetchRate = 15;  // per second
inline constexpr int kFetchesInFlight = 4;

class FetchGate {
 public:
  // Holds a place in the gate until destroyed.
  class Pass {
   public:
    explicit Pass(FetchGate* gate) : gate_(gate) {}
    Pass(Pass&& other) noexcept : gate_(std::exchange(other.gate_, nullptr)) {}
    Pass& operator=(Pass&&) = delete;
    ~Pass();

   private:
    FetchGate* gate_;
  };

  FetchGate();

  // Fetches per second; 0 lets them start at once (for benchmarks).
  void SetRate(double per_second);
  // Waits, first come first served, for a free place and then for this
  // fetch's turn in the pace.
  Task<Pass> Enter();

 private:
  void Leave();

  std::chrono::nanoseconds interval_{0};
  std::chrono::steady_clock::time_point next_start_{};
  // A full channel is a queue of waiting senders served in order: each item
  // in it is a place taken.
  asio::experimental::channel<void(boost::system::error_code)> places_;
};

// The gate of the process's candle fetches, at kDefaultFetchRate until set.
FetchGate& CandleFetchGate();

}  // namespace dravo::exchange
