// dravo whose standard output fails (a full disk, a reader that went away):
// the diagnostic lines it could not write are lost, and standard error says
// so rather than letting them vanish.
#include <gtest/gtest.h>

#include "support/drill.h"

namespace dravo {
namespace {

using namespace std::chrono_literals;
using testing::DrillWorld;

TEST(AppLostOutput, AStandardOutputThatFailsIsReportedOnStandardError) {
  DrillWorld world;
  testing::DravoSettings s = world.Settings();
  // Every write to /dev/full fails with ENOSPC, as on a full disk.
  s.launcher = {"/bin/sh", "-c", "exec \"$@\" >/dev/full", "sh"};
  testing::DravoProcess dravo(s);
  const std::string said =
      "level=error msg=\"writing to standard output failed: No space left on device; up to ";
  ASSERT_TRUE(testing::WaitFor([&] { return dravo.Stderr().find(said) != std::string::npos; }, 30s))
      << dravo.Stderr();
  // One entry a minute, however many writes fail.
  size_t entries = 0;
  for (const std::string& line : testing::Lines(dravo.Stderr())) {
    entries += line.find("writing to standard output failed") != std::string::npos ? 1 : 0;
  }
  EXPECT_EQ(entries, 1u) << dravo.Stderr();
}

}  // namespace
}  // namespace dravo
