// Shortest round-trip float forms for JSON output.
#include "json/number_form.h"

#include <cmath>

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
  // Without leading zeros in the exponent.
  out = diag::WriteScientific(p, d, 1);
  return true;
}

}  // namespace dravo::json
