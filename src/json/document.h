// A dynamic JSON document: a parsed value tree that keeps every number as its
// exact text until a getter converts it, with look-ups that never fail.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "diag/error.h"

namespace dravo::json {

class Writer;

enum class Kind { kAbsent, kNull, kBool, kNumber, kString, kArray, kObject };

// A handle on one value of a parsed tree; copies are cheap and share the
// tree, which is never changed after parsing, so any number of tasks may read
// it. A default-made Document is the empty document: what a look-up gives when
// there is nothing to find.
class Document {
 public:
  struct Member;

  Document() = default;

  Kind kind() const;
  bool IsAbsent() const { return kind() == Kind::kAbsent; }
  bool IsNull() const { return kind() == Kind::kNull; }
  bool IsBool() const { return kind() == Kind::kBool; }
  bool IsNumber() const { return kind() == Kind::kNumber; }
  bool IsString() const { return kind() == Kind::kString; }
  bool IsArray() const { return kind() == Kind::kArray; }
  bool IsObject() const { return kind() == Kind::kObject; }

  // The member with exactly this key when this is an object that has one;
  // otherwise the empty document. Chains never fail: Get("a").Get("b").
  Document Get(std::string_view key) const;

  // A JSON string gives its text; anything else the empty text.
  std::string String() const;
  // A number written as a decimal integer (optional minus, digits) gives its
  // value, clamped to the int64 range; a fraction or exponent (1.0, 1e2) and
  // anything that is not a number (the string "2" included) give 0.
  std::int64_t Int() const;
  // True only for JSON true.
  bool Bool() const;
  // The number exactly as written in the text (-0.50, 1e400); empty for
  // anything that is not a number.
  std::string_view NumberText() const;

  // The items of an array, in order; empty for anything else.
  const std::vector<Document>& Items() const;
  // The members of an object in text order, a repeated key only once, at its
  // last appearance and with the value given there; empty for anything else.
  const std::vector<Member>& Members() const;

  // The value as JSON text: numbers keep their text, strings are written in
  // the record form (json/text_form.h), object members in ascending key order
  // as for any JSON map; the empty document writes null.
  std::string Json() const;
  void WriteTo(Writer& w) const;

  struct Node;

 private:
  friend class TreeBuilder;
  explicit Document(std::shared_ptr<const Node> node) : node_(std::move(node)) {}

  std::shared_ptr<const Node> node_;
};

struct Document::Member {
  std::string key;
  Document value;
};

// Whether text after the first value is allowed.
enum class Trailing {
  kIgnore,  // only the first JSON value counts; whatever follows is not looked at
  kReject,  // only whitespace may follow
};

struct ParseResult {
  Document doc;  // the empty document when err is set
  Err err;       // e.g. "unexpected end of JSON input"
};

// Parses the first JSON value of the text. Strings with invalid UTF-8 are
// accepted, each bad byte read as U+FFFD; nesting deeper than kMaxDepth is
// refused so that no input can exhaust the stack.
ParseResult Parse(std::string_view text, Trailing trailing = Trailing::kIgnore);

// Far beyond any record this system reads, and shallow enough that building,
// re-encoding and releasing the deepest tree take well under a megabyte of
// stack even in sanitizer builds.
inline constexpr std::size_t kMaxDepth = 1000;

}  // namespace dravo::json
