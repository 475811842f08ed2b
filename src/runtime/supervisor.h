// The supervisor of the long-running workers. A worker that ends by an
// exception (std::bad_alloc included) or returns, which no worker should, is
// reported with its name and started again after a pause: 1 s, doubling to
// 60 s while it keeps failing, back to 1 s once it had run 10 minutes. While
// it waits to start again it is down, and the readiness check names it. A
// cancellation (a stop, the end of a leadership term) ends the supervision
// quietly, in whichever state the worker is.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "runtime/runtime.h"

namespace dravo::runtime {

inline constexpr std::chrono::seconds kFirstRestartPause{1};
inline constexpr std::chrono::seconds kLongestRestartPause{60};
inline constexpr std::chrono::minutes kSteadyRun{10};

// The pauses before a failed worker starts again.
class RestartPause {
 public:
  // The pause after a run that lasted `ran` and ended as it should not.
  std::chrono::nanoseconds After(std::chrono::nanoseconds ran);

 private:
  std::chrono::nanoseconds last_{0};  // 0: the worker has not failed since it last ran steadily
};

class Supervisor {
 public:
  // Gets the text of one error entry; the supervisor says nothing else.
  using Report = std::function<void(const std::string& text)>;
  using Worker = std::function<Task<void>()>;

  explicit Supervisor(Report report);
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  // Runs the worker that `make` gives, and again after every failure, until
  // the calling task is cancelled. The supervisor must outlive the call.
  Task<void> Run(std::string name, Worker make);

  // The workers that are down now, in the order they went down.
  const std::vector<std::string>& down() const { return down_; }

 private:
  void Down(const std::string& name);
  void Up(const std::string& name);

  Report report_;
  std::vector<std::string> down_;
};

}  // namespace dravo::runtime
