// How a 64-bit float is written as a JSON number in the records this system produces.
#pragma once

#include <cstddef>

namespace dravo::json {

// The room WriteFloat needs: a sign and 21 digits with a point, or "0." with
// five zeros and 17 digits, or a 17-digit mantissa with its exponent.
inline constexpr std::size_t kFloatRoom = 40;

// Writes the shortest decimal text that reads back as the same value at out,
// which has room for kFloatRoom bytes, and moves out past it: plain notation
// for magnitudes from 1e-6 up to below 1e21 and for zero (4.5, 100, 0.000001,
// -0), exponent notation outside with a sign and no leading zeros in the
// exponent (1.2e-7, 1.5e+21). Returns false, writing nothing, for infinities
// and NaN, which JSON cannot hold.
bool WriteFloat(char*& out, double v);

}  // namespace dravo::json
