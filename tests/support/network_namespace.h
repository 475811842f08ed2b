// A private network for drills of a dead path: the test process moves into a
// network namespace of its own (so do the children it starts afterwards), and
// a second, named namespace holds the far side of a veth pair. nftables rules
// on both sides drop every packet that comes over the pair, so a server there
// goes silent without closing anything, as a host that lost power does; a
// process that is merely stopped still has its kernel answer.
// Needs root, ip (iproute2) and nft (nftables).
#pragma once

#include <string>
#include <vector>

namespace dravo::testing {

class NetworkNamespace {
 public:
  // Why the drill cannot run on this machine; empty when it can.
  static std::string Unavailable();

  // Moves the calling process into a namespace of its own with loopback up,
  // and makes the far namespace behind the veth pair. Throws when a step fails.
  NetworkNamespace();
  ~NetworkNamespace();  // deletes the far namespace
  NetworkNamespace(const NetworkNamespace&) = delete;
  NetworkNamespace& operator=(const NetworkNamespace&) = delete;

  // Runs the rest of its arguments in the far namespace.
  std::vector<std::string> Launcher() const;
  // The far side's address, reachable from the test's namespace.
  static constexpr const char* kFarHost = "10.77.0.2";

  // Drops, or stops dropping, every packet over the pair.
  void DropEverything(bool drop);

 private:
  void Run(std::vector<std::string> argv) const;

  std::string name_;
  std::string dir_;
};

}  // namespace dravo::testing
