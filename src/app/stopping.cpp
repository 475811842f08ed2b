// The stop sequence and the immediate exit at a second signal.
#include "app/stopping.h"

#include <signal.h>

#include <string>

#include "candle/rest_queue.h"
#include "diag/line.h"
#include "logship/logger.h"
#include "logship/shipper.h"
#include "redis/client.h"

namespace dravo::app {

namespace {

constexpr std::chrono::seconds kStoreGrace{2};
constexpr auto kForever = std::chrono::steady_clock::time_point::max();

std::string Requests(int64_t n) { return diag::CountOf(n, "request"); }

}  // namespace

Task<void> StopInOrder(Workers& workers, std::chrono::seconds budget, int signal_number) {
  const auto began = runtime::Monotonic();
  const auto deadline = began + budget;
  const int64_t ended_before = workers.taken->ended();
  workers.taking.Stop();
  workers.scheduling.Stop();

  co_await workers.taken->WaitNoneOpen(deadline);
  co_await logship::WaitPostsDone(deadline);
  // A row whose storage has begun gets its few Redis round trips to finish.
  co_await workers.taken->CloseStorage(runtime::Monotonic() + kStoreGrace);
  const int64_t finished = workers.taken->ended() - ended_before;
  const int64_t left = workers.taken->open();
  const std::string& processing = workers.taken->processing_list();

  // Nothing of the requests or the posts runs past this point: every wait
  // they are in ends at once when cancelled, HTTP transfers included.
  const int64_t cut = logship::PostsInFlight();
  workers.shipping.Stop();
  workers.taken->tasks().Stop();
  co_await logship::CutPosts();
  co_await workers.shipping.WaitEnded(kForever);
  co_await workers.taken->tasks().WaitEnded(kForever);
  co_await workers.taking.WaitEnded(kForever);

  std::string leftover = "none left";
  if (workers.core->RedisCli) {
    // Also whatever an earlier failure to remove left behind.
    auto [moved, err] = co_await candle::ReturnToQueue(*workers.core->RedisCli, processing,
                                                       workers.taken->max_request_bytes());
    if (moved > 0 || err) leftover = Requests(moved) + " returned to " + candle::kRestQueue;
    if (err) leftover += ", the rest stays in " + processing + " (" + err->message + ")";
  } else if (left > 0) {
    leftover = Requests(left) + " stay in " + processing;
  }
  logship::DefaultLogger().Log(logship::Level::kInfo,
                               std::string("stopped on ") + runtime::SignalName(signal_number) +
                                   " in " + diag::FormatDuration(runtime::Monotonic() - began) +
                                   ": " + Requests(finished) + " finished, " + Requests(left) +
                                   " unfinished (" + leftover + "), " + std::to_string(cut) +
                                   " log posts cut short");
}

Task<void> EndAll(Workers& workers) {
  workers.taking.Stop();
  workers.scheduling.Stop();
  workers.shipping.Stop();
  workers.serving.Stop();
  workers.taken->tasks().Stop();
  co_await logship::CutPosts();
  co_await workers.taking.WaitEnded(kForever);
  co_await workers.scheduling.WaitEnded(kForever);
  co_await workers.shipping.WaitEnded(kForever);
  co_await workers.serving.WaitEnded(kForever);
  co_await workers.taken->tasks().WaitEnded(kForever);
}

Task<void> EndAtSecondSignal(runtime::StopSignals& signals, const Workers& workers) {
  // Run has already consumed the first signal from this same object, so the one awaited here is
  // the second.
  const int signal_number = co_await signals.Next();
  logship::DefaultLogger().Log(logship::Level::kWarning,
                               std::string("second stop signal (") +
                                   runtime::SignalName(signal_number) + "): ending at once; " +
                                   Requests(workers.taken->open()) + " unfinished stay in " +
                                   workers.taken->processing_list() + " for the next start");
  // Ended by the signal itself, as a parent expects of an interrupted program.
  ::signal(signal_number, SIG_DFL);
  ::raise(signal_number);
}

}  // namespace dravo::app
