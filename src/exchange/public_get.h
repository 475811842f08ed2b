// The unsigned GET of public exchange endpoints (the candle fetch).
#pragma once

#include <chrono>
#include <string>

#include "http/message.h"
#include "runtime/runtime.h"

namespace dravo::exchange {

// An exchange that accepts the connection and never answers would otherwise
// hold the fetching task for as long as the connection stays open; the bound
// matches the signed calls.
inline constexpr std::chrono::seconds kPublicGetTimeout{150};

// A GET with no header of our own and no signature, through the shared pool.
// A failure before the answer's head comes back as Failure::kSend; after it
// (kRead) the body holds the bytes read up to then.
Task<http::Response> PublicGet(std::string url);

}  // namespace dravo::exchange
