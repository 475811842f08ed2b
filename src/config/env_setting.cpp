// Reading and checking numeric settings.
#include "config/env_setting.h"

#include <charconv>
#include <cstdlib>
#include <string>
#include <string_view>

#include "diag/line.h"

namespace dravo::config {

std::string EnvOrEmpty(const char* name) {
  const char* v = std::getenv(name);
  // A std::string must not be built from a null pointer, so an unset variable is caught here;
  // callers get the same empty text for unset and for set but empty.
  return v == nullptr ? std::string() : std::string(v);
}

namespace {

std::string NumberText(int64_t v) { return std::to_string(v); }
std::string NumberText(double v) { return diag::FormatFloat(v); }

template <class T>
std::pair<T, Err> NumberSetting(const char* name, T fallback, T min, T max, const char* kind) {
  const char* set = std::getenv(name);
  if (set == nullptr || *set == '\0') return {fallback, std::nullopt};
  std::string_view text = set;
  T value{};
  // from_chars skips no leading spaces and takes no plus sign, and it stops at the first character
  // that does not fit: "12x" gives 12 with `end` at the x, which the next check refuses.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The range test is a negated "within" so that a NaN, which compares false with everything, is
  // refused too.
  if (ec != std::errc{} || end != text.data() + text.size() || !(value >= min && value <= max)) {
    return {fallback, MakeErr(std::string(name) + ": want " + kind + " from " + NumberText(min) +
                              " to " + NumberText(max) + ", got \"" + std::string(text) + "\"")};
  }
  return {value, std::nullopt};
}

}  // namespace

std::pair<int64_t, Err> WholeSetting(const char* name, int64_t fallback, int64_t min, int64_t max) {
  return NumberSetting<int64_t>(name, fallback, min, max, "a whole number");
}

std::pair<double, Err> DecimalSetting(const char* name, double fallback, double min, double max) {
  return NumberSetting<double>(name, fallback, min, max, "a number");
}

}  // namespace dravo::config
