// Bar minutes and candle lifetime.
#include "candle/bar_minutes.h"

#include <cmath>
#include <string>
#include <string_view>

#include "diag/line.h"
#include "json/utf8.h"

namespace dravo::candle {

namespace {

// The first three code points of the bar, each as its own text, and how
// many there are in all: no more are ever looked at.
struct Characters {
  std::string_view first[3];
  size_t count = 0;
};

Characters CharactersOf(std::string_view bar) {
  Characters chars;
  for (size_t i = 0; i < bar.size();) {
    size_t n = json::Utf8SequenceLength(bar, i);
    if (n == 0) n = 1;
    if (chars.count < 3) chars.first[chars.count] = bar.substr(i, n);
    ++chars.count;
    i += n;
  }
  return chars;
}

// A decimal integer with an optional sign, or 0 when the text is none. The
// count text has at most two characters, so it cannot overflow.
int64_t CountOf(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return 0;
  int64_t count = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    count = count * 10 + (c - '0');
  }
  return negative ? -count : count;
}

int64_t MinutesPerUnit(std::string_view unit) {
  if (unit == "m") return 1;
  if (unit == "H") return 60;
  if (unit == "D") return 1440;
  if (unit == "W") return 10080;
  if (unit == "M") return 43200;
  if (unit == "Y") return 525600;
  return 0;
}

}  // namespace

int64_t PeriodToMinutes(std::string_view bar) {
  const Characters chars = CharactersOf(bar);
  if (chars.count < 2) {
    diag::Println("notmatch:", bar);
    return 1;
  }
  const size_t count_chars = chars.count == 3 ? 2 : 1;
  const std::string_view unit = chars.first[count_chars];
  const std::string_view count_text = bar.substr(0, static_cast<size_t>(unit.data() - bar.data()));
  const int64_t per_unit = MinutesPerUnit(unit);
  if (per_unit == 0) {
    diag::Println("notmatch:", unit);
    return 1;
  }
  return CountOf(count_text) * per_unit;
}

double Sqrt(double x) {
  double z = 1;
  for (;;) {
    const double d = z * z - x;
    if (std::fabs(d) <= 1e-6) return z;
    z -= d / (2 * z);
  }
}

int64_t CandleLifetimeMinutes(int64_t minutes) {
  if (minutes < 0) minutes = 1;
  return static_cast<int64_t>(100 * Sqrt(static_cast<double>(minutes)));
}

}  // namespace dravo::candle
