// The leveled logger's entries: one line each, with time, level and message.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <regex>

#include "logship/logger.h"

namespace dravo::logship {
namespace {

using std::chrono::sys_seconds;

// Entries show local time, so each test picks its zone with SetZone before it formats anything;
// TearDown unsets TZ again.
class LoggerEntry : public ::testing::Test {
 protected:
  void SetZone(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }
  void TearDown() override {
    unsetenv("TZ");
    tzset();
  }
};

// 2026-12-21T10:00:00Z
constexpr sys_seconds kWhen{std::chrono::seconds{1797847200}};

TEST_F(LoggerEntry, EntryHoldsLocalTimeLevelAndMessage) {
  // In this POSIX form the sign is reversed: CST-8 is eight hours ahead of UTC, so 10:00 becomes
  // 18:00+08:00. It needs no zone database.
  SetZone("CST-8");
  // The 750 ms are cut off, not rounded up to the next second.
  EXPECT_EQ(FormatEntry(kWhen + std::chrono::milliseconds(750), Level::kError, "post failed"),
            "time=\"2026-12-21T18:00:00+08:00\" level=error msg=\"post failed\"\n");
  SetZone("UTC0");
  EXPECT_EQ(FormatEntry(kWhen, Level::kWarning, ""),
            "time=\"2026-12-21T10:00:00Z\" level=warning msg=\"\"\n");
  EXPECT_EQ(FormatEntry(kWhen, Level::kInfo, "x"),
            "time=\"2026-12-21T10:00:00Z\" level=info msg=\"x\"\n");
}

TEST_F(LoggerEntry, MessageIsQuotedOntoOneLine) {
  SetZone("UTC0");
  // The explicit lengths keep zero bytes in the message. Control bytes without a short escape,
  // 0x7f among them, become \x and two hex digits, while Chinese text stays readable.
  struct Case {
    std::string msg;
    const char* want;
  } cases[] = {
      {"say \"hi\"", R"(msg="say \"hi\"")"},
      {"C:\\tmp", R"(msg="C:\\tmp")"},
      {"a\r\nb\tc", R"(msg="a\r\nb\tc")"},
      {std::string("\x01\x1f\x7f", 3), R"(msg="\x01\x1f\x7f")"},
      {std::string("nul\0", 4), R"(msg="nul\x00")"},
      {"网络错误", "msg=\"网络错误\""},
  };
  for (const auto& c : cases) {
    const std::string line = FormatEntry(kWhen, Level::kError, c.msg);
    EXPECT_EQ(line, std::string("time=\"2026-12-21T10:00:00Z\" level=error ") + c.want + "\n");
    // The only line break is the one that ends the entry; those in the message have become a
    // backslash and a letter.
    EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
  }
}

TEST(Logger, ErrorWritesOneLineToStandardError) {
  ::testing::internal::CaptureStderr();
  DefaultLogger().Error("dial tcp 127.0.0.1:1: connect: connection refused");
  // This also ends the capture, so a failure reported below reaches the real standard error.
  const std::string out = ::testing::internal::GetCapturedStderr();
  // The zone is not set here, so both Z and a numeric offset are accepted. regex_match has to
  // cover the whole output, so a second line would fail.
  static const std::regex kLine(
      R"re(time="\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)" level=error )re"
      R"re(msg="dial tcp 127\.0\.0\.1:1: connect: connection refused"\n)re");
  EXPECT_TRUE(std::regex_match(out, kLine)) << out;
}

}  // namespace
}  // namespace dravo::logship
