// A text in double quotes with quotes, backslashes, control characters and
// bytes that are not UTF-8 escaped (\n, \t, \x01, \xff...): the quoted form
// of texts inside messages and log entries, always one line.
#pragma once

#include <string>
#include <string_view>

namespace dravo::json {

std::string QuoteText(std::string_view text);

}  // namespace dravo::json
