// Texts of the start line and the start-up warnings.
#include "app/start_report.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "dravo_version.h"
#include "logship/collector_url.h"

namespace dravo::app {

namespace {

std::string OrNone(std::string_view value) {
  return value.empty() ? std::string("(none)") : std::string(value);
}

// An address as it may be shown: user information (user:password@) is
// replaced, since these values come from outside and may carry a secret.
std::string Shown(std::string_view address) {
  const size_t at = address.rfind('@');
  if (at == std::string_view::npos) return OrNone(address);
  const size_t scheme = address.find("://");
  // A "://" found after the '@' is not the scheme of this address; the start is then 0 and
  // everything before the '@' is hidden. Otherwise the scheme is kept, its three separator
  // characters included.
  const size_t start = scheme == std::string_view::npos || scheme > at ? 0 : scheme + 3;
  return std::string(address.substr(0, start)) + "(hidden)@" + std::string(address.substr(at + 1));
}

// Where Redis is: its address, or the sentinels and the master's name.
std::string RedisShown(const StartFacts& facts) {
  // Only the sentinel form uses this letter. It tells of TLS to the master; TLS to the sentinels
  // is a separate setting, shown at the end.
  const std::string tls = facts.redis_tls ? "s" : "";
  if (facts.redis_sentinels.empty()) {
    return facts.redis_tls ? "rediss://" + Shown(facts.redis_address) : Shown(facts.redis_address);
  }
  std::string shown = "redis" + tls + "+sentinel://";
  for (size_t i = 0; i < facts.redis_sentinels.size(); i++) {
    if (i > 0) shown += ",";
    shown += facts.redis_sentinels[i];
  }
  shown += "/" + facts.redis_master;
  shown += facts.redis_sentinel_tls ? " redis-sentinel-tls=on" : " redis-sentinel-tls=off";
  return shown;
}

// Codes by which the exchange refuses a signed call's credentials.
bool IsCredentialCode(std::string_view code) {
  static constexpr std::string_view kCodes[] = {"50103", "50104", "50105", "50106",
                                                "50111", "50113", "50114", "50119"};
  // Codes are compared as whole texts, never as numbers, so "050103" would not match.
  return std::find(std::begin(kCodes), std::end(kCodes), code) != std::end(kCodes);
}

}  // namespace

// Each part brings its own leading space and key, and empty values become "(none)" or "off", so no
// key is ever left without a value. Addresses that may carry user information must go through
// Shown, not OrNone.
std::string StartLine(const StartFacts& facts) {
  std::string line = "dravo ";
  line += kDravoVersion;
  line += " starting: env=" + OrNone(facts.env);
  line += " instance=" + OrNone(facts.instance);
  line += facts.leads_by_lease ? " leader=lease" : " leader=always";
  line += " config=" + OrNone(facts.config_path);
  line += " redis=" + RedisShown(facts);
  line += " redis-db=" + std::to_string(facts.redis_db);
  line += " redis-user=" + OrNone(facts.redis_user);
  line += " exchange=" + Shown(facts.exchange_base);
  line += " collector=" + Shown(facts.collector);
  line += facts.candle_storage ? " candle-storage=on" : " candle-storage=off";
  line += " metrics=" + (facts.metrics.empty() ? std::string("off") : facts.metrics);
  return line;
}

std::string AbsolutePath(std::string_view path) {
  // Returned before the path is resolved, so that OrNone can still show a missing path as
  // "(none)".
  if (path.empty()) return "";
  std::error_code ec;
  // The error_code overload reports a failure in ec instead of throwing. The normalising below
  // works on the text alone: "/srv/dravo/../conf/a.json" becomes "/srv/conf/a.json", whether or
  // not the file exists, and symbolic links are not followed.
  const std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  // Without a working folder to read, the path is shown as it was given.
  return ec ? std::string(path) : absolute.lexically_normal().string();
}

// The two checks are independent, so the result holds none, one or both warnings, the one about
// the section first.
std::vector<std::string> ConfigWarnings(const StartFacts& facts) {
  std::vector<std::string> warnings;
  if (!facts.has_section) {
    warnings.push_back((facts.env.empty() ? std::string("APP_ENV is not set and ")
                                          : "APP_ENV is \"" + facts.env + "\" but ") +
                       OrNone(facts.config_path) + " has no section \"" + facts.env +
                       "\": Redis falls back to 127.0.0.1:6379 and the exchange address and "
                       "credentials are empty");
  }
  // The check gives an error only for an address it rejects; its message opens the warning.
  if (Err problem = logship::CheckCollectorAddress(facts.collector)) {
    warnings.push_back(problem->message + ": no record will reach the log collector");
  }
  return warnings;
}

// The code and message are quoted as received, then a likely cause is added for the codes known
// here. Any other code still gives a warning, without a cause.
std::optional<std::string> ServerTimeWarning(std::string_view code, std::string_view msg) {
  if (code.empty() || code == "0") return std::nullopt;
  std::string warning = "the exchange answered the server-time call with code " +
                        std::string(code) + " \"" + std::string(msg) + "\"";
  // The code sets of these branches do not overlap, so their order does not matter; a code added
  // to IsCredentialCode must not be one tested below, or that branch would no longer be reached.
  if (IsCredentialCode(code)) {
    warning += ": the API key, secret key or passphrase in the configuration is wrong";
  } else if (code == "50101") {
    warning += ": the API key belongs to the other environment (live or demo trading)";
  } else if (code == "50102" || code == "50112") {
    warning += ": this machine's clock is off";
  } else if (code == "50110") {
    warning += ": this machine's address is not on the API key's allowed list";
  }
  return warning;
}

std::string RedisWarning(std::string_view address, std::string_view error) {
  return "Redis at " + std::string(address) + " does not answer (" + std::string(error) +
         "); dravo goes on and connects as soon as it can";
}

}  // namespace dravo::app
