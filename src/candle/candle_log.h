// The hand-over of a candle to the log shipper: one log record per candle,
// holding the JSON form of its normalised copy.
#pragma once

#include <memory>

#include "candle/candle.h"
#include "core/core.h"

namespace dravo::candle {

// The tag of a candle's log record: vembrel.log.candle.15m.
std::string CandleLogTag(std::string_view period);

// Sets the raw candle's Id, prints "ncd: " with its normalised copy (<nil>
// when a text did not read) and hands `offer` to the core's queue. The offer
// makes the candle's record when the shipper takes it (CandleRecord) and
// starts what follows; nothing can fail, so there is no error to return.
void PushToWriteLogChan(Candle& candle, const Core& core,
                        std::unique_ptr<WriteLogQueue::Offer> offer);

// The log record of a candle whose Id is set: its normalised copy's JSON form
// as content (null without a copy, empty when it cannot be encoded), its tag
// and Id. Prints nothing.
WriteLogRef CandleRecord(const Candle& candle);

}  // namespace dravo::candle
