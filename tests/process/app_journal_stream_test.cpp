// dravo under systemd's journal: when JOURNAL_STREAM names its standard error, every line
// there begins with the syslog priority of its entry, which journald reads; otherwise the
// lines are as they always were.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <regex>

#include "support/drill.h"

namespace dravo {
namespace {

using namespace std::chrono_literals;
using testing::DrillWorld;

// An empty collector address gives a warning at start and an error for the first post; the
// start line is an info entry.
testing::DravoSettings Settings(const DrillWorld& world) {
  testing::DravoSettings s = world.Settings();
  s.extra_env.push_back("DRAVO_FluentBitUrl=");
  return s;
}

bool HasError(const testing::DravoProcess& dravo) {
  return dravo.Stderr().find("level=error msg=") != std::string::npos;
}

TEST(AppJournalStream, EveryLineBeginsWithItsPriorityWhenStandardErrorIsTheJournal) {
  DrillWorld world;
  testing::DravoSettings s = Settings(world);
  s.stderr_is_journal = true;
  testing::DravoProcess dravo(s);
  ASSERT_TRUE(testing::WaitFor([&] { return HasError(dravo); }, 15s)) << dravo.Stderr();
  const std::map<std::string, std::string> priority = {
      {"error", "3"}, {"warning", "4"}, {"info", "6"}, {"debug", "7"}};
  const std::regex entry(R"re(<([0-7])>time="[^"]+" level=([a-z]+) msg=".*")re");
  std::map<std::string, int> seen;
  for (const std::string& line : testing::Lines(dravo.Stderr())) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, entry)) << line;
    EXPECT_EQ(m[1], priority.at(m[2])) << line;
    seen[m[2]]++;
  }
  EXPECT_GE(seen["info"], 1);
  EXPECT_GE(seen["warning"], 1);
  EXPECT_GE(seen["error"], 1);
}

TEST(AppJournalStream, LinesAreUnchangedWhenTheStreamNamedIsAnotherOne) {
  DrillWorld world;
  const std::string other = testing::MakeTempDir() + "/other";
  testing::WriteFile(other, "");
  struct stat st {};
  ASSERT_EQ(::stat(other.c_str(), &st), 0);
  for (const std::string& named :
       {std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino), std::string("garbage")}) {
    testing::DravoSettings s = Settings(world);
    s.extra_env.push_back("JOURNAL_STREAM=" + named);
    testing::DravoProcess dravo(s);
    ASSERT_TRUE(testing::WaitFor([&] { return HasError(dravo); }, 15s)) << dravo.Stderr();
    for (const std::string& line : testing::Lines(dravo.Stderr())) {
      EXPECT_EQ(line.rfind("time=\"", 0), 0u) << named << ": " << line;
    }
  }
}

}  // namespace
}  // namespace dravo
