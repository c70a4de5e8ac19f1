/*
 * Supplies the local UTC offset and the reference date for year guessing through a process-wide
 * clock pointer. The pointer defaults to the system clock and is swapped by SetTimestampClock.
 * Each answer is kept in a mutex-guarded cache aged by the clock's steady reading: offsets for one
 * wall-time minute for up to a second, and the reference date for up to a minute. Installing a
 * clock empties both caches.
 */
#include "common/parsers/timestamp_clock.h"

#include <time.h>

#include <atomic>
#include <boost/date_time/gregorian/gregorian.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <chrono>
#include <mutex>
#include <stdexcept>

namespace {

class SystemClock : public TimestampClock {
 public:
  std::time_t Now() const override { return std::time(nullptr); }

  std::int64_t SteadyNanoseconds() const override {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }

  // tzset makes each call see the current TZ. timegm reads the local fields back as UTC. Example:
  // in IST-5:30 at when = 0 the local fields are 05:30, timegm gives 19800, and 19800/60 = 330.
  std::int32_t LocalUtcOffset(std::time_t when) const override {
    ::tzset();
    std::tm local{};
    if (!::localtime_r(&when, &local)) {
      throw std::runtime_error("could not convert calendar time to local time");
    }
    // The local fields read back as if they were UTC; the difference is the offset.
    return static_cast<std::int32_t>((static_cast<std::int64_t>(::timegm(&local)) - when) / 60);
  }

  DateParts LocalDate(std::time_t when) const override {
    ::tzset();
    std::tm local{};
    if (!::localtime_r(&when, &local)) {
      throw std::runtime_error("could not convert calendar time to local time");
    }
    // tm_year counts years from 1900 and tm_mon counts from 0, so both are shifted.
    return DateParts{local.tm_year + 1900, local.tm_mon + 1, local.tm_mday};
  }
};

const SystemClock kSystemClock;
std::atomic<const TimestampClock*> g_clock{&kSystemClock};

// Cached recomputes only when the age exceeds the lifetime. An age of 999999999 ns still hits, and
// 1000000000 recomputes; the same holds for one minute below.
constexpr std::int64_t kOffsetLifetimeNs = 999999999;
constexpr std::int64_t kReferenceLifetimeNs = 59999999999;

// One cached value with the steady instant of its computation.
template <typename T>
struct Cache {
  std::mutex mutex;  // guards the members below
  bool computed = false;
  std::int64_t computed_at = 0;
  T value{};
};

// The offset of one minute of local wall time.
struct MinuteOffset {
  std::int64_t minute = 0;
  std::int32_t offset = 0;
};

Cache<MinuteOffset>& OffsetCache() {
  static Cache<MinuteOffset> cache;
  return cache;
}

// Rounds toward negative infinity so wall times before 1970 get the right minute. Example: a = -1,
// b = 60: -1/60 is 0, the remainder is nonzero and the signs differ, so the result is -1.
std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
  return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

// The offset of local wall time `wall`: of the offsets in force a day before and a day after, the first one
// under which `wall` maps back to itself; in a gap the earlier offset.
std::int32_t ResolveOffset(const TimestampClock& clock, std::int64_t wall) {
  // The offsets a day before and a day after bracket a transition near `wall`. A candidate passes
  // when the UTC instant it implies carries that same offset. Example, New York fall-back at
  // 06:00Z: 01:30 with -240 maps to 05:30Z, still at -240, so the earlier offset wins.
  const std::int32_t before = clock.LocalUtcOffset(static_cast<std::time_t>(wall - 86400));
  const std::int32_t after = clock.LocalUtcOffset(static_cast<std::time_t>(wall + 86400));
  for (std::int32_t candidate : {before, after}) {
    if (clock.LocalUtcOffset(static_cast<std::time_t>(wall - std::int64_t{candidate} * 60)) == candidate) {
      return candidate;
    }
  }
  // Reached in a gap. For 02:30 on a spring-forward day, -300 maps to an instant at -240 and -240
  // maps to one at -300, so -300 is returned.
  return before;
}

Cache<DateParts>& ReferenceCache() {
  static Cache<DateParts> cache;
  return cache;
}

// The cached value, computed again when it is older than `lifetime_ns` or `fresh` refuses it.
template <typename T, typename Compute, typename Fresh>
T Cached(Cache<T>& cache, std::int64_t lifetime_ns, Compute compute, Fresh fresh) {
  // The clock pointer is read before locking. If compute throws, the exception leaves Cached
  // before computed_at and computed change, so a failure is never cached and the next call
  // computes again.
  const TimestampClock& clock = *g_clock.load();
  std::lock_guard<std::mutex> lock(cache.mutex);
  const std::int64_t now = clock.SteadyNanoseconds();
  if (!cache.computed || now - cache.computed_at > lifetime_ns || !fresh(cache.value)) {
    cache.value = compute(clock);
    cache.computed_at = now;
    cache.computed = true;
  }
  return cache.value;
}

template <typename T>
void Invalidate(Cache<T>& cache) {
  std::lock_guard<std::mutex> lock(cache.mutex);
  cache.computed = false;
}

}  // namespace

const TimestampClock& SystemTimestampClock() { return kSystemClock; }

void SetTimestampClock(const TimestampClock* clock) {
  g_clock.store(clock ? clock : &kSystemClock);
  Invalidate(OffsetCache());
  Invalidate(ReferenceCache());
}

// The fresh check compares minutes, so a different wall minute recomputes even within the
// lifetime: only one minute is held.
std::int32_t GetLocalUtcOffset(std::int64_t local_seconds) {
  const std::int64_t minute = FloorDiv(local_seconds, 60);
  return Cached(
             OffsetCache(), kOffsetLifetimeNs,
             [minute](const TimestampClock& clock) {
               return MinuteOffset{minute, ResolveOffset(clock, minute * 60)};
             },
             [minute](const MinuteOffset& cached) { return cached.minute == minute; })
      .offset;
}

// Adding one day through boost handles month and year ends, for example 2024-02-28 becomes
// 2024-02-29. Since fresh always accepts, only age triggers recomputation.
DateParts GetReferenceDate() {
  return Cached(
      ReferenceCache(), kReferenceLifetimeNs,
      [](const TimestampClock& clock) {
        const DateParts today = clock.LocalDate(clock.Now());
        const boost::gregorian::date tomorrow =
            boost::gregorian::date(static_cast<unsigned short>(today.year),
                                   static_cast<unsigned short>(today.month),
                                   static_cast<unsigned short>(today.day)) +
            boost::gregorian::days(1);
        const auto ymd = tomorrow.year_month_day();
        return DateParts{ymd.year, ymd.month, ymd.day};
      },
      [](const DateParts&) { return true; });
}

std::int32_t GuessYear(std::int32_t month, std::int32_t day) {
  const DateParts reference = GetReferenceDate();
  // With reference 2021-06-16, 16 June gives 2021 and 17 June gives 2020, so dates up to one day
  // ahead of today count as this year.
  if (month > reference.month || (month == reference.month && day > reference.day)) {
    return reference.year - 1;
  }
  return reference.year;
}
