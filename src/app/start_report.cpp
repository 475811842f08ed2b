// Texts of the start line and the start-up warnings.
#include "app/start_report.h"

#include <algorithm>
#include <charconv>

#include "dravo_version.h"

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
  const size_t start = scheme == std::string_view::npos || scheme > at ? 0 : scheme + 3;
  return std::string(address.substr(0, start)) + "(hidden)@" + std::string(address.substr(at + 1));
}

// Codes by which the exchange refuses a signed call's credentials.
bool IsCredentialCode(std::string_view code) {
  static constexpr std::string_view kCodes[] = {"50103", "50104", "50105", "50106",
                                                "50111", "50113", "50114", "50119"};
  return std::find(std::begin(kCodes), std::end(kCodes), code) != std::end(kCodes);
}

}  // namespace

std::string StartLine(const StartFacts& facts) {
  std::string line = "dravo ";
  line += kDravoVersion;
  line += " starting: env=" + OrNone(facts.env);
  line += " config=" + OrNone(facts.config_path);
  line += " redis=" + Shown(facts.redis_address);
  line += " exchange=" + Shown(facts.exchange_base);
  line += " collector=" + Shown(facts.collector);
  line += facts.candle_storage ? " candle-storage=on" : " candle-storage=off";
  line += " metrics=" + (facts.metrics.empty() ? std::string("off") : facts.metrics);
  return line;
}

std::optional<std::string> CollectorAddressProblem(std::string_view address) {
  if (address.empty()) return "is empty";
  if (address.find("://") != std::string_view::npos) return "has a scheme (give host[:port] only)";
  if (address.find('@') != std::string_view::npos) return "has user information";
  if (address.find_first_of("/?#\\") != std::string_view::npos)
    return "has a path, query or fragment";
  if (std::any_of(address.begin(), address.end(),
                  [](unsigned char c) { return c <= ' ' || c >= 0x7f; })) {
    return "has spaces or control characters";
  }
  std::string_view host = address;
  std::string_view port;
  if (address.front() == '[') {
    const size_t close = address.find(']');
    if (close == std::string_view::npos) return "has an unclosed [";
    host = address.substr(0, close + 1);
    const std::string_view rest = address.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return "has text after the ]";
    if (!rest.empty()) port = rest.substr(1);
    if (rest == ":") return "has an empty port";
  } else if (const size_t colon = address.find(':'); colon != std::string_view::npos) {
    host = address.substr(0, colon);
    port = address.substr(colon + 1);
    if (port.empty()) return "has an empty port";
  }
  if (host.empty() || host == "[]") return "has no host";
  if (!port.empty()) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (ec != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535) {
      return "has a port that is not a number from 1 to 65535";
    }
  }
  return std::nullopt;
}

std::vector<std::string> ConfigWarnings(const StartFacts& facts) {
  std::vector<std::string> warnings;
  if (!facts.has_section) {
    warnings.push_back((facts.env.empty() ? std::string("APP_ENV is not set and ")
                                          : "APP_ENV is \"" + facts.env + "\" but ") +
                       OrNone(facts.config_path) + " has no section \"" + facts.env +
                       "\": Redis falls back to 127.0.0.1:6379 and the exchange address and "
                       "credentials are empty");
  }
  if (auto problem = CollectorAddressProblem(facts.collector)) {
    warnings.push_back("DRAVO_FluentBitUrl " + *problem +
                       ": no record will reach the log collector");
  }
  return warnings;
}

std::optional<std::string> ServerTimeWarning(std::string_view code, std::string_view msg) {
  if (code.empty() || code == "0") return std::nullopt;
  std::string warning = "the exchange answered the server-time call with code " +
                        std::string(code) + " \"" + std::string(msg) + "\"";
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
