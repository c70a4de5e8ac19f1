// The built-in field parser "ltsv": labelled tab-separated values ('host:10.0.0.1\tstatus:200'). A line
// yields all its labelled values, or nothing when any label is faulty.
#pragma once

#include "common/parsers/parser_framework.h"

class LTSVParser : public FieldParser {
 public:
  LTSVParser() = default;
  LTSVParser(const LTSVParser& other) = default;

  Ptr clone() const override { return std::make_shared<LTSVParser>(*this); }
  void validate() const override {}
  ParsedFieldList doParse(boost::string_ref text) const override;
};
