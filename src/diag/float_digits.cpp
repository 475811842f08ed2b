// Shortest decimal digits of doubles.
#include "diag/float_digits.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <iterator>

namespace dravo::diag {

namespace {

// The decimal with the fewest places (at most 15) that reads back as the
// positive value v, as its digits `scaled` = decimal x 10^places, when one
// exists whose scaled value stays below 2^50; false otherwise. Such a decimal
// is v's shortest text, the one to_chars would give: scaled by 10^places, the
// values that read back as v span less than 1/4, so no other decimal with as
// few places reads back as v; and any decimal with k places that reads back
// as v is met at step k, since v x 10^k then lies within 1/4 of its digits
// and so rounds to them. A decimal reads back as the correctly rounded
// quotient of its digits by the power of ten, which the division gives
// because both are exact doubles. Prices and volumes are mostly such short
// decimals, and this costs far less than the general search of to_chars.
bool FewestPlaces(double v, std::uint64_t& scaled, int& places) {
  static constexpr double kPowers[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                       1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
  for (int k = 0; k < 16; ++k) {
    const double x = v * kPowers[k];
    if (x >= 0x1p50) return false;
    const auto digits = static_cast<std::uint64_t>(x + 0.5);
    if (static_cast<double>(digits) / kPowers[k] == v) {
      scaled = digits;
      places = k;
      return true;
    }
  }
  return false;
}

}  // namespace

FloatDigits ShortestDigits(double magnitude) {
  FloatDigits d;
  std::uint64_t scaled = 0;
  int places = 0;
  if (FewestPlaces(magnitude, scaled, places)) {
    // A whole value may end in zeros; fewer places would have been found
    // for any other that did.
    int zeros = 0;
    for (; scaled % 10 == 0; scaled /= 10) ++zeros;
    char reversed[20];
    int n = 0;
    for (; scaled != 0; scaled /= 10) reversed[n++] = static_cast<char>('0' + scaled % 10);
    std::reverse_copy(reversed, reversed + n, d.digits);
    d.count = n;
    d.exponent = n - 1 + zeros - places;
    return d;
  }
  char scientific[32];
  char* end =
      std::to_chars(scientific, std::end(scientific), magnitude, std::chars_format::scientific).ptr;
  // d[.ddd]e(+|-)XX, with two or three exponent digits.
  char* e = end - 4;
  while (*e != 'e') --e;
  d.digits[0] = scientific[0];
  const char* digits_end =
      e > scientific + 1 ? std::copy(scientific + 2, e, d.digits + 1) : d.digits + 1;
  d.count = static_cast<int>(digits_end - d.digits);
  int exponent = 0;
  for (const char* c = e + 2; c < end; ++c) exponent = exponent * 10 + (*c - '0');
  d.exponent = e[1] == '-' ? -exponent : exponent;
  return d;
}

char* WritePlain(char* p, const FloatDigits& d) {
  const char* digits = d.digits;
  if (d.exponent < 0) {
    *p++ = '0';
    *p++ = '.';
    p = std::fill_n(p, -d.exponent - 1, '0');
    return std::copy(digits, digits + d.count, p);
  }
  const int whole = d.exponent + 1;
  if (d.count <= whole) {
    p = std::copy(digits, digits + d.count, p);
    return std::fill_n(p, whole - d.count, '0');
  }
  p = std::copy(digits, digits + whole, p);
  *p++ = '.';
  return std::copy(digits + whole, digits + d.count, p);
}

char* WriteScientific(char* p, const FloatDigits& d, int exponent_digits) {
  *p++ = d.digits[0];
  if (d.count > 1) {
    *p++ = '.';
    p = std::copy(d.digits + 1, d.digits + d.count, p);
  }
  *p++ = 'e';
  *p++ = d.exponent < 0 ? '-' : '+';
  const int magnitude = std::abs(d.exponent);
  if (exponent_digits >= 2 && magnitude < 10) *p++ = '0';
  return std::to_chars(p, p + 4, magnitude).ptr;
}

}  // namespace dravo::diag
