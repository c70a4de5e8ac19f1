/*
 * Checks TimestampDetector::Detect end to end. Each case copies its text into a buffer of exactly
 * that size, runs detection, and compares three things: the UTC result, the text left in the
 * cursor and the error text. A FakeTimestampClock is installed for every test, set to 2021-06-15
 * 12:00:00 UTC with a +120 minute offset. So local times lose two hours, and missing years are
 * guessed against that day. Further tests move the clock across New Year, make local conversion
 * throw, cut texts at every length, and run detection on four threads while the steady reading
 * advances.
 */
#include "common/parsers/timestamp_detector.h"

#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <memory>
#include <thread>
#include <vector>

#include "common/parsers/timestamp_fake_clock.h"

namespace {

using boost::posix_time::ptime;

// A failed detection returns not-a-date-time, which is mapped to that fixed string so the tables
// can compare it like any other result.
std::string Iso(const ptime& t) {
  return t.is_not_a_date_time() ? "not-a-date-time" : to_iso_extended_string(t);
}

// Collects the three observable outcomes of one detection. rest also shows where the cursor
// stopped on failure, since Detect may move it then.
struct DetectResult {
  std::string utc;
  std::string rest;  // text left in the cursor
  std::string error;
};

// Detects in a heap copy of exactly the text's size, so a read past its end is caught by the sanitizer.
DetectResult Detect(const std::string& text) {
  // An empty text still gets a one-byte allocation, but the cursor below is given size zero, so
  // that byte is never part of the text.
  std::unique_ptr<char[]> copy(new char[text.size() ? text.size() : 1]);
  std::copy(text.begin(), text.end(), copy.get());
  TextCursor cursor(copy.get(), text.size());
  DetectResult result;
  // A fresh detector per call is enough because it holds no state; the tables and the installed
  // clock are shared.
  result.utc = Iso(TimestampDetector().Detect(cursor, &result.error));
  result.rest.assign(cursor.data(), cursor.size());
  return result;
}

struct Case {
  const char* text;
  const char* utc;
  const char* rest;
};

// Local time is UTC+02:00; today is 2021-06-15, so dates without a year up to 16 June are this year.
class TimestampDetectorTest : public ::testing::Test {
 protected:
  // Installed as the process clock for each test and removed again by its destructor. SetNow
  // inside a test moves only the current instant; the offset stays 120 minutes.
  testing_util::FakeTimestampClock clock_{"2021-06-15 12:00:00", 120};
};

TEST_F(TimestampDetectorTest, RecognisesCommonLayouts) {
  // Worked example: "2020-05-06 12:00:00 AM" reads hour 12 with designator A, so the hour becomes
  // 0, and local midnight at +02:00 is 2020-05-05T22:00:00 UTC. "Jun 17 10:00:00" falls after 16
  // June and so is put in 2020.
  const Case cases[] = {
      {"2020-05-06T07:08:09.123Z and more", "2020-05-06T07:08:09.123000", " and more"},
      {"2020-05-06 07:08:09,123 INFO x", "2020-05-06T05:08:09.123000", " INFO x"},
      {"2020-05-06 07:08:09.5+05:30", "2020-05-06T01:38:09.500000", ""},
      {"2020-05-06T07:08:09-0800]", "2020-05-06T15:08:09", "]"},
      {"2020-05-06 07:08:09 UTC", "2020-05-06T07:08:09", ""},
      {"2020-05-06:07:08:09", "2020-05-06T05:08:09", ""},
      {"06/May/2020:07:08:09 +0200", "2020-05-06T05:08:09", ""},
      {"06/may/2020 07:08:09", "2020-05-06T05:08:09", ""},
      {"06/05/2020-07:08:09", "2020-05-06T05:08:09", ""},
      {"2020/05/06T07:08:09", "2020-05-06T05:08:09", ""},
      {"2020/05/06-07:08:09", "2020-05-06T05:08:09", ""},
      {"06-May-2020 07:08:09.25", "2020-05-06T05:08:09.250000", ""},
      {"06-05-2020:07:08:09", "2020-05-06T05:08:09", ""},
      {"20-05-12T10:00:00", "2020-05-12T08:00:00", ""},
      {" 6/05/2020 07:08:09", "2020-05-06T05:08:09", ""},
      {"2020-05-06 10:00:00 PM", "2020-05-06T20:00:00", ""},
      {"2020-05-06 12:00:00 AM", "2020-05-05T22:00:00", ""},
      {"2020-05-06 10:00:00 pm: done", "2020-05-06T20:00:00", ": done"},
      {"2020-05-06 01:00:00 PM", "2020-05-06T11:00:00", ""},
      {"2020-05-06 12:00:00 PM", "2020-05-06T10:00:00", ""},
      // AM and PM count only after an hour of 1 to 12; after any other they belong to the text.
      {"2020-05-06 19:00:00 PM x", "2020-05-06T17:00:00", " PM x"},
      {"2020-05-06 00:30:00 PM", "2020-05-05T22:30:00", " PM"},
      {"2020-05-06 13:00:00 am", "2020-05-06T11:00:00", " am"},
      // Named dates, with the year before or after the time, or guessed.
      {"May  6 2020 07:08:09", "2020-05-06T05:08:09", ""},
      {"Wed May  6 2020 07:08:09", "2020-05-06T05:08:09", ""},
      {"Jan  5 10:00:00 host", "2021-01-05T08:00:00", " host"},
      {"Mon Jan  5 10:00:00 2015 x", "2015-01-05T08:00:00", " x"},
      {"Jan 5 10:00:00 2015", "2015-01-05T08:00:00", ""},
      {"Jan 5 10:00:00 2015, next", "2015-01-05T08:00:00", ", next"},
      {"Jan 5 10:00:00 2015x", "2021-01-05T08:00:00", " 2015x"},
      {"Jan 5 10:00:00 20150", "2021-01-05T08:00:00", " 20150"},
      {"Jan 5 10:00:00 1969", "2021-01-05T08:00:00", " 1969"},
      {"Jan 5 10:00:00 2099", "2099-01-05T08:00:00", ""},
      {"Jun 17 10:00:00", "2020-06-17T08:00:00", ""},
      {"Jun 16 10:00:00", "2021-06-16T08:00:00", ""},
      {"Dec 31 23:59:59.999999Z", "2020-12-31T23:59:59.999999", ""},
      {"Feb 29 10:00:00 2020", "2020-02-29T08:00:00", ""},
      {"2020-05-06 07:08:09\tnext", "2020-05-06T05:08:09", "\tnext"},
      // A zone or AM/PM token that runs into a word is left to the text behind the timestamp.
      {"2020-05-06 10:00:00 pmhost", "2020-05-06T08:00:00", " pmhost"},
      {"Oct 11 10:14:15 amhost x", "2020-10-11T08:14:15", " amhost x"},
      {"2020-05-06 07:08:09 UTCx", "2020-05-06T05:08:09", " UTCx"},
      {"2020-05-06 07:08:09 +01h", "2020-05-06T05:08:09", " +01h"},
      {"2020-05-06 07:08:09.5 +0100host", "2020-05-06T05:08:09.500000", " +0100host"},
  };
  // SCOPED_TRACE labels any failure with the input, and the detector's error text is printed when
  // the time differs.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const DetectResult result = Detect(c.text);
    EXPECT_EQ(c.utc, result.utc) << result.error;
    EXPECT_EQ(c.rest, result.rest);
  }
}

TEST_F(TimestampDetectorTest, ExplainsWhyNothingWasRecognised) {
  // "20-05-12 10:00:00" traces like this. The four-digit-year rows stop at "20-". The day-first
  // rows fail on the separator, on the month name, or on reading "12" as a four-digit year. Only
  // %y-%m-%d matches, and its delimiter set holds only 'T', so the blank is refused. "1969-05-06"
  // fails every row; %Y fails because the year is below 1970.
  const std::pair<const char*, const char*> cases[] = {
      {"", "No timestamp was received."},
      {"hello", "Cannot find date in the timestamp from this position."},
      {"12345", "Cannot find date in the timestamp from this position."},
      {"2020-05-06", "Invalid timestamp received. Only date is available. Time is missing."},
      {"2020-05-06_07:08:09",
       "None of expected delimiters exists between date and time parts of the timestamp string. Expected "
       "delimiter(s) are: 'T :'"},
      {"20-05-12 10:00:00",
       "None of expected delimiters exists between date and time parts of the timestamp string. Expected "
       "delimiter(s) are: 'T'"},
      {"2020-05-06 07:08:09abc", "Timestamp should be delimited from the text."},
      {"2020-05-06 07:08:09.5Zulu", "Timestamp should be delimited from the text."},
      {"2020-05-06 07:08:09\xC3\xA9", "Timestamp should be delimited from the text."},
      {"2020-05-06 25:00:00", "Cannot find time of day in the timestamp from this position."},
      {"2020-05-06 10:00", "Cannot find time of day in the timestamp from this position."},
      {"Feb 30 10:00:00", "Day of month is not valid for year"},
      {"Feb 29 10:00:00", "Day of month is not valid for year"},  // guessed year 2021
      {"1969-05-06 10:00:00", "Cannot find date in the timestamp from this position."},
  };
  // The high bytes after 07:08:09 lie outside the end-of-timestamp set, which holds only bytes 7
  // to 13, the blank and ASCII punctuation.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    const DetectResult result = Detect(c.first);
    EXPECT_EQ("not-a-date-time", result.utc);
    EXPECT_EQ(c.second, result.error);
  }
}

TEST_F(TimestampDetectorTest, GuessesYearsAcrossNewYear) {
  // 22:30 UTC on 31 December is 00:30 on 1 January locally; tomorrow is 2 January.
  clock_.SetNow("2020-12-31 22:30:00");
  // Local today is 2021-01-01, so Jan 1 and Jan 2 fall in 2021, while Jan 3 is later than tomorrow
  // and goes back to 2020. Each local time still loses two hours on the way to UTC.
  const Case cases[] = {
      {"Jan  1 00:10:00", "2020-12-31T22:10:00", ""},
      {"Jan  2 00:10:00", "2021-01-01T22:10:00", ""},
      {"Jan  3 00:10:00", "2020-01-02T22:10:00", ""},
      {"Dec 31 23:59:59", "2020-12-31T21:59:59", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const DetectResult result = Detect(c.text);
    EXPECT_EQ(c.utc, result.utc) << result.error;
  }
}

TEST_F(TimestampDetectorTest, ZonedTimestampsNeedNoClock) {
  // With a failing clock any lookup of the local offset throws. A timestamp ending in Z carries
  // its own offset, so no lookup happens and detection succeeds.
  clock_.SetFailing(true);
  EXPECT_EQ("2020-05-06T07:08:09", Detect("2020-05-06T07:08:09Z").utc);
  TextCursor cursor("2020-05-06 07:08:09", 19);
  // The same timestamp without a zone is local, so converting it needs the clock, and the
  // runtime_error reaches the caller.
  EXPECT_THROW(TimestampDetector().Detect(cursor), std::runtime_error);
}

TEST_F(TimestampDetectorTest, TruncatedTextIsReadInsideItsBounds) {
  // These samples exercise the longest paths: a fraction with a trailing year, a zone with a
  // colon, an AM/PM designator and a two-digit year.
  const char* samples[] = {"Mon Jan  5 10:00:00.123456 2015 x", "06/May/2020:07:08:09 +02:00",
                           "2020-05-06 10:00:00 PM", "20-05-12T10:00:00"};
  for (const std::string full : samples) {
    // Every prefix from empty to full is detected on an exact-size heap copy. The cursor must
    // never report more text than it was given, and every failure must carry a reason.
    for (std::size_t length = 0; length <= full.size(); ++length) {
      const DetectResult result = Detect(full.substr(0, length));
      EXPECT_LE(result.rest.size(), length);
      if (result.utc == "not-a-date-time") {
        EXPECT_FALSE(result.error.empty()) << full.substr(0, length);
      }
    }
  }
}

TEST_F(TimestampDetectorTest, DetectsOnManyThreadsAtOnce) {
  std::vector<std::thread> threads;
  // Four threads bump this counter together, hence the atomic.
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        if (Detect("Jan  5 10:00:00 host").utc != "2021-01-05T08:00:00") ++wrong;
        // Every fifty iterations a thread moves the shared steady reading forward by two seconds
        // while the others are detecting; the expected result must not change.
        if (i % 50 == 0) clock_.AdvanceSteady(2000000000);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(0, wrong.load());
}

}  // namespace
