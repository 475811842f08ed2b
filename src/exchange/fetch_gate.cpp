// The fetch gate: a channel of kFetchesInFlight places and a start time that
// moves on by one interval per fetch.
#include "exchange/fetch_gate.h"

#include <algorithm>
#include <boost/asio/use_awaitable.hpp>

namespace dravo::exchange {

namespace {

std::chrono::nanoseconds IntervalOf(double per_second) {
  if (per_second <= 0) return std::chrono::nanoseconds(0);
  return std::chrono::nanoseconds(static_cast<int64_t>(1e9 / per_second));
}

}  // namespace

FetchGate::Pass::~Pass() {
  if (gate_ != nullptr) gate_->Leave();
}

FetchGate::FetchGate()
    : interval_(IntervalOf(kDefaultFetchRate)), places_(runtime::Loop(), kFetchesInFlight) {}

void FetchGate::SetRate(double per_second) { interval_ = IntervalOf(per_second); }

Task<FetchGate::Pass> FetchGate::Enter() {
  co_await places_.async_send(boost::system::error_code{}, asio::use_awaitable);
  Pass pass(this);
  if (interval_.count() > 0) {
    const auto now = runtime::Monotonic();
    const auto start = std::max(now, next_start_);
    next_start_ = start + interval_;
    if (start > now) co_await runtime::Sleep(start - now);
  }
  co_return pass;
}

void FetchGate::Leave() {
  // Taking one item frees a place; the first waiting sender moves into it.
  places_.try_receive([](boost::system::error_code) {});
}

FetchGate& CandleFetchGate() {
  static FetchGate* gate = new FetchGate();  // fetches may still wait in it at exit
  return *gate;
}

}  // namespace dravo::exchange
