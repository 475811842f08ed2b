// Reading decimal texts as float64 and int64.
#include "ticker/convert.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

namespace dravo::ticker {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Whether the text is a decimal float as described for ToFloat64; from_chars
// alone would also take "inf", "nan" and hexadecimal digits.
bool IsDecimalFloat(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  std::size_t digits = 0;
  while (i < s.size() && IsDigit(s[i])) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && IsDigit(s[i])) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exponent_digits = 0;
    while (i < s.size() && IsDigit(s[i])) ++i, ++exponent_digits;
    if (exponent_digits == 0) return false;
  }
  return i == s.size();
}

double TextToFloat64(std::string_view s) {
  if (!IsDecimalFloat(s)) return 0;
  if (s.front() == '+') s.remove_prefix(1);  // from_chars takes no plus sign
  double value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // Out of range, in either direction: an overflow has no finite value and an
  // underflow is nearest to 0 anyway.
  if (ec != std::errc() || end != s.data() + s.size()) return 0;
  return value;
}

std::int64_t TextToInt64(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return 0;
  // Accumulated toward the sign's side, so the smallest value fits exactly.
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  std::int64_t value = 0;
  bool clamped = false;
  for (char c : s) {
    if (!IsDigit(c)) return 0;
    if (clamped) continue;  // the rest must still be digits
    const int d = c - '0';
    if (negative) {
      if (value < (kMin + d) / 10) {
        value = kMin;
        clamped = true;
        continue;
      }
      value = value * 10 - d;
    } else {
      if (value > (kMax - d) / 10) {
        value = kMax;
        clamped = true;
        continue;
      }
      value = value * 10 + d;
    }
  }
  return value;
}

std::int64_t TruncateToInt64(double v) {
  if (std::isnan(v)) return 0;
  // 2^63 is exactly representable; every double below it truncates into range.
  constexpr double kLimit = 9223372036854775808.0;
  if (v >= kLimit) return std::numeric_limits<std::int64_t>::max();
  if (v < -kLimit) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);
}

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

double ToFloat64(AnyValue v) {
  return std::visit(Overloaded{
                        [](std::string_view s) { return TextToFloat64(s); },
                        [](double d) { return d; },
                        [](std::int64_t i) { return static_cast<double>(i); },
                        [](bool) { return 0.0; },
                    },
                    v);
}

std::int64_t ToInt64(AnyValue v) {
  return std::visit(Overloaded{
                        [](std::string_view s) { return TextToInt64(s); },
                        [](double d) { return TruncateToInt64(d); },
                        [](std::int64_t) { return std::int64_t{0}; },
                        [](bool) { return std::int64_t{0}; },
                    },
                    v);
}

}  // namespace dravo::ticker
