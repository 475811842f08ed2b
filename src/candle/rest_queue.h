// RestQueue: one candle request, the element of the Redis list "restQueue".
// Schedulers and other programs push its JSON text; the consumer pops it,
// reads it back leniently and turns it into a fetch of the exchange's public
// candle endpoint.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace dravo::candle {

inline constexpr const char* kRestQueue = "restQueue";

struct RestQueue {
  std::string InstId;  // instrument, such as BTC-USDT (or a form LoopSaveCandle fixes up)
  std::string Bar;     // the exchange's bar text, such as 15m
  int64_t After = 0;   // ms since the epoch; sent as "after" when > 0
  int64_t Before = 0;  // ms since the epoch; sent as "before" when > 0
  std::string Limit;   // decimal text; sent as "limit" when not empty
  std::chrono::nanoseconds Duration{0};  // span over which the stored rows are spread
  bool WithWs = false;                   // also publish on the inner candle channel
};

// {"InstId":"BTC-USDT","Bar":"15m","After":0,"Before":0,"Limit":"","Duration":0,"WithWs":false}
std::string RestQueueJson(const RestQueue& q);

// Reads a queue element. Keys match their fields ignoring letter case (an
// exact match preferred, the last of repeated keys winning); unknown keys are
// ignored; a missing or null value, or one of the wrong kind, leaves its field
// at zero while the others are read; a text that is not one JSON value leaves
// every field at zero. Reading never fails.
RestQueue ReadRestQueue(std::string_view text);

// The instrument a popped request is carried out with: the part before the
// first "|" + "-USDT" when the second part is exactly "position", otherwise
// the text unchanged. No value when the first part is exactly "USDT": such a
// request is dropped.
std::optional<std::string> AcceptedInstId(std::string_view inst_id);

// The path and query of the candle fetch: instId and bar, then limit, after
// and before when given, in that order; texts percent-encoded as query values.
std::string CandlesPathAndQuery(const RestQueue& q);

// Show: the line "restQueue: <InstId> <Bar> <Limit>".
void Show(const RestQueue& q);

}  // namespace dravo::candle
