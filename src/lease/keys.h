// The Redis names through which instances coordinate: the leader lease, each
// instance's heartbeat and the set of instances that keep one.
#pragma once

#include <string>
#include <string_view>

namespace dravo::lease {

// Holds the name of the instance that leads, with the lease as its time to live.
inline constexpr const char* kLeaderKey = "dravo|leader";
// The names of the instances that keep a heartbeat: the leader looks here for
// instances that died with requests in their processing lists.
inline constexpr const char* kInstancesKey = "dravo|instances";

// "dravo|alive|<instance>": present while the instance is alive.
inline std::string AliveKey(std::string_view instance) {
  return "dravo|alive|" + std::string(instance);
}

}  // namespace dravo::lease
