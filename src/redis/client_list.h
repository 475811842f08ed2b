// The names dravo's connections give themselves on the server, and reading
// the server's list of clients (CLIENT LIST) for them. Every connection is
// named "dravo|<instance>|<role>", so that the connections of an instance,
// and only those, can be found and ended.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dravo::redis {

// Who a client's connections belong to. An empty instance names nothing.
struct Naming {
  std::string instance;
  std::string role;  // of the shared connection; blocking ones are "take"
};

inline constexpr const char* kTakeRole = "take";
inline constexpr const char* kCheckRole = "check";

// "dravo|<instance>|<role>"; empty for an empty instance.
std::string ConnectionName(std::string_view instance, std::string_view role);

// The instance a connection name belongs to: the text between "dravo|" and
// the last "|" (an instance's name may itself hold "|", a role never does).
std::optional<std::string> InstanceOfName(std::string_view name);

struct ClientEntry {
  int64_t id = 0;
  std::string name;
};

// The id and name of every line of a CLIENT LIST reply
// ("id=7 addr=127.0.0.1:5000 ... name=dravo|a|take ..."); lines without an id
// are left out.
std::vector<ClientEntry> ParseClientList(std::string_view text);

}  // namespace dravo::redis
