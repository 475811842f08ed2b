// Reading DRAVO_LEADER, DRAVO_INSTANCE and DRAVO_LEASE_SECONDS: whether the
// instance seeks the lease, its length, and the error for every bad value.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "diag/line.h"
#include "lease/settings.h"

namespace dravo::lease {
namespace {

using namespace std::chrono_literals;

TEST(LeaseSettings, ModeAndLeaseFromTheEnvironment) {
  struct Case {
    std::map<std::string, std::string> env;
    bool use_lease;
    std::chrono::milliseconds lease;
  };
  const Case cases[] = {
      {{}, false, 15s},
      {{{"DRAVO_INSTANCE", "a"}}, true, 15s},
      {{{"DRAVO_INSTANCE", ""}}, false, 15s},
      {{{"DRAVO_INSTANCE", "a"}, {"DRAVO_LEADER", "always"}}, false, 15s},
      {{{"DRAVO_LEADER", "lease"}}, true, 15s},  // the host name names the instance
      {{{"DRAVO_INSTANCE", "a"}, {"DRAVO_LEADER", ""}}, true, 15s},
      {{{"DRAVO_INSTANCE", "a"}, {"DRAVO_LEASE_SECONDS", "3"}}, true, 3s},
      {{{"DRAVO_LEASE_SECONDS", "3600"}}, false, 3600s},
      {{{"DRAVO_LEASE_SECONDS", ""}}, false, 15s},
  };
  for (const Case& c : cases) {
    Settings s;
    Err err = ReadSettings(
        [&](const char* name) -> const char* {
          auto it = c.env.find(name);
          return it == c.env.end() ? nullptr : it->second.c_str();
        },
        s);
    EXPECT_FALSE(err) << diag::Operand(err);
    EXPECT_EQ(s.use_lease, c.use_lease) << c.env.size();
    EXPECT_EQ(s.lease, c.lease);
  }
}

TEST(LeaseSettings, BadValuesAreNamedInTheError) {
  struct Case {
    const char* name;
    const char* value;
    const char* error;
  };
  const Case cases[] = {
      {"DRAVO_LEADER", "yes", "DRAVO_LEADER=\"yes\" is not \"always\" or \"lease\""},
      {"DRAVO_LEADER", "Always", "DRAVO_LEADER=\"Always\" is not \"always\" or \"lease\""},
      {"DRAVO_LEASE_SECONDS", "0",
       "DRAVO_LEASE_SECONDS=\"0\" is not a whole number of seconds from 1 to 3600"},
      {"DRAVO_LEASE_SECONDS", "3601",
       "DRAVO_LEASE_SECONDS=\"3601\" is not a whole number of seconds from 1 to 3600"},
      {"DRAVO_LEASE_SECONDS", "2.5",
       "DRAVO_LEASE_SECONDS=\"2.5\" is not a whole number of seconds from 1 to 3600"},
      {"DRAVO_LEASE_SECONDS", "-3",
       "DRAVO_LEASE_SECONDS=\"-3\" is not a whole number of seconds from 1 to 3600"},
      {"DRAVO_LEASE_SECONDS", "15s",
       "DRAVO_LEASE_SECONDS=\"15s\" is not a whole number of seconds from 1 to 3600"},
      {"DRAVO_LEASE_SECONDS", "99999999999999999999",
       "DRAVO_LEASE_SECONDS=\"99999999999999999999\" is not a whole number of seconds from 1 to "
       "3600"},
  };
  for (const Case& c : cases) {
    Settings s;
    Err err = ReadSettings(
        [&](const char* name) -> const char* {
          return std::string(name) == c.name ? c.value : nullptr;
        },
        s);
    EXPECT_EQ(diag::Operand(err), c.error);
  }
}

}  // namespace
}  // namespace dravo::lease
