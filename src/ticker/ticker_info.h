// The ticker records: TickerInfoResp as the exchange sends one ticker, the
// normalised TickerInfo made from it, and the ticker JSON text that is both
// logged and published.
#pragma once

#include <cstdint>
#include <string>

#include "diag/error.h"

namespace dravo::ticker {

struct TickerInfo {
  std::string Id;        // "_id": the identifier of InstId followed by the ts text
  std::string InstId;    // "instId"
  double Last = 0;       // "last"
  std::string InstType;  // "instType"
  double VolCcy24h = 0;  // "volCcy24h"
  std::int64_t Ts = 0;   // "ts": milliseconds since the Unix epoch
};

// One ticker of the "data" list of the tickers answer; every field a text.
struct TickerInfoResp {
  std::string InstId;     // "instId"
  std::string Last;       // "last"
  std::string InstType;   // "instType"
  std::string VolCcy24h;  // "volCcy24h"
  std::string Ts;         // "ts"

  // The normalised ticker; texts that are not numbers give 0.
  TickerInfo Convert() const;
};

// Reads a ticker from JSON text by the five keys (matched as every record of
// this system is read, json/read.h); other keys are ignored and a missing or
// null one leaves its field empty. A text that is not one JSON object, or a
// key that holds a number, flag, list or object, is an error naming it.
Err UnmarshalTickerInfoResp(std::string_view text, TickerInfoResp& out);

// The ticker JSON text: the six members in field order, no spaces, the floats
// in their shortest form. JSON has no infinities or NaN; such a float (which
// Convert never makes) is written as 0, the value of a number that does not
// convert.
std::string TickerJson(const TickerInfo& t);

}  // namespace dravo::ticker
