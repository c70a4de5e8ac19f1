// Timestamps read by a strftime-like format (for example "%d/%b/%Y:%H:%M:%S %z") and turned into UTC.
#pragma once

#include <boost/date_time/posix_time/ptime.hpp>
#include <boost/utility/string_ref.hpp>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "common/parsers/timestamp_clock.h"

// The UTF-8 text being read: a start and the number of bytes that remain. Each reading step advances it
// over what it consumed, so the caller sees afterwards how far the text was read. Borrows the text.
class TextCursor {
 public:
  TextCursor() = default;
  TextCursor(const char* data, std::size_t size) : data_(data), size_(size) {}
  explicit TextCursor(boost::string_ref text) : data_(text.data()), size_(text.size()) {}

  const char* data() const { return data_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // The next byte; only when not empty.
  unsigned char front() const { return static_cast<unsigned char>(*data_); }
  // The byte `i` places ahead; only when i < size().
  unsigned char at(std::size_t i) const { return static_cast<unsigned char>(data_[i]); }
  // Consumes `n` bytes, at most size().
  void Advance(std::size_t n) {
    if (n > size_) n = size_;
    data_ += n;
    size_ -= n;
  }
  boost::string_ref rest() const { return boost::string_ref(data_, size_); }

 private:
  const char* data_ = nullptr;
  std::size_t size_ = 0;
};

// The time of day and zone read from a timestamp. -1 (hour, minute) marks a field not set.
struct TimeParts {
  std::int32_t hour = -1;
  std::int32_t minute = -1;
  std::int32_t second = 0;
  std::int32_t fraction = 0;     // microseconds
  std::int32_t zone_offset = 0;  // minutes east of UTC
  bool local = true;             // no zone was read: the time is local
  char designator = ' ';         // 'A' for AM, 'P' for PM, anything else for none
};

// A format text that cannot be used. The fields follow the parsers' configuration errors: a lead-in
// message, the option, the explanation (what()), and optionally the format with a column and a hint that
// points into it.
class TimestampFormatError : public std::runtime_error {
 public:
  TimestampFormatError(std::wstring message, const std::string& explanation, std::string input = {},
                       std::uint64_t column = 0, std::wstring hint = {});

  const std::wstring& message() const { return message_; }
  const std::wstring& option() const { return option_; }
  const std::string& input() const { return input_; }
  std::uint64_t column() const { return column_; }
  const std::wstring& hint() const { return hint_; }

 private:
  std::wstring message_;
  std::wstring option_;
  std::string input_;  // UTF-8
  std::uint64_t column_;
  std::wstring hint_;
};

// One compiled format. Immutable after assignment, so one object serves any number of threads.
class TimestampFormat {
 public:
  TimestampFormat() = default;
  explicit TimestampFormat(std::string compiled) : format_(std::move(compiled)) {}

  // Checks `format` and expands the composite specifiers %D %F %R %T %h %n %t. An empty text gives an
  // empty result. Throws TimestampFormatError for a '%' at the end or an unsupported specifier.
  static std::string Compile(const std::string& format);
  // Throws TimestampFormatError for a '%' at the end or an unsupported specifier.
  static void Validate(const std::string& format);
  // Throws TimestampFormatError unless the compiled format names an instant (%s) or a month, a day, an
  // hour and a minute.
  static void CheckComplete(const std::string& compiled);

  const std::string& text() const { return format_; }
  bool empty() const { return format_.empty(); }

  // Matches the format against the text from the cursor on, setting only the fields that the format names;
  // the caller initialises the others. On failure, when `error` and `error_pos` are given, they receive an
  // English explanation and the offset in the compiled format of the element that failed. Allocates
  // nothing unless an error text is asked for.
  bool Match(TextCursor& cursor, DateParts& date, TimeParts& time, std::string* error = nullptr,
             std::size_t* error_pos = nullptr) const;

  // The timestamp at the cursor in UTC, or not-a-date-time on any failure (explained as for Match; checks
  // after the match leave `error_pos` unchanged). A missing year is guessed and a missing zone is the
  // machine's offset at that date and time. Throws std::runtime_error only when the current time cannot be
  // converted.
  boost::posix_time::ptime Parse(TextCursor& cursor, std::string* error = nullptr,
                                 std::size_t* error_pos = nullptr) const;

 private:
  std::string format_;
};

// The UTC instant of a date and time of day: with its zone offset, or for a local time with the machine's
// offset at that date and time. not-a-date-time, with the date library's text in `error` when given, for an
// invalid date or for an instant outside the library's years (9999-12-31 23:59 -01:00 is in the year
// 10000). Throws std::runtime_error only when a local time cannot be converted.
boost::posix_time::ptime MakeUtcTime(const DateParts& date, const TimeParts& time,
                                     std::string* error = nullptr);

// Whether the date library can take `time` apart into a calendar date and a time of day: a time that is not
// special (not-a-date-time, infinity) and lies in the library's years 1400 to 9999. Arithmetic on times
// (a zone offset applied to 9999-12-31 23:59) can leave that range without any error; such a time throws
// wherever it is later formatted or stored.
bool IsRepresentableTime(const boost::posix_time::ptime& time);
