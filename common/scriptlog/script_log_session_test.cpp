/*
 * Checks the static time helpers of ScriptLogSession without running a script. It covers the text
 * form of launch times in both directions, the inputs that parsing rejects, the wait before the
 * first launch, and how each tick picks the next one.
 */
#include "common/scriptlog/script_log_session.h"

#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>

namespace {

using boost::posix_time::milliseconds;
using boost::posix_time::ptime;
using boost::posix_time::seconds;
using boost::posix_time::time_from_string;

// Each case must format to its text and parse back to the same time, and a whole second formats
// without a fraction.
TEST(ScriptLogSessionTimeTest, LaunchTimeTextRoundTrips) {
  struct Case {
    const char* time;
    const char* text;
  } cases[] = {
      {"2024-01-31 09:30:00.250000", "20240131T093000.250000"},
      {"2024-01-31 09:30:00", "20240131T093000"},
      {"1999-12-31 23:59:59.000001", "19991231T235959.000001"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.text, ScriptLogSession::FormatLaunchTime(time_from_string(c.time)));
    EXPECT_EQ(time_from_string(c.time), ScriptLogSession::ParseLaunchTime(c.text));
  }
  // A fraction shorter than six digits is padded, and a comma works as separator: ",25" reads as
  // 250000 us.
  EXPECT_EQ(time_from_string("2024-01-31 09:30:00.250000"),
            ScriptLogSession::ParseLaunchTime("20240131T093000,25"));
  // Rejected in turn: empty, no T at index 8, month 13, hour 25, a short date, missing seconds, an
  // empty fraction, a seven-digit fraction, and a non-digit in the time.
  for (const char* bad :
       {"", "garbage", "20241331T000000", "20240131T256000", "2024013T093000", "20240131T0930",
        "20240131T093000.", "20240131T093000.1234567", "20240131T09x000"}) {
    EXPECT_THROW(ScriptLogSession::ParseLaunchTime(bad), std::exception) << bad;
  }
}

// Now is 12:00:20 in every case, so a last launch at 12:00:00 with a 60 s interval leaves 40 s.
TEST(ScriptLogSessionTimeTest, FirstLaunchWaitsForTheIntervalButNeverLonger) {
  const ptime now = time_from_string("2024-01-01 12:00:20");
  const auto random = milliseconds(321);
  struct Case {
    const char* last;
    int interval;
    boost::posix_time::time_duration expected;
  } cases[] = {
      {"2024-01-01 12:00:00", 60, seconds(40)},  // resumes the interval
      {"2024-01-01 11:59:00", 60, random},       // interval passed
      {"2024-01-01 11:59:20", 60, random},       // due exactly now
      {"2024-01-02 12:00:00", 60, seconds(60)},  // clock stepped back: at most one interval
      {"2030-01-01 00:00:00", 3600, seconds(3600)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.expected,
              ScriptLogSession::FirstLaunchDelay(time_from_string(c.last), seconds(c.interval), now, random))
        << c.last;
  }
  // A default ptime is not_a_date_time, meaning no stored launch, so the random delay is used.
  EXPECT_EQ(random, ScriptLogSession::FirstLaunchDelay(ptime(), seconds(60), now, random));
}

// A drift of up to 500 ms is taken off the next tick. From 501 ms on, the next tick is a full
// interval from the late tick's own time.
TEST(ScriptLogSessionTimeTest, TicksStayOnTheGridUnlessLate) {
  struct Case {
    const char* last;
    int interval;
    const char* now;
    const char* next;
  } cases[] = {
      {"2024-01-01 12:00:00", 60, "2024-01-01 12:01:00.300", "2024-01-01 12:02:00"},
      {"2024-01-01 12:00:00", 60, "2024-01-01 12:01:00.500", "2024-01-01 12:02:00"},
      {"2024-01-01 12:00:00", 60, "2024-01-01 12:01:00.501", "2024-01-01 12:02:00.501"},
      {"2024-01-01 12:00:00", 60, "2024-01-01 12:01:02", "2024-01-01 12:02:02"},
      // early: never more than one interval away
      {"2024-01-01 12:00:00", 60, "2024-01-01 12:00:59.900", "2024-01-01 12:01:59.900"},
      // interval raised from 60 s to 3600 s while the tick was pending: one new interval after the tick
      {"2024-01-01 12:00:00", 3600, "2024-01-01 12:01:00", "2024-01-01 13:01:00"},
      // lowered from 3600 s to 60 s: the late drift is dropped
      {"2024-01-01 12:00:00", 60, "2024-01-01 13:00:00", "2024-01-01 13:01:00"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(time_from_string(c.next),
              ScriptLogSession::NextLaunchTime(time_from_string(c.last), seconds(c.interval),
                                               time_from_string(c.now)))
        << c.now;
  }
  // Without a last launch, the next tick is exactly one interval from now.
  EXPECT_EQ(time_from_string("2024-01-01 12:01:00"),
            ScriptLogSession::NextLaunchTime(ptime(), seconds(60), time_from_string("2024-01-01 12:00:00")));
}

}  // namespace
