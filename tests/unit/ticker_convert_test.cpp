// ToFloat64 and ToInt64: what each kind of value converts to.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "ticker/convert.h"

namespace dravo::ticker {
namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// The comparisons are exact, so each accepted text must round to the same double as the literal
// beside it. Malformed and out-of-range texts both give 0, so the result alone cannot be told from
// a real zero; "1e-400" is too small for a double and also ends as 0.
TEST(ToFloat64, Texts) {
  struct Case {
    const char* text;
    double want;
  } cases[] = {
      {"4.5", 4.5},
      {"123.45", 123.45},
      {"-0.5", -0.5},
      {"+1.5", 1.5},
      {".5", 0.5},
      {"5.", 5},
      {"00012", 12},
      {"1e-7", 1e-7},
      {"1.5E+21", 1.5e21},
      {"43210.123456789", 43210.123456789},
      {"4.9e-324", 4.9e-324},
      // Not decimal numbers.
      {"", 0},
      {"abc", 0},
      {"-", 0},
      {".", 0},
      {"e5", 0},
      {"1e", 0},
      {"1e+", 0},
      {"1,5", 0},
      {" 1", 0},
      {"1 ", 0},
      {"--1", 0},
      {"0x10", 0},
      {"1_000", 0},
      {"inf", 0},
      {"+Inf", 0},
      {"NaN", 0},
      {"infinity", 0},
      // Beyond the range of a double.
      {"1e400", 0},
      {"-1e400", 0},
      {"1e-400", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(ToFloat64(c.text), c.want) << '"' << c.text << '"';
  // -0.0 == 0.0 holds, so EXPECT_EQ would pass even if the sign were lost; signbit is what sees
  // it.
  EXPECT_TRUE(std::signbit(ToFloat64("-0")));
}

TEST(ToFloat64, OtherKinds) {
  EXPECT_EQ(ToFloat64(2.25), 2.25);
  EXPECT_TRUE(std::isnan(ToFloat64(std::nan(""))));  // a double is passed through as it is
  EXPECT_EQ(ToFloat64(std::int64_t{-7}), -7.0);
  // 2^53 + 1 lies halfway between the doubles 2^53 and 2^53 + 2, and the tie goes to the even one,
  // 2^53.
  EXPECT_EQ(ToFloat64(std::int64_t{9007199254740993}), 9007199254740992.0);  // nearest double
  EXPECT_EQ(ToFloat64(true), 0);
}

// Overflow clamps to the nearer limit, but only when the whole text is an integer: the long run of
// nines followed by "x" gives 0, not kMax.
TEST(ToInt64, Texts) {
  struct Case {
    const char* text;
    std::int64_t want;
  } cases[] = {
      {"17", 17},
      {"-17", -17},
      {"+17", 17},
      {"007", 7},
      {"1700000000000", 1700000000000},
      {"9223372036854775807", kMax},
      {"-9223372036854775808", kMin},
      // Clamped beyond the range.
      {"9223372036854775808", kMax},
      {"-9223372036854775809", kMin},
      {"123456789012345678901234567890", kMax},
      {"-123456789012345678901234567890", kMin},
      // Not signed base-10 integers.
      {"", 0},
      {"-", 0},
      {"+", 0},
      {"--1", 0},
      {"1.5", 0},
      {"1e3", 0},
      {" 1", 0},
      {"1 ", 0},
      {"0x1f", 0},
      {"1_000", 0},
      {"abc", 0},
      {"99999999999999999999x", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(ToInt64(c.text), c.want) << '"' << c.text << '"';
}

// Fractions are cut toward zero, so -1.9 gives -1 where rounding down would give -2. Doubles just
// below 2^63 are 1024 apart, so kMax itself has no double, and 2^63 is already clamped.
TEST(ToInt64, OtherKinds) {
  struct Case {
    double v;
    std::int64_t want;
  } cases[] = {
      {1.9, 1},
      {-1.9, -1},
      {0.0, 0},
      {1.7e12, 1700000000000},
      {9223372036854774784.0, 9223372036854774784},  // the largest double below 2^63
      {9223372036854775808.0, kMax},
      {-9223372036854775808.0, kMin},
      {1e30, kMax},
      {-1e30, kMin},
      {std::numeric_limits<double>::infinity(), kMax},
      {std::nan(""), 0},
  };
  for (const auto& c : cases) EXPECT_EQ(ToInt64(c.v), c.want) << c.v;
  // An integer is not among the kinds ToInt64 converts.
  EXPECT_EQ(ToInt64(std::int64_t{42}), 0);
  EXPECT_EQ(ToInt64(true), 0);
}

}  // namespace
}  // namespace dravo::ticker
