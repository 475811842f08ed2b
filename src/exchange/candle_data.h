// The envelope of a candle answer: "data" is a list of rows, each a list of
// values that keep the kind the JSON text gives them.
#pragma once

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "diag/error.h"
#include "json/document.h"

namespace dravo::exchange {

// One value of a candle row: null, a flag, a number (as a 64-bit float), a
// text, or a nested list or object kept as a document.
using RowValue = std::variant<std::monostate, bool, double, std::string, json::Document>;
using CandleRow = std::vector<RowValue>;

struct CandleData {
  std::string Code;
  std::string Msg;
  std::vector<CandleRow> Data;
};

// Decodes a candle answer into `out`. It fails when the body is not one JSON
// object, when "code" or "msg" is not a text, or when "data" is not a list of
// lists (a null row is an empty row); a missing member leaves its field
// empty. `out` is meaningful only without an error.
Err DecodeCandleData(std::string_view body, CandleData& out);

// The same decoding through a parsed json::Document, for a body of any shape.
// DecodeCandleData reads the usual answer in one pass without a document and
// leaves every other body to this one; both give the same result for any body.
Err DecodeCandleDataFromDocument(std::string_view body, CandleData& out);

}  // namespace dravo::exchange
