/*
 * Implements the regex field parser. configure compiles the format with boost::regex and then
 * scans the format text for group names, and validate refuses a parser left without a format or
 * names. doParse searches an entry and turns each matched named group into a field that slices the
 * entry. The compiled expression sits behind a shared pointer, so clones made by the copy
 * constructor reuse it, while the match-limit counter starts at zero in each copy.
 */
#include "common/parsers/regex_parser.h"

#include <cwctype>
#include <locale>

#include "common/core/event.h"
#include "common/utils/logger.h"

namespace {

const wchar_t kFormat[] = L"format";

}  // namespace

RegexParser::RegexParser(const RegexParser& other)
    : FieldParser(other),
      format_(other.format_),
      expression_(other.expression_),
      capture_names_(other.capture_names_),
      field_names_(other.field_names_) {}

void RegexParser::configure(Configurator& configurator) {
  FieldParser::configure(configurator);
  std::wstring value;
  // Without a format option the inherited format, expression and names stay, so a parser based on
  // a configured regex parser keeps its groups.
  if (!configurator.getOption(kFormat, value)) return;
  UTF8String format = WideToUtf8(value);
  std::shared_ptr<const boost::regex> expression;
  try {
    expression = std::make_shared<const boost::regex>(format);
  } catch (const boost::regex_error& e) {
    std::wstring hint = Utf8ToWide(e.what());
    // A negative position from the library is clamped to 0.
    const std::size_t position = static_cast<std::size_t>(std::max<std::ptrdiff_t>(0, e.position()));
    throw ConfigError(L"Error in ", kFormat, "Invalid regular expression.", format,
                      Utf8ToWide(format.substr(0, std::min(position, format.size()))).size(), hint);
  }
  // Members change only after compiling succeeds, so a format that fails to compile leaves them as
  // they were.
  format_ = std::move(format);
  expression_ = std::move(expression);
  // Names come from the raw text, not from the compiled expression, so a name inside a character
  // class is still collected.
  collectNames(value);
}

// Every "(?<" that does not open a look-behind starts a group name, wherever it stands.
void RegexParser::collectNames(const std::wstring& format) {
  // Clearing drops the names a clone inherited, so a derived format keeps only its own groups.
  capture_names_.clear();
  field_names_.clear();
  const std::locale locale;
  std::size_t pos = 0;
  while (true) {
    const std::size_t open = format.find(L"(?<", pos);
    if (open == std::wstring::npos) {
      if (capture_names_.empty()) {
        throw ConfigError(L"Error in ", kFormat, "Cannot find any capture name in the format.");
      }
      return;
    }
    std::size_t start = open + 3;
    // "(?<=" and "(?<!" open look-behinds, not names, and the scan resumes just past them.
    if (start < format.size() && (format[start] == L'=' || format[start] == L'!')) {
      pos = start + 1;
      continue;
    }
    const std::size_t close = format.find(L'>', start);
    if (close == std::wstring::npos) {
      throw ConfigError(L"Error in ", kFormat, "", format, start,
                        L"Cannot find closing '>' character of the captured name.");
    }
    std::size_t first = start;
    std::size_t last = close;
    while (first < last && std::isspace(format[first], locale)) ++first;
    while (last > first && std::isspace(format[last - 1], locale)) --last;
    const UTF8String capture = WideToUtf8(format.substr(first, last - first));
    UTF8String field = capture;
    // Only ASCII capitals are lowered: capture Host keeps its spelling for the group lookup, while
    // the field is named host.
    for (char& c : field) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    std::string reason;
    if (!field.empty() && !Event::ValidateTagName(field, &reason)) {
      throw ConfigError(L"Error in ", kFormat, "", format, first, Utf8ToWide(reason));
    }
    capture_names_.push_back(capture);
    field_names_.push_back(field);
    pos = close + 1;
    if (pos >= format.size()) return;
  }
}

void RegexParser::validate() const {
  if (format_.empty()) throw ConfigError(L"Missed required ", kFormat, "");
  if (field_names_.empty()) {
    throw ConfigError(L"Error in ", kFormat,
                      "Format doesn't contain named capture groups. Cannot use such formats.");
  }
}

ParsedFieldList RegexParser::doParse(boost::string_ref text) const {
  ParsedFieldList fields;
  // An empty entry yields nothing without a search, even for a format that can match empty text.
  if (text.empty() || !expression_) return fields;
  boost::match_results<const char*> match;
  bool found = false;
  try {
    found = boost::regex_search(text.begin(), text.end(), match, *expression_);
  } catch (const std::runtime_error& e) {
    // The library gives up when the search would visit more states than its bound allows.
    ++over_limit_;
    LOG_WARNG_RL(L"Parser '" << name() << L"' passed on an entry of " << text.size() << L" bytes unparsed: "
                             << Utf8ToWide(e.what()));
    return fields;
  }
  if (!found) {
    if (debug()) LOG_WARNG_RL(L"Received input doesn't match the format: " << Utf8ToWide(format_));
    return fields;
  }
  // Groups are looked up by capture name, so two captures with the same name both read the
  // library's one group of that name and add two fields.
  for (std::size_t i = 0; i < capture_names_.size(); ++i) {
    const UTF8String& capture = capture_names_[i];
    const auto& group = match[capture.c_str()];
    // An optional group that took no part in the match adds no field; one that matched empty text
    // adds an empty field.
    if (!group.matched) continue;
    fields.emplace_back(field_names_[i],
                        boost::string_ref(group.first, static_cast<std::size_t>(group.second - group.first)));
  }
  return fields;
}
