// cmake --install into a temporary prefix: the binary, the sample files and
// the systemd unit land where they belong, the unit carries its hardening
// and passes systemd-analyze verify, and the installed binary runs.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/servers.h"

namespace dravo {
namespace {

// The README's install command, from its "Running it for real": the cmake --install line.
std::vector<std::string> ReadmeInstallCommand() {
  std::istringstream readme(testing::ReadFile(std::string(DRAVO_SOURCE_DIR) + "/README.md"));
  for (std::string line; std::getline(readme, line);) {
    if (line.rfind("sudo cmake --install ", 0) != 0) continue;
    std::istringstream words(line.substr(0, line.find('#')));
    std::vector<std::string> argv;
    for (std::string word; words >> word;) argv.push_back(word);
    return argv;
  }
  return {};
}

TEST(DeployInstall, InstallsABinarySampleFilesAndAHardenedUnitThatVerifies) {
  const std::string prefix = testing::MakeTempDir() + "/usr-local";
  const std::string build = std::filesystem::path(DRAVO_BIN_DIR).parent_path().string();
  // Run as the README gives it, with this build folder and a temporary prefix.
  std::vector<std::string> argv = ReadmeInstallCommand();
  ASSERT_GE(argv.size(), 6u) << "no install command in README.md";
  EXPECT_EQ(
      std::vector<std::string>(argv.begin(), argv.begin() + 6),
      (std::vector<std::string>{"sudo", "cmake", "--install", "build", "--prefix", "/usr/local"}));
  argv.erase(argv.begin());
  argv[0] = "/usr/bin/cmake";
  argv[2] = build;
  argv[4] = prefix;
  const testing::ProgramResult install = testing::RunProgram(argv);
  ASSERT_EQ(install.status, 0) << install.out << install.err;
  // Installed without its debugging symbols: a few MB, not fifty.
  const testing::ProgramResult sections =
      testing::RunProgram({"/usr/bin/readelf", "-S", prefix + "/bin/dravo"});
  EXPECT_EQ(sections.status, 0) << sections.err;
  EXPECT_EQ(sections.out.find(".debug_info"), std::string::npos);
  EXPECT_LT(std::filesystem::file_size(prefix + "/bin/dravo"), 10u << 20);
  // The sample environment selects the production section, which the sample file has.
  EXPECT_NE(testing::ReadFile(prefix + "/etc/dravo/environment.example")
                .find("\nAPP_ENV=productionEnv\n"),
            std::string::npos);
  EXPECT_NE(testing::ReadFile(prefix + "/etc/dravo/configs/basicConfig.json.example")
                .find("\"productionEnv\""),
            std::string::npos);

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
