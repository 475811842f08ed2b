// Operand forms of the diagnostic lines and the joining of operands.
#include "diag/line.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "diag/float_digits.h"

namespace dravo::diag {

namespace {

// Writes v / 10^prec's fractional digits (without trailing zeros) and a '.'
// in front of them into the end of buf; returns the new start and v / 10^prec.
std::pair<int, uint64_t> FormatFraction(char* buf, int w, uint64_t v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; i++) {
    int digit = static_cast<int>(v % 10);
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return {w, v};
}

int FormatUint(char* buf, int w, uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

}  // namespace

void AppendFloat(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
    return;
  }
  // Written into a buffer of its own and appended once: every candle's lines
  // carry several floats.
  char buf[48];
  char* p = buf;
  if (std::signbit(v)) *p++ = '-';
  const double magnitude = std::fabs(v);
  if (magnitude == 0) {
    *p++ = '0';
    out.append(buf, p);
    return;
  }
  const FloatDigits d = ShortestDigits(magnitude);
  // Exponent form from a decimal exponent of 6 up or below -4, with at least
  // two exponent digits: 1e+06, 1.5e-07.
  if (d.exponent >= -4 && d.exponent < 6) {
    out.append(buf, WritePlain(p, d));
    return;
  }
  out.append(buf, WriteScientific(p, d, 2));
}

std::string FormatFloat(double v) {
  std::string out;
  AppendFloat(out, v);
  return out;
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  bool neg = ns < 0;
  uint64_t u = neg ? -static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);
  char buf[40];
  int w = sizeof buf;
  if (u < 1'000'000'000ULL) {
    // Below one second: a single unit with a fraction.
    int prec = 0;
    buf[--w] = 's';
    if (u < 1'000ULL) {
      buf[--w] = 'n';
    } else if (u < 1'000'000ULL) {
      prec = 3;
      buf[--w] = '\xb5';  // U+00B5 MICRO SIGN in UTF-8: C2 B5
      buf[--w] = '\xc2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    auto [nw, rest] = FormatFraction(buf, w, u, prec);
    w = FormatUint(buf, nw, rest);
  } else {
    // Hours, minutes and seconds with a fraction of the seconds: 1h2m3.5s.
    buf[--w] = 's';
    auto [nw, rest] = FormatFraction(buf, w, u, 9);
    w = FormatUint(buf, nw, rest % 60);
    rest /= 60;
    if (rest > 0) {
      buf[--w] = 'm';
      w = FormatUint(buf, w, rest % 60);
      rest /= 60;
      if (rest > 0) {
        buf[--w] = 'h';
        w = FormatUint(buf, w, rest);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

std::string FormatList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); i++) {
    if (i > 0) out += ' ';
    out += items[i];
  }
  out += ']';
  return out;
}

std::string FormatRecord(const std::vector<std::string>& fields) {
  std::string out = "{";
  for (size_t i = 0; i < fields.size(); i++) {
    if (i > 0) out += ' ';
    out += fields[i];
  }
  out += '}';
  return out;
}

std::string FormatRecordRef(const std::vector<std::string>& fields) {
  return "&" + FormatRecord(fields);
}

namespace {

void AppendTwoDigits(std::string& out, long v) {
  out += static_cast<char>('0' + v / 10);
  out += static_cast<char>('0' + v % 10);
}

}  // namespace

// Written digit by digit: this form is printed for every candle, and the
// printf family costs several times as much.
void AppendUnixTime(std::string& out, int64_t unix_seconds, int64_t nanos) {
  std::time_t tt = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  if (localtime_r(&tt, &tm) == nullptr) {
    out += "<invalid time>";
    return;
  }
  const long long year = static_cast<long long>(tm.tm_year) + 1900;
  if (year >= 0 && year <= 9999) {
    AppendTwoDigits(out, static_cast<long>(year / 100));
    AppendTwoDigits(out, static_cast<long>(year % 100));
  } else {
    out += std::to_string(year);
  }
  out += '-';
  AppendTwoDigits(out, tm.tm_mon + 1);
  out += '-';
  AppendTwoDigits(out, tm.tm_mday);
  out += ' ';
  AppendTwoDigits(out, tm.tm_hour);
  out += ':';
  AppendTwoDigits(out, tm.tm_min);
  out += ':';
  AppendTwoDigits(out, tm.tm_sec);
  if (nanos != 0) {
    char frac[9];
    int64_t rest = nanos;
    for (int i = 8; i >= 0; i--, rest /= 10) frac[i] = static_cast<char>('0' + rest % 10);
    int len = 9;
    while (len > 0 && frac[len - 1] == '0') len--;
    out += '.';
    out.append(frac, len);
  }
  long off = tm.tm_gmtoff;
  long a = off < 0 ? -off : off;
  out += ' ';
  out += off < 0 ? '-' : '+';
  AppendTwoDigits(out, a / 3600);
  AppendTwoDigits(out, (a % 3600) / 60);
  out += ' ';
  out += tm.tm_zone != nullptr ? tm.tm_zone : "UTC";
}

std::string FormatUnixTime(int64_t unix_seconds, int64_t nanos) {
  std::string out;
  out.reserve(48);
  AppendUnixTime(out, unix_seconds, nanos);
  return out;
}

std::string Operand(const std::vector<std::string>& items) { return FormatList(items); }

namespace {

thread_local std::string kept_line;
thread_local bool kept_line_taken = false;
// A text grown past this by an unusually long line is let go rather than
// held for the rest of the thread's life.
constexpr std::size_t kKeptLineRoom = 64 * 1024;

}  // namespace

LineText::LineText() : kept_(!kept_line_taken) {
  if (kept_) {
    kept_line_taken = true;
    text_.swap(kept_line);
    text_.clear();
  }
  text_.reserve(128);
}

LineText::~LineText() {
  if (!kept_) return;
  if (text_.capacity() <= kKeptLineRoom) kept_line.swap(text_);
  kept_line_taken = false;
}

namespace {

bool IsC0OrDel(unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; }
// U+0080 to U+009F in UTF-8: C2 80 to C2 9F.
bool IsC1At(std::string_view text, size_t i) {
  return static_cast<unsigned char>(text[i]) == 0xc2 && i + 1 < text.size() &&
         static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
         static_cast<unsigned char>(text[i + 1]) <= 0x9f;
}

constexpr char kHex[] = "0123456789abcdef";

// Whether any of the eight bytes in `w` is below 0x20, DEL or 0xC2 (a tab
// counts too: the byte loop then looks at it one by one). Every line's text
// passes through here, so eight bytes are looked at in one step.
bool MayNeedEscape(uint64_t w) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHighs = 0x8080808080808080ULL;
  const auto zero_byte = [](uint64_t x) { return (x - kOnes) & ~x & kHighs; };
  const uint64_t below_space = (w - kOnes * 0x20) & ~w & kHighs;
  return (below_space | zero_byte(w ^ (kOnes * 0x7f)) | zero_byte(w ^ (kOnes * 0xc2))) != 0;
}

}  // namespace

void AppendEscaped(std::string& line, std::string_view text) {
  size_t plain = 0;  // start of the run not yet appended
  for (size_t i = 0; i < text.size(); ++i) {
    while (i + 8 <= text.size()) {
      uint64_t w;
      std::memcpy(&w, text.data() + i, sizeof w);
      if (MayNeedEscape(w)) break;
      i += 8;
    }
    if (i >= text.size()) break;
    const auto c = static_cast<unsigned char>(text[i]);
    if (!IsC0OrDel(c) && !IsC1At(text, i)) continue;
    line.append(text.substr(plain, i - plain));
    if (c == '\r') {
      line += "\\r";
    } else if (c == '\n') {
      line += "\\n";
    } else if (c == 0xc2) {
      const auto next = static_cast<unsigned char>(text[++i]);
      line += "\\u00";
      line += kHex[next >> 4];
      line += kHex[next & 0xf];
    } else {
      line += "\\x";
      line += kHex[c >> 4];
      line += kHex[c & 0xf];
    }
    plain = i + 1;
  }
  line.append(text.substr(plain));
}

std::string Escaped(std::string_view text) {
  std::string out;
  AppendEscaped(out, text);
  return out;
}

}  // namespace dravo::diag
