// Messages for JSON texts that do not parse, in the wording that readers of
// this log format know: "unexpected end of JSON input", "invalid character 'x'
// looking for beginning of value", "... after object key:value pair", ...
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace dravo::json {

// Where the parser stood when it met the bad byte, as far as the events it
// had delivered tell.
struct ParseContext {
  enum class Container { kNone, kObject, kArray };
  Container innermost = Container::kNone;  // the container being filled
  bool after_key = false;                  // a member key was the last thing read
};

inline constexpr std::string_view kUnexpectedEnd = "unexpected end of JSON input";
inline constexpr std::string_view kTooDeep = "exceeded max depth";

// The message for a syntax error at text[offset]; the end of the text when
// offset is past it.
std::string DescribeSyntaxError(std::string_view text, std::size_t offset, ParseContext context);

// The message for text found after a complete top-level value.
std::string DescribeTrailingText(unsigned char c);

// A byte in quotes as the messages show it: 'x', '\n', '\x01', 'ä' (a byte
// of 0x80 and above is shown as the Latin-1 character of that number).
std::string QuoteChar(unsigned char c);

}  // namespace dravo::json
