// The parts every answer envelope shares: the body must be one JSON object,
// and "code" and "msg" must be texts when present.
#pragma once

#include <string>
#include <string_view>

#include "diag/error.h"
#include "json/document.h"

namespace dravo::exchange {

// Parses `body` as one JSON value that must be an object; `type` names the
// record in the message when it is not.
Err ParseEnvelopeObject(std::string_view body, std::string_view type, json::Document& doc);

// Reads "code" and "msg"; absent or null leave them empty. `record` names the
// record in the message of a member of the wrong kind.
Err ReadCodeAndMsg(const json::Document& doc, std::string_view record, std::string& code,
                   std::string& msg);

}  // namespace dravo::exchange
