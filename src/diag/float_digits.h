// The shortest decimal digits of a double, and its plain layout: shared by
// the operand form of the diagnostic lines and the JSON number form, which
// differ only in where they switch to exponent notation and how they write
// the exponent.
#pragma once

#include <cstddef>

namespace dravo::diag {

// A positive value as d1.d2...dn x 10^exponent, without leading or trailing
// zeros in the digits: what std::to_chars gives in its shortest scientific form.
struct FloatDigits {
  char digits[24];
  int count = 0;
  int exponent = 0;
};

// The fewest digits that read back as `magnitude`, a positive finite double.
FloatDigits ShortestDigits(double magnitude);

// The most bytes WritePlain writes for one value: 0. with 20 zeros and 17
// digits, or 21 digits before the point.
inline constexpr std::size_t kPlainRoom = 40;

// Writes the digits in plain notation at p (0.00123, 1500, 12.5) and
// returns the end; meant for exponents from -20 to 20.
char* WritePlain(char* p, const FloatDigits& d);

// Writes the digits in exponent notation at p, d[.ddd]e(+|-)X, the exponent
// with at least `exponent_digits` digits (1e+06 with 2, 1e+6 with 1), and
// returns the end; at most 8 bytes more than the digits.
char* WriteScientific(char* p, const FloatDigits& d, int exponent_digits);

}  // namespace dravo::diag
