// A small streaming JSON writer for the records this system produces (ticker,
// candle and request records): no spaces, commas placed automatically, and the
// text, number and time forms that readers of these records rely on.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "diag/error.h"

namespace dravo::json {

class Writer {
 public:
  Writer& BeginObject();
  Writer& EndObject();
  Writer& BeginArray();
  Writer& EndArray();
  // The key of the next member; the value follows with any of the calls below.
  Writer& Key(std::string_view key);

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
    const auto s = std::chrono::floor<std::chrono::seconds>(t);
    return WriteTime(s, SubsecondNanos(t - s), std::nullopt);
  }
  template <class D>
  Writer& Time(std::chrono::sys_time<D> t, std::chrono::seconds offset) {
    const auto s = std::chrono::floor<std::chrono::seconds>(t);
    return WriteTime(s, SubsecondNanos(t - s), offset);
  }

  // False once any value could not be encoded; err() then says why (the
  // first such error) and the text is not valid JSON.
  bool ok() const { return !err_.has_value(); }
  const Err& err() const { return err_; }
  const std::string& text() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  template <class Sub>
  static std::int32_t SubsecondNanos(Sub sub) {
    return static_cast<std::int32_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(sub).count());
  }
  Writer& WriteTime(std::chrono::sys_seconds t, std::int32_t nanos,
                    std::optional<std::chrono::seconds> offset);
  // Starts a value: the comma between siblings, nothing after a key.
  void BeforeValue();
  void Fail(std::string message);

  std::string out_;
  bool need_comma_ = false;
  Err err_;
};

}  // namespace dravo::json
