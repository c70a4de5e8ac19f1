// Counts of one destination: events collected (stored for delivery), dropped and sent, and the sending
// rate over the last minute. Thread-safe; shared by the destination's queue, transport and controller.
#pragma once

#include <atomic>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/thread/lock_guard.hpp>
#include <boost/thread/mutex.hpp>
#include <cstdint>
#include <functional>
#include <vector>

// Sent events per time bucket over a sliding window; the current bucket is not part of the sum.
class RateWindow {
 public:
  RateWindow(std::int64_t window_ms, std::int64_t bucket_ms, std::int64_t now_ns);

  void Add(std::uint32_t count, std::int64_t now_ns);
  // The total of the complete buckets in the window.
  std::uint64_t Sum(std::int64_t now_ns);
  void Clear(std::int64_t now_ns);

 private:
  void Advance(std::int64_t now_ns);

  std::vector<std::uint32_t> buckets_;
  std::size_t current_ = 0;
  std::uint64_t sum_ = 0;
  std::int64_t bucket_ns_;
  std::int64_t bucket_start_;
};

class EventStats {
 public:
  // The clocks: monotonic nanoseconds and UTC wall time. Tests inject their own.
  struct Clock {
    std::function<std::int64_t()> monotonic_ns;
    std::function<boost::posix_time::ptime()> utc_now;
  };
  static Clock SystemClock();

  EventStats(std::int64_t window_ms, std::int64_t bucket_ms, Clock clock = SystemClock());
  EventStats(const EventStats&) = delete;
  EventStats& operator=(const EventStats&) = delete;

  void AddSent(std::uint32_t count);
  // Copies the counts; rate is the sent events of the last complete minute per second.
  void GetStats(boost::posix_time::ptime& start_time, std::uint64_t& sent, std::uint64_t& dropped,
                double& rate);
  void Reset();

  // Changed by the queue and the transport without the mutex.
  std::atomic<std::uint64_t> dropped{0};
  std::atomic<std::uint64_t> collected{0};

 private:
  const Clock clock_;
  boost::mutex mutex_;
  // Guarded by mutex_.
  boost::posix_time::ptime start_time_;
  std::uint64_t sent_ = 0;
  RateWindow window_;
};
