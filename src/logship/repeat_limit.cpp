// The repeat limit's bookkeeping.
#include "logship/repeat_limit.h"

namespace dravo::logship {

RepeatLimit::RepeatLimit(Clock::duration period) : period_(period) {}

std::optional<std::string> RepeatLimit::Admit(std::string_view cause, std::string_view msg,
                                              Clock::time_point now) {
  auto it = seen_.find(std::string(cause));
  if (it == seen_.end()) {
    // Runs before the insert, so the table never exceeds kMaxCauses.
    if (seen_.size() >= kMaxCauses) ForgetQuiet(now);
    seen_.emplace(std::string(cause), Seen{now, 0});
    return std::string(msg);
  }
  Seen& seen = it->second;
  // A left-out entry does not move `written`, so a steady flood still gets its lines: with a
  // one-minute period, entries at 0, 30 and 60 s give a line, nothing, then a line with " (1 more
  // left out)".
  if (now - seen.written < period_) {
    seen.left_out++;
    return std::nullopt;
  }
  std::string text(msg);
  if (seen.left_out > 0) text += " (" + std::to_string(seen.left_out) + " more left out)";
  seen = Seen{now, 0};
  return text;
}

void RepeatLimit::ForgetQuiet(Clock::time_point now) {
  // The next entry of such a cause would be written anyway; only its left-out count is lost.
  std::erase_if(seen_, [&](const auto& entry) { return now - entry.second.written >= period_; });
  // Every cause spoke within the period: forget them all rather than grow.
  if (seen_.size() >= kMaxCauses) seen_.clear();
}

}  // namespace dravo::logship
