// Decimal integer and float reading with their error messages.
#include "candle/number_text.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "json/quote.h"

namespace dravo::candle {

namespace {

Err SyntaxError(const char* fn, std::string_view text) {
  return MakeErr(std::string("strconv.") + fn + ": parsing " + json::QuoteText(text) +
                 ": invalid syntax");
}

Err RangeError(const char* fn, std::string_view text) {
  return MakeErr(std::string("strconv.") + fn + ": parsing " + json::QuoteText(text) +
                 ": value out of range");
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Length of the common prefix of text and a lower-case word, ignoring case.
size_t CommonPrefixIgnoreCase(std::string_view text, std::string_view word) {
  size_t n = 0;
  while (n < text.size() && n < word.size() && Lower(text[n]) == word[n]) ++n;
  return n;
}

// inf, infinity (each with an optional sign) and nan; true when the whole
// text is one of them.
bool ReadSpecial(std::string_view text, double& value) {
  double sign = 1;
  std::string_view rest = text;
  if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) {
    sign = rest.front() == '-' ? -1 : 1;
    rest.remove_prefix(1);
  } else if (CommonPrefixIgnoreCase(rest, "nan") == 3 && rest.size() == 3) {
    value = std::numeric_limits<double>::quiet_NaN();
    return true;
  }
  const size_t n = CommonPrefixIgnoreCase(rest, "infinity");
  if ((n == 3 || n == 8) && n == rest.size()) {
    value = sign * std::numeric_limits<double>::infinity();
    return true;
  }
  return false;
}

// [+-] (digits [. digits] | . digits) [(e|E) [+-] digits]
bool IsDecimalFloat(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  bool digits = false;
  while (i < s.size() && IsDigit(s[i])) ++i, digits = true;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && IsDigit(s[i])) ++i, digits = true;
  }
  if (!digits) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (i == s.size() || !IsDigit(s[i])) return false;
    while (i < s.size() && IsDigit(s[i])) ++i;
  }
  return i == s.size();
}

// A short plain decimal, [-]digits[.digits] with at most 19 digits whose
// value without the point is at most 2^53, read as that whole number divided
// by the power of ten: both are exact doubles, so the division rounds the
// decimal's value correctly, as from_chars does, with far less work. False
// for any other text.
bool ReadShortDecimal(std::string_view text, double& value) {
  static constexpr double kPowers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8, 1e9,
                                       1e10, 1e11, 1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18};
  const bool negative = !text.empty() && text.front() == '-';
  if (negative) text.remove_prefix(1);
  uint64_t digits = 0;  // wraps past 19 digits, which are refused below
  size_t count = 0, point_at = 0;
  bool point = false;
  for (const char c : text) {
    const unsigned digit = static_cast<unsigned char>(c) - unsigned{'0'};
    if (digit < 10) {
      digits = digits * 10 + digit;
      ++count;
    } else if (c == '.' && !point && count > 0) {
      point = true;
      point_at = count;
    } else {
      return false;
    }
  }
  const size_t places = point ? count - point_at : 0;
  if (count == 0 || count > 19 || (point && places == 0) || digits > (uint64_t{1} << 53)) {
    return false;
  }
  value = static_cast<double>(digits) / kPowers[places];
  if (negative) value = -value;
  return true;
}

}  // namespace

IntReading ParseInt64(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return {0, SyntaxError("ParseInt", text)};
  // Accumulate the magnitude; the limit is one more for a negative number.
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  uint64_t magnitude = 0;
  for (char c : digits) {
    if (!IsDigit(c)) return {0, SyntaxError("ParseInt", text)};
    const uint64_t d = static_cast<uint64_t>(c - '0');
    if (magnitude > (limit - d) / 10) {
      const int64_t nearest =
          negative ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
      return {nearest, RangeError("ParseInt", text)};
    }
    magnitude = magnitude * 10 + d;
  }
  if (negative) return {static_cast<int64_t>(0 - magnitude), std::nullopt};
  return {static_cast<int64_t>(magnitude), std::nullopt};
}

FloatReading ParseFloat64(std::string_view text) {
  if (double value = 0; ReadShortDecimal(text, value)) return {value, std::nullopt};
  double special = 0;
  if (ReadSpecial(text, special)) return {special, std::nullopt};
  if (!IsDecimalFloat(text)) return {0, SyntaxError("ParseFloat", text)};
  // Plain decimal notation now; from_chars takes no leading '+'.
  std::string_view digits = text;
  if (digits.front() == '+') digits.remove_prefix(1);
  double value = 0;
  if (std::from_chars(digits.data(), digits.data() + digits.size(), value).ec == std::errc()) {
    return {value, std::nullopt};
  }
  // Out of range, too large or too small: strtod tells which and gives the
  // nearest value (+-Inf, or zero and the subnormals).
  const std::string copy(digits);
  value = std::strtod(copy.c_str(), nullptr);
  if (std::isinf(value)) return {value, RangeError("ParseFloat", text)};
  return {value, std::nullopt};
}


}  // namespace dravo::candle
