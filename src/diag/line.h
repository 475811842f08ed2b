// Diagnostic lines on standard output: operands joined by single spaces and a
// newline, each line handed whole to the output (diag/output.h), so lines
// never interleave. Text operands carry outside text (queue items, exchange
// answers, collector answers), so their control characters are written as
// escapes: one event is always one line, and no value can forge another.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "diag/error.h"
#include "diag/output.h"

namespace dravo::diag {

// Operand forms of the log format.
std::string FormatFloat(double v);                              // 0.1, 1e+06, 1e-05, +Inf, NaN
void AppendFloat(std::string& out, double v);                   // FormatFloat's text appended
std::string FormatDuration(std::chrono::nanoseconds d);         // 2.5s, 85.234567ms, 1m30s, 0s
std::string FormatList(const std::vector<std::string>& items);  // [a b c]
// A record: "{f1 f2 ...}"; RecordRef adds the "&" of a reference to one.
std::string FormatRecord(const std::vector<std::string>& fields);
std::string FormatRecordRef(const std::vector<std::string>& fields);
// A point in time in the process's local zone, in its default text form:
// 2024-12-11 22:00:00.5 +0800 CST (the fraction only when not zero).
std::string FormatUnixTime(int64_t unix_seconds, int64_t nanos);
void AppendUnixTime(std::string& out, int64_t unix_seconds, int64_t nanos);
// The zero point in time, which is kept in UTC.
inline constexpr std::string_view kZeroTime = "0001-01-01 00:00:00 +0000 UTC";

inline constexpr std::string_view kNil = "<nil>";

// "1 request", "3 requests": a count and its noun, for the lines on standard error.
inline std::string CountOf(int64_t n, std::string_view noun) {
  return std::to_string(n) + " " + std::string(noun) + (n == 1 ? "" : "s");
}

// Appends `text` with its control characters escaped: \r, \n and \xHH for
// the other C0 bytes and DEL, \u0080 to \u009f for the C1 controls. A tab
// stays as it is (it breaks no line; the request dump indents with it), and
// text without control characters is appended unchanged.
void AppendEscaped(std::string& line, std::string_view text);
std::string Escaped(std::string_view text);

// Text that dravo made itself and whose line breaks belong to its form (the
// header text in the record of a signed call): printed as it is. Outside
// text inside it must already be Escaped.
struct Verbatim {
  std::string text;
};

// Operand: turns one value into its printed form.
inline std::string Operand(std::string_view s) { return std::string(s); }
inline std::string Operand(const std::string& s) { return s; }
inline std::string Operand(const char* s) { return s; }
inline std::string Operand(bool b) { return b ? "true" : "false"; }
template <std::integral I>
requires(!std::same_as<I, bool> && !std::same_as<I, char>) std::string Operand(I v) {
  return std::to_string(v);
}
inline std::string Operand(double v) { return FormatFloat(v); }
inline std::string Operand(const Error& e) { return e.message; }
inline std::string Operand(const Err& e) { return e ? e->message : std::string(kNil); }
template <class Rep, class Period>
std::string Operand(std::chrono::duration<Rep, Period> d) {
  return FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(d));
}
std::string Operand(const std::vector<std::string>& items);

// An operand's printed form appended to a line: texts and error messages go
// in escaped, without a string of their own.
inline void AppendOperand(std::string& line, std::string_view s) { AppendEscaped(line, s); }
inline void AppendOperand(std::string& line, const std::string& s) { AppendEscaped(line, s); }
inline void AppendOperand(std::string& line, const char* s) { AppendEscaped(line, s); }
inline void AppendOperand(std::string& line, const Error& e) { AppendEscaped(line, e.message); }
inline void AppendOperand(std::string& line, const Err& e) {
  AppendEscaped(line, e ? std::string_view(e->message) : kNil);
}
inline void AppendOperand(std::string& line, const Verbatim& v) { line += v.text; }
// A float's form holds no control character: nothing to escape.
inline void AppendOperand(std::string& line, double v) { AppendFloat(line, v); }
template <class T>
void AppendOperand(std::string& line, const T& v) {
  AppendEscaped(line, Operand(v));
}

// The text a line is made in: one per thread, kept from line to line, so
// that a line costs no allocation of its own. A line made while another is
// being made gets a text of its own.
class LineText {
 public:
  LineText();
  ~LineText();
  LineText(const LineText&) = delete;
  LineText& operator=(const LineText&) = delete;
  std::string& text() { return text_; }

 private:
  std::string text_;
  bool kept_;  // text_ is the thread's kept text, given back at the end
};

// Prints one line: the operands' forms joined by single spaces, and a newline.
template <class... A>
void Println(const A&... operands) {
  LineText made;
  std::string& line = made.text();
  bool first = true;
  auto append = [&](const auto& operand) {
    if (!first) line += ' ';
    first = false;
    AppendOperand(line, operand);
  };
  (append(operands), ...);
  line += '\n';
  WriteLine(line);
}

}  // namespace dravo::diag
