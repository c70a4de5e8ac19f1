// The clock that the timestamp engine consults: the local offset from UTC and the reference date used to
// guess the year of timestamps that carry none, each cached process-wide.
#pragma once

#include <cstdint>
#include <ctime>

// A calendar date; in parsed timestamps -1 (year) and 0 (month, day) mark a field not set.
struct DateParts {
  std::int32_t year = -1;
  std::int32_t month = 0;
  std::int32_t day = 0;
};

// Where "now" and the local zone come from. The default is the system clock and the machine's zone; tests
// install their own with SetTimestampClock. Implementations must be callable from any thread.
class TimestampClock {
 public:
  virtual ~TimestampClock() = default;
  // The current calendar time.
  virtual std::time_t Now() const = 0;
  // A monotonic reading in nanoseconds, used to age the caches.
  virtual std::int64_t SteadyNanoseconds() const = 0;
  // Minutes by which local time is ahead of UTC at `when`. Throws std::runtime_error when the calendar
  // time cannot be converted.
  virtual std::int32_t LocalUtcOffset(std::time_t when) const = 0;
  // The local calendar date at `when`. Throws std::runtime_error when it cannot be converted.
  virtual DateParts LocalDate(std::time_t when) const = 0;
};

// The system clock and the machine's zone (the TZ variable is read again on every recomputation).
const TimestampClock& SystemTimestampClock();

// Installs `clock` (nullptr: the system clock) and empties both caches. `clock` must outlive its
// installation. Meant for tests; must not race with timestamp parsing.
void SetTimestampClock(const TimestampClock* clock);

// Minutes by which local time is ahead of UTC at the local wall time `local_seconds` (the local date and time
// counted in seconds from 1970-01-01 00:00 as if it were UTC): India +330, New York -300 in January and -240
// in July. A wall time that occurs twice (clocks set back) takes the earlier offset; one that does not occur
// (clocks set forward) takes the offset before the change. The last answer is cached per minute of wall time
// for one second. Thread-safe. Throws std::runtime_error when the time cannot be converted.
std::int32_t GetLocalUtcOffset(std::int64_t local_seconds);

// The local date of tomorrow. Cached for one minute. Thread-safe. Throws like GetLocalUtcOffset.
DateParts GetReferenceDate();

// The year of a timestamp that carries none: the reference year, or the year before when month and day
// lie after the reference date. Throws like GetReferenceDate.
std::int32_t GuessYear(std::int32_t month, std::int32_t day);
