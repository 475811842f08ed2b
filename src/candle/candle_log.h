// The hand-over of a candle to the log shipper: one log record per candle,
// holding the JSON form of its normalised copy.
#pragma once

#include "candle/candle.h"
#include "core/core.h"
#include "diag/error.h"
#include "runtime/runtime.h"

namespace dravo::candle {

// The tag of a candle's log record: vembrel.log.candle.15m.
std::string CandleLogTag(std::string_view period);

// Sets the raw candle's Id, prints "ncd: " with its normalised copy (<nil>
// when a text did not read) and makes its log record: that copy's JSON form
// as content (null without a copy, empty when it cannot be encoded), the
// candle's tag and Id.
WriteLogRef MakeCandleRecord(Candle& candle);

// MakeCandleRecord, then sends the record on the core's queue. The returned
// send completes once the shipper has taken the record; nothing can fail, so
// there is no error to return. The references are used before it returns.
Task<void> PushToWriteLogChan(Candle& candle, const Core& core);

}  // namespace dravo::candle
