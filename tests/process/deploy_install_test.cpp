// cmake --install into a temporary prefix: the binary, the sample files and
// the systemd unit land where they belong, the unit carries its hardening
// and passes systemd-analyze verify, and the installed binary runs.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "support/child_process.h"
#include "support/servers.h"

namespace dravo {
namespace {

TEST(DeployInstall, InstallsABinarySampleFilesAndAHardenedUnitThatVerifies) {
  const std::string prefix = testing::MakeTempDir() + "/usr-local";
  const std::string build = std::filesystem::path(DRAVO_BIN_DIR).parent_path().string();
  const testing::ProgramResult install =
      testing::RunProgram({"/usr/bin/cmake", "--install", build, "--prefix", prefix});
  ASSERT_EQ(install.status, 0) << install.out << install.err;

  struct stat binary {};
  ASSERT_EQ(::stat((prefix + "/bin/dravo").c_str(), &binary), 0);
  EXPECT_TRUE(binary.st_mode & S_IXUSR);
  for (const char* file : {"/etc/dravo/configs/basicConfig.json.example",
                           "/etc/dravo/environment.example", "/lib/sysusers.d/dravo.conf"}) {
    EXPECT_TRUE(std::filesystem::is_regular_file(prefix + file)) << file;
  }

  const std::string unit_path = prefix + "/lib/systemd/system/dravo.service";
  const std::string unit = testing::ReadFile(unit_path);
  for (const std::string& line :
       {"ExecStart=" + prefix + "/bin/dravo", "WorkingDirectory=" + prefix + "/etc/dravo",
        "ReadOnlyPaths=" + prefix + "/etc/dravo", std::string("User=dravo"),
        std::string("NoNewPrivileges=yes"), std::string("ProtectSystem=strict"),
        std::string("ProtectHome=yes"), std::string("PrivateTmp=yes"),
        std::string("Restart=on-failure"), std::string("KillSignal=SIGTERM"),
        // the graceful stop's default of 10 s and a margin
        std::string("TimeoutStopSec=25s")}) {
    EXPECT_NE(unit.find("\n" + line + "\n"), std::string::npos) << line;
  }
  // verify exits 0 even for a value it ignores, but says so.
  const testing::ProgramResult verify =
      testing::RunProgram({"/usr/bin/systemd-analyze", "verify", unit_path});
  EXPECT_EQ(verify.status, 0) << verify.out << verify.err;
  EXPECT_EQ(verify.out + verify.err, "");

  const testing::ProgramResult version = testing::RunProgram({prefix + "/bin/dravo", "--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out.rfind("dravo ", 0), 0u) << version.out;
}

}  // namespace
}  // namespace dravo
