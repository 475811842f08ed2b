// Builds syntax error messages from the error offset, a light re-scan of the
// text before it and the parser's container context.
#include "json/parse_error.h"

#include <cstdio>

namespace dravo::json {

namespace {

bool IsSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsNumberChar(unsigned char c) {
  return (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-';
}

// What the text before the error offset looks like, read with just enough
// grammar to tell strings from structure.
struct Before {
  bool in_string = false;
  bool in_escape = false;   // right after a backslash
  int hex_digits_left = 0;  // inside \uXXXX
  unsigned char last = 0;   // last structural byte outside strings; '"' for a string; 0: none
};

Before ScanBefore(std::string_view text, std::size_t offset) {
  Before b;
  for (std::size_t i = 0; i < offset; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (!b.in_string) {
      if (c == '"') b.in_string = true;
      if (!IsSpace(c)) b.last = c;
    } else if (b.hex_digits_left > 0) {
      --b.hex_digits_left;
    } else if (b.in_escape) {
      b.in_escape = false;
      if (c == 'u') b.hex_digits_left = 4;
    } else if (c == '\\') {
      b.in_escape = true;
    } else if (c == '"') {
      b.in_string = false;
    }
  }
  return b;
}

std::string Invalid(unsigned char c, std::string_view where) {
  return "invalid character " + QuoteChar(c) + " " + std::string(where);
}

// A literal (true, false, null) that starts at offset and goes wrong inside;
// empty when the text there is the whole literal.
std::string DescribeLiteral(std::string_view text, std::size_t offset) {
  const auto c = static_cast<unsigned char>(text[offset]);
  const std::string_view word = c == 't' ? "true" : c == 'f' ? "false" : "null";
  for (std::size_t i = 1; i < word.size(); ++i) {
    if (offset + i >= text.size()) return std::string(kUnexpectedEnd);
    if (text[offset + i] != word[i]) {
      return Invalid(static_cast<unsigned char>(text[offset + i]),
                     "in literal " + std::string(word) + " (expecting " +
                         QuoteChar(static_cast<unsigned char>(word[i])) + ")");
    }
  }
  return {};
}

// The bad byte inside a number, judged by the byte before it; empty when the
// number before it is complete.
std::string DescribeNumber(std::string_view text, std::size_t offset) {
  std::size_t start = offset;
  while (start > 0 && IsNumberChar(static_cast<unsigned char>(text[start - 1]))) --start;
  if (start == offset || !(text[start] == '-' || (text[start] >= '0' && text[start] <= '9'))) {
    return {};
  }
  const auto c = static_cast<unsigned char>(text[offset]);
  const char prev = text[offset - 1];
  if (prev == '.') return Invalid(c, "after decimal point in numeric literal");
  if (prev == 'e' || prev == 'E' || prev == '+' || (prev == '-' && offset - 1 > start)) {
    return Invalid(c, "in exponent of numeric literal");
  }
  if (prev == '-') return Invalid(c, "in numeric literal");
  return {};
}

}  // namespace

std::string QuoteChar(unsigned char c) {
  switch (c) {
    case '\'':
      return R"('\'')";
    case '"':
      return R"('"')";
    case '\\':
      return R"('\\')";
    case '\a':
      return R"('\a')";
    case '\b':
      return R"('\b')";
    case '\f':
      return R"('\f')";
    case '\n':
      return R"('\n')";
    case '\r':
      return R"('\r')";
    case '\t':
      return R"('\t')";
    case '\v':
      return R"('\v')";
    default:
      break;
  }
  char buf[16];
  if (c < 0x20 || c == 0x7F) {
    std::snprintf(buf, sizeof buf, "'\\x%02x'", c);
  } else if (c < 0x7F) {
    std::snprintf(buf, sizeof buf, "'%c'", c);
  } else if (c <= 0xA0 || c == 0xAD) {  // C1 controls, no-break space, soft hyphen
    std::snprintf(buf, sizeof buf, "'\\u%04x'", c);
  } else {  // U+00A1..U+00FF in UTF-8
    std::snprintf(buf, sizeof buf, "'%c%c'", static_cast<char>(0xC0 | (c >> 6)),
                  static_cast<char>(0x80 | (c & 0x3F)));
  }
  return buf;
}

std::string DescribeTrailingText(unsigned char c) { return Invalid(c, "after top-level value"); }

std::string DescribeSyntaxError(std::string_view text, std::size_t offset, ParseContext context) {
  if (offset >= text.size()) return std::string(kUnexpectedEnd);
  const auto c = static_cast<unsigned char>(text[offset]);
  const Before before = ScanBefore(text, offset);
  if (before.in_string) {
    if (before.in_escape) return Invalid(c, "in string escape code");
    if (before.hex_digits_left > 0) return Invalid(c, R"(in \u hexadecimal character escape)");
    if (c < 0x20) return Invalid(c, "in string literal");
    // The parser refuses a \u escape that is half of a surrogate pair.
    return R"(invalid surrogate pair in \u escape of string literal)";
  }
  using Container = ParseContext::Container;
  const bool key_expected =
      before.last == '{' || (before.last == ',' && context.innermost == Container::kObject);
  if (key_expected) return Invalid(c, "looking for beginning of object key string");
  const bool value_expected = before.last == 0 || before.last == ':' || before.last == '[' ||
                              (before.last == ',' && context.innermost == Container::kArray);
  if (value_expected && (c == 't' || c == 'f' || c == 'n')) {
    if (std::string literal = DescribeLiteral(text, offset); !literal.empty()) return literal;
  }
  if (offset > 0) {
    if (std::string number = DescribeNumber(text, offset); !number.empty()) return number;
  }
  if (value_expected) return Invalid(c, "looking for beginning of value");
  switch (context.innermost) {
    case Container::kObject:
      return Invalid(c, context.after_key ? "after object key" : "after object key:value pair");
    case Container::kArray:
      return Invalid(c, "after array element");
    case Container::kNone:
      break;
  }
  return DescribeTrailingText(c);
}

}  // namespace dravo::json
