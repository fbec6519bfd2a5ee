#include "core/timefmt.h"

#include <fmt/format.h>

#include <cstdint>
#include <ctime>

namespace skelda::core {

namespace {

struct LocalParts {
  std::tm tm{};
  std::int64_t nanos = 0;  // within the second
};

LocalParts ToLocal(Time t) {
  auto since = t.time_since_epoch();
  auto secs = std::chrono::floor<std::chrono::seconds>(since);
  LocalParts parts;
  parts.nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count();
  std::time_t tt = static_cast<std::time_t>(secs.count());
  localtime_r(&tt, &parts.tm);
  return parts;
}

std::string Offset(const std::tm& tm) {
  long offset = tm.tm_gmtoff;
  if (offset == 0) return "Z";
  char sign = offset < 0 ? '-' : '+';
  if (offset < 0) offset = -offset;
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
  std::string frac = fmt::format("{:0{}}", rest, digits);
  while (!frac.empty() && frac.back() == '0') frac.pop_back();
  return text + "." + frac;
}

}  // namespace

std::string FormatRFC3339(Time t) {
  auto parts = ToLocal(t);
  return DateTime(parts.tm) + Offset(parts.tm);
}

std::string FormatRFC3339Nano(Time t) {
  auto parts = ToLocal(t);
  std::string text = DateTime(parts.tm);
  if (parts.nanos != 0) {
    std::string frac = fmt::format("{:09}", parts.nanos);
    while (frac.back() == '0') frac.pop_back();
    text += "." + frac;
  }
  return text + Offset(parts.tm);
}

std::string FormatLocal(Time t, const char* pattern) {
  auto parts = ToLocal(t);
  char buffer[128];
  std::size_t n = std::strftime(buffer, sizeof buffer, pattern, &parts.tm);
  return std::string(buffer, n);
}

std::string FormatDuration(Duration d) {
  std::int64_t ns = d.count();
  if (ns == 0) return "0s";
  std::string sign = ns < 0 ? "-" : "";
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
  if (hours > 0 || minutes > 0) text += std::to_string(minutes) + "m";
  return text + Fraction(rest, kSecond, 9) + "s";
}

}  // namespace skelda::core
