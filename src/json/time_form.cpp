// RFC 3339 time texts and the local zone offset.
#include "json/time_form.h"

#include <time.h>

#include <array>
#include <cstring>

namespace dravo::json {

using std::chrono::days;
using std::chrono::seconds;

namespace {

// "00" to "99", so that digits are written two at a time.
constexpr std::array<char, 200> kPairs = [] {
  std::array<char, 200> pairs{};
  for (int i = 0; i < 100; ++i) {
    pairs[2 * i] = static_cast<char>('0' + i / 10);
    pairs[2 * i + 1] = static_cast<char>('0' + i % 10);
  }
  return pairs;
}();

// Writes v, which has at most `width` decimal digits, as exactly `width`
// digits with leading zeros, and returns the end.
char* PutDigits(char* p, unsigned v, int width) {
  char* q = p + width;
  for (; q - p >= 2; v /= 100) {
    q -= 2;
    std::memcpy(q, &kPairs[2 * (v % 100)], 2);
  }
  if (q > p) *--q = static_cast<char>('0' + v % 10);
  return p + width;
}

}  // namespace

seconds LocalOffset(std::chrono::sys_seconds t) {
  const time_t tt = static_cast<time_t>(t.time_since_epoch().count());
  struct tm local;
  if (localtime_r(&tt, &local) == nullptr) return seconds{0};
  return seconds{local.tm_gmtoff};
}

Err WriteRfc3339(char*& out, std::chrono::sys_seconds t, std::int32_t nanos, seconds offset) {
  if (offset >= std::chrono::hours{24} || offset <= -std::chrono::hours{24}) {
    return MakeErr("Time.MarshalJSON: timezone hour outside of range [0,23]");
  }
  std::int64_t local = 0;
  if (__builtin_add_overflow(t.time_since_epoch().count(), offset.count(), &local)) {
    return MakeErr("Time.MarshalJSON: year outside of range [0,9999]");
  }
  // Days from 1970-01-01 to 0000-01-01 and to 10000-01-01 (proleptic Gregorian).
  constexpr std::int64_t kFirstDay = -719528, kEndDay = 2932897;
  std::int64_t day = local / 86400, second_of_day = local % 86400;
  if (second_of_day < 0) {
    second_of_day += 86400;
    --day;
  }
  if (day < kFirstDay || day >= kEndDay) {
    return MakeErr("Time.MarshalJSON: year outside of range [0,9999]");
  }
  const std::chrono::year_month_day date{std::chrono::sys_days{days{day}}};

  char* p = out;
  p = PutDigits(p, static_cast<unsigned>(int{date.year()}), 4);
  *p++ = '-';
  p = PutDigits(p, unsigned{date.month()}, 2);
  *p++ = '-';
  p = PutDigits(p, unsigned{date.day()}, 2);
  *p++ = 'T';
  p = PutDigits(p, static_cast<unsigned>(second_of_day / 3600), 2);
  *p++ = ':';
  p = PutDigits(p, static_cast<unsigned>(second_of_day / 60 % 60), 2);
  *p++ = ':';
  p = PutDigits(p, static_cast<unsigned>(second_of_day % 60), 2);
  if (nanos != 0) {
    *p++ = '.';
    p = PutDigits(p, static_cast<unsigned>(nanos), 9);
    while (p[-1] == '0') --p;
  }
  if (offset.count() == 0) {
    *p++ = 'Z';
  } else {
    // Whole minutes only: seconds of an offset (old local mean times) are dropped.
    std::int64_t minutes = offset.count() / 60;
    *p++ = minutes < 0 ? '-' : '+';
    if (minutes < 0) minutes = -minutes;
    p = PutDigits(p, static_cast<unsigned>(minutes / 60), 2);
    *p++ = ':';
    p = PutDigits(p, static_cast<unsigned>(minutes % 60), 2);
  }
  out = p;
  return std::nullopt;
}

Err AppendRfc3339(std::string& out, std::chrono::sys_seconds t, std::int32_t nanos,
                  seconds offset) {
  char buf[kRfc3339Room];
  char* end = buf;
  if (Err err = WriteRfc3339(end, t, nanos, offset)) return err;
  out.append(buf, end);
  return std::nullopt;
}

}  // namespace dravo::json
