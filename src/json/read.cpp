// Field look-up by key and the typed field readers.
#include "json/read.h"

#include <charconv>

namespace dravo::json {

namespace {

// Bytes of 0x80 and above pass unchanged, so letters outside ASCII must match byte for byte.
char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool EqualIgnoringAsciiCase(std::string_view a, std::string_view b) {
  // Folding never changes a length, and equal sizes keep b[i] in range below.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

Document FindField(const Document& object, std::string_view key) {
  // The document keeps one member per exact key, holding its last value.
  const Document::Member* folded = nullptr;
  // An exact match ends the search at once, while a folded match is only remembered and replaced
  // by a later one: for key "last", members "Last" then "LAST" give the value of "LAST", unless
  // "last" itself is present.
  for (const Document::Member& m : object.Members()) {
    if (m.key == key) return m.value;
    if (EqualIgnoringAsciiCase(m.key, key)) folded = &m;
  }
  return folded ? folded->value : Document();
}

ReadResult ReadString(const Document& object, std::string_view key, std::string& out) {
  // Clearing first gives the early returns their zero value; key is read only afterwards, so it
  // must not view out.
  out.clear();
  const Document v = FindField(object, key);
  if (v.IsAbsent() || v.IsNull()) return ReadResult::kAbsent;
  if (!v.IsString()) return ReadResult::kWrongKind;
  out = v.String();
  return ReadResult::kRead;
}

ReadResult ReadInt64(const Document& object, std::string_view key, std::int64_t& out) {
  out = 0;
  const Document v = FindField(object, key);
  if (v.IsAbsent() || v.IsNull()) return ReadResult::kAbsent;
  // There is no kind check before this: a value without number text fails the empty test below.
  const std::string_view text = v.NumberText();
  // Parsed apart from out, because from_chars stores 12 for "12.5" before the end check rejects
  // it; out then stays 0.
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at '.', 'e' or 'E'; a number only counts when it used every byte.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
    return ReadResult::kWrongKind;
  }
  out = value;
  return ReadResult::kRead;
}

ReadResult ReadBool(const Document& object, std::string_view key, bool& out) {
  out = false;
  const Document v = FindField(object, key);
  if (v.IsAbsent() || v.IsNull()) return ReadResult::kAbsent;
  if (!v.IsBool()) return ReadResult::kWrongKind;
  out = v.Bool();
  return ReadResult::kRead;
}

std::string_view KindWord(const Document& value) {
  switch (value.kind()) {
    case Kind::kString:
      return "string";
    case Kind::kNumber:
      return "number";
    case Kind::kBool:
      return "bool";
    case Kind::kArray:
      return "array";
    case Kind::kObject:
      return "object";
    case Kind::kNull:
    case Kind::kAbsent:
      break;
  }
  // Null and absent values share this word.
  return "null";
}

std::string FieldKindError(const Document& value, std::string_view record, std::string_view key,
                           std::string_view type) {
  // Only the value's kind enters the message, not its content.
  std::string m = "json: cannot unmarshal ";
  m += KindWord(value);
  m += " into Go struct field ";
  m += record;
  m += '.';
  m += key;
  m += " of type ";
  m += type;
  return m;
}

std::string ValueKindError(const Document& value, std::string_view type) {
  std::string m = "json: cannot unmarshal ";
  m += KindWord(value);
  m += " into Go value of type ";
  m += type;
  return m;
}

}  // namespace dravo::json
