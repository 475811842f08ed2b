// JSON string escaping for the records this system writes.
#include "json/text_form.h"

#include <array>
#include <cstring>

#include "json/utf8.h"

namespace dravo::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendUnicodeEscape(std::string& out, unsigned code) {
  out += "\\u";
  out += kHex[(code >> 12) & 0xF];
  out += kHex[(code >> 8) & 0xF];
  out += kHex[(code >> 4) & 0xF];
  out += kHex[code & 0xF];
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

// The end of the run of plain bytes that starts at `from`.
std::size_t PlainRunEnd(std::string_view text, std::size_t from) {
  while (from < text.size() && kPlain[static_cast<unsigned char>(text[from])]) ++from;
  return from;
}

}  // namespace

void AppendQuoted(std::string& out, std::string_view text) {
  std::size_t i = PlainRunEnd(text, 0);
  if (i == text.size()) {
    // The usual text, plain throughout: the quotes and the bytes in place.
    const std::size_t at = out.size();
    out.resize(at + text.size() + 2);
    char* p = out.data() + at;
    p[0] = '"';
    std::memcpy(p + 1, text.data(), text.size());
    p[text.size() + 1] = '"';
    return;
  }
  out += '"';
  out.append(text.data(), i);
  while (i < text.size()) {
    // text[i] is not plain: an escape, or a UTF-8 sequence.
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if (const char* escape = ShortEscape(c)) {
        out += escape;
      } else {
        AppendUnicodeEscape(out, c);
      }
      ++i;
    } else if (const std::size_t n = Utf8SequenceLength(text, i); n == 0) {
      out += "\\ufffd";
      ++i;
    } else {
      // U+2028 and U+2029 (E2 80 A8/A9) end a line in JavaScript source.
      if (n == 3 && c == 0xE2 && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
          (static_cast<unsigned char>(text[i + 2]) & 0xFE) == 0xA8) {
        AppendUnicodeEscape(out, 0x2028 | (static_cast<unsigned char>(text[i + 2]) & 1));
      } else {
        out.append(text, i, n);
      }
      i += n;
    }
    const std::size_t end = PlainRunEnd(text, i);
    out.append(text.data() + i, end - i);
    i = end;
  }
  out += '"';
}

}  // namespace dravo::json
