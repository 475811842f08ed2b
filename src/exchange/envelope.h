// The envelope of every exchange answer, {"code":...,"msg":...,"data":[...]},
// decoded with "data" a list of objects, and its default record form.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "diag/error.h"
#include "exchange/value_text.h"

namespace dravo::exchange {

struct Okexv5APIResponse {
  std::string Code;
  std::string Msg;
  std::vector<JsonMap> Data;
};

// Decodes the body into `out`. It fails when the body is not one JSON object,
// when "code" or "msg" is not a text, or when "data" is not a list of
// objects; a missing member (or null) leaves its field empty. `out` is
// meaningful only without an error.
Err DecodeV5Response(std::string_view body, Okexv5APIResponse& out);

// "{0  [map[ts:1597026383085]]}": the fields in order, in their default text forms.
std::string RecordForm(const Okexv5APIResponse& response);

}  // namespace dravo::exchange
