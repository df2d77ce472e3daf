/*
 * Tests conversion between nanosecond instants and RFC 3339 text, Unix milliseconds and calendar
 * days, as well as the local offset from UTC. Instants are built from raw nanosecond counts, so
 * expected values can be worked out by hand, and formatted text is parsed back to the same
 * instant. Three rules recur: times before the epoch round towards the past, out-of-range text is
 * refused, and out-of-range numbers saturate. The local offset depends on the TZ environment
 * variable, which a fixture saves and restores around each of its tests.
 */
#include "platform/text/time.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

namespace zz::platform::text {
namespace {

using std::chrono::nanoseconds;

// The signed 64-bit nanosecond count bounds what an instant can be: about 1677 to 2262.
SysTime at_ns(std::int64_t ns) { return SysTime{nanoseconds{ns}}; }

constexpr std::int64_t kSec = 1'000'000'000;
// 2025-03-01T08:15:30Z
constexpr std::int64_t kMarch = 1'740'816'930;

// The fraction takes the shortest of 0, 3, 6 or 9 digits that loses nothing: 250'000'000 ns gives
// ".250", 250'001'000 gives ".250001", and a single nanosecond needs all nine.
TEST(TimeTest, FormatRfc3339) {
  struct Case {
    const char* name;
    std::int64_t ns;
    const char* z;
    const char* plus_zero;
  };
  // Instants before the epoch need floored seconds with a non-negative fraction: -1 ns is second
  // -1 plus 999'999'999 ns, hence 23:59:59.999999999 on the day before. For the last nanosecond of
  // a day, 08:15:30 is subtracted from kMarch to reach midnight, then a day less one nanosecond is
  // added.
  const Case cases[] = {
      {"epoch", 0, "1970-01-01T00:00:00Z", "1970-01-01T00:00:00+00:00"},
      {"whole seconds", kMarch * kSec, "2025-03-01T08:15:30Z", "2025-03-01T08:15:30+00:00"},
      {"quarter second", kMarch * kSec + 250'000'000, "2025-03-01T08:15:30.250Z",
       "2025-03-01T08:15:30.250+00:00"},
      {"one millisecond", kMarch * kSec + 1'000'000, "2025-03-01T08:15:30.001Z",
       "2025-03-01T08:15:30.001+00:00"},
      {"microseconds", kMarch * kSec + 1'000, "2025-03-01T08:15:30.000001Z",
       "2025-03-01T08:15:30.000001+00:00"},
      {"microseconds not millis", kMarch * kSec + 250'001'000, "2025-03-01T08:15:30.250001Z",
       "2025-03-01T08:15:30.250001+00:00"},
      {"one nanosecond", kMarch * kSec + 1, "2025-03-01T08:15:30.000000001Z",
       "2025-03-01T08:15:30.000000001+00:00"},
      {"last nanosecond of a day", (kMarch - 8 * 3600 - 15 * 60 - 30 + 86'400) * kSec - 1,
       "2025-03-01T23:59:59.999999999Z", "2025-03-01T23:59:59.999999999+00:00"},
      {"before the epoch", -1, "1969-12-31T23:59:59.999999999Z",
       "1969-12-31T23:59:59.999999999+00:00"},
      {"half a second before the epoch", -kSec / 2, "1969-12-31T23:59:59.500Z",
       "1969-12-31T23:59:59.500+00:00"},
      {"leap day", 951'782'400 * kSec, "2000-02-29T00:00:00Z", "2000-02-29T00:00:00+00:00"},
      {"earliest", SysTime::min().time_since_epoch().count(), "1677-09-21T00:12:43.145224192Z",
       "1677-09-21T00:12:43.145224192+00:00"},
      {"latest", SysTime::max().time_since_epoch().count(), "2262-04-11T23:47:16.854775807Z",
       "2262-04-11T23:47:16.854775807+00:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(format_rfc3339(at_ns(c.ns), UtcSuffix::Z), c.z);
    EXPECT_EQ(format_rfc3339(at_ns(c.ns), UtcSuffix::PlusZero), c.plus_zero);
    // What we write, we read back to the same instant.
    EXPECT_EQ(parse_rfc3339(c.z), at_ns(c.ns));
    EXPECT_EQ(parse_rfc3339(c.plus_zero), at_ns(c.ns));
  }
}

// The digit count is fixed by the caller, so a whole second keeps its zeros and extra digits are
// cut. Cutting also holds before the epoch: -1 ns with no digits stays in 23:59:59 and does not
// become midnight.
TEST(TimeTest, FormatRfc3339Fixed) {
  const SysTime t = at_ns(kMarch * kSec + 123'456'789);
  const SysTime whole = at_ns(kMarch * kSec);
  const SysTime before = at_ns(-1);
  struct Case {
    SysTime t;
    int digits;
    const char* expected;
  };
  const Case cases[] = {
      {t, 0, "2025-03-01T08:15:30Z"},
      {t, 3, "2025-03-01T08:15:30.123Z"},  // truncated, not rounded
      {t, 6, "2025-03-01T08:15:30.123456Z"},
      {t, 9, "2025-03-01T08:15:30.123456789Z"},
      {whole, 3, "2025-03-01T08:15:30.000Z"},
      {whole, 9, "2025-03-01T08:15:30.000000000Z"},
      {before, 0, "1969-12-31T23:59:59Z"},
      {before, 3, "1969-12-31T23:59:59.999Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(format_rfc3339_fixed(c.t, UtcSuffix::Z, c.digits), c.expected);
  }
  EXPECT_EQ(format_rfc3339_fixed(t, UtcSuffix::PlusZero, 6), "2025-03-01T08:15:30.123456+00:00");
  // Digit counts run from 0 to 9; the values just outside both ends must throw.
  EXPECT_THROW((void)format_rfc3339_fixed(t, UtcSuffix::Z, -1), std::invalid_argument);
  EXPECT_THROW((void)format_rfc3339_fixed(t, UtcSuffix::Z, 10), std::invalid_argument);
}

// Plain string comparison works although the fractions differ in length, because '+' (0x2B) sorts
// before '.' (0x2E) and before the digits. So "30+00:00" < "30.000000001+00:00", and
// "30.250+00:00" < "30.250000001+00:00". With a 'Z' suffix this would fail, as 'Z' sorts after
// both.
TEST(TimeTest, PlusZeroTextsSortInTimeOrder) {
  const std::int64_t base = kMarch * kSec;
  const std::int64_t offsets[] = {0,           1,           999,         1'000, 1'001,
                                  250'000'000, 250'000'001, 999'999'999, kSec,  kSec + 1'000'000};
  // Every ordered pair is compared, including an offset with itself, where neither text may be
  // less than the other.
  for (std::int64_t a : offsets) {
    for (std::int64_t b : offsets) {
      const std::string ta = format_rfc3339(at_ns(base + a), UtcSuffix::PlusZero);
      const std::string tb = format_rfc3339(at_ns(base + b), UtcSuffix::PlusZero);
      EXPECT_EQ(ta < tb, a < b) << ta << " vs " << tb;
    }
  }
}

// An empty ns marks a text that must be refused. Accepted texts must give the exact nanosecond,
// whatever offset they were written with.
TEST(TimeTest, ParseRfc3339) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> ns;
  };
  const std::int64_t m = kMarch * kSec;
  // The offset is subtracted from the written time: 13:45:30+05:30 is 08:15:30Z, and
  // 23:15:30-09:00 on 28 February is 08:15:30Z on 1 March. The range limits need care with the
  // order of arithmetic: the whole second of the earliest instant, -9'223'372'037, already lies
  // below the range in nanoseconds, and only its fraction .145224192 brings the sum back to the
  // minimum.
  const Case cases[] = {
      {"2025-03-01T08:15:30Z", m},
      {"2025-03-01t08:15:30z", m},
      {"2025-03-01 08:15:30Z", m},
      {"2025-03-01T08:15:30+00:00", m},
      {"2025-03-01T08:15:30-00:00", m},
      {"2025-03-01T13:45:30+05:30", m},
      {"2025-02-28T23:15:30-09:00", m},
      {"2025-03-01T08:15:30.5Z", m + 500'000'000},
      {"2025-03-01T08:15:30.123456789Z", m + 123'456'789},
      {"2025-03-01T08:15:30.000000001+00:00", m + 1},
      {"2025-03-01T08:15:30.25+01:00", m - 3600 * kSec + 250'000'000},
      {"1969-12-31T23:59:59.999999999Z", -1},
      {"2024-02-29T00:00:00Z", 1'709'164'800 * kSec},
      {"2000-02-29T00:00:00Z", 951'782'400 * kSec},
      {"2016-12-31T23:59:60Z", 1'483'228'800 * kSec},  // leap second: the next minute
      {"2025-03-01T23:30:00-23:59",
       (kMarch + 15 * 3600 + 14 * 60 + 30 + 23 * 3600 + 59 * 60) * kSec},
      // Not dates or times.
      {"2025-13-01T00:00:00Z", std::nullopt},
      {"2025-00-01T00:00:00Z", std::nullopt},
      {"2025-02-29T00:00:00Z", std::nullopt},
      {"1900-02-29T00:00:00Z", std::nullopt},
      {"2025-02-30T00:00:00Z", std::nullopt},
      {"2025-04-31T00:00:00Z", std::nullopt},
      {"2025-03-00T00:00:00Z", std::nullopt},
      {"2025-03-01T24:00:00Z", std::nullopt},
      {"2025-03-01T08:60:00Z", std::nullopt},
      {"2025-03-01T08:15:61Z", std::nullopt},
      {"2025-03-01T08:15:30+24:00", std::nullopt},
      {"2025-03-01T08:15:30+05:60", std::nullopt},
      // Not RFC 3339.
      {"", std::nullopt},
      {"2025-03-01", std::nullopt},
      {"2025-03-01T08:15:30", std::nullopt},
      {"2025-03-01T08:15Z", std::nullopt},
      {"2025-3-01T08:15:30Z", std::nullopt},
      {"2025-03-01X08:15:30Z", std::nullopt},
      {"2025-03-01T08:15:30.Z", std::nullopt},
      {"2025-03-01T08:15:30.1234567890Z", std::nullopt},
      {"2025-03-01T08:15:30+0530", std::nullopt},
      {"2025-03-01T08:15:30+05", std::nullopt},
      {"2025-03-01T08:15:30Z ", std::nullopt},
      {" 2025-03-01T08:15:30Z", std::nullopt},
      {"2025-03-01T08:15:30ZZ", std::nullopt},
      {"+2025-03-01T08:15:30Z", std::nullopt},
      {"2025-03-01T08:15:30,5Z", std::nullopt},
      {"2025-03-01T08:15:30UTC", std::nullopt},
      {"２025-03-01T08:15:30Z", std::nullopt},
      // Valid texts outside what SysTime holds.
      {"0000-01-01T00:00:00Z", std::nullopt},
      {"9999-12-31T23:59:59Z", std::nullopt},
      {"1677-09-21T00:12:43.145224191Z", std::nullopt},
      {"1677-09-21T00:12:43.145224192Z", SysTime::min().time_since_epoch().count()},
      {"2262-04-11T23:47:16.854775807Z", SysTime::max().time_since_epoch().count()},
      {"2262-04-11T23:47:16.854775808Z", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::optional<SysTime> got = parse_rfc3339(c.text);
    if (c.ns) {
      // ASSERT ends the test here, because the next line dereferences the optional.
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(got->time_since_epoch().count(), *c.ns);
    } else {
      // The streamed message is evaluated only when the expectation fails, that is when got holds
      // a value, so the dereference does not touch an empty optional.
      EXPECT_FALSE(got.has_value()) << got->time_since_epoch().count();
    }
  }
}

// Division rounds down and not towards zero: -1'000'001 ns is -2 ms. The earliest instant is
// -9'223'372'036'854.775808 ms and so gives ...855, one further from zero than the latest
// instant's ...854.
TEST(TimeTest, UnixMillis) {
  struct Case {
    std::int64_t ns;
    std::int64_t ms;
  };
  const Case cases[] = {
      {0, 0},
      {999'999, 0},
      {1'000'000, 1},
      {kMarch * kSec + 250'999'999, kMarch * 1000 + 250},
      {-1, -1},  // towards the past, like the date texts
      {-1'000'000, -1},
      {-1'000'001, -2},
      {SysTime::min().time_since_epoch().count(), -9'223'372'036'855},
      {SysTime::max().time_since_epoch().count(), 9'223'372'036'854},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ns);
    EXPECT_EQ(unix_millis(at_ns(c.ns)), c.ms);
  }
  // The largest magnitude here is the last whole millisecond that fits on both sides, so ms *
  // 1'000'000 in the check cannot overflow.
  const std::int64_t ms_cases[] = {
      0, 1, -1, 1'740'816'930'250, -86'400'000, 9'223'372'036'854, -9'223'372'036'854};
  for (std::int64_t ms : ms_cases) {
    SCOPED_TRACE(ms);
    EXPECT_EQ(from_unix_millis(ms).time_since_epoch().count(), ms * 1'000'000);
    EXPECT_EQ(unix_millis(from_unix_millis(ms)), ms);
  }
  EXPECT_EQ(format_rfc3339(from_unix_millis(1'740'816'930'250), UtcSuffix::Z),
            "2025-03-01T08:15:30.250Z");
  // Beyond SysTime's range the value saturates instead of wrapping around.
  EXPECT_EQ(from_unix_millis(9'223'372'036'855), SysTime::max());
  EXPECT_EQ(from_unix_millis(INT64_MAX), SysTime::max());
  // This is the millisecond count that unix_millis gives for the earliest instant, yet its exact
  // start lies before that instant, so converting it back clamps to the minimum.
  EXPECT_EQ(from_unix_millis(-9'223'372'036'855), SysTime::min());
  EXPECT_EQ(from_unix_millis(INT64_MIN), SysTime::min());
}

// The offset in seconds is applied before the date is taken: 08:15:30 plus 16 hours is 00:15:30 on
// 2 March, and minus 9 hours is 23:15:30 on 28 February.
TEST(TimeTest, FormatDay) {
  const SysTime t = at_ns(kMarch * kSec);  // 2025-03-01T08:15:30Z
  struct Case {
    const char* name;
    SysTime t;
    std::int64_t offset;
    const char* expected;
  };
  // The shifted time may leave SysTime's range, as the year 9999 shows, so the sum cannot be held
  // in nanoseconds. The offset 300'000'000'000 s is about 9'500 years and ends past year 9999; the
  // INT64 limits also show that adding the offset must not overflow.
  const Case cases[] = {
      {"utc", t, 0, "2025-03-01"},
      {"east, same day", t, 19'800, "2025-03-01"},
      {"east, next day", t, 16 * 3600, "2025-03-02"},
      {"west, previous day (leap year not)", t, -9 * 3600, "2025-02-28"},
      {"west at midnight", at_ns(1'709'164'800 * kSec), -1, "2024-02-28"},
      {"leap day", at_ns(1'709'164'800 * kSec), 0, "2024-02-29"},
      {"new year", at_ns(1'735'689'599 * kSec), 1, "2025-01-01"},
      {"last second of the year", at_ns(1'735'689'599 * kSec), 0, "2024-12-31"},
      {"before the epoch", at_ns(-1), 0, "1969-12-31"},
      {"huge offset saturates", t, INT64_MAX, "9999-12-31"},
      {"huge negative offset saturates", t, INT64_MIN, "0000-01-01"},
      {"beyond year 9999", t, 300'000'000'000, "9999-12-31"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(format_day(c.t, c.offset), c.expected);
  }
  // Leaving the offset out gives the same day as the row with offset 0.
  EXPECT_EQ(format_day(t), "2025-03-01");
}

// Sets TZ for the test and puts the previous value back.
class LocalZone : public ::testing::Test {
 protected:
  // saved_ stays empty when TZ was not set, so TearDown can tell an unset variable from one set to
  // an empty text. The value is copied because a later setenv may invalidate the pointer from
  // getenv.
  void SetUp() override {
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
  }
  // Changing the variable alone does not update the C library's zone state, so tzset runs after
  // either branch. Without the restore, later tests in the process would run in the last zone
  // used.
  void TearDown() override {
    if (saved_) {
      ::setenv("TZ", saved_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  // The final 1 makes setenv overwrite an existing TZ. The change affects the whole process, so it
  // must not run alongside threads that read the environment.
  static void use(const char* tz) { ::setenv("TZ", tz, 1); }

 private:
  std::optional<std::string> saved_;
};

// POSIX TZ strings count hours west of Greenwich as positive, the reverse of the returned offset:
// "IST-5:30" is 19'800 s east and "EST5EDT" is -18'000 s. M3.2.0 and M11.1.0 start and end summer
// time on the second Sunday of March and the first Sunday of November, so July gives -14'400.
// These rules need no zone files.
TEST_F(LocalZone, OffsetFromPosixRules) {
  const SysTime january = at_ns(1'736'942'400 * kSec);  // 2025-01-15T12:00:00Z
  const SysTime july = at_ns(1'752'580'800 * kSec);     // 2025-07-15T12:00:00Z
  struct Case {
    const char* tz;
    SysTime t;
    std::int64_t offset;
  };
  const Case cases[] = {
      {"UTC0", january, 0},
      {"IST-5:30", january, 19'800},
      {"NPT-5:45", july, 20'700},
      {"EST5EDT,M3.2.0,M11.1.0", january, -18'000},
      {"EST5EDT,M3.2.0,M11.1.0", july, -14'400},
      {"EST5EDT,M3.2.0,M11.1.0", at_ns(-kSec), -18'000},  // before the epoch
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tz);
    use(c.tz);
    // No tzset here: the function must notice the change itself.
    EXPECT_EQ(local_utc_offset_seconds(c.t), c.offset);
  }
}

// Named zones need the system's zone database. One zone file serves as the probe for all of it,
// and the test is skipped when that file is absent, as the names could not be resolved to their
// offsets.
TEST_F(LocalZone, OffsetFromZoneFiles) {
  if (!std::filesystem::exists("/usr/share/zoneinfo/Asia/Kolkata")) {
    GTEST_SKIP() << "tzdata is not installed";
  }
  const SysTime january = at_ns(1'736'942'400 * kSec);
  const SysTime july = at_ns(1'752'580'800 * kSec);
  struct Case {
    const char* tz;
    SysTime t;
    std::int64_t offset;
  };
  // Adelaide is 9:30 hours ahead, 34'200 s, and one hour more in its summer, 37'800 s, so January
  // has the larger offset there while New York has it in July.
  const Case cases[] = {
      {"Asia/Kolkata", january, 19'800},       {"Asia/Kolkata", july, 19'800},
      {"America/New_York", january, -18'000},  {"America/New_York", july, -14'400},
      {"Australia/Adelaide", january, 37'800},  // southern summer
      {"Australia/Adelaide", july, 34'200},    {"Etc/UTC", july, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tz) + " " + format_rfc3339(c.t, UtcSuffix::Z));
    use(c.tz);
    EXPECT_EQ(local_utc_offset_seconds(c.t), c.offset);
  }
  // 20:00 UTC is already the next day in Kolkata, still the same day in New York.
  const SysTime evening = at_ns((1'736'942'400 + 8 * 3600) * kSec);
  use("Asia/Kolkata");
  EXPECT_EQ(format_day(evening, local_utc_offset_seconds(evening)), "2025-01-16");
  use("America/New_York");
  EXPECT_EQ(format_day(evening, local_utc_offset_seconds(evening)), "2025-01-15");
}

// Two clock readings bracket now_utc(), which holds as long as the system clock is not set back in
// between.
TEST(TimeTest, NowIsCurrent) {
  const auto before = std::chrono::system_clock::now();
  const SysTime now = now_utc();
  const auto after = std::chrono::system_clock::now();
  EXPECT_LE(before, now);
  EXPECT_LE(now, after);
  // Equality after the round trip requires the text to keep every nanosecond digit of the clock
  // reading.
  const std::optional<SysTime> back = parse_rfc3339(format_rfc3339(now, UtcSuffix::PlusZero));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, now);
}

}  // namespace
}  // namespace zz::platform::text
