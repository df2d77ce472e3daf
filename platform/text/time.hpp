// Time texts: RFC 3339 in UTC, Unix milliseconds, calendar days, the local UTC offset.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zz::platform::text {

using SysTime = std::chrono::sys_time<std::chrono::nanoseconds>;

enum class UtcSuffix { Z, PlusZero };  // "Z" or "+00:00"

// RFC 3339 in UTC, e.g. "2026-12-15T03:17:56Z". A fraction appears only when the sub-second
// part is not zero: 3 digits for whole milliseconds, else 6 for whole microseconds, else 9.
// String order is time order for texts with the same suffix.
std::string format_rfc3339(SysTime t, UtcSuffix suffix);

// RFC 3339 with a fixed number of fraction digits (0, 3, 6 or 9); the value is truncated.
std::string format_rfc3339_fixed(SysTime t, UtcSuffix suffix, int fraction_digits);

// Parses any RFC 3339 date-time ("T" or "t" or " ", "Z"/"z" or a numeric offset, any number of
// fraction digits up to 9) into a UTC instant. nullopt when the text is not one.
std::optional<SysTime> parse_rfc3339(std::string_view s);

std::int64_t unix_millis(SysTime t);
SysTime from_unix_millis(std::int64_t ms);

// "%Y-%m-%d" of the UTC day of t shifted by offset_seconds (0 for the UTC day).
std::string format_day(SysTime t, std::int64_t offset_seconds = 0);

// The UTC offset of the computer's local time zone at instant t, in seconds east of UTC.
std::int64_t local_utc_offset_seconds(SysTime t);

// The current time, for callers that have no injected clock.
SysTime now_utc();

}  // namespace zz::platform::text
