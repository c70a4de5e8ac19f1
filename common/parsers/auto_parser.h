// The built-in field parser "auto": a timestamp found near the start of a line of no fixed layout, and
// key=value pairs before and after it.
#pragma once

#include <cstdint>
#include <memory>
#include <set>

#include "common/parsers/kvp_parser.h"
#include "common/parsers/parser_framework.h"
#include "common/parsers/timestamp_detector.h"
#include "common/utils/misc_util.h"

// Looks for a timestamp within the first 214 bytes, only where one can begin (a digit run shaped like a day,
// month or year, or a month or weekday name), and parses the text around it as pairs. The time is the
// field "timestamp". No options of its own.
class AutoParser : public FieldParser {
 public:
  AutoParser();
  AutoParser(const AutoParser& other) = default;

  Ptr clone() const override { return std::make_shared<AutoParser>(*this); }
  void validate() const override {}
  ParsedFieldList doParse(boost::string_ref text) const override;

 private:
  // The time found in `text` with its offset and length; false when there is none.
  bool findTimestamp(boost::string_ref text, boost::posix_time::ptime& time, std::size_t& offset,
                     std::size_t& length) const;
  // Whether a timestamp may begin at `pos` (a byte of the start set); may move `pos` past digits.
  bool isCandidate(boost::string_ref window, std::size_t& pos) const;

  KVParser pairs_;
  TimestampDetector detector_;
  CharSet separators_;
  CharSet starts_;
  std::set<std::uint32_t> names_;
};
