// Recognising busy answers and describing the last one.
#include "exchange/busy_answer.h"

namespace dravo::exchange {

bool IsBusyAnswer(long status, const CandleData* data) {
  if (status == 429) return true;
  // A busy code counts whatever the HTTP status, so 200 with 50011 is busy too; without a decoded
  // body only 429 is.
  return data != nullptr && (data->Code == "50011" || data->Code == "50013");
}

std::string BusyMessage(long status, const CandleData* data) {
  std::string text = "exchange busy after " + std::to_string(kBusyTries) + " tries: HTTP " +
                     std::to_string(status);
  if (data != nullptr && !data->Code.empty()) text += ", code " + data->Code;
  if (data != nullptr && !data->Msg.empty()) text += ": " + data->Msg;
  return text;
}

// Doubles with each failed try: 1 gives 500 ms, 4 gives 4000 ms. Tries count from 1, as 0 would
// shift by -1.
std::chrono::milliseconds BusyPause(int failed_try) {
  return kFirstBusyPause * (1 << (failed_try - 1));
}

}  // namespace dravo::exchange
