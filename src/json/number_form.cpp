// Shortest round-trip float forms for JSON output.
#include "json/number_form.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <string_view>
#include <system_error>

namespace dravo::json {

namespace {

// Lays out shortest digits (d1 d2 ... dn, value d1.d2...dn x 10^exponent,
// -6 <= exponent <= 20) in plain notation at p and returns the end. The
// digits come from the scientific form because the fixed form of to_chars
// would print large whole values exactly (999999999999999868928) where the
// shortest digits padded with zeros (999999999999999900000) read back just
// as well.
char* LayOutPlain(char* p, std::string_view digits, int exponent) {
  if (exponent < 0) {
    *p++ = '0';
    *p++ = '.';
    p = std::fill_n(p, -exponent - 1, '0');
    return std::copy(digits.begin(), digits.end(), p);
  }
  const auto whole = static_cast<std::size_t>(exponent) + 1;
  if (digits.size() <= whole) {
    p = std::copy(digits.begin(), digits.end(), p);
    return std::fill_n(p, whole - digits.size(), '0');
  }
  p = std::copy(digits.begin(), digits.begin() + whole, p);
  *p++ = '.';
  return std::copy(digits.begin() + whole, digits.end(), p);
}

// The decimal with the fewest places (at most 15) that reads back as the
// positive value v, as its digits `scaled` = decimal x 10^places, when one
// exists whose scaled value stays below 2^50; false otherwise. Such a decimal
// is v's shortest text, the one to_chars would give: scaled by 10^places, the
// values that read back as v span less than 1/4, so no other decimal with as
// few places reads back as v; and any decimal with k places that reads back
// as v is met at step k, since v x 10^k then lies within 1/4 of its digits
// and so rounds to them. A decimal reads back as the correctly rounded
// quotient of its digits by the power of ten, which the division gives
// because both are exact doubles.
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

// Writes `scaled` / 10^places in plain notation at p and returns the end:
// the whole part, then the places after a point when there are any. The
// parts are moved out by copies of a fixed 16 bytes, which take no call;
// the bytes copied past them are overwritten or lie beyond the end.
char* LayOutPlaces(char* p, std::uint64_t scaled, int places) {
  char digits[32] = {};  // at most 16 digits, at the front; the rest is read by the copies
  char* const end = digits + 16;
  char* start = end;
  int written = 0;
  do {
    *--start = static_cast<char>('0' + scaled % 10);
    scaled /= 10;
    ++written;
  } while (scaled != 0 || written <= places);  // at least one digit before the point
  std::memcpy(p, start, 16);
  p += written - places;
  if (places == 0) return p;
  *p++ = '.';
  std::memcpy(p, end - places, 16);
  return p + places;
}

}  // namespace

bool WriteFloat(char*& out, double v) {
  if (!std::isfinite(v)) return false;
  char* p = out;
  if (std::signbit(v)) *p++ = '-';
  const double magnitude = std::fabs(v);
  if (magnitude == 0) {
    *p++ = '0';
    out = p;
    return true;
  }
  // Prices and volumes are mostly short decimals: their digits come without
  // the general search for the shortest ones.
  std::uint64_t scaled = 0;
  int places = 0;
  if (magnitude >= 1e-6 && FewestPlaces(magnitude, scaled, places)) {
    out = LayOutPlaces(p, scaled, places);
    return true;
  }
  char scientific[32];
  const auto [end, ec] =
      std::to_chars(scientific, std::end(scientific), magnitude, std::chars_format::scientific);
  if (ec != std::errc()) return false;
  // d[.ddd]e(+|-)XX, with two or three exponent digits.
  const char* mantissa = scientific;
  const char* e = end - 4;
  while (*e != 'e') --e;
  int exponent = 0;
  for (const char* d = e + 2; d < end; ++d) exponent = exponent * 10 + (*d - '0');
  if (e[1] == '-') exponent = -exponent;

  if (magnitude >= 1e-6 && magnitude < 1e21) {
    // The mantissa without its point: d.ddd -> dddd.
    char digits[20];
    digits[0] = mantissa[0];
    const char* digits_end = e > mantissa + 1 ? std::copy(mantissa + 2, e, digits + 1) : digits + 1;
    p = LayOutPlain(p, std::string_view(digits, digits_end - digits), exponent);
  } else {
    p = std::copy(mantissa, e + 2, p);  // the mantissa, 'e' and the exponent's sign
    const char* d = e + 2;
    while (end - d > 1 && *d == '0') ++d;  // no leading zeros in the exponent
    p = std::copy(d, static_cast<const char*>(end), p);
  }
  out = p;
  return true;
}

}  // namespace dravo::json
