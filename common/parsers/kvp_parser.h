// The built-in field parser "kvp": key=value pairs picked out of free text, such as
// 'user=bob action="log in" result=ok'.
#pragma once

#include <map>
#include <string>

#include "common/parsers/parser_framework.h"

// Values are returned as slices of the input; only quoted values that needed unescaping are copied.
class KVParser : public FieldParser {
 public:
  // How a backslash inside a quoted value is read.
  enum class Escapes {
    kAnyByte,         // a backslash before any byte gives that byte
    kStructuredData,  // only \" \\ and \] are escapes; a backslash before anything else is kept
  };

  // With `all_keys` every key that is a valid field name is taken under its own lower-cased name.
  explicit KVParser(bool all_keys = false, Escapes escapes = Escapes::kAnyByte);
  KVParser(const KVParser& other) = default;

  Ptr clone() const override { return std::make_shared<KVParser>(*this); }
  void configure(Configurator& configurator) override;
  void validate() const override;
  ParsedFieldList doParse(boost::string_ref text) const override;

 private:
  bool isDelimiter(char c) const { return delimiters_.find(c) != std::string::npos; }
  // The output name of `key` (lower-cased); false when the key is not taken.
  bool acceptKey(const UTF8String& key, UTF8String& name) const;
  // Position of the quote that closes a quoted value in `text` (the bytes after the opening quote).
  std::size_t findClosingQuote(boost::string_ref text) const;

  std::string delimiters_;                   // every byte is one delimiter
  std::map<UTF8String, UTF8String> fields_;  // lower-cased key -> output name
  bool all_keys_;
  Escapes escapes_;
};
