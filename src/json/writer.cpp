// The record writer: structure and commas; the value forms live in
// text_form, number_form and time_form.
#include "json/writer.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "json/number_form.h"
#include "json/text_form.h"
#include "json/time_form.h"

namespace dravo::json {

Writer::Writer() { out_.resize(kInitialRoom); }

const std::string& Writer::text() const {
  // Cuts off the unwritten room so that the string is exactly the text. The reference shows it
  // only until the next write, which grows this same string again.
  out_.resize(used_);
  return out_;
}

std::string Writer::Take() {
  out_.resize(used_);
  used_ = 0;
  return std::move(out_);
}

char* Writer::Room(std::size_t n) {
  // Growth at least doubles the string: with 500 of 512 bytes used, a request for 100 finds 12 and
  // resizes to max(600, 1024) = 1024. A resize may move the bytes, so pointers from an earlier
  // call no longer hold.
  if (out_.size() - used_ < n) out_.resize(std::max(used_ + n, 2 * out_.size()));
  return out_.data() + used_;
}

char* Writer::StartValue(std::size_t n) {
  // The extra byte is for the comma. used_ stays put here: comma and value count as text only once
  // the caller passes their end to Done.
  char* p = Room(n + 1);
  if (need_comma_) *p++ = ',';
  need_comma_ = true;
  return p;
}

void Writer::Put(char c) {
  *Room(1) = c;
  ++used_;
}

void Writer::PutValue(std::string_view text) {
  char* p = StartValue(text.size());
  std::memcpy(p, text.data(), text.size());
  Done(p + text.size());
}

void Writer::Fail(std::string message) {
  if (!err_) err_ = Error{std::move(message)};
}

Writer& Writer::BeginObject() {
  PutValue("{");
  // The first member takes no comma; its own StartValue sets the flag for the next one.
  need_comma_ = false;
  return *this;
}

Writer& Writer::EndObject() {
  // Put bypasses the comma logic, so none lands before the closing brace.
  Put('}');
  need_comma_ = true;
  return *this;
}

Writer& Writer::BeginArray() {
  PutValue("[");
  need_comma_ = false;
  return *this;
}

Writer& Writer::EndArray() {
  Put(']');
  need_comma_ = true;
  return *this;
}

Writer& Writer::Key(std::string_view key) {
  char* p = StartValue(QuotedRoom(key.size()) + 1);
  WriteQuoted(p, key);
  *p++ = ':';
  Done(p);
  need_comma_ = false;
  return *this;
}

Writer& Writer::Key(KnownKey key) {
  char* p = StartValue(key.text.size() + 3);
  *p++ = '"';
  std::memcpy(p, key.text.data(), key.text.size());
  p += key.text.size();
  *p++ = '"';
  *p++ = ':';
  Done(p);
  need_comma_ = false;
  return *this;
}

Writer& Writer::String(std::string_view text) {
  char* p = StartValue(QuotedRoom(text.size()));
  WriteQuoted(p, text);
  Done(p);
  return *this;
}

Writer& Writer::Int(std::int64_t v) {
  // INT64_MIN, the longest value, takes a sign and 19 digits, so 20 bytes suffice.
  char* p = StartValue(20);
  Done(std::to_chars(p, p + 20, v).ptr);
  return *this;
}

Writer& Writer::Uint(std::uint64_t v) {
  char* p = StartValue(20);
  Done(std::to_chars(p, p + 20, v).ptr);
  return *this;
}

Writer& Writer::Float(double v) {
  char* p = StartValue(kFloatRoom);
  if (!WriteFloat(p, v)) {
    Fail(std::string("json: unsupported value: ") + (v != v ? "NaN" : v > 0 ? "+Inf" : "-Inf"));
  }
  Done(p);
  return *this;
}

Writer& Writer::Bool(bool v) {
  PutValue(v ? "true" : "false");
  return *this;
}

Writer& Writer::Null() {
  PutValue("null");
  return *this;
}

Writer& Writer::Raw(std::string_view json) {
  PutValue(json);
  return *this;
}

Writer& Writer::WriteTime(std::chrono::sys_seconds t, std::int32_t nanos,
                          std::optional<std::chrono::seconds> offset) {
  if (!offset) {
    offset = (t == kZeroTime && nanos == 0) ? std::chrono::seconds{0} : LocalOffset(t);
  }
  char* p = StartValue(kRfc3339Room + 2);
  // The text starts one byte in, leaving p for the opening quote, written only on success. On an
  // error Done(p) ends the text where the value would have started, after any comma.
  char* text = p + 1;
  if (Err e = WriteRfc3339(text, t, nanos, *offset)) {
    Done(p);
    Fail("json: error calling MarshalJSON for type time.Time: " + e->message);
    return *this;
  }
  *p = '"';
  *text++ = '"';
  Done(text);
  return *this;
}

}  // namespace dravo::json
