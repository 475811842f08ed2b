// Counting posts in flight. Every post runs on the loop's one thread, so a
// plain counter serves.
#include "logship/posts_in_flight.h"

#include <sys/resource.h>

#include <algorithm>

namespace dravo::logship {

namespace {

constexpr std::size_t kMostPostsInFlight = 256;

std::size_t in_flight = 0;

std::size_t BoundFromLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return kMostPostsInFlight;
  }
  return std::clamp<std::size_t>(static_cast<std::size_t>(limit.rlim_cur / 4), 1,
                                 kMostPostsInFlight);
}

}  // namespace

std::size_t MaxPostsInFlight() {
  static const std::size_t bound = BoundFromLimit();
  return bound;
}

std::optional<PostSlot> PostSlot::Take() {
  if (in_flight >= MaxPostsInFlight()) return std::nullopt;
  ++in_flight;
  return PostSlot();
}

PostSlot::PostSlot(PostSlot&& other) noexcept : held_(other.held_) { other.held_ = false; }

PostSlot::~PostSlot() {
  if (held_) --in_flight;
}

}  // namespace dravo::logship
