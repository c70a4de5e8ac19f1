/*
 * Tests the year guess, the reference date, both cache lifetimes, cache clearing, failure
 * propagation and the system clock. Each FakeTimestampClock, while it lives, is the clock that
 * GetLocalUtcOffset, GetReferenceDate and GuessYear consult, with a UTC "now" and an offset in
 * minutes. ScopedTimeZone sets TZ for checks of SystemTimestampClock against POSIX zone strings.
 */
#include "common/parsers/timestamp_clock.h"

#include <gtest/gtest.h>
#include <time.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <cstdlib>
#include <string>

#include "common/parsers/timestamp_fake_clock.h"

namespace {

// Seconds from 1970-01-01 00:00 for a UTC time string.
std::time_t EpochSeconds(const std::string& utc) {
  return static_cast<std::time_t>((boost::posix_time::time_from_string(utc) -
                                   boost::posix_time::ptime(boost::gregorian::date(1970, 1, 1)))
                                      .total_seconds());
}

// Sets TZ for the life of the object.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz) {
    // The old value is copied because setenv may overwrite the storage that getenv's pointer
    // refers to.
    if (const char* old = std::getenv("TZ")) old_ = old, had_ = true;
    setenv("TZ", tz, 1);
    // tzset makes localtime in this process see the new TZ.
    tzset();
  }
  ~ScopedTimeZone() {
    if (had_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::string old_;
  bool had_ = false;
};

// offset is in minutes and turns utc_now into the local "now" whose next day is the reference
// date.
struct GuessCase {
  const char* utc_now;
  std::int32_t offset;
  std::int32_t month;
  std::int32_t day;
  std::int32_t year;
};

TEST(TimestampClockTest, GuessesTheYearAroundNewYear) {
  const GuessCase cases[] = {
      // 31 December: tomorrow is 1 January, which already counts as next year.
      {"2020-12-31 12:00:00", 0, 12, 31, 2020},
      {"2020-12-31 12:00:00", 0, 1, 1, 2021},
      {"2020-12-31 12:00:00", 0, 1, 2, 2020},
      // 1 January: December is last year.
      {"2021-01-01 12:00:00", 0, 1, 2, 2021},
      {"2021-01-01 12:00:00", 0, 1, 3, 2020},
      {"2021-01-01 12:00:00", 0, 12, 31, 2020},
      // The local date decides: 23:30 UTC on 31 December is already 1 January in UTC+01:00.
      {"2020-12-31 23:30:00", 60, 1, 2, 2021},
      {"2020-12-31 23:30:00", 0, 1, 2, 2020},
      {"2021-01-01 00:30:00", -60, 12, 31, 2020},
      {"2021-01-01 00:30:00", -60, 1, 1, 2021},
      // Mid-year and leap day.
      {"2021-06-15 12:00:00", 0, 6, 16, 2021},
      {"2021-06-15 12:00:00", 0, 6, 17, 2020},
      {"2024-02-28 12:00:00", 0, 2, 29, 2024},
      {"2024-02-28 12:00:00", 0, 3, 1, 2023},
  };
  for (const GuessCase& c : cases) {
    SCOPED_TRACE(std::string(c.utc_now) + " offset " + std::to_string(c.offset));
    testing_util::FakeTimestampClock clock(c.utc_now, c.offset);
    EXPECT_EQ(c.year, GuessYear(c.month, c.day)) << c.month << "-" << c.day;
  }
}

// 23:00 UTC plus 120 minutes is 01:00 local on 29 February 2024, so tomorrow is 1 March.
TEST(TimestampClockTest, ReferenceDateIsTomorrow) {
  testing_util::FakeTimestampClock clock("2024-02-28 23:00:00", 120);
  const DateParts reference = GetReferenceDate();
  EXPECT_EQ(2024, reference.year);
  EXPECT_EQ(3, reference.month);
  EXPECT_EQ(1, reference.day);
}

TEST(TimestampClockTest, OffsetIsCachedForOneSecondPerMinuteOfWallTime) {
  // The first lookup caches 60 for this wall minute. The later checks change the offset, stay
  // within 999999999 ns and count no new clock call.
  testing_util::FakeTimestampClock clock("2021-06-15 12:00:00", 60);
  const std::int64_t wall = EpochSeconds("2021-06-15 13:00:00");
  EXPECT_EQ(60, GetLocalUtcOffset(wall));
  const int calls = clock.offset_calls();
  clock.SetOffset(120);
  clock.AdvanceSteady(999999999);
  EXPECT_EQ(60, GetLocalUtcOffset(wall + 59));
  EXPECT_EQ(calls, clock.offset_calls());
  // Another minute of wall time is looked up again.
  EXPECT_EQ(120, GetLocalUtcOffset(wall + 60));
  clock.SetOffset(60);
  clock.AdvanceSteady(1000000000);
  // One nanosecond more, 1000000000 in all, exceeds the lifetime, so the reset offset 60 is read
  // again.
  EXPECT_EQ(60, GetLocalUtcOffset(wall + 60));
}

// 59999999999 ns still returns the cached day 16; one nanosecond more recomputes, and date_calls
// confirms two lookups.
TEST(TimestampClockTest, ReferenceDateIsCachedForOneMinute) {
  testing_util::FakeTimestampClock clock("2021-06-15 12:00:00", 0);
  EXPECT_EQ(16, GetReferenceDate().day);
  clock.SetNow("2021-06-16 12:00:00");
  clock.AdvanceSteady(59999999999);
  EXPECT_EQ(16, GetReferenceDate().day);
  clock.AdvanceSteady(1);
  EXPECT_EQ(17, GetReferenceDate().day);
  EXPECT_EQ(2, clock.date_calls());
}

// The second lookup is in the same wall minute and within the lifetime. It still sees -240,
// because installing the second clock emptied the cache.
TEST(TimestampClockTest, InstallingAClockEmptiesTheCaches) {
  {
    testing_util::FakeTimestampClock first("2021-06-15 12:00:00", 60);
    EXPECT_EQ(60, GetLocalUtcOffset(0));
  }
  testing_util::FakeTimestampClock second("2021-06-15 12:00:00", -240);
  EXPECT_EQ(-240, GetLocalUtcOffset(0));
}

// Both calls throw while the clock fails. The later success shows the failure left nothing cached.
TEST(TimestampClockTest, FailuresReachTheCallerAndAreNotCached) {
  testing_util::FakeTimestampClock clock("2021-06-15 12:00:00", 60);
  clock.SetFailing(true);
  EXPECT_THROW(GetLocalUtcOffset(0), std::runtime_error);
  EXPECT_THROW(GuessYear(1, 1), std::runtime_error);
  clock.SetFailing(false);
  EXPECT_EQ(60, GetLocalUtcOffset(0));
}

struct ZoneCase {
  const char* tz;
  const char* utc;
  std::int32_t offset;
  DateParts local_date;
};

// At 2021-07-15 02:00 UTC, EST5EDT gives 22:00 on the 14th at -240, and NPT-5:45 at 20:00 UTC is
// 01:45 on the 16th at +345.
TEST(TimestampClockTest, SystemClockFollowsTheMachineZone) {
  const ZoneCase cases[] = {
      {"UTC0", "2021-01-15 12:00:00", 0, {2021, 1, 15}},
      {"IST-5:30", "2020-12-31 20:00:00", 330, {2021, 1, 1}},
      {"EST5EDT,M3.2.0,M11.1.0", "2021-01-15 12:00:00", -300, {2021, 1, 15}},
      {"EST5EDT,M3.2.0,M11.1.0", "2021-07-15 02:00:00", -240, {2021, 7, 14}},
      {"NPT-5:45", "2021-07-15 20:00:00", 345, {2021, 7, 16}},
  };
  const TimestampClock& system = SystemTimestampClock();
  for (const ZoneCase& c : cases) {
    SCOPED_TRACE(std::string(c.tz) + " at " + c.utc);
    ScopedTimeZone zone(c.tz);
    EXPECT_EQ(c.offset, system.LocalUtcOffset(EpochSeconds(c.utc)));
    const DateParts date = system.LocalDate(EpochSeconds(c.utc));
    EXPECT_EQ(c.local_date.year, date.year);
    EXPECT_EQ(c.local_date.month, date.month);
    EXPECT_EQ(c.local_date.day, date.day);
  }
}

TEST(TimestampClockTest, DefaultClockReadsTheZoneAfresh) {
  // Resetting to the system clock empties the caches. Without the second reset,
  // GetLocalUtcOffset(0) in the same minute could return the cached 330 under UTC0. The last reset
  // leaves no value from this zone for later tests.
  SetTimestampClock(nullptr);
  {
    ScopedTimeZone zone("IST-5:30");
    EXPECT_EQ(330, GetLocalUtcOffset(0));
  }
  SetTimestampClock(nullptr);
  ScopedTimeZone zone("UTC0");
  EXPECT_EQ(0, GetLocalUtcOffset(0));
  SetTimestampClock(nullptr);
}

}  // namespace
