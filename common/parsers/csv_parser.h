// The built-in field parser "csv": one field per configured column of a delimiter-separated line, or none
// when the line does not have exactly the configured number of cells.
#pragma once

#include <string>
#include <vector>

#include "common/parsers/parser_framework.h"

// Cells are returned as slices of the input; only quoted cells holding doubled quotes are copied.
class CSVParser : public FieldParser {
 public:
  CSVParser() = default;
  CSVParser(const CSVParser& other) = default;

  Ptr clone() const override { return std::make_shared<CSVParser>(*this); }
  void configure(Configurator& configurator) override;
  void validate() const override;
  ParsedFieldList doParse(boost::string_ref text) const override;

 private:
  // Cuts `text` into cells; false (with the reason logged while debug is on) when it does not fit.
  bool cutCells(boost::string_ref text, std::vector<boost::string_ref>& cells) const;

  std::vector<UTF8String> names_;  // one per column; an empty name skips its column
  std::string delimiter_ = ",";
};
