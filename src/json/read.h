// Reading JSON objects into records by key, as records of this system are
// read from queue items and exchange answers: a key matches its field without
// regard to ASCII letter case, an exact match preferred; the last of repeated
// keys wins; a value of the wrong kind leaves the field at its zero value.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "json/document.h"

namespace dravo::json {

// The value that feeds the field named `key` in this object: the member whose
// key is exactly `key` (its last appearance when repeated), else the last in
// text order whose key equals it ignoring ASCII case, else the empty document
// (also when `object` is not an object).
Document FindField(const Document& object, std::string_view key);

// Whether the keys are equal when ASCII letters are folded to one case, as
// FindField compares them.
bool EqualIgnoringAsciiCase(std::string_view a, std::string_view b);

enum class ReadResult {
  kRead,       // the value was of the field's kind and is in the field
  kAbsent,     // no such member, or null: the field is at its zero value
  kWrongKind,  // a value of another kind: the field is at its zero value
};

// Each sets `out` (to the value read, or to the zero value) and says which
// case it was.
ReadResult ReadString(const Document& object, std::string_view key, std::string& out);
// Only a number written as an integer within the int64 range is read; a
// fraction, an exponent or a value beyond the range is of the wrong kind.
ReadResult ReadInt64(const Document& object, std::string_view key, std::int64_t& out);
ReadResult ReadBool(const Document& object, std::string_view key, bool& out);

// The word for a value's kind in type error messages: string, number, bool,
// array, object, null.
std::string_view KindWord(const Document& value);

// "json: cannot unmarshal number into Go struct field TickerInfoResp.last of
// type string": a member of a record that held a value of another kind. The
// wording is the one readers of this log format already know.
std::string FieldKindError(const Document& value, std::string_view record, std::string_view key,
                           std::string_view type);
// "json: cannot unmarshal string into Go value of type ticker.TickerInfoResp":
// a value that cannot become the record at all (e.g. not an object).
std::string ValueKindError(const Document& value, std::string_view type);

}  // namespace dravo::json
