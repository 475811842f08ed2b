// Judging candle answers, describing busy ones and naming failures.
#include "exchange/answer_verdict.h"

#include <algorithm>
#include <cctype>

namespace dravo::exchange {

namespace {

// Codes the exchange documents as passing: service unavailable, the system
// being upgraded or busy, and its internal error.
bool PassingCode(std::string_view code) {
  return code == "50001" || code == "50004" || code == "50026";
}

bool BusyCode(std::string_view code) { return code == "50011" || code == "50013"; }

bool SuccessCode(std::string_view code) { return code.empty() || code == "0"; }

}  // namespace

Verdict Judge(bool answered, bool complete, long status, const CandleData* data) {
  if (!answered) return Verdict::kPassing;
  if (status == 429 || (data != nullptr && BusyCode(data->Code))) return Verdict::kBusy;
  if (status >= 500 || (data != nullptr && PassingCode(data->Code))) return Verdict::kPassing;
  // A body cut short says nothing about what the exchange meant.
  if (!complete) return Verdict::kPassing;
  if (status >= 400 || data == nullptr || !SuccessCode(data->Code)) return Verdict::kRefused;
  return Verdict::kData;
}

std::string BusyMessage(long status, const CandleData* data) {
  std::string text = "exchange busy after " + std::to_string(kFetchTries) + " tries: HTTP " +
                     std::to_string(status);
  if (data != nullptr && !data->Code.empty()) text += ", code " + data->Code;
  if (data != nullptr && !data->Msg.empty()) text += ": " + data->Msg;
  return text;
}

std::chrono::milliseconds RetryPause(int failed_try) {
  return kFirstRetryPause * (1 << (failed_try - 1));
}

std::string FailureCode(bool answered, long status, std::string_view code) {
  if (!answered) return "transport";
  // The label's values come from outside: only a short number is taken as it
  // is, so a broken exchange cannot make a series per answer.
  const bool numeric =
      !code.empty() && code.size() <= 6 &&
      std::all_of(code.begin(), code.end(), [](unsigned char c) { return std::isdigit(c) != 0; });
  if (numeric && code != "0") return std::string(code);
  return "http_" + std::to_string(status);
}

}  // namespace dravo::exchange
