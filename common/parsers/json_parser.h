// The built-in field parser "json": a JSON object or array flattened into one field per leaf value, named
// by joining the names on the way down (a member b of a member a gives a_b; element 1 of tags gives tags1).
// The option "fields" restricts it to chosen paths.
#pragma once

#include <string>
#include <vector>

#include "common/parsers/parser_framework.h"

class JSONParser : public FieldParser {
 public:
  typedef std::vector<std::string> Path;

  JSONParser() = default;
  JSONParser(const JSONParser& other) = default;

  Ptr clone() const override { return std::make_shared<JSONParser>(*this); }
  void configure(Configurator& configurator) override;
  void validate() const override;
  // Fields point into `text`; string values with escape sequences carry their decoded text.
  ParsedFieldList doParse(boost::string_ref text) const override;

  // Whether a document path is selected by the requested paths.
  bool isWanted(const Path& path) const;

 private:
  bool all_fields_ = true;
  std::vector<Path> paths_;
};
