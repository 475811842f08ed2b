// JSON string escaping for the records this system writes.
#include "json/text_form.h"

#include <array>
#include <cstring>

#include "json/utf8.h"

namespace dravo::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void WriteUnicodeEscape(char*& out, unsigned code) {
  out[0] = '\\';
  out[1] = 'u';
  out[2] = kHex[(code >> 12) & 0xF];
  out[3] = kHex[(code >> 8) & 0xF];
  out[4] = kHex[(code >> 4) & 0xF];
  out[5] = kHex[code & 0xF];
  out += 6;
}

// The escape for an ASCII byte, or nullptr when it is written as it is.
constexpr const char* ShortEscape(unsigned char c) {
  switch (c) {
    case '"':
      return "\\\"";
    case '\\':
      return "\\\\";
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    case '\b':
      return "\\b";
    case '\f':
      return "\\f";
    default:
      return nullptr;
  }
}

constexpr bool NeedsUnicodeEscape(unsigned char c) {
  return c < 0x20 || c == '<' || c == '>' || c == '&';
}

// The bytes written as they are, one flag per byte value: ASCII that needs no
// escape. Most texts of the records (numbers, names, timestamps) are nothing
// else, so they go out in runs rather than byte by byte.
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> plain{};
  for (unsigned c = 0; c < 0x80; ++c) {
    plain[c] = ShortEscape(static_cast<unsigned char>(c)) == nullptr &&
               !NeedsUnicodeEscape(static_cast<unsigned char>(c));
  }
  return plain;
}();

// Copies the run of plain bytes that starts at text[i] and returns its end.
// Each byte is copied as it is looked at: the texts are short, and a call to
// copy them after the search would cost more than the copying.
std::size_t WritePlainRun(char*& out, std::string_view text, std::size_t i) {
  char* p = out;
  for (; i < text.size() && kPlain[static_cast<unsigned char>(text[i])]; ++i) *p++ = text[i];
  out = p;
  return i;
}

}  // namespace

void WriteQuoted(char*& out, std::string_view text) {
  *out++ = '"';
  std::size_t i = WritePlainRun(out, text, 0);
  while (i < text.size()) {
    // text[i] is not plain: an escape, or a UTF-8 sequence.
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if (const char* escape = ShortEscape(c)) {
        out[0] = escape[0];
        out[1] = escape[1];
        out += 2;
      } else {
        WriteUnicodeEscape(out, c);
      }
      ++i;
    } else if (const std::size_t n = Utf8SequenceLength(text, i); n == 0) {
      WriteUnicodeEscape(out, 0xFFFD);
      ++i;
    } else {
      // U+2028 and U+2029 (E2 80 A8/A9) end a line in JavaScript source.
      if (n == 3 && c == 0xE2 && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
          (static_cast<unsigned char>(text[i + 2]) & 0xFE) == 0xA8) {
        WriteUnicodeEscape(out, 0x2028 | (static_cast<unsigned char>(text[i + 2]) & 1));
      } else {
        std::memcpy(out, text.data() + i, n);
        out += n;
      }
      i += n;
    }
    i = WritePlainRun(out, text, i);
  }
  *out++ = '"';
}

}  // namespace dravo::json
