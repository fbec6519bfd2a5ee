/*
 * Converts between Time and calendar text. Split breaks a time into tm fields, nanoseconds and the
 * zone offset, and the Format functions assemble RFC 3339, strftime or duration text from those
 * parts. ParseRFC3339 and FromCivilUTC go the other way, both through std::chrono civil-day
 * arithmetic.
 */
#include "core/timefmt.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string_view>

namespace skelda::core {

namespace {

struct TimeParts {
  std::tm tm{};
  std::int64_t nanos = 0;  // within the second
  long utc_offset = 0;     // seconds east of UTC
};

// The seconds since the epoch that the calendar fields of `tm` name, read as UTC.
std::int64_t CivilSeconds(const std::tm& tm) {
  // tm_year counts from 1900 and tm_mon from zero; std::chrono's civil calendar turns the date
  // into days since the epoch without any time zone.
  const std::chrono::year_month_day day{std::chrono::year(tm.tm_year + 1900),
                                        std::chrono::month(static_cast<unsigned>(tm.tm_mon + 1)),
                                        std::chrono::day(static_cast<unsigned>(tm.tm_mday))};
  const auto midnight = std::chrono::sys_days(day).time_since_epoch();
  return std::chrono::duration_cast<std::chrono::seconds>(midnight).count() + tm.tm_hour * 3600 + tm.tm_min * 60 +
         tm.tm_sec;
}

enum class Zone { kLocal, kUTC };

TimeParts Split(Time t, Zone zone) {
  auto since = t.time_since_epoch();
  // floor keeps the remainder non-negative: half a second before the epoch gives secs -1 and nanos
  // 500000000.
  auto secs = std::chrono::floor<std::chrono::seconds>(since);
  TimeParts parts;
  parts.nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count();
  std::time_t tt = static_cast<std::time_t>(secs.count());
  if (zone == Zone::kLocal) {
    // For local 13:45:02 at the instant 11:45:02 UTC, the civil seconds exceed the instant by
    // 7200, an offset of +7200.
    localtime_r(&tt, &parts.tm);
    // The local fields minus the instant: the zone's offset then (tm_gmtoff is not everywhere).
    parts.utc_offset = static_cast<long>(CivilSeconds(parts.tm) - secs.count());
  } else {
    gmtime_r(&tt, &parts.tm);
  }
  return parts;
}

TimeParts ToLocal(Time t) { return Split(t, Zone::kLocal); }

// ".5" for half a second, nothing for a whole second: up to nine digits, trailing zeros dropped.
std::string FractionalSeconds(std::int64_t nanos) {
  if (nanos == 0) return {};
  // Nine digits keep the leading zeros: 5000000 becomes "005000000", then ".005" once the trailing
  // zeros go.
  std::string frac = fmt::format("{:09}", nanos);
  while (frac.back() == '0') frac.pop_back();
  return "." + frac;
}

std::string Offset(long offset) {
  if (offset == 0) return "Z";
  char sign = offset < 0 ? '-' : '+';
  if (offset < 0) offset = -offset;
  // Seconds of the offset are dropped: -19800 gives "-05:30" and 7200 gives "+02:00".
  return fmt::format("{}{:02}:{:02}", sign, offset / 3600, (offset % 3600) / 60);
}

std::string DateTime(const std::tm& tm) {
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// Fractional digits of `value` / `unit`, trailing zeros dropped: 1500 / 1000 -> "1.5".
std::string Fraction(std::uint64_t value, std::uint64_t unit, int digits) {
  std::string text = std::to_string(value / unit);
  std::uint64_t rest = value % unit;
  if (rest == 0) return text;
  // The remainder is padded to `digits` before the zeros go, so 1005 / 1000 with three digits
  // gives "1.005", not "1.5".
  std::string frac = fmt::format("{:0{}}", rest, digits);
  while (!frac.empty() && frac.back() == '0') frac.pop_back();
  return text + "." + frac;
}

// Digits of `text` at [pos, pos + count) as a number, or -1.
int Digits(std::string_view text, std::size_t pos, std::size_t count) {
  // This also serves callers as a length check: -1 means the text is too short or holds a
  // non-digit there.
  if (pos + count > text.size()) return -1;
  int value = 0;
  for (std::size_t i = pos; i < pos + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return -1;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

}  // namespace

std::optional<Time> FromCivilUTC(const std::tm& tm) {
  const std::chrono::year_month_day day{std::chrono::year(tm.tm_year + 1900),
                                        std::chrono::month(static_cast<unsigned>(tm.tm_mon + 1)),
                                        std::chrono::day(static_cast<unsigned>(tm.tm_mday))};
  // A second of 60 is accepted, and CivilSeconds carries it into the next minute's first second.
  if (!day.ok() || tm.tm_hour < 0 || tm.tm_hour > 23 || tm.tm_min < 0 || tm.tm_min > 59 || tm.tm_sec < 0 ||
      tm.tm_sec > 60) {
    return std::nullopt;
  }
  return FromUnixSeconds(CivilSeconds(tm));
}

std::string FormatRFC3339(Time t) {
  auto parts = ToLocal(t);
  return DateTime(parts.tm) + Offset(parts.utc_offset);
}

std::string FormatRFC3339Nano(Time t) {
  auto parts = ToLocal(t);
  return DateTime(parts.tm) + FractionalSeconds(parts.nanos) + Offset(parts.utc_offset);
}

std::string FormatRFC3339UTC(Time t) { return DateTime(Split(t, Zone::kUTC).tm) + "Z"; }

std::string FormatRFC3339NanoUTC(Time t) {
  auto parts = Split(t, Zone::kUTC);
  return DateTime(parts.tm) + FractionalSeconds(parts.nanos) + "Z";
}

std::string FormatLocal(Time t, const char* pattern) {
  auto parts = ToLocal(t);
  char buffer[128];
  // strftime answers 0 when the text does not fit the 128 bytes, which gives an empty string.
  std::size_t n = std::strftime(buffer, sizeof buffer, pattern, &parts.tm);
  return std::string(buffer, n);
}

std::string FormatDuration(Duration d) {
  std::int64_t ns = d.count();
  if (ns == 0) return "0s";
  std::string sign = ns < 0 ? "-" : "";
  // Negating ns + 1 and adding one afterwards keeps the most negative value from overflowing.
  std::uint64_t u = ns < 0 ? static_cast<std::uint64_t>(-(ns + 1)) + 1 : static_cast<std::uint64_t>(ns);
  if (u < 1000) return sign + std::to_string(u) + "ns";
  if (u < 1000000) return sign + Fraction(u, 1000, 3) + "µs";
  if (u < 1000000000) return sign + Fraction(u, 1000000, 6) + "ms";
  constexpr std::uint64_t kSecond = 1000000000;
  std::uint64_t hours = u / (3600 * kSecond);
  std::uint64_t minutes = (u / (60 * kSecond)) % 60;
  std::uint64_t rest = u % (60 * kSecond);
  std::string text = sign;
  if (hours > 0) text += std::to_string(hours) + "h";
  // Minutes appear whenever hours do: one hour gives "1h0m0s", and 3723.5 s gives "1h2m3.5s".
  if (hours > 0 || minutes > 0) text += std::to_string(minutes) + "m";
  return text + Fraction(rest, kSecond, 9) + "s";
}

// "2024-05-01T13:45:02.5+02:00" (or "...Z") as a time point.
std::optional<Time> ParseRFC3339(std::string_view text) {
  using namespace std::chrono;
  // Digits fails on short text, so a successful read at 17 guarantees at least 19 characters for
  // the separator checks below.
  const int year = Digits(text, 0, 4), month = Digits(text, 5, 2), day = Digits(text, 8, 2);
  const int hour = Digits(text, 11, 2), minute = Digits(text, 14, 2), second = Digits(text, 17, 2);
  if (year < 0 || month < 0 || day < 0 || hour < 0 || minute < 0 || second < 0) return std::nullopt;
  if (text[4] != '-' || text[7] != '-' || (text[10] != 'T' && text[10] != 't') || text[13] != ':' ||
      text[16] != ':') {
    return std::nullopt;
  }
  year_month_day date{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                      std::chrono::day(static_cast<unsigned>(day))};
  // A leap second of 60 is refused here.
  if (!date.ok() || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  std::size_t pos = 19;
  nanoseconds fraction{0};
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    std::int64_t nanos = 0;
    int digits = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      // Digits past the ninth are read and dropped, so the fraction is truncated to nanoseconds.
      if (digits < 9) {
        nanos = nanos * 10 + (text[pos] - '0');
        ++digits;
      }
      ++pos;
    }
    if (digits == 0) return std::nullopt;
    // Scales the digits read to nanoseconds: ".5" reads 5 and becomes 500000000.
    for (int i = digits; i < 9; ++i) nanos *= 10;
    fraction = nanoseconds(nanos);
  }
  // A zone designator is required; text that ends after the seconds is refused.
  if (pos >= text.size()) return std::nullopt;
  seconds offset{0};
  if (text[pos] == 'Z' || text[pos] == 'z') {
    ++pos;
  } else if (text[pos] == '+' || text[pos] == '-') {
    const int oh = Digits(text, pos + 1, 2), om = Digits(text, pos + 4, 2);
    // Both Digits calls succeed only when six characters follow pos, so the colon at pos + 3 is in
    // range.
    if (oh < 0 || om < 0 || oh > 23 || om > 59 || pos + 3 >= text.size() || text[pos + 3] != ':') {
      return std::nullopt;
    }
    offset = hours(oh) + minutes(om);
    if (text[pos] == '-') offset = -offset;
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != text.size()) return std::nullopt;
  auto local = sys_days(date) + hours(hour) + minutes(minute) + seconds(second) + fraction;
  // Subtracting the offset gives UTC: 13:45:02+02:00 becomes 11:45:02Z.
  return time_point_cast<Duration>(local - offset);
}

}  // namespace skelda::core
