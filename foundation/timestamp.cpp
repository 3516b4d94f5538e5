/*
 * Converts between ISO 8601 text, microsecond instants and floating-point Unix seconds. Parsing
 * checks the fixed-width date and time first, then moves one position through the optional
 * fraction and the required zone, and accepts only if that position ends exactly at the end of the
 * text. Formatting goes through whole milliseconds, so parsing its output can give an instant up
 * to 999 microseconds earlier. The functions share no state.
 */
#include "foundation/timestamp.h"

#include <cmath>
#include <cstdio>

namespace sonvella {
using namespace std::chrono;

Instant now() { return time_point_cast<microseconds>(system_clock::now()); }

namespace {

// Checks its own bounds, so a caller may ask for digits past the end of the text. On failure value
// may hold a partial number.
bool digits(std::string_view s, size_t pos, size_t count, int& value) {
  if (pos + count > s.size()) return false;
  value = 0;
  for (size_t i = pos; i < pos + count; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    value = value * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

std::optional<Instant> parseTimestamp(std::string_view s) {
  int year, month, day, hour, minute, second;
  // The length test stands before s[4], so the fixed separator positions up to 16 are in bounds.
  if (!digits(s, 0, 4, year) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, month) || s[7] != '-' ||
      !digits(s, 8, 2, day) || s[10] != 'T' || !digits(s, 11, 2, hour) || s[13] != ':' ||
      !digits(s, 14, 2, minute) || s[16] != ':' || !digits(s, 17, 2, second))
    return std::nullopt;
  year_month_day ymd{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                     std::chrono::day(static_cast<unsigned>(day))};
  // ok() knows month lengths and leap years, so February 30 is refused. Second 60 is refused too,
  // so leap seconds have no form here.
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  size_t pos = 19;
  microseconds fraction{0};
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    long long micros = 0;
    int scale = 100000;
    // The first digit is worth 100000 microseconds: ".25" gives 200000 + 50000. After six digits
    // the scale is 0, so further digits are consumed but add nothing.
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      micros += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return std::nullopt;
    fraction = microseconds(micros);
  }
  if (pos >= s.size()) return std::nullopt;
  minutes offset{0};
  if (s[pos] == 'Z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh, om;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(s, pos + 4, 2, om) ||
        oh > 23 || om > 59)
      return std::nullopt;
    offset = hours(oh) + minutes(om);
    if (s[pos] == '-') offset = -offset;
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  auto local = sys_days(ymd) + hours(hour) + minutes(minute) + seconds(second);
  // The offset is how far local time runs ahead of UTC, so it is subtracted: 16:15:30+08:00
  // becomes 08:15:30.
  return Instant(duration_cast<microseconds>(local.time_since_epoch() - offset) + fraction);
}

std::string formatTimestamp(Instant instant) {
  // floor rounds toward the past even before 1970, which keeps the time of day non-negative: -1
  // microsecond prints as 1969-12-31T23:59:59.999Z.
  auto ms = floor<milliseconds>(instant);
  auto dayPoint = floor<days>(ms);
  year_month_day ymd{dayPoint};
  hh_mm_ss<milliseconds> tod{ms - dayPoint};
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(tod.hours().count()), static_cast<int>(tod.minutes().count()),
                static_cast<int>(tod.seconds().count()), static_cast<int>(tod.subseconds().count()));
  return buf;
}

double toUnixSeconds(Instant instant) {
  return static_cast<double>(instant.time_since_epoch().count()) / 1e6;
}

Instant fromUnixSeconds(double seconds) {
  // Rounds to the nearest microsecond, since a product just under a whole number would lose one if
  // truncated.
  return Instant(microseconds(static_cast<long long>(std::llround(seconds * 1e6))));
}

}  // namespace sonvella
