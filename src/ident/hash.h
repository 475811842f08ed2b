// The record identifier: a short, stable name for a record derived from the
// text that identifies it (instrument, bar and timestamp text, for example).
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace dravo::ident {

// The first 23 of the 64 lowercase hexadecimal digits of the SHA-256 digest
// of the text's bytes: "BTC-USDT1700000000000" -> "03c77175c03e81563854c35".
std::string HashString(std::string_view text);

// HashString of the texts one after another, without joining them first.
std::string HashParts(std::initializer_list<std::string_view> parts);

inline constexpr std::size_t kIdLength = 23;

}  // namespace dravo::ident
