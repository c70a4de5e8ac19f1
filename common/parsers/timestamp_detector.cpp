#include "common/parsers/timestamp_detector.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "common/utils/misc_util.h"

namespace {

struct DateFormatEntry {
  TimestampFormat format;
  std::string delimiters;  // the bytes allowed between date and time
};

struct TimeFormatEntry {
  TimestampFormat format;
  bool plain;     // no zone and no AM/PM designator
  bool meridiem;  // ends with an AM/PM designator
};

struct Tables {
  DateFormatEntry numeric[7];
  DateFormatEntry named[4];
  TimeFormatEntry times[5];
  TimestampFormat hour;
  CharSet end_of_timestamp;

  Tables()
      : numeric{{Make("%Y-%m-%d"), "T :"},  {Make("%d/%b/%Y"), " :-"}, {Make("%d/%m/%Y"), " :-"},
                {Make("%Y/%m/%d"), "T :-"}, {Make("%d-%b-%Y"), " :"},  {Make("%d-%m-%Y"), " :"},
                {Make("%y-%m-%d"), "T"}},
        named{{Make("%b %d %Y"), " "},
              {Make("%a %b %d %Y"), " "},
              {Make("%b %d"), " "},
              {Make("%a %b %d"), " "}},
        times{{Make("%H:%M:%S%f%z"), false, false},
              {Make("%H:%M:%S%f"), true, false},
              {Make("%H:%M:%S%z"), false, false},
              {Make("%I:%M:%S %p"), false, true},
              {Make("%H:%M:%S"), true, false}},
        hour(Make("%I")) {
    for (unsigned char c = 7; c <= 13; ++c) end_of_timestamp.Add(c);
    end_of_timestamp.Add(' ');
    for (unsigned char c = 33; c <= 126; ++c) {
      if (!IsAsciiAlnum(c)) end_of_timestamp.Add(c);
    }
  }

  static TimestampFormat Make(const char* format) {
    return TimestampFormat(TimestampFormat::Compile(format));
  }
};

const Tables kTables;

bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }

// Whether the time of day at the cursor starts with an hour of a 12-hour clock, 1 to 12: only after one
// is an AM or PM behind the time a designator ("19:22:34 PM sshd" is a host named PM).
bool HasTwelveHourClockHour(TextCursor cursor) {
  DateParts date;
  TimeParts time;
  return kTables.hour.Match(cursor, date, time) && time.hour >= 1 && time.hour <= 12;
}

bool EndsTimestamp(const TextCursor& cursor) {
  return cursor.empty() || kTables.end_of_timestamp.Contains(cursor.front());
}

// A blank and a year of exactly four digits, 1970 to 2099, that ends the timestamp.
bool ReadTrailingYear(TextCursor& cursor, std::int32_t& year) {
  if (cursor.size() <= 4 || cursor.front() != ' ') return false;
  std::int32_t value = 0;
  for (std::size_t i = 1; i <= 4; ++i) {
    if (!IsDigit(cursor.at(i))) return false;
    value = value * 10 + (cursor.at(i) - '0');
  }
  if (cursor.size() > 5 && !kTables.end_of_timestamp.Contains(cursor.at(5))) return false;
  if (value < 1970 || value > 2099) return false;
  year = value;
  cursor.Advance(5);
  return true;
}

boost::posix_time::ptime Fail(std::string* error, const char* text) {
  if (error) *error = text;
  return boost::posix_time::ptime(boost::posix_time::not_a_date_time);
}

}  // namespace

boost::posix_time::ptime TimestampDetector::Detect(TextCursor& cursor, std::string* error) const {
  return Detect(cursor, error, false);
}

boost::posix_time::ptime TimestampDetector::DetectPlainTime(TextCursor& cursor, std::string* error) const {
  return Detect(cursor, error, true);
}

boost::posix_time::ptime TimestampDetector::Detect(TextCursor& cursor, std::string* error, bool plain) const {
  if (cursor.empty()) return Fail(error, "No timestamp was received.");

  DateParts date;
  TimeParts time;
  time.second = -1;

  const bool numeric = cursor.front() == ' ' || IsDigit(cursor.front());
  const DateFormatEntry* rows = numeric ? kTables.numeric : kTables.named;
  const std::size_t row_count = numeric ? 7 : 4;
  const DateFormatEntry* found = nullptr;
  for (std::size_t i = 0; i < row_count && !found; ++i) {
    TextCursor attempt = cursor;
    if (rows[i].format.Match(attempt, date, time)) {
      cursor = attempt;
      found = &rows[i];
    } else if (!numeric) {
      date.year = -1;
    }
  }
  if (!found) return Fail(error, "Cannot find date in the timestamp from this position.");

  if (cursor.empty())
    return Fail(error, "Invalid timestamp received. Only date is available. Time is missing.");
  if (found->delimiters.find(static_cast<char>(cursor.front())) == std::string::npos) {
    if (error) {
      *error =
          "None of expected delimiters exists between date and time parts of the timestamp string. "
          "Expected delimiter(s) are: '" +
          found->delimiters + "'";
    }
    return boost::posix_time::ptime(boost::posix_time::not_a_date_time);
  }
  cursor.Advance(1);

  // A zone or AM/PM token that runs into the text behind it is no part of the timestamp: the rows without
  // it get their chance, so "10:14:15 pmhost" is 10:14:15 followed by "pmhost". AM or PM behind an hour
  // that no 12-hour clock shows is left to the text as well.
  const TextCursor time_start = cursor;
  const DateParts date_read = date;
  const TimeParts time_unread = time;
  bool have_time = false;
  bool delimited = false;
  for (const TimeFormatEntry& row : kTables.times) {
    if (plain && !row.plain) continue;
    if (row.meridiem && !HasTwelveHourClockHour(time_start)) continue;
    TextCursor attempt = time_start;
    date = date_read;
    time = time_unread;
    if (!row.format.Match(attempt, date, time) || time.hour < 0 || time.minute < 0 || time.second < 0)
      continue;
    have_time = true;
    if (date.year == -1) {
      std::int32_t year = 0;
      date.year = ReadTrailingYear(attempt, year) ? year : GuessYear(date.month, date.day);
    }
    cursor = attempt;
    delimited = EndsTimestamp(cursor);
    if (delimited || row.plain) break;
  }
  if (!have_time) return Fail(error, "Cannot find time of day in the timestamp from this position.");
  if (!delimited) return Fail(error, "Timestamp should be delimited from the text.");

  return MakeUtcTime(date, time, error);
}
