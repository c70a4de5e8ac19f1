// The built-in field parser "clf": web-server access log entries split by an access-log format ("format",
// literal text and %-directives, by default the Common Log Format) into text, integer and time fields.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/parsers/parser_framework.h"
#include "common/parsers/timestamp_detector.h"
#include "common/parsers/timestamp_format.h"

// The format is compiled once, when the parser is configured, into a compact program (every directive
// reduced to '%', an optional '{' and its letter; a run of timestamp directives to "%{t") that the matcher
// walks over each entry in one pass. Text fields are slices of the entry.
class CLFParser : public FieldParser {
 public:
  enum TimestampMode { kAutomatic = 0, kFormat = 1, kMilliseconds = 2, kMicroseconds = 3 };

  CLFParser();
  CLFParser(const CLFParser& other) = default;

  Ptr clone() const override { return std::make_shared<CLFParser>(*this); }
  // Throws ConfigError for a format that does not compile.
  void configure(Configurator& configurator) override;
  void validate() const override {}
  ParsedFieldList doParse(boost::string_ref text) const override;

  const std::string& compiledFormat() const { return compiled_; }
  const std::vector<UTF8String>& fieldNames() const { return field_names_; }
  const std::string& timestampFormatText() const { return timestamp_text_; }
  TimestampMode timestampMode() const { return timestamp_mode_; }

 private:
  class Matcher;

  void compileFormat(const std::string& format);

  std::string compiled_;
  std::wstring configured_;
  std::vector<UTF8String> field_names_;
  std::string timestamp_text_;
  TimestampMode timestamp_mode_ = kAutomatic;
  TimestampFormat timestamp_format_;
  TimestampDetector detector_;
};
