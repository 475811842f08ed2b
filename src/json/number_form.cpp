// Shortest round-trip float forms for JSON output.
#include "json/number_form.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "diag/float_digits.h"

namespace dravo::json {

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
  const diag::FloatDigits d = diag::ShortestDigits(magnitude);
  if (magnitude >= 1e-6 && magnitude < 1e21) {
    out = diag::WritePlain(p, d);
    return true;
  }
  // d[.ddd]e(+|-)X, without leading zeros in the exponent.
  *p++ = d.digits[0];
  if (d.count > 1) {
    *p++ = '.';
    p = std::copy(d.digits + 1, d.digits + d.count, p);
  }
  *p++ = 'e';
  *p++ = d.exponent < 0 ? '-' : '+';
  out = std::to_chars(p, p + 4, std::abs(d.exponent)).ptr;
  return true;
}

}  // namespace dravo::json
