// How an instance takes part in leadership, read from the environment:
// DRAVO_LEADER ("always" or "lease"; by default "lease" exactly when
// DRAVO_INSTANCE is set) and DRAVO_LEASE_SECONDS (the lease, 15 by default).
// An instance that always leads sends no lease traffic at all.
#pragma once

#include <chrono>
#include <utility>

#include "diag/error.h"

namespace dravo::lease {

inline constexpr int64_t kDefaultLeaseSeconds = 15;
inline constexpr int64_t kLongestLeaseSeconds = 3600;

struct Settings {
  bool use_lease = false;
  std::chrono::milliseconds lease = std::chrono::seconds(kDefaultLeaseSeconds);
};

// The settings, or the error of the first bad value (which names the variable).
std::pair<Settings, Err> ReadSettings();

}  // namespace dravo::lease
