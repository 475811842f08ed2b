// How a text is written as a JSON string in the records this system produces.
#pragma once

#include <cstddef>
#include <string_view>

namespace dravo::json {

// The most bytes WriteQuoted writes for a text of n bytes: the quotes, and
// six for a byte that becomes an escape such as \u001f.
constexpr std::size_t QuotedRoom(std::size_t n) { return 6 * n + 2; }

// Writes the text as a quoted JSON string at out, which has room for
// QuotedRoom(text.size()) bytes, and moves out past it: standard escapes for
// " \ and the control characters (\n \r \t \b \f, others as \u00XX), <, > and
// & as \u003c \u003e \u0026 and U+2028/U+2029 as \u2028/\u2029, so the output
// can be embedded in HTML or JavaScript; a byte that is not valid UTF-8
// becomes \ufffd.
void WriteQuoted(char*& out, std::string_view text);

}  // namespace dravo::json
