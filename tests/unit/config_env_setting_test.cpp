// The numeric DRAVO_* settings and the instance name, read from the environment.
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>

#include "config/env_setting.h"
#include "config/instance.h"

namespace dravo::config {
namespace {

// These tests set one environment variable at a time, call a reader and check the value and error
// it returns together. A numeric reader gets a fallback and an inclusive range; an unset or empty
// variable gives the fallback without an error, a rejected one gives the fallback with an error.
// The environment belongs to the whole process, so the tests unset their variables at the end.
constexpr const char* kName = "DRAVO_TEST_SETTING";

struct Case {
  const char* value;  // nullptr: unset
  int64_t whole;      // what WholeSetting(kName, 7, 1, 100) gives
  const char* error;  // its error, "" for none
};

TEST(EnvSetting, WholeNumbersWithinTheirRangeOrAnErrorNamingTheVariable) {
  // The fallback 7 lies inside the range 1 to 100, so the value alone can't show a rejection; the
  // error column does. The last row is too big for int64_t and must be refused, not wrapped or
  // clamped.
  const Case cases[] = {
      {nullptr, 7, ""},
      {"", 7, ""},
      {"1", 1, ""},
      {"100", 100, ""},
      {"0", 7, "DRAVO_TEST_SETTING: want a whole number from 1 to 100, got \"0\""},
      {"101", 7, "DRAVO_TEST_SETTING: want a whole number from 1 to 100, got \"101\""},
      {"12x", 7, "DRAVO_TEST_SETTING: want a whole number from 1 to 100, got \"12x\""},
      {" 12", 7, "DRAVO_TEST_SETTING: want a whole number from 1 to 100, got \" 12\""},
      {"2.5", 7, "DRAVO_TEST_SETTING: want a whole number from 1 to 100, got \"2.5\""},
      {"99999999999999999999", 7,
       "DRAVO_TEST_SETTING: want a whole number from 1 to 100, got \"99999999999999999999\""},
  };
  for (const Case& c : cases) {
    if (c.value == nullptr) {
      unsetenv(kName);
    } else {
      setenv(kName, c.value, 1);
    }
    auto [value, err] = WholeSetting(kName, 7, 1, 100);
    EXPECT_EQ(value, c.whole) << (c.value ? c.value : "unset");
    EXPECT_EQ(err ? err->message : "", c.error);
  }
  unsetenv(kName);
}

TEST(EnvSetting, DecimalsAcceptFractionsAndZero) {
  setenv(kName, "2.5", 1);
  EXPECT_EQ(DecimalSetting(kName, 15, 0, 1000).first, 2.5);
  setenv(kName, "0", 1);
  EXPECT_EQ(DecimalSetting(kName, 15, 0, 1000).first, 0);
  setenv(kName, "-1", 1);
  auto [fallback, err] = DecimalSetting(kName, 15, 0, 1000);
  EXPECT_EQ(fallback, 15);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message, "DRAVO_TEST_SETTING: want a number from 0 to 1000, got \"-1\"");
  // NaN compares false with both bounds, so a plain check for "below 0 or above 1000" would let it
  // through.
  setenv(kName, "nan", 1);
  EXPECT_TRUE(DecimalSetting(kName, 15, 0, 1000).second);
  unsetenv(kName);
}

TEST(Instance, TheSettingElseTheHostName) {
  setenv("DRAVO_INSTANCE", "collector-a", 1);
  EXPECT_EQ(InstanceName().first, "collector-a");
  for (const std::string& bad :
       {std::string("two words"), std::string("tab\there"), std::string(201, 'x')}) {
    setenv("DRAVO_INSTANCE", bad.c_str(), 1);
    auto [name, err] = InstanceName();
    ASSERT_TRUE(err) << bad;
    // rfind with position 0 matches only at the start, so this checks the prefix and leaves the
    // rest of the message open.
    EXPECT_EQ(err->message.rfind("DRAVO_INSTANCE: ", 0), 0u) << err->message;
  }
  // The array is zeroed and its last byte is held back from gethostname, so the name stays
  // terminated even if it is cut short.
  char host[HOST_NAME_MAX + 1] = {};
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  setenv("DRAVO_INSTANCE", "", 1);
  EXPECT_EQ(InstanceName().first, host);
  unsetenv("DRAVO_INSTANCE");
  EXPECT_EQ(InstanceName().first, host);
}

}  // namespace
}  // namespace dravo::config
