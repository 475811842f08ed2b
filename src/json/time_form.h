// How a point in time is written in the records this system produces: RFC 3339
// with the zone offset, and the offset of the process's local time zone.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "diag/error.h"

namespace dravo::json {

// The zero point in time, 0001-01-01T00:00:00Z: the value of a time field
// that was never set. It is kept in UTC whatever the local zone.
inline constexpr std::chrono::sys_seconds kZeroTime{std::chrono::seconds{-62135596800}};

// Offset from UTC of the process's local time zone at that instant (follows
// TZ; call tzset() after changing it). 0 when the zone database cannot tell.
std::chrono::seconds LocalOffset(std::chrono::sys_seconds t);

// The most bytes WriteRfc3339 writes: 0000-00-00T00:00:00.000000000+00:00.
inline constexpr std::size_t kRfc3339Room = 35;

// Writes t + nanos (0..999999999) as seen at the given offset at out, which
// has room for kRfc3339Room bytes, and moves out past it:
// 2024-12-11T22:00:00+08:00, 2024-12-11T14:00:00.5Z; the fraction only when
// not zero and without trailing zeros, "Z" for a zero offset. A local year
// outside 0..9999, or an offset of 24 hours or more, cannot be written:
// then nothing is written and the error is returned.
Err WriteRfc3339(char*& out, std::chrono::sys_seconds t, std::int32_t nanos,
                 std::chrono::seconds offset);

// The same text appended to `out`.
Err AppendRfc3339(std::string& out, std::chrono::sys_seconds t, std::int32_t nanos,
                  std::chrono::seconds offset);

}  // namespace dravo::json
