/*
 * Provides the shared parser machinery: BaseParser and its ConfigError, the FieldParser pipeline,
 * the one-value ValueParser wrapper, option readers, field helpers and the global built-in
 * registry. FieldParser::parse runs a subclass's doParse, then trims, decodes, excludes and
 * renames fields, and finally appends the next parser's output, in that order. The option readers
 * leave their outputs untouched when an option is absent and throw ConfigError on bad values. A
 * field holds either an owned Value or a slice of the input; fieldText and materializeSlices read
 * or copy from either form.
 */
#include "common/parsers/parser_framework.h"

#include <rapidjson/document.h>
#include <rapidjson/encodings.h>
#include <rapidjson/error/en.h>

#include <algorithm>
#include <cctype>
#include <cwctype>
#include <functional>
#include <limits>
#include <locale>
#include <sstream>

#include "common/core/event.h"
#include "common/utils/misc_util.h"
#include "common/utils/parser_hints.h"

namespace {

// Message prefix for option errors. ConfigError::text adds "configuration option '...'" after it.
const wchar_t kErrorIn[] = L"Error in ";
const char kBoolExplanation[] = "Only 'yes', 1, 'no' or 0 are acceptable.";

// Debug form of a text: double quotes escaped, line ends written as \r and \n.
std::string EscapeForLog(boost::string_ref text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '"') {
      out += "\\\"";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// The text form of a typed value for debug lines; a binary value is written in hexadecimal instead of
// throwing, so that turning debug on never changes what a parse returns.
std::string ValueForLog(const Value& value) {
  if (value.GetType() == Value::kBinary) {
    static const char kDigits[] = "0123456789abcdef";
    const Value::Binary& bytes = boost::get<Value::Binary>(value.GetVariant());
    std::string out;
    for (unsigned char b : bytes) {
      // High nibble first, then low nibble, so the byte 0x3f gives "3f".
      out += kDigits[b >> 4];
      out += kDigits[b & 15];
    }
    return out;
  }
  return value.ToUTF8String();
}

// Bytes of 128 and above never count as blanks, so multi-byte UTF-8 sequences are left whole
// whatever the C locale says.
bool IsAsciiSpace(char c) {
  return static_cast<unsigned char>(c) < 128 && std::isspace(static_cast<unsigned char>(c));
}

boost::string_ref TrimAscii(boost::string_ref text) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && IsAsciiSpace(text[begin])) ++begin;
  while (end > begin && IsAsciiSpace(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

// std::less gives a total order even for pointers into unrelated buffers, where plain < is
// unspecified. The range is half-open, so an empty text contains no pointer.
bool PointsInto(const char* p, boost::string_ref text) {
  std::less<const char*> before;
  return !before(p, text.data()) && before(p, text.data() + text.size());
}

// Character count of a UTF-8 byte range (continuation bytes do not count).
std::size_t Utf8Chars(boost::string_ref text) {
  std::size_t count = 0;
  for (char c : text) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
  }
  return count;
}

typedef rapidjson::GenericDocument<rapidjson::UTF32<wchar_t>> WideJsonDocument;
typedef rapidjson::GenericValue<rapidjson::UTF32<wchar_t>> WideJsonValue;

// The name is built from pointer and length, so an embedded null does not cut it short.
std::wstring JsonName(const WideJsonValue& name) {
  return std::wstring(name.GetString(), name.GetStringLength());
}

// JSON-valued options hold an object of strings, or of objects of strings for conditional decoders.
constexpr std::size_t kMaxOptionJsonDepth = 32;

// The deepest nesting of arrays and objects in `json`, counting brackets outside strings; malformed text
// is left to the JSON reader.
std::size_t JsonNestingDepth(const std::wstring& json) {
  std::size_t depth = 0;
  std::size_t deepest = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < json.size(); ++i) {
    const wchar_t c = json[i];
    if (in_string) {
      // A backslash skips the next character, so \" does not end the string and brackets inside
      // strings are not counted. For example, {"a":{"b":"c"}} gives 2.
      if (c == L'\\') {
        ++i;
      } else if (c == L'"') {
        in_string = false;
      }
    } else if (c == L'"') {
      in_string = true;
    } else if (c == L'[' || c == L'{') {
      deepest = std::max(deepest, ++depth);
    } else if ((c == L']' || c == L'}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

BaseParser::ConfigError OptionError(const std::wstring& option, const std::string& explanation) {
  return BaseParser::ConfigError(kErrorIn, option, explanation);
}

// Reads the conditional form of one "field_decoder" member: {"<condition field>": {"<value>": "<parser>"}}.
ConditionalDecoderEntry ReadConditionalEntry(const std::wstring& option, const std::wstring& field,
                                             const WideJsonValue& object) {
  LOG_WARNG(
      L"There is an object specified as JSON value in 'field_decoder' option, hence conditional nested "
      L"parsers will be configured");
  // An entry needs exactly one condition field whose value is an object, and each choice in it
  // must be a string. An empty choices object yields an entry with no choices.
  if (object.MemberCount() > 1) {
    throw OptionError(option, "More than one conditional field is listed for the field: '" +
                                  WideToUtf8(field) + "'. Only one conditional field can be used.");
  }
  // An object without a condition field names nothing to decide by.
  if (object.MemberCount() == 0 || !object.MemberBegin()->value.IsObject()) {
    throw OptionError(option, "JSON object expected as a condition for conditional parsing.");
  }
  ConditionalDecoderEntry entry;
  entry.field = field;
  entry.conditionField = JsonName(object.MemberBegin()->name);
  const WideJsonValue& choices = object.MemberBegin()->value;
  // Choices are stored in the order the JSON object lists them.
  for (auto it = choices.MemberBegin(); it != choices.MemberEnd(); ++it) {
    if (!it->value.IsString()) {
      throw OptionError(option, "Value of '" + WideToUtf8(field) + "' is not a string.");
    }
    entry.choices.emplace_back(JsonName(it->name), JsonName(it->value));
  }
  return entry;
}

}  // namespace

// ---- BaseParser::ConfigError ----

BaseParser::ConfigError::ConfigError(std::wstring message, std::wstring option,
                                     const std::string& explanation)
    : std::runtime_error(explanation), message_(std::move(message)), option_(std::move(option)) {}

BaseParser::ConfigError::ConfigError(std::wstring message, std::wstring option,
                                     const std::string& explanation, std::wstring input, std::uint64_t column,
                                     std::wstring hint)
    : std::runtime_error(explanation),
      message_(std::move(message)),
      option_(std::move(option)),
      input_(std::move(input)),
      column_(column),
      hint_(std::move(hint)) {}

BaseParser::ConfigError::ConfigError(std::wstring message, std::wstring option,
                                     const std::string& explanation, const UTF8String& input,
                                     std::uint64_t column, std::wstring hint)
    : ConfigError(std::move(message), std::move(option), explanation, Utf8ToWide(input), column,
                  std::move(hint)) {}

// Copies the error and attaches a section name, which text() reports after the option.
BaseParser::ConfigError::ConfigError(const ConfigError& error, std::wstring section) : ConfigError(error) {
  section_ = std::move(section);
}

// Example: message "Error in ", option fields and explanation "Invalid fields definition." give
// "Error in configuration option 'fields': Invalid fields definition.". A blank is added only when
// the message lacks a trailing one, and the option part is left out when no option is set.
std::wstring BaseParser::ConfigError::text() const {
  std::wstring text = message_;
  if (!option_.empty()) {
    if (!text.empty() && text.back() != L' ') text += L' ';
    text += L"configuration option '" + option_ + L"'";
    if (!section_.empty()) text += L" in section [" + section_ + L"]";
  }
  std::wstring explanation = Utf8ToWide(what());
  if (!explanation.empty()) text += L": " + explanation;
  return text;
}

void BaseParser::ConfigError::report() const {
  std::wstring line = text();
  // Without input, or with a column past the input's end, the hint is appended to the line.
  // Otherwise a caret line is drawn under the input, with the column clamped to the int32 range
  // HintStream takes.
  if (input_.empty() || input_.size() < column_) {
    if (!hint_.empty()) line += L". " + hint_;
    LOG_ERROR(line);
    return;
  }
  HintStream stream;
  stream << line;
  stream.StartInputLine() << input_;
  stream.PrintHint(
      static_cast<std::int32_t>(std::min<std::uint64_t>(column_, std::numeric_limits<std::int32_t>::max())),
      0, hint_);
  LOG_ERROR(stream.Text());
}

// ---- BaseParser ----

void BaseParser::configure(Configurator& configurator) {
  // A malformed debug value is only warned about, and debug_ keeps its previous setting.
  try {
    debug_ = getBoolOption(configurator, L"debug", debug_);
  } catch (const std::exception& e) {
    LOG_WARNG(L"Error in '" << name_ << L"' parser configuration 'debug' option: " << Utf8ToWide(e.what())
                            << L". " << kBoolExplanation << L" Using: " << (debug_ ? L"'yes'." : L"'no'."));
  }
}

void BaseParser::logInput(boost::string_ref text, const UTF8String& field_name) const {
  // Quotes and line ends are escaped so that the whole input fits on one trace line.
  std::string escaped = EscapeForLog(text);
  if (field_name.empty()) {
    LOG_TRACE(L"Running parser '" << name_ << L"' on input msg \"" << Utf8ToWide(escaped) << L"\"");
  } else {
    LOG_TRACE(L"Running parser '" << name_ << L"' on '" << Utf8ToWide(field_name) << L"' value: \""
                                  << Utf8ToWide(escaped) << L"\"");
  }
}

// ---- FieldParser ----

FieldParser::FieldParser(const FieldParser& other)
    : BaseParser(other),
      decoders_(other.decoders_),
      next_parser_(other.next_parser_),
      renames_(other.renames_) {}

// Options that are absent leave earlier settings in place. excluded_ must be read before
// readFieldRenames, because that method drops renames of excluded fields.
void FieldParser::configure(Configurator& configurator) {
  BaseParser::configure(configurator);

  std::wstring value;
  if (configurator.getOption(L"next_parser", value)) next_parser_ = configurator.getParser(value);

  readFieldDecoders(configurator);

  std::vector<UTF8String> excluded;
  if (readListOption(configurator, L"exclude_fields", excluded)) {
    excluded_ = std::set<UTF8String>(excluded.begin(), excluded.end());
  }

  readFieldRenames(configurator);
}

// Old names are lower-cased before lookup. A repeated old name keeps the last new name, and each
// new name must pass the tag-name check or configuration fails.
void FieldParser::readFieldRenames(Configurator& configurator) {
  std::vector<std::pair<std::wstring, std::wstring>> pairs;
  if (!readJsonMapOption(configurator, L"field_rename", pairs)) return;
  renames_.clear();
  for (const auto& pair : pairs) {
    UTF8String old_name = ToLowerUtf8(WideToUtf8(pair.first));
    if (excluded_.count(old_name) != 0) {
      LOG_WARNG(L"Field '" << Utf8ToWide(old_name)
                           << L"' specified in both 'exclude_fields' and 'field_rename' options for '"
                           << name() << L"' parser. The field will be excluded.");
      continue;
    }
    UTF8String new_name = ToLowerUtf8(WideToUtf8(pair.second));
    std::string reason;
    if (!Event::ValidateTagName(new_name, &reason)) throw OptionError(L"field_rename", reason);
    renames_[old_name] = new_name;
  }
}

ParsedFieldList FieldParser::parse(boost::string_ref text, const UTF8String& field_name) const {
  if (debug()) logInput(text, field_name);
  ParsedFieldList fields = doParse(text);
  trimFieldValues(fields);
  if (debug()) logFields(fields);

  // Decoders read the trimmed fields before exclusion, so an excluded field can still feed a
  // decoder. Their output is held apart and appended after exclusion, so decoded fields are never
  // excluded but are still renamed.
  ParsedFieldList decoded;
  if ((!decoders_.empty() || !conditional_decoders_.empty()) && !fields.empty())
    decodeFields(fields, decoded);

  if (!excluded_.empty()) {
    for (auto it = fields.begin(); it != fields.end();) {
      if (excluded_.count(it->name) != 0) {
        if (debug()) {
          LOG_TRACE(L"Field '" << Utf8ToWide(it->name) << L"' excluded by '" << name() << L"' parser.");
        }
        it = fields.erase(it);
      } else {
        ++it;
      }
    }
  }

  fields.splice(fields.end(), decoded);

  if (!renames_.empty()) {
    for (ParsedField& field : fields) {
      auto rename = renames_.find(field.name);
      if (rename == renames_.end()) continue;
      if (debug()) {
        LOG_TRACE(L"Field '" << Utf8ToWide(field.name) << L"' renamed to '" << Utf8ToWide(rename->second)
                             << L"'");
      }
      field.name = rename->second;
    }
  }

  // The next parser runs on the same original text, and its fields are appended after these.
  if (next_parser_) fields.splice(fields.end(), next_parser_->parse(text, field_name));
  return fields;
}

void FieldParser::logFields(const ParsedFieldList& fields) const {
  if (fields.empty()) {
    LOG_TRACE(L"Parser '" << name() << L"' return empty fields list.");
    return;
  }
  std::string list;
  for (const ParsedField& field : fields) {
    if (!list.empty()) list += ", ";
    list += field.name;
    list += '=';
    // A field without a Value is shown from its slice.
    if (field.value.IsEmpty()) {
      list += '"' + EscapeForLog(field.slice) + '"';
    } else if (field.value.GetType() == Value::kString) {
      list += '"' + EscapeForLog(field.value.AsString()) + '"';
    } else {
      list += ValueForLog(field.value);
    }
  }
  LOG_TRACE(L"Parser '" << name() << L"' returned the following fields: " << Utf8ToWide(list));
}

// ---- ValueParser ----

ParsedFieldList ValueParser::parse(boost::string_ref text, const UTF8String& field_name) const {
  if (debug()) logInput(text, field_name);
  ParsedValue result = doParse(text);
  ParsedFieldList fields;
  if (debug()) {
    std::string shown;
    for (char c : ValueForLog(result.value)) {
      if (c == '"') shown += '\\';
      shown += c;
    }
    LOG_TRACE(L"Parser '" << name() << L"' returned the following value: \"" << Utf8ToWide(shown) << L"\"");
  }
  if (!result.value.IsEmpty()) fields.emplace_back(field_name, std::move(result.value), result.slice);
  return fields;
}

// ---- Option readers ----

bool getBoolOption(BaseParser::Configurator& configurator, const std::wstring& option, bool default_value) {
  std::wstring value;
  if (!configurator.getOption(option, value)) return default_value;
  std::wstring lower = ToLower(value);
  if (lower == L"1" || lower == L"yes") return true;
  if (lower == L"0" || lower == L"no") return false;
  throw OptionError(option, kBoolExplanation);
}

// Trims using the wide isspace of the default locale.
std::wstring trimOptionText(const std::wstring& value) {
  const std::locale locale;
  std::size_t first = 0;
  std::size_t last = value.size();
  while (first < last && std::isspace(value[first], locale)) ++first;
  while (last > first && std::isspace(value[last - 1], locale)) --last;
  return value.substr(first, last - first);
}

// Items are split on ';' or ',', trimmed and lower-cased, and a repeated item keeps its first
// place: "A; b,a" gives a, b. An empty option text yields an empty list but still returns true.
bool readListOption(BaseParser::Configurator& configurator, const std::wstring& option,
                    std::vector<UTF8String>& list) {
  std::wstring value;
  if (!configurator.getOption(option, value)) return false;
  list.clear();
  if (value.empty()) return true;
  std::size_t start = 0;
  while (true) {
    std::size_t end = value.find_first_of(L";,", start);
    std::size_t stop = end == std::wstring::npos ? value.size() : end;
    UTF8String item = ToLowerUtf8(WideToUtf8(trimOptionText(value.substr(start, stop - start))));
    if (std::find(list.begin(), list.end(), item) == list.end()) list.push_back(std::move(item));
    if (end == std::wstring::npos) break;
    start = end + 1;
  }
  return true;
}

bool readJsonMapOption(BaseParser::Configurator& configurator, const std::wstring& option,
                       std::vector<std::pair<std::wstring, std::wstring>>& pairs,
                       std::vector<ConditionalDecoderEntry>* conditional) {
  std::wstring value;
  if (!configurator.getOption(option, value)) return false;
  pairs.clear();
  if (conditional != nullptr) conditional->clear();

  // The nesting depth is checked on the raw text before parsing, and anything deeper than
  // kMaxOptionJsonDepth is refused.
  if (JsonNestingDepth(value) > kMaxOptionJsonDepth) {
    throw OptionError(option,
                      "JSON is nested deeper than " + std::to_string(kMaxOptionJsonDepth) + " levels.");
  }
  WideJsonDocument document;
  // Iterative, so that no input can exhaust the configuration thread's stack.
  document.Parse<rapidjson::kParseIterativeFlag>(value.c_str());
  if (document.HasParseError())
    throw OptionError(option, rapidjson::GetParseError_En(document.GetParseError()));
  if (!document.IsObject()) throw OptionError(option, "JSON object expected.");

  // Object members become conditional entries only for field_decoder, and only when the caller
  // passes a list. Otherwise every member value must be a string.
  const bool read_conditional = conditional != nullptr && option == L"field_decoder";
  for (auto it = document.MemberBegin(); it != document.MemberEnd(); ++it) {
    std::wstring name = JsonName(it->name);
    if (it->value.IsString()) {
      pairs.emplace_back(name, JsonName(it->value));
    } else if (read_conditional && it->value.IsObject()) {
      conditional->push_back(ReadConditionalEntry(option, name, it->value));
    } else {
      throw OptionError(option, "Value of '" + WideToUtf8(name) + "' is not a string.");
    }
  }
  return true;
}

std::wstring unescapeDelimiter(const std::wstring& value, const std::wstring& option) {
  // Raw control characters are refused and must be written as escapes.
  if (value.find_first_of(L"\n\t\v\b\r\f\a") != std::wstring::npos) {
    throw BaseParser::ConfigError(
        kErrorIn, option,
        "Invalid delimiter defined in the configuration. Non-escaped Escape Sequence "
        "Character detected as a delimiter");
  }
  std::wstring out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    wchar_t c = value[i];
    // A bare double or single quote is refused and must be backslash-escaped.
    if (c == L'"' || c == L'\'') {
      throw BaseParser::ConfigError(
          L"Invalid delimiter. Double quote or single quote characters should be escaped by '\\' character.",
          option, "");
    }
    if (c != L'\\') {
      out += c;
      continue;
    }
    if (++i == value.size()) {
      throw BaseParser::ConfigError(
          L"Invalid delimiter. Backslash without following character observed at the end of", option, "");
    }
    // Each escape maps to one character, and \s stands for a blank. For example, \t| gives a tab
    // and '|'.
    switch (value[i]) {
      case L'"':
        out += L'"';
        break;
      case L'\'':
        out += L'\'';
        break;
      case L'\\':
        out += L'\\';
        break;
      case L'a':
        out += L'\a';
        break;
      case L'b':
        out += L'\b';
        break;
      case L'f':
        out += L'\f';
        break;
      case L'n':
        out += L'\n';
        break;
      case L'r':
        out += L'\r';
        break;
      case L's':
        out += L' ';
        break;
      case L't':
        out += L'\t';
        break;
      case L'v':
        out += L'\v';
        break;
      default:
        throw BaseParser::ConfigError(L"Invalid escape character observed after backslash character.", option,
                                      "");
    }
  }
  return out;
}

// Characters that fail IsAsciiAlnum, other than '_', become '_'. A '_' is prepended when the name
// is empty or does not start with IsAsciiAlpha or '_', so src.ip becomes src_ip. The result is
// lower-cased and must pass the tag-name check.
UTF8String normalizeFieldName(const BaseParser& parser, const std::wstring& name,
                              const std::wstring& option) {
  std::wstring copy = name;
  for (wchar_t& c : copy) {
    if (!IsAsciiAlnum(c) && c != L'_') c = L'_';
  }
  if (copy.empty() || !(IsAsciiAlpha(copy[0]) || copy[0] == L'_')) copy.insert(0, 1, L'_');
  UTF8String result = ToLowerUtf8(WideToUtf8(copy));
  std::string reason;
  if (!Event::ValidateTagName(result, &reason)) {
    throw OptionError(option, "Invalid field name is specified in the configuration. " + reason);
  }
  // A changed name is only traced, and the normalized name is returned either way.
  if (result != ToLowerUtf8(WideToUtf8(name))) {
    LOG_TRACE(L"Field name '" << name << L"' specified in configuration option '" << option
                              << L"' of parser '" << parser.name()
                              << L"' contains invalid characters. Renamed it to '" << Utf8ToWide(result)
                              << L"'.");
  }
  return result;
}

// ---- Field helpers ----

void trimFieldValues(ParsedFieldList& fields) {
  for (ParsedField& field : fields) {
    // A string value that needs trimming is replaced by a trimmed copy, and its slice is cleared.
    if (field.value.GetType() == Value::kString) {
      const UTF8String& text = field.value.AsString();
      boost::string_ref trimmed = TrimAscii(text);
      if (trimmed.size() != text.size()) {
        field.value = Value(UTF8String(trimmed.data(), trimmed.size()));
        field.slice = boost::string_ref();
      }
    } else if (field.value.IsEmpty() && !field.slice.empty()) {
      boost::string_ref trimmed = TrimAscii(field.slice);
      // A slice of blanks only becomes an empty slice at its end.
      field.slice = trimmed.empty() ? boost::string_ref(field.slice.data() + field.slice.size(), 0) : trimmed;
    }
  }
}

// text comes from a string Value or, for a field without a Value, from a non-empty slice. Typed
// values and fields with an empty slice give false.
bool fieldText(const ParsedField& field, boost::string_ref& text) {
  if (field.value.GetType() == Value::kString) {
    text = field.value.AsString();
    return true;
  }
  if (field.value.IsEmpty() && !field.slice.empty()) {
    text = field.slice;
    return true;
  }
  return false;
}

void materializeSlices(ParsedFieldList::iterator begin, ParsedFieldList::iterator end,
                       boost::string_ref text) {
  for (auto it = begin; it != end; ++it) {
    // Only slices that point into text are touched. A slice-only field gets a Value copied from
    // its bytes, and every such slice is then cleared, so none of these fields refer to text
    // afterwards.
    if (it->slice.empty() || !PointsInto(it->slice.data(), text)) continue;
    if (it->value.IsEmpty()) it->value = Value(UTF8String(it->slice.data(), it->slice.size()));
    it->slice = boost::string_ref();
  }
}

std::wstring displayInput(boost::string_ref text) {
  std::string shown;
  shown.reserve(text.size());
  for (char c : text) {
    if (c == '\r') {
      shown += "\\r";
    } else if (c == '\n') {
      shown += "\\n";
    } else {
      shown += c;
    }
  }
  return Utf8ToWide(shown);
}

std::wstring composeParseError(const BaseParser& parser, boost::string_ref input, std::size_t column,
                               std::size_t length, const std::wstring& hint) {
  // Column and length are clamped so that both stay inside the input.
  column = std::min(column, input.size());
  length = std::min(length, input.size() - column);
  // Line ends and tabs would break the caret's alignment: each shows as one blank.
  std::string shown(input.data(), input.size());
  for (char& c : shown) {
    if (static_cast<unsigned char>(c) < 32) c = ' ';
  }
  HintStream stream;
  stream << L"Parser '" << parser.name() << L"' error:";
  stream.StartInputLine() << Utf8ToWide(shown);
  // Caret position and width are counted in UTF-8 characters: with input é=1 and byte column 2,
  // the caret sits at character 1.
  std::size_t char_column = Utf8Chars(input.substr(0, column));
  stream.PrintHint(
      static_cast<std::int32_t>(std::min<std::size_t>(char_column, std::numeric_limits<std::int32_t>::max())),
      Utf8Chars(input.substr(column, length)), hint);
  return stream.Text();
}

// ---- Registry ----

void BuiltInParserRegistry::add(const wchar_t* name, BaseParser::Ptr parser) {
  // All checks run before insertion, and the new parser is named only once it is registered.
  if (!parser) throw std::runtime_error("Cannot register NULL parser");
  if (name == nullptr || *name == L'\0') throw std::runtime_error("Cannot register unnamed parser");
  if (!parsers_.emplace(name, parser).second)
    throw std::runtime_error("Duplicate built in parser registration");
  parser->setName(name);
}

namespace {
// A function-local static is created on first use, so registration made from other static
// initializers finds a constructed registry.
BuiltInParserRegistry& GlobalRegistry() {
  static BuiltInParserRegistry registry;
  return registry;
}
}  // namespace

const std::map<std::wstring, BaseParser::Ptr>& builtInParsers() { return GlobalRegistry().parsers(); }

void registerBuiltInParser(const wchar_t* name, BaseParser::Ptr parser) {
  GlobalRegistry().add(name, std::move(parser));
}
