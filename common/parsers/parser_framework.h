// The parser framework: the class tree every parser derives from (BaseParser with its two families
// FieldParser and ValueParser), the parsed-field types parsers return, the interface through which a parser
// reads its options, the configuration error of parser options, the option readers that several parsers
// share and the registry of built-in parsers.
//
// Life of a parser: created (a registry instance or a clone), configured once, validated, and from then on
// only parsed with. parse() and doParse() only read the parser and may run on many threads at once; they
// never throw for any input (bad input yields fewer or no fields). Configuration throws
// BaseParser::ConfigError.
#pragma once

#include <boost/utility/string_ref.hpp>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/utils/logger.h"
#include "common/utils/text_conv.h"
#include "common/utils/value.h"

// One parsed field. A typed field has a non-empty value; its slice, when set, tells where in the parsed text
// the value was found. A text field has an empty value and its text is the slice, not yet copied.
//
// A slice lies inside the text handed to the parse() call that produced it, or inside the string value of
// another field of the same list; before that text goes away every field referring to it gets its own copy
// (materializeSlices).
struct ParsedField {
  ParsedField() = default;
  ParsedField(UTF8String name, Value value, boost::string_ref slice = boost::string_ref())
      : name(std::move(name)), value(std::move(value)), slice(slice) {}
  // A text field.
  ParsedField(UTF8String name, boost::string_ref slice) : name(std::move(name)), slice(slice) {}

  bool IsTextField() const { return value.IsEmpty(); }

  UTF8String name;  // may be empty; such fields are dropped when the event is assembled
  Value value;
  boost::string_ref slice;  // length 0 means none
};

// In output order; names may repeat. Fields are spliced between lists and removed in the middle.
typedef std::list<ParsedField> ParsedFieldList;

// The result of a value parser: an empty value when nothing was recognised.
struct ParsedValue {
  Value value;
  boost::string_ref slice;
};

class BaseParser {
 public:
  typedef std::shared_ptr<BaseParser> Ptr;

  // The configuration error of a parser option. what() is the explanation (UTF-8). The report joins the
  // lead-in message (usually "Error in "), the option, the section and the explanation into one error line,
  // with a caret line under `column` of `input` when the error points into a configured text.
  class ConfigError : public std::runtime_error {
   public:
    ConfigError(std::wstring message, std::wstring option, const std::string& explanation);
    ConfigError(std::wstring message, std::wstring option, const std::string& explanation, std::wstring input,
                std::uint64_t column, std::wstring hint);
    ConfigError(std::wstring message, std::wstring option, const std::string& explanation,
                const UTF8String& input, std::uint64_t column, std::wstring hint);
    // A copy of `error` naming the configuration section (for example "parser|web").
    ConfigError(const ConfigError& error, std::wstring section);

    const std::wstring& message() const { return message_; }
    const std::wstring& option() const { return option_; }
    const std::wstring& section() const { return section_; }
    const std::wstring& input() const { return input_; }
    std::uint64_t column() const { return column_; }
    const std::wstring& hint() const { return hint_; }

    // The first line of the report: message, option, section and explanation.
    std::wstring text() const;
    // Logs the error at level 4.
    void report() const;

   private:
    std::wstring message_;
    std::wstring option_;
    std::wstring section_;
    std::wstring input_;
    std::uint64_t column_ = 0;
    std::wstring hint_;
  };

  // How a parser reads its options and obtains other parsers while it is configured. Never deleted through
  // this interface.
  class Configurator {
   public:
    // True, with the value exactly as configured (possibly empty), when the option is present.
    virtual bool getOption(const std::wstring& name, std::wstring& value) = 0;
    // The configured parser of that name; throws (std::exception) when it cannot be resolved.
    virtual Ptr getParser(const std::wstring& name) = 0;

   protected:
    ~Configurator() = default;
  };

  virtual ~BaseParser() = default;
  BaseParser& operator=(const BaseParser&) = delete;

  // A new parser of the same class, made by the class's copy: debug off, name empty.
  virtual Ptr clone() const = 0;
  // Reads the options; the base reads "debug" only. Throws ConfigError.
  virtual void configure(Configurator& configurator);
  // Throws ConfigError when a required option is missing.
  virtual void validate() const = 0;
  // Parses `text` (UTF-8). `field_name` is empty for a whole event text, else the name of the field being
  // decoded. Throws nothing of its own.
  virtual ParsedFieldList parse(boost::string_ref text, const UTF8String& field_name) const = 0;

  bool debug() const { return debug_; }
  const std::wstring& name() const { return name_; }
  void setName(const std::wstring& name) { name_ = name; }

  // Debug line (level 2) naming the input; call only when debug() is set.
  void logInput(boost::string_ref text, const UTF8String& field_name) const;

 protected:
  BaseParser() = default;
  // A copy starts from a fresh base part.
  BaseParser(const BaseParser&) {}

 private:
  bool debug_ = false;
  std::wstring name_;
};

// A "field_decoder" entry of the conditional form: the parser is chosen by the text of another field.
struct ConditionalDecoder {
  std::wstring conditionField;                      // as written: not lower-cased, not checked
  std::map<std::wstring, BaseParser::Ptr> choices;  // condition value (exact) -> parser
};

// A conditional entry as readJsonMapOption reads it, before its parsers are resolved.
struct ConditionalDecoderEntry {
  std::wstring field;
  std::wstring conditionField;
  std::vector<std::pair<std::wstring, std::wstring>> choices;  // (condition value, parser name)
};

// Parsers that return named fields. Concrete parsers implement doParse and clone, and their configure calls
// FieldParser::configure first. parse() runs doParse, trims the values, decodes fields ("field_decoder"),
// drops excluded fields ("exclude_fields"), renames ("field_rename") and appends the next parser's fields
// ("next_parser").
class FieldParser : public BaseParser {
 public:
  void configure(Configurator& configurator) override;
  ParsedFieldList parse(boost::string_ref text, const UTF8String& field_name) const override;
  virtual ParsedFieldList doParse(boost::string_ref text) const = 0;

  // Debug line (level 2) listing the fields. Never throws.
  void logFields(const ParsedFieldList& fields) const;

  const std::map<UTF8String, Ptr>& decoders() const { return decoders_; }
  const Ptr& nextParser() const { return next_parser_; }
  const std::map<UTF8String, UTF8String>& renames() const { return renames_; }
  const std::set<UTF8String>& excludedFields() const { return excluded_; }
  const std::map<UTF8String, ConditionalDecoder>& conditionalDecoders() const {
    return conditional_decoders_;
  }

 protected:
  FieldParser() = default;
  // Copies the plain decoders, the next parser (shared) and the renames; the excluded set and the
  // conditional decoders start empty.
  FieldParser(const FieldParser& other);

  // Runs `decoder` on `text`, the text of `field`: one result named like the field replaces the field's
  // value in place, other results go to `decoded`.
  void applyDecoder(const BaseParser& decoder, boost::string_ref text, ParsedField& field,
                    ParsedFieldList& decoded) const;
  // Chooses the decoder of `field` by the text of the condition field found in `own`.
  void applyConditionalDecoder(ParsedField& field, ParsedFieldList& decoded,
                               const ParsedFieldList& own) const;

 private:
  void readFieldDecoders(Configurator& configurator);
  void readFieldRenames(Configurator& configurator);
  void decodeFields(ParsedFieldList& fields, ParsedFieldList& decoded) const;

  std::map<UTF8String, Ptr> decoders_;  // lower-cased field name -> decoder
  Ptr next_parser_;
  std::map<UTF8String, UTF8String> renames_;
  std::set<UTF8String> excluded_;
  std::map<UTF8String, ConditionalDecoder> conditional_decoders_;  // no name is also in decoders_
};

// Parsers that return one value; usable only as field decoders. Concrete parsers' configure calls
// BaseParser::configure first.
class ValueParser : public BaseParser {
 public:
  // At most one field, named `field_name`, holding the recognised value.
  ParsedFieldList parse(boost::string_ref text, const UTF8String& field_name) const override;
  virtual ParsedValue doParse(boost::string_ref text) const = 0;

 protected:
  ValueParser() = default;
  ValueParser(const ValueParser& other) : BaseParser(other) {}
};

// Option readers. All throw BaseParser::ConfigError with message "Error in " and the option named.

// "1"/"yes" true, "0"/"no" false (case-insensitive, untrimmed); `default_value` when absent.
bool getBoolOption(BaseParser::Configurator& configurator, const std::wstring& option, bool default_value);
// The option text without leading and trailing white space (as the C locale classifies it).
std::wstring trimOptionText(const std::wstring& value);
// A list split at ';' and ',', items trimmed, lower-cased, without repeats. False (list untouched) when
// absent.
bool readListOption(BaseParser::Configurator& configurator, const std::wstring& option,
                    std::vector<UTF8String>& list);
// One JSON object of (name, string) members. For "field_decoder", when `conditional` is given, a member whose
// value is an object is read as a conditional entry. False (outputs untouched) when absent.
bool readJsonMapOption(BaseParser::Configurator& configurator, const std::wstring& option,
                       std::vector<std::pair<std::wstring, std::wstring>>& pairs,
                       std::vector<ConditionalDecoderEntry>* conditional = nullptr);
// A configured delimiter text with its backslash escapes resolved.
std::wstring unescapeDelimiter(const std::wstring& value, const std::wstring& option);
// A configured field name made valid: other characters replaced by '_', a '_' in front of a leading digit,
// lower-cased. Throws when the result is still not a valid field name.
UTF8String normalizeFieldName(const BaseParser& parser, const std::wstring& name, const std::wstring& option);

// Strips leading and trailing ASCII white space from string values (copying) and text slices (narrowing).
void trimFieldValues(ParsedFieldList& fields);
// The text of a field: a string value's characters, or a text field's non-empty slice. False for any other
// field. The returned slice may point into the field's own value.
bool fieldText(const ParsedField& field, boost::string_ref& text);
// Gives every field of [begin, end) whose slice starts inside `text` its own copy: a text field gets a string
// value, a typed field loses its slice.
void materializeSlices(ParsedFieldList::iterator begin, ParsedFieldList::iterator end,
                       boost::string_ref text);

// An entry as shown in a diagnostic: UTF-8 decoded, every CR written as the two characters \r and every LF
// as \n, so that raw input never breaks a log line.
std::wstring displayInput(boost::string_ref text);

// The parse diagnostic: "Parser '<name>' error:", the input on a line of its own and a caret line with
// `hint` under bytes [column, column + length) of `input`.
std::wstring composeParseError(const BaseParser& parser, boost::string_ref input, std::size_t column,
                               std::size_t length, const std::wstring& hint);

// Logs a parse diagnostic at level 3 while the parser's debug option is on, rate-limited per call site.
#define LOG_PARSE_ERROR(parser, input, column, length, hint)                          \
  do {                                                                                \
    if ((parser).debug()) {                                                           \
      LOG_WARNG_RL(::composeParseError((parser), (input), (column), (length), hint)); \
    }                                                                                 \
  } while (0)

// The registry of built-in parsers: one default instance per name, kept unconfigured for the life of the
// process (configured parsers are clones).
class BuiltInParserRegistry {
 public:
  // Throws std::runtime_error for a null parser, a null or empty name or a name already registered; sets
  // the parser's name.
  void add(const wchar_t* name, BaseParser::Ptr parser);
  const std::map<std::wstring, BaseParser::Ptr>& parsers() const { return parsers_; }

 private:
  std::map<std::wstring, BaseParser::Ptr> parsers_;
};

// The process's registry, created on first use. Written only during static initialisation, read afterwards
// without a lock.
const std::map<std::wstring, BaseParser::Ptr>& builtInParsers();
void registerBuiltInParser(const wchar_t* name, BaseParser::Ptr parser);

// Registers a default instance of P at static initialisation:
//   static BuiltInParserRegistrar<CSVParser> csv_registrar(L"csv");
// The library is static: a registrar must sit in an object file that the program links for another reason,
// or it is dropped with its file.
template <class P>
class BuiltInParserRegistrar {
 public:
  explicit BuiltInParserRegistrar(const wchar_t* name, bool create = true) {
    if (create) registerBuiltInParser(name, std::make_shared<P>());
  }
};
