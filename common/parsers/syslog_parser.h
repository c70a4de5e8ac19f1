// The built-in field parser "syslog": the header of an RFC 5424 or BSD (RFC 3164) syslog line turned into
// fields, the rest optionally handed to a message decoder.
#pragma once

#include <memory>

#include "common/parsers/kvp_parser.h"
#include "common/parsers/parser_framework.h"
#include "common/parsers/timestamp_detector.h"

// Options: "message_decoder" (a parser run on the text after the header) and "extract_sd" (yes/no: the
// parameters of structured-data elements become fields). Text fields are slices of the entry.
class SyslogParser : public FieldParser {
 public:
  SyslogParser();
  SyslogParser(const SyslogParser& other) = default;

  Ptr clone() const override { return std::make_shared<SyslogParser>(*this); }
  void configure(Configurator& configurator) override;
  void validate() const override {}
  ParsedFieldList doParse(boost::string_ref text) const override;

 private:
  Ptr message_decoder_;  // shared with clones
  bool extract_sd_ = false;
  KVParser sd_parser_;
  TimestampDetector detector_;
};
