// One post of a record to the log collector over the kept connections: an
// HTTP/1.1 POST written by hand and its answer read by Beast's parser, on the
// loop, without libcurl (which stays for the exchange's HTTPS). A post whose
// kept connection fails before any byte of its answer (the collector closed
// it as the request went out) is sent once more on a new connection.
#pragma once

#include <chrono>
#include <string_view>

#include "core/core.h"
#include "logship/collector_answer.h"
#include "runtime/runtime.h"

namespace dravo::logship {

// Posts the record's Content to `target` (an encoded path) at `address`, a
// checked host[:port], within `timeout` from connecting to the end of the
// answer. With `keep_connection` false the connection is closed after the
// answer instead of being kept for the next post. `address` and `target` are
// views into the caller's frame, which awaits the post (a copy of each would
// cost an allocation per post). A cancelled post ends at once by throwing
// operation_aborted; the connection it was on is closed, never kept.
Task<CollectorAnswer> PostToCollector(std::string_view address, std::string_view target,
                                      WriteLogRef log, bool keep_connection,
                                      std::chrono::nanoseconds timeout);

}  // namespace dravo::logship
