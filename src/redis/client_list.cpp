// Connection names and the reading of CLIENT LIST.
#include "redis/client_list.h"

#include <charconv>

namespace dravo::redis {

namespace {

// Connection names are built and taken apart around this one prefix, while ParseClientList cuts a
// reply into lines and has Field pick the id and name out of each.
constexpr std::string_view kPrefix = "dravo|";

// The value of `key=` in one line of fields separated by spaces (a name
// holds no space: the server refuses one).
std::optional<std::string_view> Field(std::string_view line, std::string_view key) {
  size_t at = 0;
  while (at < line.size()) {
    size_t end = line.find(' ', at);
    if (end == std::string_view::npos) end = line.size();
    std::string_view field = line.substr(at, end - at);
    // The match starts at a field's beginning and needs the '=' right after the key, so "id" does
    // not match "idle=5"; the strict size test keeps that index in range.
    if (field.size() > key.size() && field.substr(0, key.size()) == key &&
        field[key.size()] == '=') {
      return field.substr(key.size() + 1);
    }
    at = end + 1;
  }
  return std::nullopt;
}

}  // namespace

std::string ConnectionName(std::string_view instance, std::string_view role) {
  if (instance.empty()) return "";
  return std::string(kPrefix) + std::string(instance) + "|" + std::string(role);
}

std::optional<std::string> InstanceOfName(std::string_view name) {
  if (name.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
  const size_t last = name.rfind('|');
  // The prefix's own '|' at 5 means rfind always finds one: "dravo||take" gives 6 and is refused,
  // "dravo|a|b|take" gives 9 and yields "a|b".
  if (last < kPrefix.size() + 1) return std::nullopt;  // no instance between them
  return std::string(name.substr(kPrefix.size(), last - kPrefix.size()));
}

std::vector<ClientEntry> ParseClientList(std::string_view text) {
  std::vector<ClientEntry> entries;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Advanced before the checks below, so a skipped line cannot be read again forever.
    at = end + 1;
    auto id = Field(line, "id");
    if (!id) continue;
    ClientEntry entry;
    auto [ptr, ec] = std::from_chars(id->data(), id->data() + id->size(), entry.id);
    // The whole value must be a number that fits: "7x" or an overflow drops the line.
    if (ec != std::errc() || ptr != id->data() + id->size()) continue;
    if (auto name = Field(line, "name")) entry.name = std::string(*name);
    entries.push_back(std::move(entry));
  }
  return entries;
}

}  // namespace dravo::redis
