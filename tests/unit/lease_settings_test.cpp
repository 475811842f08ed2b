// Reading DRAVO_LEADER, DRAVO_INSTANCE and DRAVO_LEASE_SECONDS: whether the
// instance seeks the lease, its length, and the error for every bad value.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>
#include <string>

#include "diag/line.h"
#include "lease/settings.h"

namespace dravo::lease {
namespace {

using namespace std::chrono_literals;
using Env = std::map<std::string, std::string>;

// Sets exactly the given variables of the three, for one case.
void SetEnv(const Env& env) {
  // All three names are visited, not just those in the map, so a value from the previous case or
  // from the shell cannot reach this one.
  for (const char* name : {"DRAVO_LEADER", "DRAVO_INSTANCE", "DRAVO_LEASE_SECONDS"}) {
    auto it = env.find(name);
    if (it == env.end()) {
      unsetenv(name);
    } else {
      setenv(name, it->second.c_str(), 1);
    }
  }
}

// An empty variable counts as unset: an empty instance does not seek the lease, and an empty
// DRAVO_LEADER leaves the choice to the instance. "always" wins over a given instance. The length
// is read even when no lease is sought.
TEST(LeaseSettings, ModeAndLeaseFromTheEnvironment) {
  struct Case {
    Env env;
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
    SetEnv(c.env);
    auto [s, err] = ReadSettings();
    EXPECT_FALSE(err) << diag::Operand(err);
    EXPECT_EQ(s.use_lease, c.use_lease) << c.env.size();
    EXPECT_EQ(s.lease, c.lease);
  }
  // Leaves the three variables unset for the tests that follow in this process.
  SetEnv({});
}

TEST(LeaseSettings, BadValuesAreNamedInTheError) {
  struct Case {
    Env env;
    const char* error;
  };
  // 0 and 3601 lie just outside the range. 2.5 and 15s begin with valid digits, so they show that
  // the whole text has to be the number. Case matters in the mode, and the error quotes the value
  // as it was given.
  const Case cases[] = {
      {{{"DRAVO_LEADER", "yes"}}, "DRAVO_LEADER: want \"always\" or \"lease\", got \"yes\""},
      {{{"DRAVO_LEADER", "Always"}}, "DRAVO_LEADER: want \"always\" or \"lease\", got \"Always\""},
      {{{"DRAVO_LEASE_SECONDS", "0"}},
       "DRAVO_LEASE_SECONDS: want a whole number from 1 to 3600, got \"0\""},
      {{{"DRAVO_LEASE_SECONDS", "3601"}},
       "DRAVO_LEASE_SECONDS: want a whole number from 1 to 3600, got \"3601\""},
      {{{"DRAVO_LEASE_SECONDS", "2.5"}},
       "DRAVO_LEASE_SECONDS: want a whole number from 1 to 3600, got \"2.5\""},
      {{{"DRAVO_INSTANCE", "a"}, {"DRAVO_LEASE_SECONDS", "15s"}},
       "DRAVO_LEASE_SECONDS: want a whole number from 1 to 3600, got \"15s\""},
  };
  for (const Case& c : cases) {
    SetEnv(c.env);
    auto [s, err] = ReadSettings();
    // The whole message is compared, so a change of its wording must be made here as well.
    EXPECT_EQ(diag::Operand(err), c.error);
  }
  SetEnv({});
}

}  // namespace
}  // namespace dravo::lease
