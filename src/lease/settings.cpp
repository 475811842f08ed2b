// Reading the leadership settings.
#include "lease/settings.h"

#include <cstdlib>
#include <string>
#include <string_view>

#include "config/env_setting.h"

namespace dravo::lease {

namespace {

// An empty variable counts as unset, so an empty DRAVO_INSTANCE does not turn the lease on.
bool IsSet(const char* value) { return value != nullptr && *value != '\0'; }

}  // namespace

std::pair<Settings, Err> ReadSettings() {
  Settings s;
  const char* leader = std::getenv("DRAVO_LEADER");
  if (!IsSet(leader)) {
    s.use_lease = IsSet(std::getenv("DRAVO_INSTANCE"));
  } else if (std::string_view(leader) == "always" || std::string_view(leader) == "lease") {
    s.use_lease = std::string_view(leader) == "lease";
  } else {
    // Returns before DRAVO_LEASE_SECONDS is read, so s still holds its defaults: no lease in use,
    // 15 seconds.
    return {s, MakeErr("DRAVO_LEADER: want \"always\" or \"lease\", got \"" + std::string(leader) +
                       "\"")};
  }
  auto [seconds, err] =
      config::WholeSetting("DRAVO_LEASE_SECONDS", kDefaultLeaseSeconds, 1, kLongestLeaseSeconds);
  // Assigned whether or not err is set, so a caller must look at the error before using the lease.
  s.lease = std::chrono::seconds(seconds);
  return {s, err};
}

}  // namespace dravo::lease
