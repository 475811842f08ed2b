// Making and removing the namespaces, the veth pair and the drop rule.
#include "support/network_namespace.h"

#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "support/child_process.h"

namespace dravo::testing {

namespace {

using namespace std::chrono_literals;

constexpr const char* kPrefix = "dravo-drill-";  // + the pid of the test that made it
constexpr const char* kTable = "dravo_drill";

std::string Tool(const std::string& name) {
  for (const char* dir : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"}) {
    std::string path = dir + name;
    if (access(path.c_str(), X_OK) == 0) return path;
  }
  return "";
}

// Far namespaces left by drills that were killed before they could clean up.
void RemoveStale(const std::string& ip) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/run/netns", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(kPrefix, 0) != 0) continue;
    const pid_t owner = std::atoi(name.c_str() + std::strlen(kPrefix));
    if (owner > 0 && (kill(owner, 0) == 0 || errno != ESRCH)) continue;
    ChildProcess remove({ip, "netns", "del", name});
    remove.Wait(10s);
  }
}

}  // namespace

std::string NetworkNamespace::Unavailable() {
  if (geteuid() != 0) return "the dead-path drill needs root (network namespaces, nftables)";
  if (Tool("ip").empty() || Tool("nft").empty()) {
    return "the dead-path drill needs ip (iproute2) and nft (nftables); scripts/setup installs "
           "them";
  }
  return "";
}

NetworkNamespace::NetworkNamespace()
    : name_(kPrefix + std::to_string(getpid())), dir_(MakeTempDir()) {
  const std::string ip = Tool("ip");
  RemoveStale(ip);
  if (unshare(CLONE_NEWNET) != 0) {
    throw std::runtime_error(std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno));
  }
  Run({ip, "link", "set", "lo", "up"});
  Run({ip, "netns", "add", name_});
  try {
    // Made from inside the test's own namespace, the pair never appears in the
    // machine's: its names and addresses cannot meet those of a drill run
    // beside this one.
    Run({ip, "link", "add", "dv0", "type", "veth", "peer", "name", "dv1", "netns", name_});
    Run({ip, "addr", "add", "10.77.0.1/24", "dev", "dv0"});
    Run({ip, "link", "set", "dv0", "up"});
    Run({ip, "-n", name_, "addr", "add", std::string(kFarHost) + "/24", "dev", "dv1"});
    Run({ip, "-n", name_, "link", "set", "dv1", "up"});
    Run({ip, "-n", name_, "link", "set", "lo", "up"});
  } catch (const std::runtime_error&) {
    ChildProcess remove({ip, "netns", "del", name_});
    remove.Wait(10s);
    throw;
  }
}

NetworkNamespace::~NetworkNamespace() {
  ChildProcess remove({Tool("ip"), "netns", "del", name_});
  remove.Wait(10s);
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

std::vector<std::string> NetworkNamespace::Launcher() const {
  return {Tool("ip"), "netns", "exec", name_};
}

void NetworkNamespace::DropEverything(bool drop) {
  // Each side drops what arrives over the pair, so nothing passes either way:
  // neither data, nor acknowledgements, nor the reset of a side that gave up.
  const std::string nft = Tool("nft");
  for (const char* side : {"dv0", "dv1"}) {
    std::vector<std::string> argv;
    if (std::string(side) == "dv1") argv = Launcher();
    argv.push_back(nft);
    if (drop) {
      const std::string rules = dir_ + "/drop-" + side + ".nft";
      WriteFile(rules, std::string("table inet ") + kTable +
                           " {\n  chain input {\n    type filter hook input priority 0; policy "
                           "accept;\n    iifname \"" +
                           side + "\" drop\n  }\n}\n");
      argv.insert(argv.end(), {"-f", rules});
    } else {
      argv.insert(argv.end(), {"delete", "table", "inet", kTable});
    }
    Run(argv);
  }
}

void NetworkNamespace::Run(std::vector<std::string> argv) const {
  const std::string out = dir_ + "/out";
  WriteFile(out, "");
  ChildProcess step(argv, {}, out, out);
  const int status = step.Wait(10s);
  if (status != 0) {
    std::string command;
    for (const auto& a : argv) command += a + " ";
    throw std::runtime_error(command + "failed (" + std::to_string(status) + "): " + ReadFile(out));
  }
}

}  // namespace dravo::testing
