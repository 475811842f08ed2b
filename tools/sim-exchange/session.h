// One client connection of the substitute exchange: HTTP/1.1 keep-alive request loop,
// control requests, signature check, faults and recording.
#pragma once

#include <cstdint>

#include "common/server_stream.h"
#include "sim-exchange/server_context.h"

namespace dravo::tools::sim {

// Serves requests until the client closes, a request does not parse, or a fault ends the
// connection. A control-only listener answers the /_sim/ endpoints and nothing else.
void ServeConnection(ServerStream& stream, std::uint64_t id, ServerContext& context,
                     bool control_only);

}  // namespace dravo::tools::sim
