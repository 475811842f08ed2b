// The record writer: number, text and time forms, commas, encoding errors.
#include <gtest/gtest.h>
#include <time.h>

#include <bit>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <random>
#include <string>

#include "json/time_form.h"
#include "json/writer.h"

namespace dravo::json {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using std::chrono::sys_time;

// Each call uses a fresh Writer, so no comma or error from an earlier value can get into the text.
// The check is non-fatal: a refused value is reported with its number, and the caller still gets
// whatever was written to compare.
std::string FloatText(double v) {
  Writer w;
  w.Float(v);
  EXPECT_TRUE(w.ok()) << v;
  return w.text();
}

// Results are compared as text, because a comparison of doubles would take 0 and -0 for the same.
// The sum 0.1 + 0.2 is the row that needs 17 digits: 0.3 is a different double, so a shorter text
// would not read back.
TEST(JsonWriterFloat, ShortestFormWithPlainAndExponentRanges) {
  const struct {
    double v;
    const char* want;
  } cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {4.5, "4.5"},
      {123.45, "123.45"},
      {100, "100"},
      {-2.5, "-2.5"},
      {0.1 + 0.2, "0.30000000000000004"},
      // Lower boundary of plain notation: 1e-6 is plain, anything below is not.
      {1e-6, "0.000001"},
      {9.99e-7, "9.99e-7"},
      {1e-7, "1e-7"},
      {1.2e-7, "1.2e-7"},
      {-1.2e-7, "-1.2e-7"},
      {1e-10, "1e-10"},
      {5e-324, "5e-324"},
      // Upper boundary: below 1e21 plain with every digit, 1e21 and above exponent.
      {1e20, "100000000000000000000"},
      {999999999999999900000.0, "999999999999999900000"},
      {123456789012345680000.0, "123456789012345680000"},
      {1e21, "1e+21"},
      {1.5e21, "1.5e+21"},
      {-1.5e21, "-1.5e+21"},
      {1e100, "1e+100"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
  };
  for (const auto& c : cases) EXPECT_EQ(FloatText(c.v), c.want) << c.want;
}

// Any finite double: the text reads back to the same value and has the form
// of its range (plain digits, or an exponent without leading zeros).
TEST(JsonWriterFloat, RandomValuesReadBackExactly) {
  // The fixed seed gives the same draws on each run of one build, so a failing value comes up
  // again.
  std::mt19937_64 rng(20241211);
  int checked = 0;
  // The counter moves only for values that were checked. A draw that is not finite leaves it odd,
  // so the next round draws another bit pattern, and exactly 20000 finite values are tested.
  while (checked < 20000) {
    // Half arbitrary bit patterns (mostly far outside the plain range), half
    // values between 2^-22 and 2^72, around both ends of it.
    const double v = checked % 2 ? std::bit_cast<double>(rng())
                                 : std::ldexp(1 + static_cast<double>(rng() >> 11) * 0x1p-53,
                                              static_cast<int>(rng() % 95) - 22);
    // A bit pattern whose exponent bits are all ones is an infinity or a NaN, which has no number
    // text; those have their own test below.
    if (!std::isfinite(v)) continue;
    ++checked;
    const std::string text = FloatText(v);
    // A fatal check stops at the first bad value instead of printing thousands of failures.
    ASSERT_EQ(std::strtod(text.c_str(), nullptr), v) << text;
    const double magnitude = std::fabs(v);
    const std::size_t e = text.find('e');
    // The sign is taken off first, so one pair of bounds serves both halves of the number line.
    // The lower bound belongs to plain notation and the upper one does not, as in the table above.
    if (magnitude >= 1e-6 && magnitude < 1e21) {
      ASSERT_EQ(e, std::string::npos) << text;
    } else {
      // A sign must follow the e, and the digit after it may not be 0. This tells 1e-7 from 1e-07,
      // the two-digit exponent that printf and to_chars write.
      ASSERT_NE(e, std::string::npos) << text;
      ASSERT_TRUE(text[e + 1] == '+' || text[e + 1] == '-') << text;
      ASSERT_NE(text[e + 2], '0') << text;
    }
  }
}

// The digits of the text are the shortest that read back, the ones to_chars finds: for
// short decimals such as prices and volumes (written without that search), for their
// neighbours one step away, whose shortest digits are long, and for arbitrary values.
TEST(JsonWriterFloat, DigitsAreTheShortestThatReadBack) {
  // Powers of ten up to 1e22 are exact as doubles, so the division below has an exact divisor and
  // rounds only once.
  static constexpr double kPowers[] = {1e0, 1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,
                                       1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15, 1e16, 1e17};
  std::mt19937_64 rng(20241212);
  for (int i = 0; i < 100000; ++i) {
    // The shift of 11 to 58 bits leaves an integer of at most 53 bits, which a double holds
    // exactly. The quotient is therefore the double nearest to a short decimal: 12345 / 1e2 gives
    // the one nearest 123.45.
    double v = static_cast<double>(rng() >> (11 + rng() % 48)) / kPowers[rng() % 18];
    // The target 2 * v + 1 lies above every v drawn here, so this goes one step up, even from 0,
    // where it gives the smallest subnormal.
    if (i % 3 == 1) v = std::nextafter(v, 2 * v + 1);
    if (i % 3 == 2) v = std::bit_cast<double>(rng());
    // Zero would not compare: to_chars gives it the digit 0, while the trimming of zeros below
    // leaves nothing.
    if (!std::isfinite(v) || v == 0) continue;
    // Remainders by 2 and by 3 are independent, so each of the three kinds of value is met both
    // with its sign flipped and without.
    if (i % 2) v = -v;
    // The longest text is 24 characters, such as -1.7976931348623157e+308. to_chars writes no
    // terminator, hence the string is built from its end pointer.
    char buf[32];
    const std::string sci(
        buf, std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific).ptr);
    std::string want;  // the mantissa's digits
    for (const char c : sci.substr(0, sci.find('e'))) {
      if (c >= '0' && c <= '9') want += c;
    }
    const std::string text = FloatText(v);
    // Without an exponent, find gives npos and substr keeps the whole text.
    std::string got = text.substr(0, text.find('e'));
    std::erase_if(got, [](char c) { return c < '0' || c > '9'; });
    // Zeros at either end only place the point and are not significant. So 0.0012 becomes 00012
    // and then 12, and 1200 becomes 12 as well, the digits of 1.2e-03 and 1.2e+03.
    got.erase(0, got.find_first_not_of('0'));
    got.erase(got.find_last_not_of('0') + 1);
    ASSERT_EQ(got, want) << text << " for " << sci;
    // Equal digits do not prove the value, as 12.3 and 1.23 share theirs; reading back also checks
    // the point, the exponent and the sign.
    ASSERT_EQ(std::strtod(text.c_str(), nullptr), v) << text;
  }
}

TEST(JsonWriterFloat, NonFiniteIsAnEncodingError) {
  const struct {
    double v;
    const char* message;
  } cases[] = {
      {std::numeric_limits<double>::infinity(), "json: unsupported value: +Inf"},
      {-std::numeric_limits<double>::infinity(), "json: unsupported value: -Inf"},
      {std::nan(""), "json: unsupported value: NaN"},
  };
  // The bad value sits between two good ones. The writer takes the calls after it, but the good
  // Low and the closing brace must not clear the error.
  for (const auto& c : cases) {
    Writer w;
    w.BeginObject().Key("Open").Float(1).Key("High").Float(c.v).Key("Low").Float(2).EndObject();
    EXPECT_FALSE(w.ok());
    ASSERT_TRUE(w.err().has_value());
    EXPECT_EQ(w.err()->message, c.message);
  }
}

TEST(JsonWriterString, EscapesForSafeEmbedding) {
  const struct {
    std::string in;
    const char* want;
  } cases[] = {
      {"BTC-USDT", R"("BTC-USDT")"},
      {"", R"("")"},
      {"say \"hi\" \\ ok", R"("say \"hi\" \\ ok")"},
      {"a\nb\rc\td\be\ff", R"("a\nb\rc\td\be\ff")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"<a href='x'>&</a>", R"("\u003ca href='x'\u003e\u0026\u003c/a\u003e")"},
      {"\xe2\x80\xa8 \xe2\x80\xa9", R"("\u2028 \u2029")"},
      {"\xe4\xb8\xad\xe6\x96\x87 \xef\xbf\xbd", "\"\xe4\xb8\xad\xe6\x96\x87 \xef\xbf\xbd\""},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
      // Every byte that starts no well-formed sequence becomes one U+FFFD.
      {"a\xff"
       "b",
       R"("a\ufffdb")"},
      {"\xe4\xb8", R"("\ufffd\ufffd")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")"},                      // overlong '/'
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},            // a surrogate
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // beyond U+10FFFF
      {"\x80x", R"("\ufffdx")"},
  };
  for (const auto& c : cases) {
    Writer w;
    w.String(c.in);
    EXPECT_EQ(w.text(), c.want) << c.want;
  }
}

// Empty containers, a key's value and raw text each take part in the comma rule. Raw text goes in
// as given, so 1.50 keeps its last zero. The largest unsigned value does not fit a signed integer,
// and the smallest signed one has no positive counterpart, so neither can take a detour through
// the other form.
TEST(JsonWriterStructure, CommasBetweenSiblingsOnly) {
  Writer w;
  w.BeginObject()
      .Key("_id")
      .String("x")
      .Key("Data")
      .BeginArray()
      .String("900")
      .Int(-7)
      .Null()
      .Bool(true)
      .BeginArray()
      .EndArray()
      .BeginObject()
      .EndObject()
      .EndArray()
      .Key("Raw")
      .Raw(R"({"a":1.50})")
      .Key("U")
      .Uint(std::numeric_limits<std::uint64_t>::max())
      .Key("Min")
      .Int(std::numeric_limits<std::int64_t>::min())
      .Key("Confirm")
      .Bool(false)
      .EndObject();
  EXPECT_TRUE(w.ok());
  EXPECT_EQ(w.text(), R"({"_id":"x","Data":["900",-7,null,true,[],{}],"Raw":{"a":1.50},)"
                      R"("U":18446744073709551615,"Min":-9223372036854775808,"Confirm":false})");
}

// A key known when the program is built is written as the same key given as
// a text would be, commas and all.
TEST(JsonWriterStructure, KnownKeysAreWrittenAsTheirTexts) {
  Writer known, text;
  known.BeginObject().Key("_id"_key).Int(1).Key("VolCcy"_key).BeginArray().EndArray();
  known.Key("a b-c'd"_key).Null().Key(""_key).Bool(true).EndObject();
  text.BeginObject().Key("_id").Int(1).Key("VolCcy").BeginArray().EndArray();
  text.Key("a b-c'd").Null().Key("").Bool(true).EndObject();
  EXPECT_EQ(known.text(), text.text());
  EXPECT_EQ(known.text(), R"({"_id":1,"VolCcy":[],"a b-c'd":null,"":true})");
}

// Sets TZ for one test and restores it afterwards.
class JsonWriterTime : public ::testing::Test {
 protected:
  // The value is copied, since a later setenv may invalidate the pointer from getenv. An unset TZ
  // leaves saved_ empty, which is not the same as a TZ set to an empty text.
  void SetUp() override {
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
  }
  // This runs after a failed assertion too, so a zone does not leak into the next test. tzset
  // makes the C library take up the changed variable.
  void TearDown() override {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  static void Zone(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }
  template <class D>
  static std::string TimeText(sys_time<D> t) {
    Writer w;
    w.Time(t);
    EXPECT_TRUE(w.ok());
    return w.text();
  }

  std::optional<std::string> saved_;
};

constexpr sys_time<milliseconds> kDec11 = sys_time<milliseconds>{milliseconds{1733925600000}};
// 2024-12-11T14:00:00Z

TEST_F(JsonWriterTime, LocalZoneOffsetAndFraction) {
  // Fractions lose their trailing zeros: 500 ms is .5 and 10 ms is .01. For -1 ms the second is
  // rounded down to -1 and the fraction is 999, hence 07:59:59.999 in Shanghai.
  const struct {
    const char* tz;
    sys_time<milliseconds> t;
    const char* want;
  } cases[] = {
      {"Asia/Shanghai", kDec11, R"("2024-12-11T22:00:00+08:00")"},
      {"UTC", kDec11, R"("2024-12-11T14:00:00Z")"},
      {"America/New_York", kDec11, R"("2024-12-11T09:00:00-05:00")"},
      // Summer time in New York: the offset is that of the instant, not of today.
      {"America/New_York", kDec11 - std::chrono::days{150}, R"("2024-07-14T10:00:00-04:00")"},
      {"Asia/Kolkata", kDec11, R"("2024-12-11T19:30:00+05:30")"},
      {"Asia/Shanghai", kDec11 + milliseconds{500}, R"("2024-12-11T22:00:00.5+08:00")"},
      {"UTC", kDec11 + milliseconds{123}, R"("2024-12-11T14:00:00.123Z")"},
      {"UTC", kDec11 + milliseconds{10}, R"("2024-12-11T14:00:00.01Z")"},
      // Before the epoch the fraction still counts forward within the second.
      {"UTC", sys_time<milliseconds>{milliseconds{-500}}, R"("1969-12-31T23:59:59.5Z")"},
      {"Asia/Shanghai", sys_time<milliseconds>{milliseconds{-1}},
       R"("1970-01-01T07:59:59.999+08:00")"},
  };
  for (const auto& c : cases) {
    // The zone has to be set before the write, because the writer looks up the offset during the
    // call.
    Zone(c.tz);
    EXPECT_EQ(TimeText(c.t), c.want) << c.tz;
  }
}

TEST_F(JsonWriterTime, NanosecondPrecisionAndExplicitOffset) {
  Zone("UTC");
  const sys_time<nanoseconds> t{seconds{1733925600} + nanoseconds{1}};
  EXPECT_EQ(TimeText(t), R"("2024-12-11T14:00:00.000000001Z")");
  Writer w;
  // A given offset replaces the zone's, and an offset of zero is written as Z. Two values in a row
  // at the top level get a comma between them, without any array.
  w.Time(t, std::chrono::hours{-3}).Time(kDec11, seconds{0});
  EXPECT_EQ(w.text(), R"("2024-12-11T11:00:00.000000001-03:00","2024-12-11T14:00:00Z")");
}

TEST_F(JsonWriterTime, ZeroTimeIsWrittenInUtc) {
  // A zone other than UTC is needed here: under UTC the test would pass even if the zero time were
  // treated like other instants.
  Zone("Asia/Shanghai");
  EXPECT_EQ(TimeText(kZeroTime), R"("0001-01-01T00:00:00Z")");
  EXPECT_EQ(TimeText(std::chrono::time_point_cast<milliseconds>(kZeroTime)),
            R"("0001-01-01T00:00:00Z")");
}

TEST_F(JsonWriterTime, YearOutsideFourDigitsIsAnEncodingError) {
  // The rows stand in pairs one step apart at each end of the range. The Shanghai row is 23:00 UTC
  // on the last day of 9999, already 07:00 on the first day of 10000 there. The int64 extremes
  // must be refused, not wrapped round into a valid year.
  const struct {
    const char* tz;
    sys_time<milliseconds> t;
    bool ok;
  } cases[] = {
      {"UTC", sys_time<milliseconds>{milliseconds{253402300799999}},
       true},  // 9999-12-31T23:59:59.999
      {"UTC", sys_time<milliseconds>{milliseconds{253402300800000}}, false},  // 10000-01-01
      // The year that counts is the local one.
      {"Asia/Shanghai", sys_time<milliseconds>{milliseconds{253402300800000 - 3600000}}, false},
      {"UTC", sys_time<milliseconds>{seconds{-62167219200}}, true},   // 0000-01-01
      {"UTC", sys_time<milliseconds>{seconds{-62167219201}}, false},  // -0001-12-31
      {"UTC", sys_time<milliseconds>{milliseconds{std::numeric_limits<std::int64_t>::max()}},
       false},
      {"UTC", sys_time<milliseconds>{milliseconds{std::numeric_limits<std::int64_t>::min()}},
       false},
  };
  for (const auto& c : cases) {
    Zone(c.tz);
    Writer w;
    w.Time(c.t);
    EXPECT_EQ(w.ok(), c.ok) << c.t.time_since_epoch().count() << " " << w.text();
    if (!c.ok) {
      EXPECT_EQ(w.err()->message,
                "json: error calling MarshalJSON for type time.Time: Time.MarshalJSON: year "
                "outside of range [0,9999]");
    }
  }
  // The last millisecond in range keeps its fraction and is not rounded up into year 10000.
  Zone("UTC");
  EXPECT_EQ(TimeText(sys_time<milliseconds>{milliseconds{253402300799999}}),
            R"("9999-12-31T23:59:59.999Z")");
}

}  // namespace
}  // namespace dravo::json
