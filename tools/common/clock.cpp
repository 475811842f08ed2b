/*
 * Converts between Unix milliseconds and UTC calendar text. Both directions split a time into
 * whole days and milliseconds within the day, and leave the calendar to DaysFromCivil and
 * CivilFromDays, which undo each other. ParseIsoMs relies on that round trip to reject days a
 * month does not have.
 */
#include "common/clock.h"

#include <chrono>
#include <cstdio>

namespace dravo::tools {

namespace {

constexpr std::int64_t kMsPerDay = 86'400'000;

// Rounds down where C++ division truncates toward zero: -1 / 86400000 is 0, but the last
// millisecond before 1970 belongs to day -1.
std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
  return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

// Reads `count` decimal digits at `pos`; nullopt when any is not a digit.
std::optional<int> Digits(std::string_view text, std::size_t pos, std::size_t count) {
  int value = 0;
  // Does not check the length; ParseIsoMs has fixed it at 24 before calling.
  for (std::size_t i = pos; i < pos + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

}  // namespace

std::int64_t NowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Howard Hinnant's days_from_civil / civil_from_days.
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // Counts years from March, so that the leap day falls at the end: January and February belong to
  // the year before.
  y -= m <= 2;
  const std::int64_t era = FloorDiv(y, 400);
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // March 1 gives 0 and February 29 gives 337 + 29 - 1 = 365.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 146097 is the number of days in 400 years; 719468 moves day 0 from 0000-03-01 to 1970-01-01.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void CivilFromDays(std::int64_t z, std::int64_t& year, unsigned& month, unsigned& day) {
  z += 719468;
  const std::int64_t era = FloorDiv(z, 146097);
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  day = doy - (153 * mp + 2) / 5 + 1;
  month = mp < 10 ? mp + 3 : mp - 9;
  year = static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2);
}

std::string IsoMs(std::int64_t unix_ms) {
  // For -1 this gives day -1 and 86399999 ms within it, printed as 1969-12-31T23:59:59.999Z.
  std::int64_t days = FloorDiv(unix_ms, kMsPerDay);
  std::int64_t in_day = unix_ms - days * kMsPerDay;
  std::int64_t year;
  unsigned month, day;
  CivilFromDays(days, year, month, day);
  char out[64];
  std::snprintf(out, sizeof out, "%04lld-%02u-%02uT%02lld:%02lld:%02lld.%03lldZ",
                static_cast<long long>(year), month, day,
                static_cast<long long>(in_day / 3'600'000),
                static_cast<long long>(in_day / 60'000 % 60),
                static_cast<long long>(in_day / 1000 % 60), static_cast<long long>(in_day % 1000));
  return out;
}

std::optional<std::int64_t> ParseIsoMs(std::string_view t) {
  if (t.size() != 24 || t[4] != '-' || t[7] != '-' || t[10] != 'T' || t[13] != ':' ||
      t[16] != ':' || t[19] != '.' || t[23] != 'Z') {
    return std::nullopt;
  }
  auto year = Digits(t, 0, 4), month = Digits(t, 5, 2), day = Digits(t, 8, 2);
  auto hour = Digits(t, 11, 2), minute = Digits(t, 14, 2), second = Digits(t, 17, 2);
  auto ms = Digits(t, 20, 3);
  if (!year || !month || !day || !hour || !minute || !second || !ms) return std::nullopt;
  if (*month < 1 || *month > 12 || *day < 1 || *hour > 23 || *minute > 59 || *second > 59) {
    return std::nullopt;
  }
  std::int64_t days =
      DaysFromCivil(*year, static_cast<unsigned>(*month), static_cast<unsigned>(*day));
  std::int64_t check_year;
  unsigned check_month, check_day;
  CivilFromDays(days, check_year, check_month, check_day);
  // 2023-02-30 comes back as March 2, and 2 differs from 30. Comparing the day is enough, since a
  // day past the end of its month never keeps its number.
  if (check_day != static_cast<unsigned>(*day)) return std::nullopt;  // e.g. February 30
  return days * kMsPerDay + *hour * 3'600'000LL + *minute * 60'000LL + *second * 1000LL + *ms;
}

}  // namespace dravo::tools
