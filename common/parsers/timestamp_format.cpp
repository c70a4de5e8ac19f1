/*
 * Parses text against strftime-like timestamp formats and turns the parts read into a UTC time.
 * Compile validates a format, rejecting unknown letters and a trailing '%', and expands the
 * composite specifiers into simple ones. CheckComplete then demands month, day, hour and minute
 * unless %s is used. Match walks a compiled format over a TextCursor: it compares literal bytes,
 * hands each specifier to a small reader that fills DateParts and TimeParts, and then applies the
 * AM/PM rule. MakeUtcTime checks the calendar fields, adds the time of day, and subtracts either
 * the zone offset or the local one from the installed clock. Parse chains Match, a guessed year,
 * the field checks and MakeUtcTime.
 */
#include "common/parsers/timestamp_format.h"

#include <boost/date_time/gregorian/gregorian.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <cstring>
#include <utility>

namespace {

// The letters accepted after '%'. '%' itself is among them, so "%%" validates and later matches
// one literal '%'.
const char kSpecifiers[] = "%aAbBCdDeFfgGhHIjmMnpRsStTuUVwWyYz";

// All name tables are lowercase because ReadName lowercases only the text. Weekday names are
// checked, but their index is never used.
const char* const kWeekdayShort[] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};
const char* const kWeekdayLong[] = {"sunday",   "monday", "tuesday", "wednesday",
                                    "thursday", "friday", "saturday"};
// Order matters here: the index of the match plus one becomes the month number, so "may" at index
// 4 gives 5.
const char* const kMonthShort[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                   "jul", "aug", "sep", "oct", "nov", "dec"};
const char* const kMonthLong[] = {"january", "february", "march",     "april",   "may",      "june",
                                  "july",    "august",   "september", "october", "november", "december"};

// Appended after the reader's reason when %z fails, listing the accepted zone layouts.
const char kZoneForms[] =
    "\n\t\n\tTimezone value in one of the following formats is expected:\n\t\xC2\xB1hh:mm\n\t\xC2\xB1hhmm\n\t"
    "\xC2\xB1hh\n\tUTC\n\tZ";

// The date library's own text for a year it cannot hold.
const char kYearRange[] = "Year is out of valid range: 1400..9999";

bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }

// strchr also finds the string's terminating zero, so '\0' has to be excluded explicitly, or an
// embedded zero byte after '%' would count as a specifier.
bool IsSpecifier(char c) { return c != '\0' && std::strchr(kSpecifiers, c) != nullptr; }

// The expansion of a composite specifier, or nullptr.
const char* Expansion(char c) {
  // Composites are replaced by plain text at compile time, so Match never sees D, F, R, T, h, n or
  // t. %n and %t become literal newline and tab bytes that must appear in the input.
  switch (c) {
    case 'D':
      return "%m/%d/%y";
    case 'F':
      return "%Y-%m-%d";
    case 'R':
      return "%H:%M";
    case 'T':
      return "%H:%M:%S";
    case 'h':
      return "%b";
    case 'n':
      return "\n";
    case 't':
      return "\t";
    default:
      return nullptr;
  }
}

// Reads decimal digits, at most `n`: false (consuming nothing) when none is there, false (consuming and
// setting the digits read) when fewer than `n` are there, true when exactly `n` were read.
bool ReadNumber(TextCursor& cursor, std::int64_t& result, int n) {
  // Example: "12:" with n 4 reads 1 and 2, stops at ':', sets 12 and returns false with the cursor
  // behind "12". ReadTimeZone relies on that movement to count digits.
  result = 0;
  // Nothing is consumed when no digit starts the text, so this failure leaves the cursor as it
  // was.
  if (n == 0 || cursor.empty() || !IsDigit(cursor.front())) return false;
  int read = 0;
  while (read < n && !cursor.empty() && IsDigit(cursor.front())) {
    result = result * 10 + (cursor.front() - '0');
    cursor.Advance(1);
    ++read;
  }
  return read == n;
}

// Every 32-bit read in this file asks for at most four digits, so the narrowing cast keeps the
// value; %s uses the 64-bit form.
bool ReadNumber(TextCursor& cursor, std::int32_t& result, int n) {
  std::int64_t value = 0;
  const bool ok = ReadNumber(cursor, value, n);
  result = static_cast<std::int32_t>(value);
  return ok;
}

// One or two digits, or a blank and one digit. False when no digit is there.
bool ReadShortNumber(TextCursor& cursor, std::int32_t& result) {
  // Examples: "5" gives 5, " 6" gives 6 (the blank pads a single digit), "12" gives 12, and "123"
  // gives 12 leaving "3". A blank followed by no digit returns false with the blank already
  // consumed.
  int n = 2;
  if (!cursor.empty() && cursor.front() == ' ') {
    cursor.Advance(1);
    n = 1;
  }
  const std::size_t before = cursor.size();
  // Fewer than two digits still counts as success as long as one was read, which the cursor's
  // movement shows.
  return ReadNumber(cursor, result, n) || cursor.size() != before;
}

// Index of the first name in `names` that the text begins with (letters in any case), or -1. Consumes it.
int ReadName(TextCursor& cursor, const char* const* names, int count) {
  // The first table entry that the text begins with wins, so the match is by prefix: %b on "June"
  // takes "jun" and leaves "e" for the rest of the format.
  for (int i = 0; i < count; ++i) {
    const std::size_t length = std::strlen(names[i]);
    // Names longer than the remaining text are skipped, so at(k) stays inside the text.
    if (cursor.size() < length) continue;
    std::size_t k = 0;
    while (k < length && (cursor.at(k) | 0x20) == static_cast<unsigned char>(names[i][k])) ++k;
    if (k == length) {
      cursor.Advance(length);
      return i;
    }
  }
  return -1;
}

// Needs '.' or ',' followed by a digit. The first six digits are kept, further digits are consumed
// and dropped, and the value is scaled to microseconds: ".5" gives 500000, ",123" gives 123000,
// ".1234567" gives 123456.
bool ReadFraction(TextCursor& cursor, std::int32_t& result, std::string* error) {
  if (cursor.empty() || (cursor.front() != '.' && cursor.front() != ',')) {
    if (error) *error = "Dot or comma character is expected before fraction in the timestamp.";
    return false;
  }
  // Checked before advancing, so on this failure the separator stays unread.
  if (cursor.size() < 2 || !IsDigit(cursor.at(1))) {
    if (error) *error = "Failed to retrieve fractional seconds.";
    return false;
  }
  cursor.Advance(1);
  std::int32_t value = 0;
  int digits = 0;
  while (!cursor.empty() && IsDigit(cursor.front())) {
    if (digits < 6) {
      value = value * 10 + (cursor.front() - '0');
      ++digits;
    }
    cursor.Advance(1);
  }
  for (; digits < 6; ++digits) value *= 10;
  result = value;
  return true;
}

// Accepts AM, PM, am and pm only; mixed case such as Am is refused. Stores 'A' or 'P' and does not
// look at what follows; the detector decides whether the token ends the timestamp.
bool ReadDesignator(TextCursor& cursor, char& designator) {
  if (cursor.size() < 2) return false;
  const char first = static_cast<char>(cursor.at(0));
  const char second = static_cast<char>(cursor.at(1));
  if ((first == 'A' || first == 'P') && second == 'M') {
    designator = first;
  } else if ((first == 'a' || first == 'p') && second == 'm') {
    designator = first == 'a' ? 'A' : 'P';
  } else {
    return false;
  }
  cursor.Advance(2);
  return true;
}

// 'Z' must come directly; otherwise one blank may precede UTC or a signed offset, in minutes east
// of UTC. "+05:30" reads two digits, then 30 after the colon, giving 330. "-0800" reads 800 as 8
// hours 0 minutes, giving -480.
bool ReadTimeZone(TextCursor& cursor, std::int32_t& offset, std::string* error) {
  if (!cursor.empty() && cursor.front() == 'Z') {
    cursor.Advance(1);
    offset = 0;
    return true;
  }
  // Because 'Z' is tested before this blank is skipped, " Z" fails here.
  if (!cursor.empty() && cursor.front() == ' ') cursor.Advance(1);
  if (cursor.size() >= 3 && cursor.at(0) == 'U' && cursor.at(1) == 'T' && cursor.at(2) == 'C') {
    cursor.Advance(3);
    offset = 0;
    return true;
  }
  if (cursor.empty() || (cursor.front() != '+' && cursor.front() != '-')) {
    if (error) *error = "Neither positive, nor negative sign exists to represent timezone value.";
    return false;
  }
  const int sign = cursor.front() == '-' ? -1 : 1;
  cursor.Advance(1);
  const std::size_t before = cursor.size();
  std::int32_t number = 0;
  // The return value is not used; the number of digits, zero to four, is taken from how far the
  // cursor moved.
  ReadNumber(cursor, number, 4);
  const std::size_t digits = before - cursor.size();
  std::int32_t hours = 0;
  std::int32_t minutes = 0;
  if (digits == 0) {
    if (error) *error = "Digits are expected after the sign of the timezone.";
    return false;
  } else if (digits == 1) {
    if (error) *error = "Invalid timezone which consists of one character is detected.";
    return false;
  } else if (digits == 2) {
    hours = number;
    if (!cursor.empty() && cursor.front() == ':') {
      cursor.Advance(1);
      if (!ReadNumber(cursor, minutes, 2)) {
        if (error) *error = "Failed to extract minutes after ':' character for the timezone.";
        return false;
      }
    }
  } else if (digits >= 3) {
    hours = number / 100;
    minutes = number % 100;
  }
  // The signed hour must lie in -12 to +14, so "+15" and "-13" fail.
  if (sign * hours < -12 || sign * hours > 14) {
    if (error) *error = "Invalid timezone '" + std::to_string(sign * hours) + "' detected in the timestamp.";
    return false;
  }
  // Minutes must be 0, 15, 30 or 45.
  if (minutes % 15 != 0 || minutes > 59) {
    if (error) *error = "Invalid minute value '" + std::to_string(minutes) + "' extracted for the timezone.";
    return false;
  }
  offset = sign * (hours * 60 + minutes);
  return true;
}

// Seconds since the epoch into the calendar fields, in UTC.
void SetFromEpochSeconds(std::int64_t seconds, DateParts& date, TimeParts& time) {
  // Only the ten digits of %s reach here, so seconds are non-negative and the division splits
  // cleanly. For example, 86461 is day 1 (1970-01-02) plus 61 seconds, giving 00:01:01.
  const std::int64_t days = seconds / 86400;
  const std::int64_t rest = seconds % 86400;
  const boost::gregorian::date day =
      boost::gregorian::date(1970, 1, 1) + boost::gregorian::days(static_cast<long>(days));
  const auto ymd = day.year_month_day();
  date.year = ymd.year;
  date.month = ymd.month;
  date.day = ymd.day;
  time.hour = static_cast<std::int32_t>(rest / 3600);
  time.minute = static_cast<std::int32_t>(rest % 3600 / 60);
  time.second = static_cast<std::int32_t>(rest % 60);
  // The result is an instant in UTC, so the zone is cleared and local turned off even if an
  // earlier %z set them.
  time.zone_offset = 0;
  time.local = false;
}

// True when the compiled format holds a specifier with one of `letters`.
bool HasSpecifier(const std::string& compiled, const char* letters) {
  // The byte after each '%' is skipped over, so in "%%d" the second '%' does not start a specifier
  // and 'd' is seen as plain text.
  for (std::size_t i = 0; i + 1 < compiled.size(); ++i) {
    if (compiled[i] != '%') continue;
    if (std::strchr(letters, compiled[i + 1]) != nullptr) return true;
    ++i;
  }
  return false;
}

}  // namespace

// The explanation becomes what(). The option name is always "format", and the column is a byte
// index into the input.
TimestampFormatError::TimestampFormatError(std::wstring message, const std::string& explanation,
                                           std::string input, std::uint64_t column, std::wstring hint)
    : std::runtime_error(explanation),
      message_(std::move(message)),
      option_(L"format"),
      input_(std::move(input)),
      column_(column),
      hint_(std::move(hint)) {}

// Checks only the byte after each '%'. A lone trailing '%' is reported at column format.size(),
// and an unknown letter at its own index, e.g. "%Q" at 1.
void TimestampFormat::Validate(const std::string& format) {
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%') continue;
    if (i + 1 == format.size()) {
      throw TimestampFormatError(L"Invalid timestamp format for ",
                                 "Cannot parse timestamps with such format:", format, format.size(),
                                 L"Timestamp format specifier was expected after '%' character.");
    }
    const char letter = format[++i];
    if (!IsSpecifier(letter)) {
      std::wstring hint = L"Format specifier '";
      // Goes through unsigned char so that a byte above 127 becomes the wide character of the same
      // value instead of a negative one.
      hint += static_cast<wchar_t>(static_cast<unsigned char>(letter));
      hint += L"' is not supported.";
      throw TimestampFormatError(L"Invalid timestamp format for ",
                                 "Cannot parse timestamps with such format:", format, i, hint);
    }
  }
}

std::string TimestampFormat::Compile(const std::string& format) {
  // An empty format compiles to an empty one without validation.
  if (format.empty()) return std::string();
  Validate(format);
  std::string compiled;
  compiled.reserve(format.size() + 16);
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%') {
      compiled += format[i];
      continue;
    }
    // Validate has already rejected a trailing '%', so a letter always follows here.
    const char letter = format[++i];
    // Expansions are appended verbatim and not validated again; each consists only of supported
    // specifiers or plain bytes.
    if (const char* expansion = Expansion(letter)) {
      compiled += expansion;
    } else {
      compiled += '%';
      compiled += letter;
    }
  }
  return compiled;
}

// A format with %s takes every field from the epoch count and passes. Otherwise month, day, hour
// and minute must each appear, checked in that order so the first missing one names the error.
// Year and seconds are not required.
void TimestampFormat::CheckComplete(const std::string& compiled) {
  if (HasSpecifier(compiled, "s")) return;
  const std::pair<const char*, const wchar_t*> required[] = {
      {"bBm", L"Cannot find month specifier for "},
      {"de", L"Cannot find day number specifier for "},
      {"HI", L"Cannot find hour specifier for "},
      {"M", L"Cannot find minute specifier for "},
  };
  for (const auto& field : required) {
    if (!HasSpecifier(compiled, field.first)) {
      throw TimestampFormatError(field.second, "Cannot parse timestamps with such format.");
    }
  }
}

// Fields whose specifiers are absent keep the values the caller passed in, so callers start from
// fresh parts. On failure the cursor may already stand inside the text, and the parts may be
// partly filled.
bool TimestampFormat::Match(TextCursor& cursor, DateParts& date, TimeParts& time, std::string* error,
                            std::size_t* error_pos) const {
  // Failure texts are composed only when both outputs are given.
  std::string* text = (error && error_pos) ? error : nullptr;
  const std::size_t size = format_.size();
  std::size_t i = 0;
  std::string reason;
  auto fail = [&](std::size_t pos, std::string message) {
    if (text) {
      *text = std::move(message);
      *error_pos = pos;
    }
    return false;
  };
  // Avoids building texts that nobody reads.
#define NORVANE_FAIL(pos, expr) return text ? fail(pos, expr) : false

  while (i < size) {
    if (cursor.empty()) {
      // When the text runs out, the error points at the specifier letter rather than its '%'.
      const std::size_t pos = (format_[i] == '%' && i + 1 < size) ? i + 1 : i;
      NORVANE_FAIL(pos,
                   "Received timestamp and the format are inconsistent. Cannot evaluate all specifiers "
                   "mentioned in the format.");
    }
    const char c = format_[i];
    // A '%' as the last byte is compared as a literal.
    if (c != '%' || i + 1 >= size) {
      if (static_cast<unsigned char>(c) != cursor.front()) {
        NORVANE_FAIL(i, std::string("'") + c + "' was expected but '" + static_cast<char>(cursor.front()) +
                            "' encountered instead.");
      }
      cursor.Advance(1);
      ++i;
      continue;
    }
    const std::size_t pos = i + 1;
    const char letter = format_[pos];
    // Both bytes of the specifier are passed before the switch, so each case only consumes text.
    i += 2;
    std::int32_t number = 0;
    switch (letter) {
      case '%':
        if (cursor.front() != '%')
          NORVANE_FAIL(pos, "Timestamp is not consistent with format: '%' is expected.");
        cursor.Advance(1);
        break;
      // Weekday names are consumed but not stored, so nothing checks them against the date.
      case 'a':
        if (ReadName(cursor, kWeekdayShort, 7) < 0) {
          NORVANE_FAIL(pos, "Unknown weekday name detected in the timestamp.");
        }
        break;
      case 'A':
        if (ReadName(cursor, kWeekdayLong, 7) < 0) {
          NORVANE_FAIL(pos, "Unknown weekday name detected in the timestamp.");
        }
        break;
      case 'b':
      case 'B': {
        const int month =
            letter == 'b' ? ReadName(cursor, kMonthShort, 12) : ReadName(cursor, kMonthLong, 12);
        if (month < 0) NORVANE_FAIL(pos, "Unexpected month name detected in the timestamp.");
        date.month = month + 1;
        break;
      }
      // These fields are read for their width only and then discarded: G takes four digits, j
      // three, u and w one, the rest two.
      case 'C':
      case 'g':
      case 'G':
      case 'j':
      case 'u':
      case 'U':
      case 'V':
      case 'w':
      case 'W': {
        const int digits = letter == 'G' ? 4 : letter == 'j' ? 3 : (letter == 'u' || letter == 'w') ? 1 : 2;
        if (!ReadNumber(cursor, number, digits)) {
          NORVANE_FAIL(pos, std::string("Non digital value detected in the timestamp for the specifier '") +
                                letter + "'.");
        }
        break;
      }
      case 'd':
      case 'e':
        if (!ReadShortNumber(cursor, number))
          NORVANE_FAIL(pos, "Unable to find day number in the timestamp.");
        // Only the range 1 to 31 is checked here; whether the day exists in its month is left to
        // MakeUtcTime.
        if (number < 1 || number > 31) {
          NORVANE_FAIL(pos, "Invalid day number '" + std::to_string(number) + "' detected in the timestamp.");
        }
        date.day = number;
        break;
      case 'm':
        if (!ReadShortNumber(cursor, number))
          NORVANE_FAIL(pos, "Unable to find month number in the timestamp.");
        if (number < 1 || number > 12) {
          NORVANE_FAIL(pos,
                       "Invalid month number '" + std::to_string(number) + "' detected in the timestamp.");
        }
        date.month = number;
        break;
      case 'H':
      case 'I':
        if (!ReadShortNumber(cursor, number)) NORVANE_FAIL(pos, "Unable to find hour in the timestamp.");
        if (number > 23) {
          NORVANE_FAIL(pos,
                       "Invalid value for hour '" + std::to_string(number) + "' detected in the timestamp.");
        }
        time.hour = number;
        break;
      case 'M':
        if (!ReadNumber(cursor, number, 2)) NORVANE_FAIL(pos, "Unable to find minutes in the timestamp.");
        if (number > 59) {
          NORVANE_FAIL(
              pos, "Invalid value for minutes '" + std::to_string(number) + "' detected in the timestamp.");
        }
        time.minute = number;
        break;
      case 'S':
        if (!ReadNumber(cursor, number, 2)) NORVANE_FAIL(pos, "Unable to find seconds in the timestamp");
        if (number > 59) {
          NORVANE_FAIL(pos,
                       "Invalid value for seconds '" + std::to_string(number) + "' detected in the log.");
        }
        time.second = number;
        break;
      case 'Y':
        if (!ReadNumber(cursor, number, 4)) NORVANE_FAIL(pos, "Unable to find year in the timestamp.");
        // Exactly four digits are needed, and years before 1970 fail, so "1969" is refused.
        if (number < 1970) {
          NORVANE_FAIL(pos, "Invalid year '" + std::to_string(number) + "' is detected in the timestamp.");
        }
        date.year = number;
        break;
      case 'y':
        if (!ReadNumber(cursor, number, 2)) {
          NORVANE_FAIL(pos, "Non digital value detected in the timestamp for the year.");
        }
        // The pivot is 70: "20" becomes 2020, "85" becomes 1985.
        number += number < 70 ? 2000 : 1900;
        date.year = number;
        break;
      case 'f':
        if (!ReadFraction(cursor, time.fraction, text ? &reason : nullptr)) NORVANE_FAIL(pos, reason);
        break;
      case 'p':
        if (!ReadDesignator(cursor, time.designator))
          NORVANE_FAIL(pos, "Failed to retrieve time designation.");
        break;
      case 's': {
        std::int64_t seconds = 0;
        // Exactly ten digits are required; a nine-digit count such as "123456789" fails.
        if (!ReadNumber(cursor, seconds, 10))
          NORVANE_FAIL(pos, "Failed to parse time represented in seconds.");
        // Year, month, day, hour, minute, second and the zone are all overwritten; specifiers
        // later in the format can change them again.
        SetFromEpochSeconds(seconds, date, time);
        break;
      }
      case 'z': {
        std::int32_t offset = 0;
        if (!ReadTimeZone(cursor, offset, text ? &reason : nullptr)) {
          // The message joins a fixed prefix, the reader's reason and the list of accepted
          // layouts.
          NORVANE_FAIL(pos, "Unable to find timezone value in the input. " + reason + kZoneForms);
        }
        time.zone_offset = offset;
        // An explicit zone turns local off, so MakeUtcTime applies this offset instead of asking
        // the clock.
        time.local = false;
        break;
      }
      default:
        // Not reached for compiled formats; an unchecked format compares the letter literally.
        if (static_cast<unsigned char>(letter) != cursor.front()) {
          NORVANE_FAIL(pos, std::string("'") + letter + "' was expected but '" +
                                static_cast<char>(cursor.front()) + "' encountered instead.");
        }
        cursor.Advance(1);
        break;
    }
  }
#undef NORVANE_FAIL

  // A 12-hour clock: 12 AM is midnight, PM adds twelve hours to 1 to 11 (and to 0). Hours already past
  // noon are kept as written instead of running over into the next day.
  if (time.designator == 'A' && time.hour == 12) {
    time.hour = 0;
  } else if (time.designator == 'P' && time.hour >= 0 && time.hour < 12) {
    time.hour += 12;
  }
  return true;
}

// Special values such as not-a-date-time fail first; the bounds are the date library's own minimum
// and maximum instants.
bool IsRepresentableTime(const boost::posix_time::ptime& time) {
  static const boost::posix_time::ptime first(boost::posix_time::min_date_time);
  static const boost::posix_time::ptime last(boost::posix_time::max_date_time);
  return !time.is_special() && time >= first && time <= last;
}

// Checks run in a fixed order, and the first failure names the error: year 1400 to 9999, month,
// day 1 to 31, then the real month length. So 29 February 2021 fails with "Day of month is not
// valid for year", while 2020 passes.
boost::posix_time::ptime MakeUtcTime(const DateParts& date, const TimeParts& time, std::string* error) {
  const char* problem = nullptr;
  if (date.year < 1400 || date.year > 9999) {
    problem = kYearRange;
  } else if (date.month < 1 || date.month > 12) {
    problem = "Month number is out of range 1..12";
  } else if (date.day < 1 || date.day > 31) {
    problem = "Day of month value is out of range 1..31";
  } else if (date.day >
             boost::gregorian::gregorian_calendar::end_of_month_day(
                 static_cast<unsigned short>(date.year), static_cast<unsigned short>(date.month))) {
    problem = "Day of month is not valid for year";
  }
  if (problem) {
    if (error) *error = problem;
    return boost::posix_time::ptime(boost::posix_time::not_a_date_time);
  }
  const boost::gregorian::date day(static_cast<unsigned short>(date.year),
                                   static_cast<unsigned short>(date.month),
                                   static_cast<unsigned short>(date.day));
  // The wall-clock instant in the timestamp's own zone, microseconds included.
  const boost::posix_time::ptime wall = boost::posix_time::ptime(day) + boost::posix_time::hours(time.hour) +
                                        boost::posix_time::minutes(time.minute) +
                                        boost::posix_time::seconds(time.second) +
                                        boost::posix_time::microseconds(time.fraction);
  std::int32_t offset = time.zone_offset;
  if (time.local) {
    const boost::posix_time::ptime epoch(boost::gregorian::date(1970, 1, 1));
    // The local offset is looked up for the wall-clock reading counted as seconds since the epoch;
    // exceptions from the clock propagate to the caller.
    offset = GetLocalUtcOffset((wall - epoch).total_seconds());
  }
  // Offsets are minutes east of UTC and are subtracted. 07:08:09.5 at +05:30 (330) gives
  // 01:38:09.5, and 07:08:09 local at +120 gives 05:08:09.
  const boost::posix_time::ptime utc = wall - boost::posix_time::minutes(offset);
  // The zone can carry the last hours of 9999 into the year 10000, which the date library cannot hold.
  if (!IsRepresentableTime(utc)) {
    if (error) *error = kYearRange;
    return boost::posix_time::ptime(boost::posix_time::not_a_date_time);
  }
  return utc;
}

// Unlike Match, this demands a complete date and time. A missing year is guessed, and month or day
// of 0 and hour or minute of -1 count as absent. The first missing field, in that order, names the
// error.
boost::posix_time::ptime TimestampFormat::Parse(TextCursor& cursor, std::string* error,
                                                std::size_t* error_pos) const {
  const boost::posix_time::ptime none(boost::posix_time::not_a_date_time);
  DateParts date;
  TimeParts time;
  if (!Match(cursor, date, time, error, error_pos)) return none;
  // The year is guessed before the other checks, from whatever month and day were read.
  if (date.year == -1) date.year = GuessYear(date.month, date.day);
  const char* missing = nullptr;
  if (date.month == 0) {
    missing = "Neither month name nor month number exists in the timestamp.";
  } else if (date.day == 0) {
    missing = "Day number is missing from the timestamp.";
  } else if (time.hour == -1) {
    missing = "Hour is missing from the timestamp.";
  } else if (time.minute == -1) {
    missing = "Minutes are missing from the timestamp.";
  }
  if (missing) {
    if (error) *error = missing;
    return none;
  }
  return MakeUtcTime(date, time, error);
}
