// One client connection of the log sink, answered the way the collector's HTTP input
// answers: keep-alive, no "100 Continue", the double 400 reply, 413 past the buffer limit.
#pragma once

#include <cstdint>

#include "common/server_stream.h"
#include "log-sink/sink_context.h"

namespace dravo::tools::sink {

// Everything buffered for one request (request line, headers and body) may not exceed
// this, as the input's default buffer_max_size of 4M (decimal).
inline constexpr std::size_t kMaxBuffered = 4'000'000;

void ServeConnection(ServerStream& stream, std::uint64_t id, SinkContext& context);

}  // namespace dravo::tools::sink
