// The record writer: structure and commas; the value forms live in
// text_form, number_form and time_form.
#include "json/writer.h"

#include <charconv>

#include "json/number_form.h"
#include "json/text_form.h"
#include "json/time_form.h"

namespace dravo::json {

void Writer::BeforeValue() {
  if (need_comma_) out_ += ',';
  need_comma_ = true;
}

void Writer::Fail(std::string message) {
  if (!err_) err_ = Error{std::move(message)};
}

Writer& Writer::BeginObject() {
  BeforeValue();
  out_ += '{';
  need_comma_ = false;
  return *this;
}

Writer& Writer::EndObject() {
  out_ += '}';
  need_comma_ = true;
  return *this;
}

Writer& Writer::BeginArray() {
  BeforeValue();
  out_ += '[';
  need_comma_ = false;
  return *this;
}

Writer& Writer::EndArray() {
  out_ += ']';
  need_comma_ = true;
  return *this;
}

Writer& Writer::Key(std::string_view key) {
  BeforeValue();
  AppendQuoted(out_, key);
  out_ += ':';
  need_comma_ = false;
  return *this;
}

Writer& Writer::String(std::string_view text) {
  BeforeValue();
  AppendQuoted(out_, text);
  return *this;
}

Writer& Writer::Int(std::int64_t v) {
  BeforeValue();
  char buf[24];
  out_.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
  return *this;
}

Writer& Writer::Uint(std::uint64_t v) {
  BeforeValue();
  char buf[24];
  out_.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
  return *this;
}

Writer& Writer::Float(double v) {
  BeforeValue();
  if (!AppendFloat(out_, v)) {
    Fail(std::string("json: unsupported value: ") + (v != v ? "NaN" : v > 0 ? "+Inf" : "-Inf"));
  }
  return *this;
}

Writer& Writer::Bool(bool v) {
  BeforeValue();
  out_ += v ? "true" : "false";
  return *this;
}

Writer& Writer::Null() {
  BeforeValue();
  out_ += "null";
  return *this;
}

Writer& Writer::Raw(std::string_view json) {
  BeforeValue();
  out_ += json;
  return *this;
}

Writer& Writer::WriteTime(std::chrono::sys_seconds t, std::int32_t nanos,
                          std::optional<std::chrono::seconds> offset) {
  BeforeValue();
  if (!offset) {
    offset = (t == kZeroTime && nanos == 0) ? std::chrono::seconds{0} : LocalOffset(t);
  }
  out_ += '"';
  if (Err e = AppendRfc3339(out_, t, nanos, *offset)) {
    out_.pop_back();
    Fail("json: error calling MarshalJSON for type time.Time: " + e->message);
    return *this;
  }
  out_ += '"';
  return *this;
}

}  // namespace dravo::json
