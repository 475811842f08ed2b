// What every connection thread of the substitute exchange shares: its configuration,
// fault table, rate limits and recorder.
#pragma once

#include <chrono>
#include <cstdint>

#include "common/tcp_server.h"
#include "sim-exchange/auth.h"
#include "sim-exchange/faults.h"
#include "sim-exchange/rate_limits.h"
#include "sim-exchange/recorder.h"

namespace dravo::tools::sim {

struct ServerContext {
  Credentials credentials;
  std::chrono::milliseconds idle_timeout{0};
  FaultTable faults;
  RateLimits limits;
  Recorder recorder;
  const TcpServer* exchange_listener = nullptr;  // for the "accepted" counter
};

}  // namespace dravo::tools::sim
