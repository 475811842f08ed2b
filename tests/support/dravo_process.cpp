/*
 * Prepares a temporary folder with a configuration and an environment, runs dravo inside it, and
 * answers questions about its output by rereading the output files on each call. The configuration
 * must be written before the child starts. Stop kills dravo and then searches both outputs for
 * secrets; the destructor calls it too.
 */
#include "support/dravo_process.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/json.hpp>
#include <sstream>

namespace dravo::testing {

namespace {

std::string ConfigText(const DravoSettings& s) {
  namespace json = boost::json;
  json::object section;
  section["redis"] = {{"url", s.redis_address}, {"password", s.redis_password}, {"index", 0}};
  section["connect"] = {{"restBaseUrl", s.rest_base_url},
                        {"loginSubUrl", ""},
                        {"wsPrivateBaseUrl", ""},
                        {"wsPublicBaseUrl", ""}};
  section["credentialReadOnly"] = {{"okAccessKey", s.api_key},
                                   {"secretKey", s.secret_key},
                                   {"okAccessPassphrase", s.passphrase}};
  json::object root;
  // The settings sit under the environment's name, for example {"demoEnv": {"redis": ...}}.
  root[s.env_name == "-" ? "" : s.env_name] = section;
  return json::serialize(root);
}

}  // namespace

DravoProcess::DravoProcess(DravoSettings settings) : settings_(std::move(settings)) {
  dir_ = MakeTempDir();
  std::string configs = dir_ + "/configs";
  ::mkdir(configs.c_str(), 0700);
  WriteFile(configs + "/basicConfig.json", ConfigText(settings_));
  // An entry ending in '=' removes the variable, so a REDIS_URL set in the developer's shell does
  // not reach dravo.
  std::vector<std::string> env = {
      "APP_ENV=" + (settings_.env_name == "-" ? "" : settings_.env_name),
      "REDIS_URL=", "gitBranchName=test-branch", "gitCommitID=0123abc"};
  if (settings_.stderr_is_journal) {
    // The file has to exist before stat can give its inode. ChildProcess later opens it without
    // replacing it, so the numbers still match: device 2049 and inode 77 give "2049:77".
    WriteFile(dir_ + "/stderr", "");
    struct stat st {};
    ::stat((dir_ + "/stderr").c_str(), &st);
    env.push_back("JOURNAL_STREAM=" + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino));
  }
  // Added last, so these override the entries above.
  for (const auto& e : settings_.extra_env) env.push_back(e);
  std::vector<std::string> argv = settings_.launcher;
  argv.insert(argv.end(), {BinPath("dravo"), "ignored-arg"});
  process_ = std::make_unique<ChildProcess>(std::move(argv), env, dir_ + "/stdout",
                                            dir_ + "/stderr", dir_);
}

DravoProcess::~DravoProcess() { Stop(); }

void DravoProcess::Stop() {
  // An explicit Stop followed by the destructor checks only once.
  if (checked_) return;
  checked_ = true;
  // Killed before reading, so dravo cannot write anything after the scan.
  process_->Kill();
  std::string out = Stdout() + Stderr();
  for (const std::string* secret :
       {&settings_.secret_key, &settings_.passphrase, &settings_.redis_password}) {
    // An empty string is found at position 0 of any text and would fail the test.
    if (secret->empty()) continue;
    EXPECT_EQ(out.find(*secret), std::string::npos) << "a secret appeared in dravo's output";
  }
}

std::string DravoProcess::Stdout() const { return ReadFile(dir_ + "/stdout"); }
std::string DravoProcess::Stderr() const { return ReadFile(dir_ + "/stderr"); }

std::string DravoProcess::WarningsAndErrors() const {
  std::istringstream in(Stderr());
  std::string kept;
  for (std::string line; std::getline(in, line);) {
    // Lines with no level at all, such as a crash message, are kept.
    if (line.find(" level=info msg=") == std::string::npos) kept += line + "\n";
  }
  return kept;
}

bool DravoProcess::WaitForOutput(const std::string& text, std::chrono::milliseconds timeout) const {
  // The whole file is searched, so text printed before the call counts at once.
  return WaitFor([&] { return Stdout().find(text) != std::string::npos; }, timeout);
}

int DravoProcess::CountLines(const std::string& line) const {
  std::istringstream in(Stdout());
  std::string l;
  int n = 0;
  while (std::getline(in, l)) n += l == line ? 1 : 0;
  return n;
}

}  // namespace dravo::testing
