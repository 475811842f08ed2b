// Publication of a candle's record on the candle channels.
#pragma once

#include <string>
#include <vector>

#include "candle/candle.h"
#include "candle/candle_forms.h"
#include "core/core.h"
#include "runtime/runtime.h"

namespace dravo::candle {

// Writes the candle's JSON form once and PUBLISHes it on each channel in
// order, with "-demoEnv" added when APP_ENV, read again per channel, is
// exactly "demoEnv". A failed PUBLISH prints "err of ma7|ma30 add to redis2:"
// with the error and From, and the next channel is tried. Awaited at once by
// its caller.
Task<void> AddToGeneralCandleChnl(const Core& core, const Candle& candle,
                                  std::vector<std::string> channels);

// The two halves of AddToGeneralCandleChnl, for a caller that queues the
// PUBLISHes behind commands whose replies it has not read yet, so that they
// travel in one write: QueuePublications queues one PUBLISH per channel now,
// ReportPublications awaits their replies in order and prints the failures.
// `row`, when given, is the candle's row already in its JSON form (RowForm).
std::vector<Task<Err>> QueuePublications(const Core& core, const Candle& candle,
                                         const std::vector<std::string>& channels,
                                         const RowText* row = nullptr);
Task<void> ReportPublications(std::vector<Task<Err>> replies, std::string from);

}  // namespace dravo::candle
