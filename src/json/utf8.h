// UTF-8 validity as JSON readers and writers of this format see it: a byte that
// does not start a well-formed sequence stands alone and is read as U+FFFD.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace dravo::json {

// Length of the well-formed UTF-8 sequence that starts at s[i] (1 to 4), or 0
// when the byte there does not start one (stray continuation byte, overlong
// form, surrogate, beyond U+10FFFF, truncated sequence).
std::size_t Utf8SequenceLength(std::string_view s, std::size_t i);

// The text with every byte that starts no well-formed sequence replaced by
// U+FFFD; valid text comes back unchanged.
std::string ReplaceInvalidUtf8(std::string_view s);

inline constexpr std::string_view kReplacementChar = "\xEF\xBF\xBD";

}  // namespace dravo::json
