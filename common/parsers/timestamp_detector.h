// Recognition of a timestamp of unknown layout at the current position of a text: a date, one delimiter,
// a time of day, optionally a year, and a byte that ends the timestamp.
#pragma once

#include <boost/date_time/posix_time/ptime.hpp>
#include <string>

#include "common/parsers/timestamp_format.h"

// Tries fixed tables of date and time formats, first fit wins. Holds no data; the tables are constants
// built before main, so any number of threads may detect at once.
class TimestampDetector {
 public:
  // The timestamp at the cursor in UTC; a time without a zone is local, a date without a year gets one
  // read after the time or guessed. On success the cursor stands just after the timestamp. On failure the
  // result is not-a-date-time, `error` (when given) says why, and the cursor may have moved: callers that
  // need the old position keep a copy. Throws std::runtime_error only when the current time cannot be
  // converted.
  boost::posix_time::ptime Detect(TextCursor& cursor, std::string* error = nullptr) const;
  // As Detect, but the time of day is taken without a zone or an AM/PM designator behind it: for a header
  // where such a token may as well begin the next field.
  boost::posix_time::ptime DetectPlainTime(TextCursor& cursor, std::string* error = nullptr) const;

 private:
  boost::posix_time::ptime Detect(TextCursor& cursor, std::string* error, bool plain) const;
};
