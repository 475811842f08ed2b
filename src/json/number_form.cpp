// Shortest round-trip float forms for JSON output.
#include "json/number_form.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <iterator>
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

}  // namespace

bool AppendFloat(std::string& out, double v) {
  if (!std::isfinite(v)) return false;
  if (v == 0) {
    out += std::signbit(v) ? "-0" : "0";
    return true;
  }
  char scientific[32];
  const auto [end, ec] =
      std::to_chars(scientific, std::end(scientific), v, std::chars_format::scientific);
  if (ec != std::errc()) return false;
  // [-]d[.ddd]e(+|-)XX, with two or three exponent digits.
  const char* mantissa = scientific[0] == '-' ? scientific + 1 : scientific;
  const char* e = end - 4;
  while (*e != 'e') --e;
  int exponent = 0;
  for (const char* d = e + 2; d < end; ++d) exponent = exponent * 10 + (*d - '0');
  if (e[1] == '-') exponent = -exponent;

  // The sign, then at most 21 digits with a point, or "0." and 5 zeros before
  // 17 digits, or the 18 characters of a mantissa and 5 of an exponent.
  char text[32];
  char* p = std::copy(static_cast<const char*>(scientific), mantissa, text);
  const double magnitude = std::fabs(v);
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
  out.append(text, p);
  return true;
}

}  // namespace dravo::json
