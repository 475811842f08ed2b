// Reading the leadership settings.
#include "lease/settings.h"

#include <charconv>
#include <string_view>

namespace dravo::lease {

namespace {

bool IsSet(const char* value) { return value != nullptr && *value != '\0'; }

}  // namespace

Err ReadSettings(const std::function<const char*(const char*)>& getenv, Settings& out) {
  out = Settings{};
  const char* leader = getenv("DRAVO_LEADER");
  if (!IsSet(leader)) {
    out.use_lease = IsSet(getenv("DRAVO_INSTANCE"));
  } else if (std::string_view(leader) == "always") {
    out.use_lease = false;
  } else if (std::string_view(leader) == "lease") {
    out.use_lease = true;
  } else {
    return MakeErr("DRAVO_LEADER=\"" + std::string(leader) + "\" is not \"always\" or \"lease\"");
  }

  const char* seconds = getenv("DRAVO_LEASE_SECONDS");
  if (!IsSet(seconds)) return Err{};
  const std::string_view text(seconds);
  long long value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size() || value < 1 ||
      value > kLongestLease.count()) {
    return MakeErr("DRAVO_LEASE_SECONDS=\"" + std::string(text) +
                   "\" is not a whole number of seconds from 1 to " +
                   std::to_string(kLongestLease.count()));
  }
  out.lease = std::chrono::seconds(value);
  return Err{};
}

}  // namespace dravo::lease
