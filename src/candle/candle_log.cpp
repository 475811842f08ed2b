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
  // The form is made in a text kept for the thread: this line is printed
  // for every candle. A reading error is printed by ToStruct; the record
  // goes all the same.
  thread_local std::string form;
  form.clear();
  AppendRecordForm(form, ToStruct(candle).candle);
  diag::Println("ncd: ", std::string_view(form));
  core.WriteLogChan->Hand(std::move(offer));
}

WriteLogRef CandleRecord(const Candle& candle) {
  return std::make_shared<const WriteLog>(
      WriteLog{LogContent(ToStructQuietly(candle).candle), CandleLogTag(candle.Period), candle.Id});
}

}  // namespace dravo::candle
