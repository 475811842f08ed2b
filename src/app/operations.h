// What the operator sees of the running collector: the readiness check, the
// timer that samples the lengths of the request lists, and the reports of
// Redis lost and back.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "core/core.h"
#include "diag/error.h"
#include "runtime/supervisor.h"

namespace dravo::app {

// A snapshot older than this makes the process not ready: the ticker loop
// takes one a minute, so two missed in a row.
inline constexpr std::chrono::minutes kSnapshotFreshness{2};
// restQueue is sampled this often rather than at every scrape, so scrapers
// add nothing to Redis's load.
inline constexpr std::chrono::seconds kQueueSamplePeriod{10};

// Why the process is not ready, or nothing: Redis must answer and the last
// good ticker snapshot be younger than kSnapshotFreshness.
std::optional<std::string> NotReadyReason(
    const Err& redis_err, std::optional<std::chrono::system_clock::time_point> last_snapshot,
    std::chrono::system_clock::time_point now);

// Why the process is not ready while some of its workers are down (ended and
// waiting to start again), naming them; nothing when none is.
std::optional<std::string> WorkersDownReason(const std::vector<std::string>& down);

// Not ready while a worker of `supervisor` is down; otherwise pings Redis
// through the core's client and applies NotReadyReason. The supervisor must
// outlive every check.
Task<std::optional<std::string>> CheckReadiness(CoreRef core,
                                                const runtime::Supervisor* supervisor);

// Sets the gauges of the lengths of restQueue and of this instance's
// processing list every `period`, for ever.
Task<void> SampleRestQueue(CoreRef core, std::string processing_list,
                           std::chrono::nanoseconds period);

// Reports the changes of Redis's availability: a warning when it is lost, an
// info entry when it is back (with how long it was away), and the gauge. The
// entries name the address of the core's client, once it has one.
void ReportRedisAvailability(CoreRef core);

}  // namespace dravo::app
