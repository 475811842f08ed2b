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

// The answer to --help or --version is all dravo does then: an answer that
// did not reach standard output ends with status 1 and says why.
TEST(AppLostOutput, AnAnswerThatCannotBeWrittenEndsWithStatusOne) {
  const std::string dir = testing::MakeTempDir();
  for (const char* arg : {"--version", "--help"}) {
    const std::string err = dir + "/err" + arg;
    testing::ChildProcess dravo({testing::BinPath("dravo"), arg}, {}, "/dev/full", err, dir);
    EXPECT_EQ(dravo.Wait(5s), 1) << arg;
    EXPECT_NE(testing::ReadFile(err).find(
                  "level=error msg=\"writing to standard output failed: No space left on device\""),
              std::string::npos)
        << arg << ": " << testing::ReadFile(err);
  }
}

}  // namespace
}  // namespace dravo
