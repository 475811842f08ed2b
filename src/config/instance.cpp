// The instance name from DRAVO_INSTANCE or the host name.
#include "config/instance.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace dravo::config {

namespace {

// The error text in InstanceName spells this limit out as 200, so the two must change together.
constexpr size_t kMaxInstanceName = 200;

bool IsPrintableWithoutSpaces(const std::string& text) {
  // Read as unsigned, bytes from 0x80 up stay above the space; as signed char they would be
  // negative and a UTF-8 name would be refused.
  for (unsigned char c : text) {
    if (c <= ' ' || c == 0x7f) return false;
  }
  return true;
}

}  // namespace

std::pair<std::string, Err> InstanceName() {
  const char* set = std::getenv("DRAVO_INSTANCE");
  if (set != nullptr && *set != '\0') {
    std::string name = set;
    if (name.size() > kMaxInstanceName || !IsPrintableWithoutSpaces(name)) {
      return {"", MakeErr("DRAVO_INSTANCE: want a name of at most 200 bytes without spaces or "
                          "control characters, got \"" +
                          name + "\"")};
    }
    return {name, std::nullopt};
  }
  // Zero filled and passed one byte short, so the last byte stays zero and a name cut to fit is
  // still terminated.
  char host[HOST_NAME_MAX + 1] = {};
  if (gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') {
    return {"", MakeErr(std::string("the host name cannot be read (") + std::strerror(errno) +
                        "): set DRAVO_INSTANCE")};
  }
  return {host, std::nullopt};
}

}  // namespace dravo::config
