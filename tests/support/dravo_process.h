// The dravo executable as a user starts it: a working folder with
// configs/basicConfig.json, environment variables, and its standard output
// and standard error in files. When it is stopped, both outputs are scanned
// for the configured secrets, and a secret found fails the test.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "support/child_process.h"

namespace dravo::testing {

struct DravoSettings {
  std::string env_name = "demoEnv";  // APP_ENV; "-" leaves it unset
  std::string redis_address;         // the configured "url"
  std::string rest_base_url;         // "connect"."restBaseUrl"
  std::string api_key;
  std::string secret_key;
  std::string passphrase;
  std::string redis_password;
  std::vector<std::string> extra_env;  // further "K=V" entries
  // Runs dravo through this command, which must exec dravo (so the process started is
  // dravo's) and gets dravo's path and arguments after it, e.g.
  // {"/usr/bin/prlimit", "--nofile=1024:1024", "--"}; empty: dravo directly.
  std::vector<std::string> launcher;
  // Sets JOURNAL_STREAM to the device and inode of the standard error file, as systemd
  // does for a service whose standard error is the journal.
  bool stderr_is_journal = false;
};

class DravoProcess {
 public:
  explicit DravoProcess(DravoSettings settings);
  ~DravoProcess();  // stops dravo and checks the outputs for secrets

  std::string Stdout() const;
  std::string Stderr() const;
  // Standard error without its info entries (the start line): the warnings and errors.
  std::string WarningsAndErrors() const;
  // Waits until standard output holds `text`.
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds timeout) const;
  // Number of lines of standard output equal to `line`.
  int CountLines(const std::string& line) const;
  ChildProcess& process() { return *process_; }
  const std::string& dir() const { return dir_; }
  void Stop();

 private:
  DravoSettings settings_;
  std::string dir_;
  std::unique_ptr<ChildProcess> process_;
  bool checked_ = false;
};

}  // namespace dravo::testing
