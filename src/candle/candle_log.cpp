// PushToWriteLogChan: identifier, normalised copy, "ncd: " line, log record.
#include "candle/candle_log.h"

#include <memory>

#include "candle/candle_forms.h"
#include "diag/line.h"

namespace dravo::candle {

std::string CandleLogTag(std::string_view period) {
  return "vembrel.log.candle." + std::string(period);
}

WriteLogRef MakeCandleRecord(Candle& candle) {
  candle.Id = CandleId(candle);
  // A reading error has been printed by ToStruct; the record goes all the same.
  const Normalised normalised = ToStruct(candle);
  diag::Println("ncd: ", RecordForm(normalised.candle));
  return std::make_shared<const WriteLog>(
      WriteLog{LogContent(normalised.candle), CandleLogTag(candle.Period), candle.Id});
}

// Not a coroutine: the work is done at once and the send is handed back, so a
// sender waiting on the shipper holds no frame of this function.
Task<void> PushToWriteLogChan(Candle& candle, const Core& core) {
  return core.WriteLogChan->Send(MakeCandleRecord(candle));
}

}  // namespace dravo::candle
