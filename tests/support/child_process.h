// Child processes for tests: real servers (redis-server, sim-exchange, log-sink)
// and the dravo executable, started on loopback and stopped by pid.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace dravo::testing {

class ChildProcess {
 public:
  // Starts argv[0] (a path) with the given arguments. `env` entries "K=V" are
  // added to, or replace, the current environment; "K=" with no value removes K
  // ("K=" followed by a value sets it). Standard output and standard error go
  // to the given files (or /dev/null when empty).
  ChildProcess(std::vector<std::string> argv, std::vector<std::string> env = {},
               std::string stdout_path = "", std::string stderr_path = "",
               std::string working_dir = "");
  ~ChildProcess();  // kills and reaps the child if it still runs
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  void Signal(int sig);
  bool Running();
  // Waits for the child to end; returns its exit status (128 + signal when killed).
  int Wait(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  void Kill();  // SIGKILL and reap

 private:
  pid_t pid_ = -1;
  int status_ = -1;
};

// A loopback TCP port that was free a moment ago, outside the range the
// kernel hands out for outgoing connections.
int FreeLoopbackPort();
// A new empty directory under the system's temporary folder, removed when the test
// process exits with every test passed.
std::string MakeTempDir();
std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& text);
// Polls `cond` every few milliseconds until it holds or `timeout` passes.
bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds timeout);
// Path of one of the project's built executables (dravo, sim-exchange, log-sink).
std::string BinPath(const std::string& name);

}  // namespace dravo::testing
