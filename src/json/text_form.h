// How a text is written as a JSON string in the records this system produces.
#pragma once

#include <string>
#include <string_view>

namespace dravo::json {

// Appends the text as a quoted JSON string: standard escapes for " \ and the
// control characters (\n \r \t \b \f, others as \u00XX), <, > and & as
// \u003c \u003e \u0026 and U+2028/U+2029 as \u2028/\u2029, so the output can
// be embedded in HTML or JavaScript; a byte that is not valid UTF-8 becomes
// \ufffd.
void AppendQuoted(std::string& out, std::string_view text);

}  // namespace dravo::json
