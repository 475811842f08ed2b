// A small streaming JSON writer for the records this system produces (ticker,
// candle and request records): no spaces, commas placed automatically, and the
// text, number and time forms that readers of these records rely on.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "diag/error.h"

namespace dravo::json {

// A key of the program's own ("Open"_key), checked when the program is built
// to need no escape: written as it is, without a look at its bytes.
struct KnownKey {
  std::string_view text;
};

inline namespace literals {

consteval KnownKey operator""_key(const char* key, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    const auto c = static_cast<unsigned char>(key[i]);
    if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&') {
      throw "a known key must be printable ASCII that JSON writes as it is";
    }
  }
  return KnownKey{std::string_view(key, n)};
}

}  // namespace literals

class Writer {
 public:
  Writer();

  Writer& BeginObject();
  Writer& EndObject();
  Writer& BeginArray();
  Writer& EndArray();
  // The key of the next member; the value follows with any of the calls below.
  Writer& Key(std::string_view key);
  Writer& Key(KnownKey key);

  Writer& String(std::string_view text);
  Writer& Int(std::int64_t v);
  Writer& Uint(std::uint64_t v);
  // A non-finite value is an encoding error (see ok()).
  Writer& Float(double v);
  Writer& Bool(bool v);
  Writer& Null();
  // A value that is already JSON text, written unchanged.
  Writer& Raw(std::string_view json);

  // A point in time as an RFC 3339 text, at the offset of the process's local
  // zone at that instant (kZeroTime, the unset time, is written in UTC), or at
  // the given offset. A year outside 0..9999 is an encoding error.
  template <class D>
  Writer& Time(std::chrono::sys_time<D> t) {
    const auto [s, nanos] = Split(t);
    return WriteTime(s, nanos, std::nullopt);
  }
  template <class D>
  Writer& Time(std::chrono::sys_time<D> t, std::chrono::seconds offset) {
    const auto [s, nanos] = Split(t);
    return WriteTime(s, nanos, offset);
  }

  // False once any value could not be encoded; err() then says why (the
  // first such error) and the text is not valid JSON.
  bool ok() const { return !err_.has_value(); }
  const Err& err() const { return err_; }
  const std::string& text() const;
  std::string Take();

 private:
  // Whole seconds (rounded down) and the nanoseconds after them. Done on the
  // tick count, because chrono::floor overflows near the ends of the range
  // (a millisecond count of INT64_MIN is a valid, if unwritable, instant).
  template <class D>
  static std::pair<std::chrono::sys_seconds, std::int32_t> Split(std::chrono::sys_time<D> t) {
    using Period = typename D::period;
    if constexpr (Period::num == 1 && Period::den > 1) {
      static_assert(Period::den <= 1'000'000'000, "finer than nanoseconds");
      std::int64_t q = t.time_since_epoch().count() / Period::den;
      std::int64_t r = t.time_since_epoch().count() % Period::den;
      if (r < 0) {
        r += Period::den;
        --q;
      }
      return {std::chrono::sys_seconds{std::chrono::seconds{q}},
              static_cast<std::int32_t>(r * (1'000'000'000 / Period::den))};
    } else {
      return {std::chrono::time_point_cast<std::chrono::seconds>(t), 0};
    }
  }
  Writer& WriteTime(std::chrono::sys_seconds t, std::int32_t nanos,
                    std::optional<std::chrono::seconds> offset);
  // Room for n more bytes after the text, and where they start. The value
  // forms are written straight into it, so that a value costs no call into
  // the string but for the rare growth.
  char* Room(std::size_t n);
  // The text now ends at `end`, within the room.
  void Done(char* end) { used_ = static_cast<std::size_t>(end - out_.data()); }
  // Starts a value of at most n bytes: the comma between siblings, nothing
  // after a key. Returns where the value goes.
  char* StartValue(std::size_t n);
  void PutValue(std::string_view text);
  void Put(char c);
  void Fail(std::string message);

  // The records are a few hundred bytes: room for them is taken at once
  // rather than by doubling from the few bytes an empty string holds (a
  // candle with its row is some 330 bytes, and a text asks for room for
  // each of its bytes to become an escape).
  static constexpr std::size_t kInitialRoom = 512;

  // The first used_ bytes are the text; the rest is room not yet written.
  // text() cuts the string to the text, and writing grows it again.
  mutable std::string out_;
  std::size_t used_ = 0;
  bool need_comma_ = false;
  Err err_;
};

}  // namespace dravo::json
