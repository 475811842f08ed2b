// Bar texts (15m, 1H, 2D, ...) turned into minutes, and the lifetime of a
// stored candle, which grows with the square root of its bar length.
#pragma once

#include <cstdint>
#include <string_view>

namespace dravo::candle {

// Minutes of a bar: a count and one case-sensitive unit letter (m H D W M Y).
// Three characters are read as two count characters and the unit, any other
// length as one count character and the unit, so 6Hutc is 6 hours and 12Hutc
// has the unit "2". A count that is not an integer counts as 0. An unknown
// unit prints "notmatch:" with the unit (with the whole bar when it has fewer
// than two characters) and gives 1. Characters are UTF-8 code points; a byte
// that starts none counts as one character.
int64_t PeriodToMinutes(std::string_view bar);

// Square root by Newton's method from 1, stopping once |z*z - x| <= 1e-6.
// For x = 0 it returns 2^-10. x must be finite and not below zero, or the
// iteration never ends.
double Sqrt(double x);

// The lifetime of a stored candle in whole minutes: the integer part of
// 100 * Sqrt(minutes). A negative number of minutes (a bar such as -5m) has
// no root; it gets the lifetime of an unrecognised bar, 100 minutes.
int64_t CandleLifetimeMinutes(int64_t minutes);

}  // namespace dravo::candle
