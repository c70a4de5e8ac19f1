/*
 * Exercises EventStats with a clock the fixture controls, moving now_ns_ and wall_ by hand between
 * calls. With a 60 s window and 5 s buckets, the rate is the total of complete buckets divided by
 * 60, so 600 events read as 10.0 and 120 as 2.0. The tests check bucket completion, expiry after
 * twelve buckets, alignment to the bucket grid, and what Reset restores.
 */
#include "common/core/event_stats.h"

#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>

namespace {

const std::int64_t kSec = 1000000000LL;

class EventStatsTest : public ::testing::Test {
 protected:
  EventStats::Clock TestClock() {
    // The lambdas capture the fixture, so later changes to now_ns_ and wall_ are seen by the
    // stats.
    return EventStats::Clock{[this] { return now_ns_; }, [this] { return wall_; }};
  }
  double Rate(EventStats& stats) {
    boost::posix_time::ptime start;
    std::uint64_t sent = 0, dropped = 0;
    double rate = -1;
    stats.GetStats(start, sent, dropped, rate);
    return rate;
  }

  std::int64_t now_ns_ = 1000 * kSec;
  boost::posix_time::ptime wall_{boost::posix_time::time_from_string("2026-01-02 03:04:05.678901")};
};

TEST_F(EventStatsTest, RateCountsOnlyCompleteBucketsOfTheLastMinute) {
  EventStats stats(60000, 5000, TestClock());
  stats.AddSent(600);
  EXPECT_EQ(0.0, Rate(stats));  // the current bucket is not complete
  now_ns_ += 5 * kSec;
  EXPECT_EQ(10.0, Rate(stats));
  now_ns_ += 11 * 5 * kSec;  // 12 buckets after the one that counted
  EXPECT_EQ(10.0, Rate(stats));
  now_ns_ += 5 * kSec;
  EXPECT_EQ(0.0, Rate(stats));
}

TEST_F(EventStatsTest, LongSilenceClearsWindowAndBucketsStayOnGrid) {
  EventStats stats(60000, 5000, TestClock());
  stats.AddSent(60);
  now_ns_ += 3 * kSec;
  stats.AddSent(60);  // same bucket
  now_ns_ += 2 * kSec;
  EXPECT_EQ(2.0, Rate(stats));
  // From the bucket start at +5 s, 60 s and 1 ns is k = 12, which clears the whole window.
  now_ns_ += 12 * 5 * kSec + 1;
  EXPECT_EQ(0.0, Rate(stats));
  // The grid moved by 12 buckets to +65 s, so this add falls 1 ns into that bucket.
  stats.AddSent(120);
  now_ns_ += 5 * kSec - 2;  // still inside the bucket that began on the grid
  EXPECT_EQ(0.0, Rate(stats));
  now_ns_ += 1;
  EXPECT_EQ(2.0, Rate(stats));
}

TEST_F(EventStatsTest, ResetClearsCountsAndRestartsTime) {
  EventStats stats(60000, 5000, TestClock());
  stats.AddSent(5);
  stats.collected += 7;
  stats.dropped += 3;
  wall_ += boost::posix_time::seconds(10);
  now_ns_ += 7 * kSec;
  stats.Reset();
  boost::posix_time::ptime start;
  std::uint64_t sent = 1, dropped = 1;
  double rate = 1;
  stats.GetStats(start, sent, dropped, rate);
  // Reset took start_time_ from the advanced wall clock.
  EXPECT_EQ(wall_, start);
  EXPECT_EQ(0u, sent);
  EXPECT_EQ(0u, dropped);
  EXPECT_EQ(0u, stats.collected.load());
  EXPECT_EQ(0.0, rate);
}

}  // namespace
