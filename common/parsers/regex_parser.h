// The built-in field parser "regex": the named groups of a regular expression ("format") become fields.
#pragma once

#include <atomic>
#include <boost/regex.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/parsers/parser_framework.h"

// The expression is compiled once when the parser is configured and shared by clones. Matching is bounded
// by the regular-expression library's match limits: an entry that would make the search backtrack beyond
// them is passed on without fields and counted.
class RegexParser : public FieldParser {
 public:
  RegexParser() = default;
  RegexParser(const RegexParser& other);

  Ptr clone() const override { return std::make_shared<RegexParser>(*this); }
  // Throws ConfigError for an expression that does not compile or names no group.
  void configure(Configurator& configurator) override;
  void validate() const override;
  ParsedFieldList doParse(boost::string_ref text) const override;

  const std::vector<UTF8String>& fieldNames() const { return field_names_; }
  // Entries that this parser passed on unparsed because they hit the match limit.
  std::uint64_t overLimitCount() const { return over_limit_.load(); }

 private:
  void collectNames(const std::wstring& format);

  UTF8String format_;
  std::shared_ptr<const boost::regex> expression_;
  std::vector<UTF8String> capture_names_;
  std::vector<UTF8String> field_names_;
  mutable std::atomic<std::uint64_t> over_limit_{0};
};
