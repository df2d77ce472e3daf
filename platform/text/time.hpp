// Time texts: RFC 3339 in UTC, Unix milliseconds, calendar days, the local UTC offset.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zz::platform::text {

// Nanoseconds in 64 bits: SysTime spans about 1677-09-21 to 2262-04-11, inside the years
// 0000-9999 that the texts can show.
using SysTime = std::chrono::sys_time<std::chrono::nanoseconds>;

enum class UtcSuffix { Z, PlusZero };  // "Z" or "+00:00"

// RFC 3339 in UTC, e.g. "2026-12-15T03:17:56Z". A fraction appears only when the sub-second
// part is not zero: 3 digits for whole milliseconds, else 6 for whole microseconds, else 9.
// With the "+00:00" suffix string order is time order ('+' sorts before '.' and the digits);
// with "Z" it is not ("...:30.5Z" sorts before "...:30Z").
std::string format_rfc3339(SysTime t, UtcSuffix suffix);

// RFC 3339 with a fixed number of fraction digits (0, 3, 6 or 9; any of 0..9 works); the value
// is truncated. Another count is a programming error (std::invalid_argument).
std::string format_rfc3339_fixed(SysTime t, UtcSuffix suffix, int fraction_digits);

// Parses any RFC 3339 date-time ("T" or "t" or " ", "Z"/"z" or a numeric offset, any number of
// fraction digits up to 9) into a UTC instant. nullopt when the text is not one, when the date
// or time does not exist (month 13, 30 February, hour 24) or when the instant lies outside
// SysTime's range. Second 60 (a leap second) is read as the first second of the next minute.
std::optional<SysTime> parse_rfc3339(std::string_view s);

// Milliseconds since 1970-01-01T00:00:00Z, rounded towards the past (-1 ns gives -1).
std::int64_t unix_millis(SysTime t);
// Milliseconds outside SysTime's range saturate to SysTime::min() / SysTime::max().
SysTime from_unix_millis(std::int64_t ms);

// "%Y-%m-%d" of the UTC day of t shifted by offset_seconds (0 for the UTC day). A shift beyond
// the years 0000-9999 gives "0000-01-01" or "9999-12-31".
std::string format_day(SysTime t, std::int64_t offset_seconds = 0);

// The UTC offset of the computer's local time zone at instant t, in seconds east of UTC
// (follows TZ and the zone file as they are at the call; 0 when the zone cannot be read).
std::int64_t local_utc_offset_seconds(SysTime t);

// The current time, for callers that have no injected clock.
SysTime now_utc();

}  // namespace zz::platform::text
