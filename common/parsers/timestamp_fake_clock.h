// A settable clock for tests of the timestamp engine, installed for the life of a scope.
#pragma once

#include <atomic>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <stdexcept>

#include "common/parsers/timestamp_clock.h"

namespace testing_util {

// "Now" is a UTC instant, local time is that instant plus a fixed offset, and the steady reading only moves
// when a test moves it. Counts the conversions so tests can see the caches at work.
class FakeTimestampClock : public TimestampClock {
 public:
  FakeTimestampClock(const std::string& utc_now, std::int32_t offset_minutes) {
    SetNow(utc_now);
    offset_ = offset_minutes;
    SetTimestampClock(this);
  }
  ~FakeTimestampClock() override { SetTimestampClock(nullptr); }
  FakeTimestampClock(const FakeTimestampClock&) = delete;
  FakeTimestampClock& operator=(const FakeTimestampClock&) = delete;

  // `utc_now` in the form "2021-06-15 12:00:00".
  void SetNow(const std::string& utc_now) {
    const auto since = boost::posix_time::time_from_string(utc_now) -
                       boost::posix_time::ptime(boost::gregorian::date(1970, 1, 1));
    now_ = static_cast<std::time_t>(since.total_seconds());
  }
  void SetOffset(std::int32_t minutes) { offset_ = minutes; }
  void AdvanceSteady(std::int64_t ns) { steady_ += ns; }
  void SetFailing(bool failing) { failing_ = failing; }
  int offset_calls() const { return offset_calls_; }
  int date_calls() const { return date_calls_; }

  std::time_t Now() const override { return now_; }
  std::int64_t SteadyNanoseconds() const override { return steady_; }
  std::int32_t LocalUtcOffset(std::time_t) const override {
    ++offset_calls_;
    if (failing_) throw std::runtime_error("could not convert calendar time to local time");
    return offset_;
  }
  DateParts LocalDate(std::time_t when) const override {
    ++date_calls_;
    if (failing_) throw std::runtime_error("could not convert calendar time to local time");
    const auto local = boost::posix_time::from_time_t(when) + boost::posix_time::minutes(offset_.load());
    const auto ymd = local.date().year_month_day();
    return DateParts{ymd.year, ymd.month, ymd.day};
  }

 private:
  std::atomic<std::time_t> now_{0};
  std::atomic<std::int64_t> steady_{0};
  std::atomic<std::int32_t> offset_{0};
  std::atomic<bool> failing_{false};
  mutable std::atomic<int> offset_calls_{0};
  mutable std::atomic<int> date_calls_{0};
};

}  // namespace testing_util
