// PushToWriteLogChan: identifier, normalised copy, "ncd: " line, hand-over;
// the log record made at the take.
#include "candle/candle_log.h"

#include <memory>

#include "candle/candle_forms.h"
#include "diag/line.h"

namespace dravo::candle {

std::string CandleLogTag(std::string_view period) {
  return "vembrel.log.candle." + std::string(period);
}

// The record is made only at the take: a candle waiting for the shipper
// holds its row, not also the record's texts.
void PushToWriteLogChan(Candle& candle, const Core& core,
                        std::unique_ptr<WriteLogQueue::Offer> offer) {
  candle.Id = CandleId(candle);
  // A reading error is printed by ToStruct; the record goes all the same.
  diag::Println("ncd: ", RecordForm(ToStruct(candle).candle));
  core.WriteLogChan->Hand(std::move(offer));
}

WriteLogRef CandleRecord(const Candle& candle) {
  return std::make_shared<const WriteLog>(
      WriteLog{LogContent(ToStructQuietly(candle).candle), CandleLogTag(candle.Period), candle.Id});
}

}  // namespace dravo::candle
