// Shortest round-trip float forms for JSON output.
#include "json/number_form.h"

#include <charconv>
#include <cmath>
#include <system_error>

namespace dravo::json {

namespace {

// Lays out shortest digits (d1 d2 ... dn, value d1.d2...dn x 10^exponent)
// in plain notation. The digits come from the scientific form because the
// fixed form of to_chars would print large whole values exactly
// (999999999999999868928) where the shortest digits padded with zeros
// (999999999999999900000) read back just as well.
void AppendPlain(std::string& out, std::string_view digits, int exponent) {
  if (exponent < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out += digits;
    return;
  }
  const auto whole = static_cast<std::size_t>(exponent) + 1;
  if (digits.size() <= whole) {
    out += digits;
    out.append(whole - digits.size(), '0');
  } else {
    out += digits.substr(0, whole);
    out += '.';
    out += digits.substr(whole);
  }
}

}  // namespace

bool AppendFloat(std::string& out, double v) {
  if (!std::isfinite(v)) return false;
  if (v == 0) {
    out += std::signbit(v) ? "-0" : "0";
    return true;
  }
  char buf[32];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  if (ec != std::errc()) return false;
  // buf holds [-]d[.ddd]e(+|-)XX with at least two exponent digits.
  std::string_view text(buf, end - buf);
  if (text.front() == '-') {
    out += '-';
    text.remove_prefix(1);
  }
  const std::size_t e = text.find('e');
  const std::string_view mantissa = text.substr(0, e);
  const char sign = text[e + 1];
  std::string_view exponent_digits = text.substr(e + 2);
  int exponent = 0;
  std::from_chars(exponent_digits.data(), exponent_digits.data() + exponent_digits.size(),
                  exponent);
  if (sign == '-') exponent = -exponent;

  const double magnitude = std::fabs(v);
  if (magnitude >= 1e-6 && magnitude < 1e21) {
    // The mantissa without its point: d.ddd -> dddd.
    char digits[32];
    std::size_t count = 0;
    for (const char c : mantissa) {
      if (c != '.') digits[count++] = c;
    }
    AppendPlain(out, std::string_view(digits, count), exponent);
    return true;
  }
  while (exponent_digits.size() > 1 && exponent_digits.front() == '0') {
    exponent_digits.remove_prefix(1);
  }
  out += mantissa;
  out += 'e';
  out += sign;
  out += exponent_digits;
  return true;
}

}  // namespace dravo::json
