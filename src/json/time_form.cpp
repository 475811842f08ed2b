// RFC 3339 time texts and the local zone offset.
#include "json/time_form.h"

#include <time.h>

#include <cstdio>

namespace dravo::json {

using std::chrono::days;
using std::chrono::seconds;

seconds LocalOffset(std::chrono::sys_seconds t) {
  const time_t tt = static_cast<time_t>(t.time_since_epoch().count());
  struct tm local;
  if (localtime_r(&tt, &local) == nullptr) return seconds{0};
  return seconds{local.tm_gmtoff};
}

Err AppendRfc3339(std::string& out, std::chrono::sys_seconds t, std::int32_t nanos,
                  seconds offset) {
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

  char buf[64];
  int n = std::snprintf(
      buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", int{date.year()}, unsigned{date.month()},
      unsigned{date.day()}, static_cast<int>(second_of_day / 3600),
      static_cast<int>(second_of_day / 60 % 60), static_cast<int>(second_of_day % 60));
  out.append(buf, n);
  if (nanos != 0) {
    n = std::snprintf(buf, sizeof buf, ".%09d", static_cast<int>(nanos));
    while (buf[n - 1] == '0') --n;
    out.append(buf, n);
  }
  if (offset.count() == 0) {
    out += 'Z';
    return std::nullopt;
  }
  // Whole minutes only: seconds of an offset (old local mean times) are dropped.
  std::int64_t minutes = offset.count() / 60;
  char sign = '+';
  if (minutes < 0) {
    sign = '-';
    minutes = -minutes;
  }
  n = std::snprintf(buf, sizeof buf, "%c%02d:%02d", sign, static_cast<int>(minutes / 60),
                    static_cast<int>(minutes % 60));
  out.append(buf, n);
  return std::nullopt;
}

}  // namespace dravo::json
