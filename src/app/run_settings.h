// The DRAVO_* settings of the process as a whole, read and checked once at
// start: the instance name, the request backlog, the stop time-out and the
// pace of candle fetches.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>

#include "diag/error.h"
#include "lease/settings.h"

namespace dravo::app {

struct RunSettings {
  std::string instance;           // DRAVO_INSTANCE, else the host name
  int64_t backlog = 0;            // DRAVO_QUEUE_BACKLOG: requests taken and not yet ended
  int64_t max_request_bytes = 0;  // DRAVO_MAX_REQUEST_BYTES: the longest element taken
  std::chrono::seconds stop{};    // DRAVO_STOP_SECONDS: how long a stop may finish work
  double fetch_rate = 0;          // DRAVO_FETCH_RATE: candle fetches per second, 0 unpaced
  lease::Settings leadership;     // DRAVO_LEADER, DRAVO_LEASE_SECONDS
};

// The settings, or the first bad value's error (which names the variable).
std::pair<RunSettings, Err> ReadRunSettings();

}  // namespace dravo::app
