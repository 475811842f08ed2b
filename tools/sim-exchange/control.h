// The control API under /_sim/: faults, recorded requests, counters and reset.
#pragma once

#include <optional>
#include <string>

#include "sim-exchange/auth.h"
#include "sim-exchange/server_context.h"

namespace dravo::tools::sim {

inline constexpr const char* kControlPrefix = "/_sim/";

struct ControlReply {
  unsigned status = 200;
  std::string body;  // JSON
};

bool IsControlTarget(const Request& request);
ControlReply HandleControl(const Request& request, ServerContext& context);

}  // namespace dravo::tools::sim
