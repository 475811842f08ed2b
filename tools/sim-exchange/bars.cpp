/*
 * Parses bar texts and does the time arithmetic on the resulting grid. Times are shifted into the
 * bar's zone, rounded or stepped there, and shifted back to Unix ms. Bars of fixed length are
 * counted from an anchor by floor division, while month bars go through a running month number,
 * because months differ in length.
 */
#include "sim-exchange/bars.h"

#include <array>
#include <utility>

#include "common/clock.h"

namespace dravo::tools::sim {

namespace {

constexpr std::int64_t kMinute = 60'000;
constexpr std::int64_t kHour = 60 * kMinute;
constexpr std::int64_t kDay = 24 * kHour;
constexpr std::int64_t kUtc8 = 8 * kHour;
// 1970-01-05, the first Monday after the epoch.
constexpr std::int64_t kMonday = 4 * kDay;

// C++ division rounds toward zero; this rounds down, so times before 1970 fall into the right bar:
// -1 / 12 is 0, but FloorDiv(-1, 12) is -1.
std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
  return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

// Months since January 1970 of the zone-shifted time `local`, and what is left of it.
std::int64_t MonthIndex(std::int64_t local) {
  std::int64_t year;
  unsigned month, day;
  CivilFromDays(FloorDiv(local, kDay), year, month, day);
  // March 1971 gives 1 * 12 + 2 = 14.
  return (year - 1970) * 12 + (month - 1);
}

std::int64_t MonthStartLocal(std::int64_t index) {
  std::int64_t year = 1970 + FloorDiv(index, 12);
  // The remainder stays within 0 to 11 for negative indexes too: -1 gives December 1969.
  unsigned month = static_cast<unsigned>(index - FloorDiv(index, 12) * 12) + 1;
  return DaysFromCivil(year, month, 1) * kDay;
}

}  // namespace

std::optional<Bar> ParseBar(std::string_view text) {
  // The short bars are the same on either alignment (whole hours divide the 8 h offset).
  static const std::array<std::pair<std::string_view, std::int64_t>, 8> kShort = {
      {{"1m", kMinute},
       {"3m", 3 * kMinute},
       {"5m", 5 * kMinute},
       {"15m", 15 * kMinute},
       {"30m", 30 * kMinute},
       {"1H", kHour},
       {"2H", 2 * kHour},
       {"4H", 4 * kHour}}};
  for (const auto& [name, length] : kShort) {
    if (text == name) return Bar{false, length, 0, 0};
  }
  std::int64_t zone = kUtc8;
  constexpr std::string_view kUtc = "utc";
  // The short bars were matched before the suffix is cut, so "1Hutc" is refused while "1Dutc" is
  // accepted.
  if (text.size() > kUtc.size() && text.substr(text.size() - kUtc.size()) == kUtc) {
    zone = 0;
    text.remove_suffix(kUtc.size());
  }
  static const std::array<std::pair<std::string_view, Bar>, 8> kLong = {
      {{"6H", {false, 6 * kHour, 0, 0}},
       {"12H", {false, 12 * kHour, 0, 0}},
       {"1D", {false, kDay, 0, 0}},
       {"2D", {false, 2 * kDay, 0, 0}},
       {"3D", {false, 3 * kDay, 0, 0}},
       {"1W", {false, 7 * kDay, 0, kMonday}},
       {"1M", {true, 1, 0, 0}},
       {"3M", {true, 3, 0, 0}}}};
  // `bar` is a copy, so setting its zone leaves the shared table alone.
  for (auto [name, bar] : kLong) {
    if (text == name) {
      bar.zone_ms = zone;
      return bar;
    }
  }
  return std::nullopt;
}

std::int64_t BarStart(const Bar& bar, std::int64_t t) {
  std::int64_t local = t + bar.zone_ms;
  if (bar.months) {
    std::int64_t index = MonthIndex(local);
    // Rounds down to a multiple of the length: with 3M, index 14 loses 2 and becomes 12, January
    // 1971.
    index -= index - FloorDiv(index, bar.length) * bar.length;  // quarters open in Jan/Apr/Jul/Oct
    return MonthStartLocal(index) - bar.zone_ms;
  }
  // For a week, local day 12 gives (12 - 4) / 7 = 1, so the bar starts on day 1 * 7 + 4 = 11, a
  // Monday.
  std::int64_t k = FloorDiv(local - bar.anchor_ms, bar.length);
  return k * bar.length + bar.anchor_ms - bar.zone_ms;
}

std::int64_t StepBars(const Bar& bar, std::int64_t start, std::int64_t n) {
  if (!bar.months) return start + n * bar.length;
  return MonthStartLocal(MonthIndex(start + bar.zone_ms) + n * bar.length) - bar.zone_ms;
}

}  // namespace dravo::tools::sim
