// The name of this dravo process among those that share one Redis server:
// it names the instance's own Redis keys (such as its processing list), so
// it must stay the same from one start to the next.
#pragma once

#include <string>
#include <utility>

#include "diag/error.h"

namespace dravo::config {

// DRAVO_INSTANCE when it is set and not empty, otherwise the host name. A
// value with spaces or control characters, or longer than 200 bytes, is an
// error that names the variable.
std::pair<std::string, Err> InstanceName();

}  // namespace dravo::config
