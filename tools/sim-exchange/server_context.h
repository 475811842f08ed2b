// What every connection thread of the substitute exchange shares: its configuration,
// fault table and recorder.
#pragma once

#include <chrono>
#include <cstdint>

#include "common/tcp_server.h"
#include "sim-exchange/auth.h"
#include "sim-exchange/faults.h"
#include "sim-exchange/recorder.h"

namespace dravo::tools::sim {

struct ServerContext {
  Credentials credentials;
  std::chrono::milliseconds idle_timeout{0};
  FaultTable faults;
  Recorder recorder;
  const TcpServer* exchange_listener = nullptr;  // for the "accepted" counter
};

}  // namespace dravo::tools::sim
