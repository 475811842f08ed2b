// How an instance takes part in leadership, read from the environment:
// DRAVO_LEADER ("always" or "lease"; by default "lease" exactly when
// DRAVO_INSTANCE is set) and DRAVO_LEASE_SECONDS (the lease, 15 by default).
// An instance that always leads sends no lease traffic at all.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "diag/error.h"

namespace dravo::lease {

inline constexpr std::chrono::seconds kDefaultLease{15};
inline constexpr std::chrono::seconds kLongestLease{3600};

struct Settings {
  bool use_lease = false;
  std::chrono::milliseconds lease = kDefaultLease;
};

// `getenv` gives a variable's value, or nullptr when it is unset (std::getenv
// in the process; a table in tests). The error names the variable, the value
// and what is accepted.
Err ReadSettings(const std::function<const char*(const char*)>& getenv, Settings& out);

}  // namespace dravo::lease
