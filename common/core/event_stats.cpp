/*
 * Keeps a destination's counters and a bucketed sliding-window rate. RateWindow splits time into
 * buckets of bucket_ms on a grid that starts at construction or Clear. Add and Sum first call
 * Advance to roll the ring forward to now, so counts land in the bucket covering now and Sum
 * reports only complete buckets. EventStats guards sent_, start_time_ and the window with one
 * mutex, and reads both of its times through the injected Clock.
 */
#include "common/core/event_stats.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <chrono>

// One slot more than the window holds: 60000 / 5000 gives 13, twelve complete buckets plus the
// current one.
RateWindow::RateWindow(std::int64_t window_ms, std::int64_t bucket_ms, std::int64_t now_ns)
    : buckets_(static_cast<std::size_t>(window_ms / bucket_ms) + 1, 0),
      bucket_ns_(bucket_ms * 1000000),
      bucket_start_(now_ns) {}

void RateWindow::Advance(std::int64_t now_ns) {
  // Whole buckets elapsed since the current one began, by integer division, so 9.9 s with 5 s
  // buckets is 1. A clock reading behind bucket_start_ gives k <= 0 and leaves everything
  // unchanged.
  const std::int64_t k = (now_ns - bucket_start_) / bucket_ns_;
  if (k <= 0) return;
  const std::int64_t n = static_cast<std::int64_t>(buckets_.size());
  if (k < n - 1) {
    // The current bucket is now complete, so its count joins the sum before the index moves on.
    sum_ += buckets_[current_];
    // Each step reuses the next slot, which holds the oldest complete bucket; its count leaves the
    // sum before the slot is zeroed for new counts.
    for (std::int64_t i = 0; i < k; ++i) {
      current_ = (current_ + 1) % buckets_.size();
      sum_ -= buckets_[current_];
      buckets_[current_] = 0;
    }
  } else {
    // With k of n-1 or more, every slot is zeroed and the ring restarts at index 0.
    std::fill(buckets_.begin(), buckets_.end(), 0);
    current_ = 0;
    sum_ = 0;
  }
  // Moving by whole buckets rather than to now_ns keeps the boundaries on the grid: at 7 s with 5
  // s buckets the start becomes 5 s.
  bucket_start_ += k * bucket_ns_;
}

void RateWindow::Add(std::uint32_t count, std::int64_t now_ns) {
  Advance(now_ns);
  buckets_[current_] += count;
}

std::uint64_t RateWindow::Sum(std::int64_t now_ns) {
  Advance(now_ns);
  return sum_;
}

void RateWindow::Clear(std::int64_t now_ns) {
  std::fill(buckets_.begin(), buckets_.end(), 0);
  current_ = 0;
  sum_ = 0;
  bucket_start_ = now_ns;
}

EventStats::Clock EventStats::SystemClock() {
  return Clock{[] {
                 return static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                      std::chrono::steady_clock::now().time_since_epoch())
                                                      .count());
               },
               [] { return boost::posix_time::microsec_clock::universal_time(); }};
}

EventStats::EventStats(std::int64_t window_ms, std::int64_t bucket_ms, Clock clock)
    : clock_(std::move(clock)),
      start_time_(clock_.utc_now()),
      window_(window_ms, bucket_ms, clock_.monotonic_ns()) {}

void EventStats::AddSent(std::uint32_t count) {
  boost::lock_guard<boost::mutex> lock(mutex_);
  sent_ += count;
  window_.Add(count, clock_.monotonic_ns());
}

void EventStats::GetStats(boost::posix_time::ptime& start_time, std::uint64_t& sent,
                          std::uint64_t& dropped_out, double& rate) {
  boost::lock_guard<boost::mutex> lock(mutex_);
  start_time = start_time_;
  sent = sent_;
  dropped_out = dropped.load();
  // Divides by a fixed 60 whatever the window is; with the 60000 ms window, 600 events in complete
  // buckets give 10.0.
  rate = static_cast<double>(window_.Sum(clock_.monotonic_ns())) / 60.0;
}

void EventStats::Reset() {
  boost::lock_guard<boost::mutex> lock(mutex_);
  sent_ = 0;
  // These atomics are zeroed under the mutex, but the queue and transport may change them at any
  // time.
  dropped = 0;
  collected = 0;
  // Clear restarts the bucket grid at this moment.
  window_.Clear(clock_.monotonic_ns());
  start_time_ = clock_.utc_now();
}
