// Wall-clock helpers shared by the substitute servers: Unix milliseconds and their
// ISO 8601 / RFC 3339 text form with milliseconds in UTC.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace dravo::tools {

std::int64_t NowMs();
// "YYYY-MM-DDTHH:MM:SS.mmmZ" (24 characters) for a time in Unix milliseconds.
std::string IsoMs(std::int64_t unix_ms);
// Reads exactly the 24-character form above; anything else (other lengths, a missing "Z",
// out-of-range fields) gives nullopt.
std::optional<std::int64_t> ParseIsoMs(std::string_view text);

// Calendar arithmetic on days since 1970-01-01 (proleptic Gregorian).
std::int64_t DaysFromCivil(std::int64_t year, unsigned month, unsigned day);
void CivilFromDays(std::int64_t days, std::int64_t& year, unsigned& month, unsigned& day);

}  // namespace dravo::tools
