/*
 * Walks the text once, copying a well-formed UTF-8 sequence whole and writing a control character
 * or stray byte as an ASCII escape.
 */
#include "json/quote.h"

#include "json/utf8.h"

namespace dravo::json {

std::string QuoteText(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    const size_t n = Utf8SequenceLength(text, i);
    // Since i is inside the text, n is 0 only for a byte of 0x80 or above, which then falls to the
    // default case.
    if (n == 0 || (c < 0x20) || c == 0x7f) {
      switch (c) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          // Two digits, high half first: 0x1b becomes \x1b.
          out += "\\x";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
      }
      ++i;
      continue;
    }
    if (c == '"' || c == '\\') out += '\\';
    out.append(text.substr(i, n));
    i += n;
  }
  out += '"';
  return out;
}

}  // namespace dravo::json
