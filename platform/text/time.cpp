/*
 * Converts instants, held as 64-bit nanoseconds since the epoch, to and from texts, Unix
 * milliseconds and calendar days. Formatting starts at split, which separates whole seconds from
 * the nanoseconds; civil_text writes the date and clock, and with_fraction adds fraction and
 * suffix. Parsing runs the other way: it checks the text field by field, joins the fields into
 * seconds and widens to 128 bits for the final range check. Divisions round towards the past, so
 * instants before 1970 land in the right second, millisecond and day.
 */
#include "platform/text/time.hpp"

#include <fmt/format.h>

#include <ctime>
#include <limits>
#include <stdexcept>

namespace zz::platform::text {
namespace {

using namespace std::chrono;

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
constexpr std::int64_t kSecondsPerDay = 86'400;

// C++ division truncates towards zero, so an inexact quotient of operands with different signs is
// lowered by one: -1 / 1'000'000 gives 0 and becomes -1, while -2'000'000 / 1'000'000 stays -2.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  const std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

constexpr std::int64_t days_since_epoch(int y, unsigned m, unsigned d) {
  return sys_days{year{y} / month{m} / day{d}}.time_since_epoch().count();
}

// The seconds of the first and the last second of the years 0000-9999 that texts can show.
constexpr std::int64_t kFirstSecond = days_since_epoch(0, 1, 1) * kSecondsPerDay;
// 86'399 moves from midnight to 23:59:59 of the last day.
constexpr std::int64_t kLastSecond = days_since_epoch(9999, 12, 31) * kSecondsPerDay + 86'399;

struct Split {
  std::int64_t seconds;  // floor of the instant in whole seconds since the epoch
  std::int64_t nanos;    // 0 .. 999'999'999
};

Split split(SysTime t) {
  // Quotient and remainder, not floor * 1e9, which would overflow near SysTime::min().
  const std::int64_t ns = t.time_since_epoch().count();
  Split s{ns / kNanosPerSecond, ns % kNanosPerSecond};
  // For -1 ns the division gives 0 and -1, which become second -1 and 999'999'999 ns.
  if (s.nanos < 0) {
    s.nanos += kNanosPerSecond;
    --s.seconds;
  }
  return s;
}

// "YYYY-MM-DD" and, with `with_time`, "THH:MM:SS" of a second within the years 0000-9999.
std::string civil_text(std::int64_t seconds, bool with_time) {
  const std::int64_t d = floor_div(seconds, kSecondsPerDay);
  // Because d is floored, this is 0..86'399 for negative seconds too: second -1 is day -1 with
  // 86'399, shown as 1969-12-31T23:59:59.
  const std::int64_t sod = seconds - d * kSecondsPerDay;
  const year_month_day ymd{sys_days{days{d}}};
  const int y = static_cast<int>(ymd.year());
  const unsigned mo = static_cast<unsigned>(ymd.month());
  const unsigned dd = static_cast<unsigned>(ymd.day());
  if (!with_time) return fmt::format("{:04}-{:02}-{:02}", y, mo, dd);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", y, mo, dd, sod / 3600, sod / 60 % 60,
                     sod % 60);
}

std::string_view suffix_text(UtcSuffix suffix) { return suffix == UtcSuffix::Z ? "Z" : "+00:00"; }

std::string with_fraction(SysTime t, UtcSuffix suffix, int digits) {
  const Split s = split(t);
  std::string out = civil_text(s.seconds, true);
  if (digits > 0) {
    // The divisor ends as 10^(9 - digits): for 3 digits it is 1'000'000, so 123'456'789 ns gives
    // 123. Truncation never carries into the seconds already written.
    std::int64_t divisor = 1;
    for (int i = digits; i < 9; ++i) divisor *= 10;
    // The nested width keeps leading zeros: 5 ms at 3 digits is ".005", not ".5".
    out += fmt::format(".{:0{}}", s.nanos / divisor, digits);
  }
  out += suffix_text(suffix);
  return out;
}

// Reads exactly `n` decimal digits at s[pos]; false when they are not all digits.
bool read_digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  // out is written only on success, and the bounds check lets callers pass positions past the end.
  if (pos + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

}  // namespace

std::string format_rfc3339(SysTime t, UtcSuffix suffix) {
  const std::int64_t nanos = split(t).nanos;
  int digits = 9;
  // Tested from coarse to fine, because a multiple of 1'000'000 is also one of 1'000. No digit is
  // lost: 1'500 ns needs all 9.
  if (nanos == 0) {
    digits = 0;
  } else if (nanos % 1'000'000 == 0) {
    digits = 3;
  } else if (nanos % 1'000 == 0) {
    digits = 6;
  }
  return with_fraction(t, suffix, digits);
}

std::string format_rfc3339_fixed(SysTime t, UtcSuffix suffix, int fraction_digits) {
  if (fraction_digits < 0 || fraction_digits > 9) {
    throw std::invalid_argument("format_rfc3339_fixed: fraction_digits must be 0..9");
  }
  return with_fraction(t, suffix, fraction_digits);
}

std::optional<SysTime> parse_rfc3339(std::string_view s) {
  int y, mo, d, h, mi, sec;
  // The length test must come before the direct reads of s[4] to s[16]; short-circuiting keeps
  // them from running on a short text.
  if (!read_digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !read_digits(s, 5, 2, mo) ||
      s[7] != '-' || !read_digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') ||
      !read_digits(s, 11, 2, h) || s[13] != ':' || !read_digits(s, 14, 2, mi) || s[16] != ':' ||
      !read_digits(s, 17, 2, sec)) {
    return std::nullopt;
  }
  // Second 60 is a leap second; it counts as the first second of the next minute.
  if (mo < 1 || mo > 12 || h > 23 || mi > 59 || sec > 60) return std::nullopt;
  const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)},
                           day{static_cast<unsigned>(d)}};
  // The day is still any two-digit number here; ok() checks it against month and leap year, so
  // 2023-02-29 fails.
  if (!ymd.ok()) return std::nullopt;

  std::size_t pos = 19;
  std::int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    std::size_t n = 0;
    while (pos + n < s.size() && s[pos + n] >= '0' && s[pos + n] <= '9') ++n;
    if (n == 0 || n > 9) return std::nullopt;
    // Missing digits count as zeros, so ".5" becomes 500'000'000 ns.
    for (std::size_t i = 0; i < 9; ++i) {
      nanos = nanos * 10 + (i < n ? s[pos + i] - '0' : 0);
    }
    pos += n;
  }

  std::int64_t offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!read_digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !read_digits(s, pos + 4, 2, om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    // The sign covers hours and minutes together: "-03:30" is -12'600 seconds.
    offset = (s[pos] == '-' ? -1 : 1) * (oh * 3600 + om * 60);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;

  // Subtracting the offset gives UTC: 12:00:00+02:00 becomes 10:00:00.
  const std::int64_t seconds =
      sys_days{ymd}.time_since_epoch().count() * kSecondsPerDay + h * 3600 + mi * 60 + sec - offset;
  // Years 0000-9999 fit in 64-bit seconds, but not all of them in SysTime's nanoseconds.
  const __int128 ns = static_cast<__int128>(seconds) * kNanosPerSecond + nanos;
  if (ns < std::numeric_limits<std::int64_t>::min() ||
      ns > std::numeric_limits<std::int64_t>::max()) {
    return std::nullopt;
  }
  return SysTime{nanoseconds{static_cast<std::int64_t>(ns)}};
}

std::int64_t unix_millis(SysTime t) { return floor_div(t.time_since_epoch().count(), 1'000'000); }

SysTime from_unix_millis(std::int64_t ms) {
  std::int64_t ns;
  if (__builtin_mul_overflow(ms, std::int64_t{1'000'000}, &ns)) {
    return ms < 0 ? SysTime::min() : SysTime::max();
  }
  return SysTime{nanoseconds{ns}};
}

std::string format_day(SysTime t, std::int64_t offset_seconds) {
  std::int64_t seconds;
  // A sum can overflow only when both operands have the same sign, so the sign of the offset tells
  // which end was passed.
  if (__builtin_add_overflow(split(t).seconds, offset_seconds, &seconds)) {
    seconds = offset_seconds < 0 ? kFirstSecond : kLastSecond;
  }
  // civil_text needs a second within the years 0000-9999, so sums that fit in 64 bits are still
  // clamped.
  if (seconds < kFirstSecond) seconds = kFirstSecond;
  if (seconds > kLastSecond) seconds = kLastSecond;
  return civil_text(seconds, false);
}

std::int64_t local_utc_offset_seconds(SysTime t) {
  // tzset re-reads TZ and the zone file, so a long-running program follows a zone change.
  ::tzset();
  const std::time_t tt = static_cast<std::time_t>(split(t).seconds);
  std::tm tm{};
  if (::localtime_r(&tt, &tm) == nullptr) return 0;
  // This is the offset in force at t, daylight saving included, not necessarily today's.
  return tm.tm_gmtoff;
}

SysTime now_utc() { return time_point_cast<nanoseconds>(system_clock::now()); }

}  // namespace zz::platform::text
