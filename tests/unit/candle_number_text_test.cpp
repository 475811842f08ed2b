// Reading row texts into numbers, with the messages the lines print.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "candle/number_text.h"

namespace dravo::candle {
namespace {

// A number beyond the range gives the nearest limit together with an error, while bad syntax gives
// 0 with an error, so the value alone does not tell whether the reading worked. Digits are decimal
// even after a leading zero: 0900 is 900. Spaces, underscores and fractions are refused.
TEST(CandleNumberText, Int64ValuesAndMessages) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  struct Case {
    const char* text;
    int64_t value;
    const char* err;  // nullptr: read without error
  } cases[] = {
      {"1733925600000", 1733925600000, nullptr},
      {"0900", 900, nullptr},
      {"+7", 7, nullptr},
      {"-1500", -1500, nullptr},
      {"9223372036854775807", kMax, nullptr},
      {"-9223372036854775808", kMin, nullptr},
      {"9223372036854775808", kMax,
       "strconv.ParseInt: parsing \"9223372036854775808\": value out of range"},
      {"-9223372036854775809", kMin,
       "strconv.ParseInt: parsing \"-9223372036854775809\": value out of range"},
      // Overflow is found before a later bad character.
      {"99999999999999999999x", kMax,
       "strconv.ParseInt: parsing \"99999999999999999999x\": value out of range"},
      {"abc", 0, "strconv.ParseInt: parsing \"abc\": invalid syntax"},
      {"", 0, "strconv.ParseInt: parsing \"\": invalid syntax"},
      {"-", 0, "strconv.ParseInt: parsing \"-\": invalid syntax"},
      {"1.5", 0, "strconv.ParseInt: parsing \"1.5\": invalid syntax"},
      {" 1", 0, "strconv.ParseInt: parsing \" 1\": invalid syntax"},
      {"1_000", 0, "strconv.ParseInt: parsing \"1_000\": invalid syntax"},
      {"+-1", 0, "strconv.ParseInt: parsing \"+-1\": invalid syntax"},
  };
  for (const auto& c : cases) {
    // The value is compared in failing cases too, because what is left in it after an error is
    // part of the contract.
    const IntReading r = ParseInt64(c.text);
    EXPECT_EQ(r.value, c.value) << c.text;
    if (c.err == nullptr) {
      // The message is dereferenced only if the check fails, which is when an error is there;
      // googletest does not evaluate the streamed part otherwise.
      EXPECT_FALSE(r.err) << c.text << ": " << r.err->message;
    } else {
      // ASSERT ends the test here, so the next line cannot dereference a missing error.
      ASSERT_TRUE(r.err) << c.text;
      EXPECT_EQ(r.err->message, c.err);
    }
  }
}

// Overflow gives a signed infinity with an error, but underflow such as 1e-400 gives 0 without
// one. Infinity names may have a sign and any letter case; NaN may not have a sign.
// 9007199254740993 is 2^53 + 1, halfway between two doubles, and goes to the even one,
// 9007199254740992. A point needs a digit on at least one side, and an exponent needs digits.
TEST(CandleNumberText, Float64ValuesNamesAndMessages) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* text;
    double value;  // NaN compared as NaN
    const char* err;
  } cases[] = {
      {"42000.5", 42000.5, nullptr},
      {"0", 0, nullptr},
      {"-0.25", -0.25, nullptr},
      {"+3", 3, nullptr},
      {"5.", 5, nullptr},
      {".5", 0.5, nullptr},
      {"1e3", 1000, nullptr},
      {"1E-2", 0.01, nullptr},
      {"2.5e+2", 250, nullptr},
      {"1e-400", 0, nullptr},
      {"0.1", 0.1, nullptr},
      // Around the limits of short decimals (19 digits, 2^53 without the point).
      {"9007199254740993", 9007199254740992.0, nullptr},
      {"900719925474099.5", 900719925474099.5, nullptr},
      {"12345678901234567890", 12345678901234567890.0, nullptr},
      {"0.1234567890123456789", 0.1234567890123456789, nullptr},
      {"-0012.50", -12.5, nullptr},
      {"Inf", kInf, nullptr},
      {"+Inf", kInf, nullptr},
      {"-inf", -kInf, nullptr},
      {"infinity", kInf, nullptr},
      {"-INFINITY", -kInf, nullptr},
      {"NaN", NAN, nullptr},
      {"nan", NAN, nullptr},
      {"1e400", kInf, "strconv.ParseFloat: parsing \"1e400\": value out of range"},
      {"-1e400", -kInf, "strconv.ParseFloat: parsing \"-1e400\": value out of range"},
      {"abc", 0, "strconv.ParseFloat: parsing \"abc\": invalid syntax"},
      {"", 0, "strconv.ParseFloat: parsing \"\": invalid syntax"},
      {".", 0, "strconv.ParseFloat: parsing \".\": invalid syntax"},
      {"1e", 0, "strconv.ParseFloat: parsing \"1e\": invalid syntax"},
      {"1e+", 0, "strconv.ParseFloat: parsing \"1e+\": invalid syntax"},
      {"+nan", 0, "strconv.ParseFloat: parsing \"+nan\": invalid syntax"},
      {"infin", 0, "strconv.ParseFloat: parsing \"infin\": invalid syntax"},
      {"nan(1)", 0, "strconv.ParseFloat: parsing \"nan(1)\": invalid syntax"},
      {"0x10", 0, "strconv.ParseFloat: parsing \"0x10\": invalid syntax"},
      {"1_0", 0, "strconv.ParseFloat: parsing \"1_0\": invalid syntax"},
      {" 1", 0, "strconv.ParseFloat: parsing \" 1\": invalid syntax"},
      {"1,5", 0, "strconv.ParseFloat: parsing \"1,5\": invalid syntax"},
  };
  for (const auto& c : cases) {
    const FloatReading r = ParseFloat64(c.text);
    // NaN is unequal to itself, so EXPECT_EQ would fail even on the right result.
    if (std::isnan(c.value)) {
      EXPECT_TRUE(std::isnan(r.value)) << c.text;
    } else {
      EXPECT_EQ(r.value, c.value) << c.text;
    }
    if (c.err == nullptr) {
      EXPECT_FALSE(r.err) << c.text << ": " << r.err->message;
    } else {
      ASSERT_TRUE(r.err) << c.text;
      EXPECT_EQ(r.err->message, c.err);
    }
  }
}

}  // namespace
}  // namespace dravo::candle
