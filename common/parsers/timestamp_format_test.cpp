/*
 * Tests for TimestampFormat: compiling format texts, matching text into DateParts and TimeParts,
 * parsing to a UTC ptime, and the English errors with their offsets in the compiled format. Each
 * case compiles a format with Compile, wraps the input in an ExactText, and passes a TextCursor
 * over it to Parse or Match; the test then checks the result and how far the cursor moved. Tests
 * on the fixture use a fake clock at 2021-06-15 12:00 and +120 minutes, which drives year guesses
 * and the offset of local times. The zone tests instead change TZ and call
 * SetTimestampClock(nullptr), so that cached offsets are dropped before the next Parse.
 */
#include "common/parsers/timestamp_format.h"

#include <gtest/gtest.h>
#include <time.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>

#include "common/parsers/timestamp_detector.h"
#include "common/parsers/timestamp_fake_clock.h"

namespace {

using boost::posix_time::ptime;

// The text in a heap block of exactly its size, so that a read past its end is caught by the sanitizer.
class ExactText {
 public:
  // For an empty text one byte is still allocated, but size_ stays 0, so the cursor offers nothing
  // to read.
  explicit ExactText(const std::string& text)
      : data_(new char[text.size() ? text.size() : 1]), size_(text.size()) {
    // Only the characters are copied. Any reader that looks for a terminating zero would run past
    // the block.
    std::copy(text.begin(), text.end(), data_.get());
  }
  // The cursor borrows data_, so it must not outlive this object.
  TextCursor Cursor() const { return TextCursor(data_.get(), size_); }
  // Gives the bytes the cursor has not consumed. This works only for a cursor taken from this
  // object.
  std::string Rest(const TextCursor& cursor) const { return std::string(cursor.data(), cursor.size()); }

 private:
  std::unique_ptr<char[]> data_;  // no terminator
  std::size_t size_;
};

// Compile throws TimestampFormatError for a bad format, so a case with a bad format fails the test
// with an exception rather than a mismatch.
TimestampFormat Compiled(const std::string& format) {
  return TimestampFormat(TimestampFormat::Compile(format));
}

// to_iso_extended_string adds a fractional part only when it is not zero, which is why most
// expected values end at whole seconds.
std::string Iso(const ptime& t) {
  return t.is_not_a_date_time() ? "not-a-date-time" : to_iso_extended_string(t);
}

// Local time is UTC+02:00; today is 2021-06-15, so the reference date for year guesses is 2021-06-16.
class TimestampFormatTest : public ::testing::Test {
 protected:
  // The arguments are the current local time and the offset in minutes east of UTC.
  testing_util::FakeTimestampClock clock_{"2021-06-15 12:00:00", 120};
};

struct ParseCase {
  const char* format;
  const char* text;
  // rest is compared only when utc names a time.
  const char* utc;   // expected result
  const char* rest;  // text left in the cursor
};

// Worked cases: 13:55:36 -0700 plus seven hours is 20:55:36. "Jun 17" lies after the reference
// date 2021-06-16, so its year is 2020, while "Jun 16" stays in 2021. "12:30 AM" is 00:30 local,
// which is 22:30 UTC the day before. "%y" reads 36 as 2036 and 69 as 2069, but 70 as 1970. "+530"
// is five and a half hours, so 04:05 becomes 22:35 on the previous day.
TEST_F(TimestampFormatTest, ParsesToUtc) {
  const ParseCase cases[] = {
      {"%d/%b/%Y:%H:%M:%S %z", "10/Oct/2000:13:55:36 -0700", "2000-10-10T20:55:36", ""},
      {"%Y-%m-%dT%H:%M:%S%f%z", "2021-03-04T05:06:07.5+05:30", "2021-03-03T23:36:07.500000", ""},
      {"%Y-%m-%dT%H:%M:%S%f%z", "2021-03-04T05:06:07,123456789Z tail", "2021-03-04T05:06:07.123456", " tail"},
      // No zone: local time, two hours ahead of UTC.
      {"%Y-%m-%d %H:%M:%S", "2020-01-01 10:00:00", "2020-01-01T08:00:00", ""},
      {"%Y-%m-%d %H:%M:%S", "2020-01-01 01:00:00 x", "2019-12-31T23:00:00", " x"},
      // No year: guessed against 2021-06-16.
      {"%b %e %T", "Jan  2 03:04:05", "2021-01-02T01:04:05", ""},
      {"%b %e %T", "Jun 16 03:04:05", "2021-06-16T01:04:05", ""},
      {"%b %e %T", "Jun 17 03:04:05", "2020-06-17T01:04:05", ""},
      {"%b %e %T", "Dec 31 23:59:59", "2020-12-31T21:59:59", ""},
      {"%B %d %H:%M", "FEBRUARY 29 10:00", "not-a-date-time", ""},  // 2021 is no leap year
      {"%A, %B %e %Y %H:%M", "thursday, March 4 2021 10:20", "2021-03-04T08:20:00", ""},
      {"%a %h %d %Y %R", "SAT Jan 02 2021 10:20:30", "2021-01-02T08:20:00", ":30"},
      {"%D %R", "02/03/21 04:05", "2021-02-03T02:05:00", ""},
      {"%F%t%T%n", "2021-02-03\t04:05:06\n", "2021-02-03T02:05:06", ""},
      {"%y-%m-%d %H:%M", "36-01-01 00:00", "2035-12-31T22:00:00", ""},
      {"%y-%m-%d %H:%M", "70-01-01 03:00", "1970-01-01T01:00:00", ""},
      {"%F %H:%M (%j/%U/%u/%C/%G/%g/%V/%w/%W)", "2021-02-03 04:05 (034/05/3/20/2021/21/05/3/05)",
       "2021-02-03T02:05:00", ""},
      {"%F %H:%M %%", "2021-02-03 04:05 %", "2021-02-03T02:05:00", ""},
      // A single digit, or a blank and a digit, for day, month and hour.
      {"%m/%d %H:%M", "2/3 4:05", "2021-02-03T02:05:00", ""},
      {"%m/%d %H:%M", " 2/ 3  4:05", "2021-02-03T02:05:00", ""},
      // 12-hour clock.
      {"%F %I:%M %p", "2021-02-03 12:30 AM", "2021-02-02T22:30:00", ""},
      {"%F %I:%M %p", "2021-02-03 12:30 PM", "2021-02-03T10:30:00", ""},
      {"%F %I:%M %p", "2021-02-03 01:30 pm", "2021-02-03T11:30:00", ""},
      {"%F %I:%M %p", "2021-02-03 00:30 PM", "2021-02-03T10:30:00", ""},
      // An hour already past noon is kept as written, not pushed into the next day.
      {"%F %I:%M %p", "2021-02-03 13:30 PM", "2021-02-03T11:30:00", ""},
      // Seconds since the epoch are UTC; values past 2038 are read whole.
      {"%s", "0000086400", "1970-01-02T00:00:00", ""},
      {"%s%f", "1612345678.25 x", "2021-02-03T09:47:58.250000", " x"},
      {"%s", "4102444800", "2100-01-01T00:00:00", ""},
      // Zones.
      {"%F %R%z", "2021-02-03 04:05+0100", "2021-02-03T03:05:00", ""},
      {"%F %R%z", "2021-02-03 04:05+01:00", "2021-02-03T03:05:00", ""},
      {"%F %R%z", "2021-02-03 04:05+01", "2021-02-03T03:05:00", ""},
      {"%F %R%z", "2021-02-03 04:05 +01:00", "2021-02-03T03:05:00", ""},
      {"%F %R%z", "2021-02-03 04:05UTC", "2021-02-03T04:05:00", ""},
      {"%F %R%z", "2021-02-03 04:05 UTC", "2021-02-03T04:05:00", ""},
      {"%F %R%z", "2021-02-03 04:05Z", "2021-02-03T04:05:00", ""},
      {"%F %R%z", "2021-02-03 04:05+530", "2021-02-02T22:35:00", ""},
      {"%F %R%z", "2021-02-03 04:05-1200", "2021-02-03T16:05:00", ""},
      {"%F %R%z", "2021-02-03 04:05+1400", "2021-02-02T14:05:00", ""},
      {"%F %R%z", "2021-02-03 04:05+", "not-a-date-time", ""},
      {"%F %R%z", "2021-02-03 04:05-08:45x", "2021-02-03T12:50:00", "x"},
      {"%F %R%z", "1970-01-01 00:00+1400", "1969-12-31T10:00:00", ""},
      // Years past 2038 need 64-bit time.
      {"%Y-%m-%d %H:%M:%S%z", "2037-01-01 00:00:00Z", "2037-01-01T00:00:00", ""},
      {"%Y-%m-%d %H:%M:%S%z", "9999-12-31 23:59:59Z", "9999-12-31T23:59:59", ""},
      {"%d.%m.%y %H:%M%z", "01.02.69 03:04Z", "2069-02-01T03:04:00", ""},
      {"%s", "4102444800", "2100-01-01T00:00:00", ""},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(std::string(c.format) + " on '" + c.text + "'");
    const ExactText text(c.text);
    TextCursor cursor = text.Cursor();
    std::string error;
    std::size_t pos = 0;
    // The error text is printed only to explain a mismatch. pos is collected but not checked here.
    EXPECT_EQ(c.utc, Iso(Compiled(c.format).Parse(cursor, &error, &pos))) << error;
    // After a failed parse, no case states where the cursor should stand, so the rest is left
    // unchecked.
    if (std::string(c.utc) != "not-a-date-time") {
      EXPECT_EQ(c.rest, text.Rest(cursor));
    }
  }
}

struct FailureCase {
  const char* format;
  const char* text;
  const char* error;
  std::size_t pos;  // offset in the compiled format
};

TEST_F(TimestampFormatTest, ExplainsFailures) {
  const std::string zone_forms =
      "\n\t\n\tTimezone value in one of the following formats is expected:\n\t\xC2\xB1hh:mm\n\t\xC2\xB1hhmm"
      "\n\t\xC2\xB1hh\n\tUTC\n\tZ";
  // An empty error field in a case below marks a zone failure. Its expected text is this lead,
  // then the case's reason, then zone_forms.
  const std::string zone_lead = "Unable to find timezone value in the input. ";
  // pos counts bytes of the compiled format and points at the failing element. For "%H:%M" ('%' 0,
  // 'H' 1, ':' 2, '%' 3, 'M' 4), a missing minute gives 4 and an unexpected '-' gives 2. For
  // "%M%z" it gives 3, the 'z'.
  const FailureCase cases[] = {
      {"%Y", "1969", "Invalid year '1969' is detected in the timestamp.", 1},
      {"%Y", "203", "Unable to find year in the timestamp.", 1},
      {"%y", "x7", "Non digital value detected in the timestamp for the year.", 1},
      {"%H:%M", "7:7:", "Unable to find minutes in the timestamp.", 4},
      {"%H:%M", "10",
       "Received timestamp and the format are inconsistent. Cannot evaluate all specifiers "
       "mentioned in the format.",
       2},
      {"%H:%M", "10-20", "':' was expected but '-' encountered instead.", 2},
      {"%d", "x", "Unable to find day number in the timestamp.", 1},
      {"%d", "32", "Invalid day number '32' detected in the timestamp.", 1},
      {"%e", "0", "Invalid day number '0' detected in the timestamp.", 1},
      {"%m", " x", "Unable to find month number in the timestamp.", 1},
      {"%m", "13", "Invalid month number '13' detected in the timestamp.", 1},
      {"%H", "24", "Invalid value for hour '24' detected in the timestamp.", 1},
      {"%M", "60", "Invalid value for minutes '60' detected in the timestamp.", 1},
      {"%S", "60", "Invalid value for seconds '60' detected in the log.", 1},
      {"%S", "6", "Unable to find seconds in the timestamp", 1},
      {"%a", "Sux", "Unknown weekday name detected in the timestamp.", 1},
      {"%A", "Thurs", "Unknown weekday name detected in the timestamp.", 1},
      {"%b", "Ja", "Unexpected month name detected in the timestamp.", 1},
      {"%B", "Janu", "Unexpected month name detected in the timestamp.", 1},
      {"%j", "12", "Non digital value detected in the timestamp for the specifier 'j'.", 1},
      {"%%", "x", "Timestamp is not consistent with format: '%' is expected.", 1},
      {"%I:%M %p", "01:30 Am", "Failed to retrieve time designation.", 7},
      {"%I:%M %p", "01:30 P", "Failed to retrieve time designation.", 7},
      {"%f", ".", "Failed to retrieve fractional seconds.", 1},
      {"%f", ".x", "Failed to retrieve fractional seconds.", 1},
      {"%f", "5", "Dot or comma character is expected before fraction in the timestamp.", 1},
      {"%s", "123456789", "Failed to parse time represented in seconds.", 1},
      {"%M%z", "00+1", "", 3},
      {"%M%z", "00+0110", "", 3},
      {"%M%z", "00+1500", "", 3},
      {"%M%z", "00-1300", "", 3},
      {"%M%z", "00+01:5", "", 3},
      {"%M%z", "00 Z", "", 3},
      {"%M%z", "00 utc", "", 3},
      {"%M%z", "00+", "", 3},
      {"%M%z", "00- x", "", 3},
  };
  // The reasons are consumed in order, one for each empty-error case above. The two lists must
  // stay aligned when a case is added or moved.
  const char* zone_reasons[] = {
      "Invalid timezone which consists of one character is detected.",
      "Invalid minute value '10' extracted for the timezone.",
      "Invalid timezone '15' detected in the timestamp.",
      "Invalid timezone '-13' detected in the timestamp.",
      "Failed to extract minutes after ':' character for the timezone.",
      "Neither positive, nor negative sign exists to represent timezone value.",
      "Neither positive, nor negative sign exists to represent timezone value.",
      "Digits are expected after the sign of the timezone.",
      "Digits are expected after the sign of the timezone.",
  };
  std::size_t zone_index = 0;
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(std::string(c.format) + " on '" + c.text + "'");
    const ExactText text(c.text);
    TextCursor cursor = text.Cursor();
    DateParts date;
    TimeParts time;
    std::string error;
    // 99 is a sentinel, so a Match that failed without writing pos would be caught.
    std::size_t pos = 99;
    EXPECT_FALSE(Compiled(c.format).Match(cursor, date, time, &error, &pos));
    // *c.error is zero only for an empty error text.
    const std::string expected = *c.error ? c.error : zone_lead + zone_reasons[zone_index++] + zone_forms;
    EXPECT_EQ(expected, error);
    EXPECT_EQ(c.pos, pos);
  }
}

// These texts match the format, but the checks that run after the match reject them, so pos must
// keep its sentinel. An empty format matches anything and then fails the month check.
TEST_F(TimestampFormatTest, ExplainsIncompleteOrImpossibleDates) {
  const FailureCase cases[] = {
      {"%d %H:%M", "03 10:00", "Neither month name nor month number exists in the timestamp.", 0},
      {"%m %H:%M", "03 10:00", "Day number is missing from the timestamp.", 0},
      {"%m/%d %M", "02/03 10", "Hour is missing from the timestamp.", 0},
      {"%m/%d %H", "02/03 10", "Minutes are missing from the timestamp.", 0},
      {"%m/%d %H:%M", "02/30 10:00", "Day of month is not valid for year", 0},
      {"%m/%d %H:%M", "04/31 10:00", "Day of month is not valid for year", 0},
      {"", "anything", "Neither month name nor month number exists in the timestamp.", 0},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(std::string(c.format) + " on '" + c.text + "'");
    const ExactText text(c.text);
    TextCursor cursor = text.Cursor();
    std::string error;
    std::size_t pos = 77;
    EXPECT_TRUE(Compiled(c.format).Parse(cursor, &error, &pos).is_not_a_date_time());
    EXPECT_EQ(c.error, error);
    EXPECT_EQ(77u, pos);  // checks after the match leave the position alone
  }
}

// A zone, or the machine's offset, can carry a valid date past the last instant that the date library
// holds (9999-12-31 23:59:59.999999 UTC). Such a time is invalid like any impossible date: it would throw
// wherever it is later formatted or stored.
TEST_F(TimestampFormatTest, InstantsBeyondTheDateLibraryAreInvalid) {
  struct Case {
    const char* format;  // empty: TimestampDetector::Detect
    const char* text;
    // Applied to the fake clock before each case, because local times use it.
    std::int32_t local_offset;  // minutes east of UTC
    const char* utc;
  };
  const char* const none = "not-a-date-time";
  // Worked cases: 23:59:59 at -01:00 is 00:59:59 in the year 10000, which is outside the library's
  // range. 22:59:59 at -01:00 lands exactly on 9999-12-31 23:59:59. A local 23:59:59 at -300 adds
  // five hours and leaves the range, while at +120 it gives 21:59:59. 1400-01-01 00:30 at +01:00
  // falls back into 1399.
  const Case cases[] = {
      {"%Y-%m-%dT%H:%M:%S%z", "9999-12-31T23:59:59-01:00", 120, none},
      {"%Y-%m-%dT%H:%M:%S%z", "9999-12-31T23:59:59-12:00", 120, none},
      {"%Y-%m-%dT%H:%M:%S%z", "9999-12-31T23:00:00-01:00", 120, none},
      {"%Y-%m-%dT%H:%M:%S%z", "9999-12-31T22:59:59-01:00", 120, "9999-12-31T23:59:59"},
      {"%Y-%m-%dT%H:%M:%S%f%z", "9999-12-31T22:59:59.999999-01:00", 120, "9999-12-31T23:59:59.999999"},
      {"%Y-%m-%dT%H:%M:%S%z", "9999-12-31T23:59:59+14:00", 120, "9999-12-31T09:59:59"},
      {"%Y-%m-%dT%H:%M:%S%z", "9999-12-31T23:59:59Z", 120, "9999-12-31T23:59:59"},
      {"%d/%b/%Y:%H:%M:%S %z", "31/Dec/9999:23:59:59 -0100", 120, none},
      {"%Y-%m-%d %H:%M:%S", "9999-12-31 23:59:59", -300, none},
      {"%Y-%m-%d %H:%M:%S", "9999-12-31 23:59:59", 120, "9999-12-31T21:59:59"},
      {"%Y-%m-%d %H:%M:%S", "9999-12-31 18:59:59", -300, "9999-12-31T23:59:59"},
      {"%Y-%m-%dT%H:%M:%S%z", "1400-01-01T00:30:00+01:00", 120, none},
      {"", "9999-12-31T23:59:59-01:00", 120, none},
      {"", "9999-12-31T23:59:59.5-12:00", 120, none},
      {"", "9999-12-31 23:59:59 x", -300, none},
      {"", "9999-12-31T23:59:59+00:00", 120, "9999-12-31T23:59:59"},
  };
  const TimestampDetector detector;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.format) + " on '" + c.text + "' at offset " + std::to_string(c.local_offset));
    // The offset is set first and the clock is installed afterwards. This keeps an offset cached
    // by the previous case from being used.
    clock_.SetOffset(c.local_offset);
    SetTimestampClock(&clock_);  // empties the offset cache
    const ExactText text(c.text);
    TextCursor cursor = text.Cursor();
    std::string error;
    std::size_t pos = 0;
    // An empty format sends the text to the detector, which reports no position, so pos is not
    // compared in this test.
    const ptime result =
        *c.format == '\0' ? detector.Detect(cursor, &error) : Compiled(c.format).Parse(cursor, &error, &pos);
    EXPECT_EQ(c.utc, Iso(result));
    if (result.is_not_a_date_time()) {
      // The case below the range fails with the year message, not with the range message.
      if (std::string(c.text).compare(0, 4, "1400") == 0) {
        EXPECT_EQ("Invalid year '1400' is detected in the timestamp.", error);
      } else {
        EXPECT_EQ("Year is out of valid range: 1400..9999", error);
      }
    }
  }
}

TEST_F(TimestampFormatTest, MatchSetsOnlyNamedFieldsAndStopsWhereTheFormatEnds) {
  DateParts date;
  TimeParts time;
  // %H takes the single digit and stops there. The ':' stays in the cursor, because nothing in the
  // format asks for it.
  const ExactText text("7:");
  TextCursor cursor = text.Cursor();
  ASSERT_TRUE(Compiled("%H").Match(cursor, date, time));
  EXPECT_EQ(7, time.hour);
  // Fields the format does not name keep their -1 defaults, and local stays true because no %z was
  // read.
  EXPECT_EQ(-1, time.minute);
  EXPECT_EQ(-1, date.year);
  EXPECT_TRUE(time.local);
  EXPECT_EQ(":", text.Rest(cursor));

  // Only six fractional digits are kept as microseconds: 1234567 gives 123456, and the seventh
  // digit is still consumed.
  const ExactText fraction(".1234567 x");
  cursor = fraction.Cursor();
  ASSERT_TRUE(Compiled("%f").Match(cursor, date, time));
  EXPECT_EQ(123456, time.fraction);
  EXPECT_EQ(" x", fraction.Rest(cursor));

  // A comma also opens the fraction. The single digit 5 is scaled to 500000 microseconds.
  cursor = TextCursor(",5", 2);
  ASSERT_TRUE(Compiled("%f").Match(cursor, date, time));
  EXPECT_EQ(500000, time.fraction);

  // Without both error outputs nothing is described.
  std::string error = "untouched";
  // Only error is given and error_pos is null, so the explanation is skipped and the string keeps
  // its old value.
  cursor = TextCursor("x", 1);
  EXPECT_FALSE(Compiled("%H").Match(cursor, date, time, &error, nullptr));
  EXPECT_EQ("untouched", error);
}

// Sets TZ for the life of the object and makes the engine read the machine's zone afresh.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz) {
    // Any earlier TZ is kept for the destructor. had_ tells an empty but set TZ apart from no TZ
    // at all.
    if (const char* old = std::getenv("TZ")) old_ = old, had_ = true;
    setenv("TZ", tz, 1);
    // tzset makes the C library read the new TZ. SetTimestampClock(nullptr) then drops the cached
    // offsets, so the next Parse uses the new zone.
    tzset();
    SetTimestampClock(nullptr);
  }
  ~ScopedTimeZone() {
    // The old zone is restored and the cache is emptied again, so offsets from the test zone do
    // not leak into later tests.
    if (had_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
    SetTimestampClock(nullptr);
  }

 private:
  std::string old_;
  bool had_ = false;
};

struct ZoneCase {
  const char* zone;
  const char* local;
  const char* utc;
};

// A local time is converted with the offset in force at that date and time, not the current one. The
// expected values come from Python (datetime.replace(tzinfo=zoneinfo.ZoneInfo(zone)).astimezone(utc), fold
// 0): a wall time that occurs twice takes the first offset, one skipped by the clock change the offset before
// it.
TEST(TimestampFormatZoneTest, LocalTimesFollowTheOffsetOfTheirDate) {
  // Worked cases: in New York, 02:30 on 2021-03-14 does not exist, so it takes the earlier offset
  // of -5 hours and gives 07:30. 01:30 on 2021-11-07 occurs twice, so it takes the first offset of
  // -4 hours and gives 05:30. Kolkata is +5:30 on every date.
  const ZoneCase cases[] = {
      {"UTC", "1970-01-01 00:00:00", "1970-01-01 00:00:00"},
      {"UTC", "2038-01-19 03:14:08", "2038-01-19 03:14:08"},
      {"UTC", "9999-12-31 23:59:59", "9999-12-31 23:59:59"},
      {"Asia/Kolkata", "2024-01-01 00:00:00", "2023-12-31 18:30:00"},
      {"Asia/Kolkata", "2050-06-30 05:29:59", "2050-06-29 23:59:59"},
      {"America/New_York", "2021-01-15 12:00:00", "2021-01-15 17:00:00"},
      {"America/New_York", "2021-07-15 12:00:00", "2021-07-15 16:00:00"},
      {"America/New_York", "2021-03-14 01:59:59", "2021-03-14 06:59:59"},
      {"America/New_York", "2021-03-14 02:30:00", "2021-03-14 07:30:00"},
      {"America/New_York", "2021-03-14 03:00:00", "2021-03-14 07:00:00"},
      {"America/New_York", "2021-11-07 00:59:59", "2021-11-07 04:59:59"},
      {"America/New_York", "2021-11-07 01:30:00", "2021-11-07 05:30:00"},
      {"America/New_York", "2021-11-07 02:00:00", "2021-11-07 07:00:00"},
      {"America/New_York", "2040-07-01 12:00:00", "2040-07-01 16:00:00"},
      {"America/New_York", "9999-12-31 12:00:00", "9999-12-31 17:00:00"},
  };
  // Compiled once and reused in every zone. Only the machine's zone changes between cases.
  const TimestampFormat format = Compiled("%Y-%m-%d %H:%M:%S");
  for (const ZoneCase& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " " + c.local);
    ScopedTimeZone zone(c.zone);
    // The cursor's length comes from strlen, so the terminator is not part of the text.
    TextCursor cursor(c.local, std::strlen(c.local));
    std::string expected = c.utc;
    // The expected values are written with a space after the date. Byte 10 becomes 'T' to match
    // Iso.
    expected[10] = 'T';
    EXPECT_EQ(expected, Iso(format.Parse(cursor)));
  }
}

TEST_F(TimestampFormatTest, LocalTimesTakeTheClocksZone) {
  const TimestampFormat format = Compiled("%F %T");
  TextCursor cursor("2020-01-01 10:00:00", 19);
  clock_.SetOffset(330);
  // The steady clock is moved on after each offset change. The next Parse is expected to use the
  // new offset even though the clock is not installed again.
  clock_.AdvanceSteady(1000000000);
  // A local 10:00 at +330 minutes is 04:30 UTC. At -300 minutes it is 15:00 UTC.
  EXPECT_EQ("2020-01-01T04:30:00", Iso(format.Parse(cursor)));
  clock_.SetOffset(-300);
  clock_.AdvanceSteady(1000000000);
  // The first Parse moved the cursor to the end, so it is rebuilt over the text.
  cursor = TextCursor("2020-01-01 10:00:00", 19);
  EXPECT_EQ("2020-01-01T15:00:00", Iso(format.Parse(cursor)));
}

TEST_F(TimestampFormatTest, FailingClockReachesTheCaller) {
  clock_.SetFailing(true);
  TextCursor cursor("2020-01-01 10:00:00", 19);
  // Only a time without a zone asks the clock for an offset, so only that parse throws.
  EXPECT_THROW(Compiled("%F %T").Parse(cursor), std::runtime_error);
  // A timestamp with a zone needs no clock.
  cursor = TextCursor("2020-01-01 10:00:00Z", 20);
  EXPECT_EQ("2020-01-01T10:00:00", Iso(Compiled("%F %T%z").Parse(cursor)));
}

// Every prefix of a valid timestamp, and damaged copies of it, are read without leaving the text.
TEST_F(TimestampFormatTest, TruncatedAndRandomTextStaysInsideTheText) {
  // Only the format and text fields are used here.
  const ParseCase samples[] = {
      {"%d/%b/%Y:%H:%M:%S %z", "10/Oct/2000:13:55:36 -07:00", "", ""},
      {"%A, %B %e %Y %I:%M:%S%f %p", "Thursday, September  4 2021 10:20:30.123456 PM", "", ""},
      {"%s%f%z", "1612345678.25 UTC", "", ""},
      {"%F %R%z", "2021-02-03 04:05+05:30", "", ""},
  };
  // The fixed seed makes every round repeat exactly on each run.
  std::mt19937 random(12345);
  for (const ParseCase& c : samples) {
    const TimestampFormat format = Compiled(c.format);
    const std::string full = c.text;
    // Every prefix is tried, from empty to the whole text. Only the whole text has to parse.
    for (std::size_t length = 0; length <= full.size(); ++length) {
      const ExactText text(full.substr(0, length));
      TextCursor cursor = text.Cursor();
      std::string error;
      std::size_t pos = 0;
      const ptime result = format.Parse(cursor, &error, &pos);
      if (length == full.size()) {
        EXPECT_FALSE(result.is_not_a_date_time()) << error;
      }
      // The cursor can only shrink, and the reported offset never passes the end of the compiled
      // format.
      EXPECT_LE(cursor.size(), length);
      EXPECT_LE(pos, format.text().size());
    }
    for (int round = 0; round < 200; ++round) {
      std::string noise = full;
      // Three random bytes are replaced, and the same index may be hit more than once. A prefix of
      // random length is then parsed. The result is ignored, because only the bounds and the
      // sanitizer are checked.
      for (int k = 0; k < 3; ++k) noise[random() % noise.size()] = static_cast<char>(random() % 256);
      const ExactText text(noise.substr(0, random() % (noise.size() + 1)));
      TextCursor cursor = text.Cursor();
      std::string error;
      std::size_t pos = 0;
      format.Parse(cursor, &error, &pos);
      EXPECT_LE(pos, format.text().size());
    }
  }
}

TEST(TimestampFormatCompileTest, ExpandsCompositeSpecifiers) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},
      {"%D %R", "%m/%d/%y %H:%M"},
      {"%F%T", "%Y-%m-%d%H:%M:%S"},
      {"%h%n%t", "%b\n\t"},
      {"100%% %d", "100%% %d"},
      // "%%" is a literal percent sign: the letter after it is not a specifier.
      {"%%D %%T", "%%D %%T"},
  };
  // A "%%" pair is copied as two characters, so the letter after it is left as text.
  for (const auto& c : cases) EXPECT_EQ(c.second, TimestampFormat::Compile(c.first)) << c.first;
}

TEST(TimestampFormatCompileTest, RefusesUnsupportedSpecifiers) {
  try {
    TimestampFormat::Compile("%Y-%Q");
    FAIL() << "no error";
  } catch (const TimestampFormatError& e) {
    // The message and the option form the lead-in of the error. what() holds the explanation.
    EXPECT_EQ(L"Invalid timestamp format for ", e.message());
    EXPECT_EQ(L"format", e.option());
    EXPECT_STREQ("Cannot parse timestamps with such format:", e.what());
    EXPECT_EQ("%Y-%Q", e.input());
    // Both columns equal the index just past the '%': 4 for "%Q" at bytes 3 and 4, and 7 for the
    // final '%' at byte 6 of a 7-byte text.
    EXPECT_EQ(4u, e.column());
    EXPECT_EQ(L"Format specifier 'Q' is not supported.", e.hint());
  }
  try {
    TimestampFormat::Compile("%H:%M %");
    FAIL() << "no error";
  } catch (const TimestampFormatError& e) {
    EXPECT_EQ(7u, e.column());
    EXPECT_EQ(L"Timestamp format specifier was expected after '%' character.", e.hint());
  }
  EXPECT_NO_THROW(TimestampFormat::Validate("%%d 50%%"));
  // "%%" pairs are skipped, so the third '%' stands alone at the end.
  EXPECT_THROW(TimestampFormat::Validate("%%%"), TimestampFormatError);
}

TEST(TimestampFormatCompileTest, RequiresMonthDayHourAndMinute) {
  // A null message marks a complete format. %s alone is enough, and "%%m" does not count as a
  // month.
  const std::pair<const char*, const wchar_t*> cases[] = {
      {"%s", nullptr},
      {"%D %R", nullptr},
      {"%d/%b/%Y:%H:%M:%S %z", nullptr},
      {"%B %e %I:%M %p", nullptr},
      {"%H:%M", L"Cannot find month specifier for "},
      {"%%m %d %H:%M", L"Cannot find month specifier for "},
      {"%Y-%m", L"Cannot find day number specifier for "},
      {"%Y-%m-%d", L"Cannot find hour specifier for "},
      {"%Y-%m-%d %H", L"Cannot find minute specifier for "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    // CheckComplete takes the compiled text, so "%D %R" passes only after Compile has expanded it
    // into month, day, hour and minute.
    const std::string compiled = TimestampFormat::Compile(c.first);
    if (!c.second) {
      EXPECT_NO_THROW(TimestampFormat::CheckComplete(compiled));
      continue;
    }
    try {
      TimestampFormat::CheckComplete(compiled);
      ADD_FAILURE() << "no error";
    } catch (const TimestampFormatError& e) {
      EXPECT_EQ(c.second, e.message());
      EXPECT_STREQ("Cannot parse timestamps with such format.", e.what());
      // A completeness error carries no format text, so there is no input to point into.
      EXPECT_TRUE(e.input().empty());
    }
  }
}

}  // namespace
