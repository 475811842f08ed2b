// Operand forms of the diagnostic lines and the whole-line output.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>

#include "diag/line.h"
#include "support/child_process.h"

namespace dravo::diag {
namespace {

using namespace std::chrono_literals;

// These tests pin the exact text of diagnostic operands: floats, durations, lists, records, errors
// and times. Most call a formatter directly and compare strings, while the Println test sends
// whole lines to a temporary file and reads them back. The output descriptor and the time zone are
// shared by the process, so the tests that change them put them back or clear them before they
// end.
TEST(DiagFloat, ShortestFormWithExponentBelowMinus4OrFrom6) {
  // The decimal exponent picks the form: 999999 has exponent 5 and stays plain, 1e6 has 6 and
  // switches. At the small end 0.0001 has exponent -4 and stays plain, while 0.00001 becomes
  // 1e-05, with at least two exponent digits.
  struct Case {
    double v;
    const char* want;
  } cases[] = {
      {0, "0"},
      {1, "1"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {123.45, "123.45"},
      {100000, "100000"},
      {999999, "999999"},
      {1e6, "1e+06"},
      {1234567, "1.234567e+06"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {0.000012345, "1.2345e-05"},
      {1e21, "1e+21"},
      {1e100, "1e+100"},
      {1.7e12, "1.7e+12"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatFloat(c.v), c.want) << c.v;
}

// Between the exponent forms the text is to_chars's shortest fixed form, laid
// out from the shortest digits: compared over prices, volumes and arbitrary
// values of every size in that range.
TEST(DiagOperands, PlainFloatsAreTheShortestFixedForm) {
  // The fixed seed gives the same values on every run, so a failure can be repeated.
  std::mt19937_64 random(42);
  std::vector<double> values = {-0.0, 0.00012, 42000.5, 999999.5, 0.1 + 0.2, 1.0 / 3, 65536};
  for (int i = 0; i < 20000; i++) {
    // The power runs from -4 to 5 and the factor on the next line from 0 to just under 10. The
    // largest product is 100000 * 9.99999999 = 999999.999, still below the switch to exponents.
    const double magnitude = std::pow(10.0, static_cast<int>(random() % 10) - 4);
    const double v = magnitude * static_cast<double>(random() % 1'000'000'000) / 1e8;
    values.push_back(random() % 2 ? v : -v);
    values.push_back(std::round(v * 100) / 100);  // a price with two places
  }
  for (double v : values) {
    // Rounding to two places can leave the plain range: 0.0012 becomes 0 and 999999.999 becomes
    // 1000000. Zero is kept, and so is -0.0, which compares equal to it; other values outside the
    // range are skipped.
    if (v != 0 && (std::abs(v) < 1e-4 || std::abs(v) >= 1e6)) continue;
    char fixed[400];
    auto end = std::to_chars(fixed, fixed + sizeof fixed, v, std::chars_format::fixed).ptr;
    // to_chars writes no terminating zero, so the string is built from the two pointers.
    ASSERT_EQ(FormatFloat(v), std::string(fixed, end)) << v;
  }
}

// Outside the plain range the text is to_chars's shortest scientific form
// with an exponent of at least two digits, over values of every size,
// whichever way their digits were found; appended after what the line holds.
TEST(DiagOperands, ExponentFloatsAreTheShortestScientificForm) {
  std::mt19937_64 random(7);
  std::vector<double> values = {
      1e6,    999999.99999999994,    1e-5, 9.99999e-5, 123456789.125, 1.7e12, 0x1p50, 0x1p53 + 2,
      5e-324, 1.7976931348623157e308};
  for (int i = 0; i < 20000; i++) {
    const double magnitude = std::pow(10.0, static_cast<int>(random() % 60) - 30);
    const double v = magnitude * static_cast<double>(random() % 1'000'000'000) / 1e8;
    values.push_back(random() % 2 ? v : -v);
    values.push_back(std::round(v * 100) / 100);
    std::uint64_t bits = random();
    double any;
    std::memcpy(&any, &bits, sizeof any);
    if (std::isfinite(any)) values.push_back(any);
  }
  for (double v : values) {
    if (v == 0 || (std::abs(v) >= 1e-4 && std::abs(v) < 1e6)) continue;
    char sci[64];
    auto end = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific).ptr;
    std::string want(sci, end);
    // to_chars writes two exponent digits at the least already: e+06, e-324.
    std::string line = "x ";
    AppendFloat(line, v);
    ASSERT_EQ(line, "x " + want) << v;
  }
}

TEST(DiagDuration, UnitForms) {
  // Below one second a single unit carries the fraction; from one second up, hours and minutes are
  // split off: 3723.5 s = 3600 + 2 * 60 + 3.5 gives 1h2m3.5s. Zero parts after the leading unit
  // stay, as in 1h0m0s. The last row is the int64_t minimum, whose magnitude does not fit in
  // int64_t.
  struct Case {
    std::chrono::nanoseconds d;
    const char* want;
  } cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1500ns, "1.5\u00b5s"},
      {1000ns, "1\u00b5s"},
      {85234567ns, "85.234567ms"},
      {1ms, "1ms"},
      {999999999ns, "999.999999ms"},
      {1s, "1s"},
      {2500ms, "2.5s"},
      {90s, "1m30s"},
      {60s, "1m0s"},
      {3600s, "1h0m0s"},
      {3723500ms, "1h2m3.5s"},
      {150s, "2m30s"},
      {-2500ms, "-2.5s"},
      {-1500ns, "-1.5\u00b5s"},
      {std::chrono::nanoseconds(std::numeric_limits<int64_t>::max()), "2562047h47m16.854775807s"},
      {std::chrono::nanoseconds(std::numeric_limits<int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want) << c.d.count();
}

TEST(DiagOperands, ListsRecordsErrorsAndNil) {
  EXPECT_EQ(Operand(std::vector<std::string>{}), "[]");
  EXPECT_EQ(Operand(std::vector<std::string>{"BTC-USDT", "ETH-USDT"}), "[BTC-USDT ETH-USDT]");
  // The inner record is passed as text that is already formatted, so records nest by formatting
  // the inner one first.
  EXPECT_EQ(FormatRecordRef({"a", FormatRecord({"1", "2"}), "c"}), "&{a {1 2} c}");
  EXPECT_EQ(Operand(Err{}), "<nil>");
  EXPECT_EQ(Operand(MakeErr("boom")), "boom");
  EXPECT_EQ(Operand(int64_t{-42}), "-42");
  EXPECT_EQ(Operand(true), "true");
  EXPECT_EQ(Operand(2500ms), "2.5s");
}

TEST(DiagLine, OperandsJoinedBySpacesAndWrittenWhole) {
  std::string dir = testing::MakeTempDir();
  std::string path = dir + "/out";
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  SetOutputFd(fd);
  // The label's own trailing space and the separator both appear, and an empty operand still gets
  // its separator, so this line ends in two spaces.
  Println("当前环境: ", "");
  Println("curList: ", std::vector<std::string>{"a", "b"});
  Println("x", 1.5, int64_t{7}, MakeErr("e"));
  // Output goes back to descriptor 1 before the close, so later lines don't go to a closed
  // descriptor.
  SetOutputFd(1);
  close(fd);
  EXPECT_EQ(testing::ReadFile(path), "当前环境:  \ncurList:  [a b]\nx 1.5 7 e\n");
}

// An operand whose form prints a line of its own while the line it is in
// is being made.
struct PrintsWhileFormed {
  std::string text;
};
void AppendOperand(std::string& line, const PrintsWhileFormed& p) {
  Println("inner", p.text);
  line += p.text;
}

// Lines are made in a text kept from line to line: each is still written
// whole and alone, after a longer one and around one made meanwhile.
TEST(DiagLine, EveryLineIsWholeWhenItsTextIsKeptOrMadeWithinAnother) {
  std::string dir = testing::MakeTempDir();
  std::string path = dir + "/out";
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  SetOutputFd(fd);
  const std::string long_text(5000, 'l');
  Println("long", long_text);
  Println("short");
  Println("outer", PrintsWhileFormed{"x"}, "end");
  Println("after", 2.5);
  SetOutputFd(1);
  close(fd);
  EXPECT_EQ(testing::ReadFile(path),
            "long " + long_text + "\nshort\ninner x\nouter x end\nafter 2.5\n");
}

TEST(DiagLine, ControlCharactersOfOperandsAreEscapedSoOneLineStaysOne) {
  struct Case {
    std::string text;
    const char* want;
  } cases[] = {
      {"BTC-USDT", "BTC-USDT"},
      {"当前环境: 2.5µs", "当前环境: 2.5µs"},
      {"a\\nb \"q\"", "a\\nb \"q\""},  // backslashes and quotes stay as they are
      {"tab\tkept", "tab\tkept"},
      {"BTC-USDT\r\nlevel=error msg=\"forged\"", "BTC-USDT\\r\\nlevel=error msg=\"forged\""},
      {"\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"},
      {std::string("nul\0bel\a\x7f", 9), "nul\\x00bel\\x07\\x7f"},
      {"next\xc2\x85line \xc2\x9b", "next\\u0085line \\u009b"},
      {"\xc2", "\xc2"},  // a lone lead byte is no control character
  };
  std::string dir = testing::MakeTempDir();
  std::string path = dir + "/out";
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  SetOutputFd(fd);
  std::string want;
  for (const Case& c : cases) {
    EXPECT_EQ(Escaped(c.text), c.want) << c.want;
    // Every kind of operand that carries text is escaped in a line.
    Println("before: ", c.text, MakeErr(c.text), std::vector<std::string>{c.text});
    want += std::string("before:  ") + c.want + " " + c.want + " [" + c.want + "]\n";
  }
  // Text dravo made itself with its own line breaks is printed as it is.
  Println("serverSystem time:", Verbatim{"&{h1:a\nh2:b\n}"});
  want += "serverSystem time: &{h1:a\nh2:b\n}\n";
  SetOutputFd(1);
  close(fd);
  EXPECT_EQ(testing::ReadFile(path), want);
}

// Long plain runs are looked at several bytes at a time: a control character
// is found wherever it falls in such a run, and text around it is unchanged.
TEST(DiagLine, AControlCharacterIsEscapedAtEveryPlaceInALongText) {
  struct Case {
    std::string raw;
    const char* want;
  } cases[] = {
      {"\n", "\\n"},
      {"\r", "\\r"},
      {"\x01", "\\x01"},
      {"\x1f", "\\x1f"},
      {"\x7f", "\\x7f"},
      {"\xc2\x80", "\\u0080"},
      {"\xc2\x9f", "\\u009f"},
      {"\t", "\t"},
      {"\xc2\xa0", "\xc2\xa0"},  // U+00A0 is no control character
      {" ", " "},                // the highest byte that is not below 0x20
  };
  for (const Case& c : cases) {
    for (size_t before = 0; before <= 17; ++before) {
      for (size_t after : {0, 1, 7, 8, 9}) {
        const std::string head(before, 'a'), tail(after, '~');
        EXPECT_EQ(Escaped(head + c.raw + tail), head + c.want + tail)
            << c.want << " after " << before << " bytes";
      }
    }
  }
}

TEST(DiagTime, DefaultTextFormInLocalZone) {
  setenv("TZ", "Asia/Shanghai", 1);
  // tzset makes the C library read the changed TZ; it is called after each change here.
  tzset();
  EXPECT_EQ(FormatUnixTime(1733925600, 0), "2024-12-11 22:00:00 +0800 CST");
  EXPECT_EQ(FormatUnixTime(1733925600, 500000000), "2024-12-11 22:00:00.5 +0800 CST");
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(FormatUnixTime(1733925600, 0), "2024-12-11 14:00:00 +0000 UTC");
  // The fraction drops trailing zeros but keeps leading ones: 1 ns needs all nine digits,
  // 120000000 ns only .12.
  EXPECT_EQ(FormatUnixTime(1733925600, 1), "2024-12-11 14:00:00.000000001 +0000 UTC");
  EXPECT_EQ(FormatUnixTime(1733925600, 120000000), "2024-12-11 14:00:00.12 +0000 UTC");
  // Years are padded to four digits but not limited to them, as the year 1 and year 10000 rows
  // show.
  EXPECT_EQ(FormatUnixTime(-62135596800, 0), "0001-01-01 00:00:00 +0000 UTC");
  EXPECT_EQ(FormatUnixTime(253402300800, 0), "10000-01-01 00:00:00 +0000 UTC");
  unsetenv("TZ");
  tzset();
}

}  // namespace
}  // namespace dravo::diag
