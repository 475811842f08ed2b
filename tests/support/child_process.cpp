/*
 * Runs child processes for tests and supplies the port, folder, file and polling helpers around
 * them. ChildProcess forks in its constructor, and from then on status_ tells whether the child
 * has been reaped: it stays -1 until Running or Kill collects the exit. Wait polls Running through
 * WaitFor, and the destructor goes through Kill. Once status_ is set, Signal, Running and Kill
 * leave the pid alone.
 */
#include "support/child_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace dravo::testing {

namespace {

// Both sources are split at the first '=', so "A=b=c" sets A to "b=c". The extras are applied
// after the inherited variables and in order, so a later entry for the same key wins.
std::vector<std::string> MergedEnvironment(const std::vector<std::string>& extra) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    auto eq = entry.find('=');
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& entry : extra) {
    auto eq = entry.find('=');
    if (eq == std::string::npos) continue;
    std::string key = entry.substr(0, eq);
    if (eq + 1 == entry.size()) {
      env.erase(key);
    } else {
      env[key] = entry.substr(eq + 1);
    }
  }
  std::vector<std::string> out;
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

// Without O_TRUNC an existing file keeps its content and its inode. O_CLOEXEC closes this
// descriptor at exec, while the dup2 copies made in the child stay open.
int OpenOutput(const std::string& path) {
  return open(path.empty() ? "/dev/null" : path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC,
              0644);
}

}  // namespace

ChildProcess::ChildProcess(std::vector<std::string> argv, std::vector<std::string> env,
                           std::string stdout_path, std::string stderr_path,
                           std::string working_dir) {
  std::vector<std::string> envs = MergedEnvironment(env);
  // These arrays point into argv and envs, which must stay unchanged until execve. They are built
  // before fork because allocating memory in the child of a multithreaded process can deadlock.
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  std::vector<char*> cenv;
  for (auto& e : envs) cenv.push_back(e.data());
  cenv.push_back(nullptr);
  int out = OpenOutput(stdout_path);
  int err = OpenOutput(stderr_path);
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // In its own process group the child does not get a Ctrl-C typed at the test's terminal.
    setpgid(0, 0);
    int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, 0);
    dup2(out, 1);
    dup2(err, 2);
    // The folder changes before execve, so a relative argv[0] is resolved against working_dir.
    // Setup failures show up as exit statuses: 126 for the folder, 127 for the program. _exit
    // skips the exit handlers and static destructors copied from the test process.
    if (!working_dir.empty() && chdir(working_dir.c_str()) != 0) _exit(126);
    execve(cargv[0], cargv.data(), cenv.data());
    _exit(127);
  }
  close(out);
  close(err);
}

ChildProcess::~ChildProcess() { Kill(); }

void ChildProcess::Signal(int sig) {
  // After reaping, the kernel may give the pid to another process, so nothing is sent once status_
  // is set.
  if (pid_ > 0 && status_ < 0) kill(pid_, sig);
}

bool ChildProcess::Running() {
  if (pid_ <= 0 || status_ >= 0) return false;
  int st = 0;
  pid_t r = waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    // A normal exit keeps its code; a child ended by SIGTERM (15) gives 143.
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return false;
  }
  return true;
}

int ChildProcess::Wait(std::chrono::milliseconds timeout) {
  // If the time runs out first, status_ is still -1 and that is returned; the child keeps running.
  WaitFor([this] { return !Running(); }, timeout);
  return status_;
}

void ChildProcess::Kill() {
  if (!Running()) return;
  kill(pid_, SIGKILL);
  int st = 0;
  // This wait can block because SIGKILL cannot be caught or ignored; it also removes the zombie.
  waitpid(pid_, &st, 0);
  status_ = 128 + SIGKILL;
}

namespace {

bool CanBindLoopback(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  const bool free = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return free;
}

// The directories a test process made. They go when it exits, unless a test failed:
// then its files stay to be looked at. A forked child that exits leaves them alone.
class MadeDirs {
 public:
  void Add(std::string dir) {
    std::lock_guard lock(mutex_);
    dirs_.push_back(std::move(dir));
  }
  ~MadeDirs() {
    if (getpid() != owner_ || ::testing::UnitTest::GetInstance()->Failed()) return;
    for (const auto& dir : dirs_) {
      std::error_code ignored;  // a directory a test removed itself is fine
      std::filesystem::remove_all(dir, ignored);
    }
  }

 private:
  const pid_t owner_ = getpid();
  std::mutex mutex_;
  std::vector<std::string> dirs_;
};

MadeDirs& Made() {
  static MadeDirs made;
  return made;
}

}  // namespace

// Drawn below the kernel's ephemeral range (32768 and up): a drill that stops
// a server and starts it again on its port must not find the port taken in
// between by an outgoing connection or another test's port-0 bind.
int FreeLoopbackPort() {
  static std::mt19937 gen(std::random_device{}());
  std::uniform_int_distribution<int> pick(10000, 32000);
  for (int tries = 0; tries < 1000; ++tries) {
    const int port = pick(gen);
    if (CanBindLoopback(port)) return port;
  }
  throw std::runtime_error("no free loopback port found");
}

std::string MakeTempDir() {
  const char* base = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset. mkdtemp replaces the X's in place, so tmpl then holds the
  // real path.
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/dravo-test-XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  Made().Add(tmpl);
  return tmpl;
}

// A file that cannot be opened reads as empty, which lets callers poll for one that does not exist
// yet.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    // The condition is tested before the clock, so it runs at least once even with a zero timeout.
    if (cond()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::string BinPath(const std::string& name) { return std::string(DRAVO_BIN_DIR) + "/" + name; }

}  // namespace dravo::testing
