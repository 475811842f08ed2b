// Keeps one cause from flooding standard error: the first entry of a cause is
// written, later ones at most once per period, and a written entry tells how
// many of its cause were left out since the one before. Metrics still count
// every event; only the lines are thinned.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace dravo::logship {

class RepeatLimit {
 public:
  using Clock = std::chrono::steady_clock;
  explicit RepeatLimit(Clock::duration period = std::chrono::minutes(1));

  // The message to write now for an entry of `cause`, or nothing when it is
  // left out. A message written after some were left out ends with
  // " (N more left out)".
  std::optional<std::string> Admit(std::string_view cause, std::string_view msg,
                                   Clock::time_point now);

 private:
  struct Seen {
    Clock::time_point written;
    uint64_t left_out = 0;
  };
  // Causes are few (an endpoint and a code, a peer, a command); should a
  // caller make them from outside text, the table forgets quiet causes
  // rather than grow.
  static constexpr std::size_t kMaxCauses = 1024;
  void ForgetQuiet(Clock::time_point now);

  Clock::duration period_;
  std::unordered_map<std::string, Seen> seen_;
};

}  // namespace dravo::logship
