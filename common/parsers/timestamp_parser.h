// The built-in value parser "timestamp": a date and time read by a configured format ("format") or, without
// one, recognised automatically, returned as a time value in UTC.
#pragma once

#include "common/parsers/parser_framework.h"
#include "common/parsers/timestamp_detector.h"
#include "common/parsers/timestamp_format.h"

class TimestampValueParser : public ValueParser {
 public:
  TimestampValueParser() = default;
  // Copies the format and the detection switch; debug and name start fresh.
  TimestampValueParser(const TimestampValueParser& other)
      : ValueParser(other), m_format(other.m_format), m_autoDetect(other.m_autoDetect) {}

  Ptr clone() const override { return std::make_shared<TimestampValueParser>(*this); }
  void configure(Configurator& configurator) override;
  // Never fails.
  void validate() const override;
  // The time at the start of `text`; text after the timestamp is ignored.
  ParsedValue doParse(boost::string_ref text) const override;

  bool autoDetect() const { return m_autoDetect; }
  const TimestampFormat& format() const { return m_format; }

 private:
  TimestampFormat m_format;
  TimestampDetector detector_;
  bool m_autoDetect = true;
};
