// PushToWriteLogChan: identifier, normalised copy, "ncd: " line, log record.
#include "candle/candle_log.h"

#include <memory>

#include "candle/candle_forms.h"
#include "diag/line.h"

namespace dravo::candle {

std::string CandleLogTag(std::string_view period) {
  return "vembrel.log.candle." + std::string(period);
}

// Not a coroutine: the work is done at once and the send is handed back, so a
// request waiting on the shipper holds no frame of this function.
Task<void> PushToWriteLogChan(Candle& candle, const Core& core) {
  candle.Id = CandleId(candle);
  // A reading error has been printed by ToStruct; the record goes all the same.
  const Normalised normalised = ToStruct(candle);
  diag::Println("ncd: ", RecordForm(normalised.candle));
  auto log = std::make_shared<const WriteLog>(
      WriteLog{LogContent(normalised.candle), CandleLogTag(candle.Period), candle.Id});
  return core.WriteLogChan->Send(std::move(log));
}

}  // namespace dravo::candle
