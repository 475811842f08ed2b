// Supervision: the run, its report and the pause before the next start.
#include "runtime/supervisor.h"

#include <algorithm>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/this_coro.hpp>
#include <exception>
#include <new>

#include "diag/line.h"
#include "diag/output.h"

namespace dravo::runtime {

std::chrono::nanoseconds RestartPause::After(std::chrono::nanoseconds ran) {
  if (ran >= kSteadyRun || last_.count() == 0) {
    last_ = kFirstRestartPause;
  } else {
    last_ = std::min<std::chrono::nanoseconds>(last_ * 2, kLongestRestartPause);
  }
  return last_;
}

namespace {

// How the worker ended, as the report says it.
std::string HowItEnded(std::exception_ptr e) {
  if (!e) return "returned, which it never should";
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return std::string("ended by an exception: ") + ex.what();
  } catch (...) {
    return "ended by an unknown exception";
  }
}

}  // namespace

Supervisor::Supervisor(Report report) : report_(std::move(report)) {}

Task<void> Supervisor::Run(std::string name, Worker make) {
  RestartPause pause;
  for (;;) {
    const auto began = Monotonic();
    std::exception_ptr failure;
    try {
      co_await make();
    } catch (...) {
      failure = std::current_exception();
    }
    // Cancelled: the owner is stopping the worker; whatever it threw on the
    // way out is the cancellation's doing.
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) {
      Up(name);
      if (failure) std::rethrow_exception(failure);
      co_return;
    }
    const auto wait = pause.After(Monotonic() - began);
    Down(name);
    try {
      report_("worker " + name + " " + HowItEnded(failure) + "; starting it again in " +
              diag::FormatDuration(wait));
    } catch (const std::bad_alloc&) {
      // Out of memory even for the report: say so without allocating.
      diag::WriteError("a worker ended, and there is no memory left to report it\n");
    }
    failure = nullptr;  // what it held goes before the pause
    try {
      co_await Sleep(wait);
    } catch (...) {
      Up(name);
      throw;
    }
    Up(name);
  }
}

void Supervisor::Down(const std::string& name) {
  if (std::find(down_.begin(), down_.end(), name) == down_.end()) down_.push_back(name);
}

void Supervisor::Up(const std::string& name) {
  down_.erase(std::remove(down_.begin(), down_.end(), name), down_.end());
}

}  // namespace dravo::runtime
