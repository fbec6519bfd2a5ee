// Time and duration texts as the user interface and serialised records show them.
//
// Pure functions; thread-safe.
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.h"

namespace skelda::core {

// RFC 3339 in local time, whole seconds: "2024-05-01T13:45:02+02:00" ("Z" for a zero offset).
std::string FormatRFC3339(Time t);
// RFC 3339 in local time with up to nine fractional digits, trailing zeros dropped:
// "2024-05-01T13:45:02.5+02:00".
std::string FormatRFC3339Nano(Time t);
// RFC 3339 in UTC, whole seconds: "2024-05-01T11:45:02Z".
std::string FormatRFC3339UTC(Time t);
// RFC 3339 in UTC with up to nine fractional digits, trailing zeros dropped: "2024-05-01T11:45:02.5Z".
std::string FormatRFC3339NanoUTC(Time t);
// Local time in a strftime pattern, for file names such as "%Y-%m-%d-%H%M%S".
std::string FormatLocal(Time t, const char* pattern);
// An RFC 3339 date and time with a zone offset or "Z" and optional fractional
// seconds ("2024-05-01T13:45:02.5+02:00"), or nullopt when it is not one.
std::optional<Time> ParseRFC3339(std::string_view text);
// The calendar fields of `tm` (year, month, day, hour, minute, second) read as
// UTC, held within Time's range; nullopt when they name no valid date and time.
std::optional<Time> FromCivilUTC(const std::tm& tm);
// "1h2m3.5s", "1m5.25s", "350ms", "1.5µs", "12ns", "0s".
std::string FormatDuration(Duration d);

}  // namespace skelda::core
