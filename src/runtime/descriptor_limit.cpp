// Raising the soft descriptor limit to the hard one.
#include "runtime/descriptor_limit.h"

#include <sys/resource.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace dravo::runtime {

// Reads both limits and writes them back with only the soft one changed; an empty result means
// success.
Err RaiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return MakeErr(std::string("reading the descriptor limit failed: ") + std::strerror(errno));
  }
  // Already equal, so a repeated call succeeds without setrlimit.
  if (limit.rlim_cur == limit.rlim_max) return std::nullopt;
  // Soft 1024 under hard 4096 becomes 4096, which needs no privilege.
  limit.rlim_cur = limit.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return MakeErr(std::string("raising the descriptor limit to ") +
                   std::to_string(limit.rlim_max) + " failed: " + std::strerror(errno));
  }
  return std::nullopt;
}

}  // namespace dravo::runtime
