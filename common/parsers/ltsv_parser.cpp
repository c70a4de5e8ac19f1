/*
 * Reads tab-separated label:value pairs, all or nothing. An empty, malformed, invalid or repeated
 * label discards every field of the line and, in debug mode, logs a message with a caret under
 * that label. Each value runs to the next tab and may itself contain colons.
 */
#include "common/parsers/ltsv_parser.h"

#include <set>

#include "common/core/event.h"
#include "common/utils/logger.h"
#include "common/utils/parser_hints.h"

namespace {

// These are the only bytes a label may contain. Any other byte, blanks included, makes the whole
// line be refused.
bool IsLabelChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
         c == '-';
}

// Each byte as the character of the same code; tabs, carriage returns and line feeds made visible.
std::wstring ShowInput(boost::string_ref text) {
  std::wstring shown;
  for (char c : text) {
    if (c == '\t') {
      shown += L"<TAB>";
    } else if (c == '\r') {
      shown += L"\\r";
    } else if (c == '\n') {
      shown += L"\\n";
    } else {
      shown += static_cast<wchar_t>(static_cast<unsigned char>(c));
    }
  }
  return shown;
}

// The caret column is 1 for the opening quote plus the shown width of the text before the label,
// so a tab before it counts as five columns.
std::wstring RefusalMessage(const BaseParser& parser, boost::string_ref text, std::size_t label_pos,
                            const std::wstring& hint) {
  HintStream stream;
  stream << L"Parser '" << parser.name() << L"' error:";
  stream.StartInputLine();
  stream.StartInputLine() << L"Failed to parse the following input:";
  stream.StartInputLine();
  stream.StartInputLine() << L"\"" << ShowInput(text) << L"\"";
  stream.PrintHint(static_cast<std::int32_t>(1 + ShowInput(text.substr(0, label_pos)).size()), 0, hint);
  stream.StartInputLine();
  stream.StartInputLine();
  return stream.Text();
}

}  // namespace

ParsedFieldList LTSVParser::doParse(boost::string_ref text) const {
  ParsedFieldList fields;
  std::set<UTF8String> seen;
  std::size_t pos = 0;
  // pos can reach text.size() after a final tab. The view is then empty, has no colon, and the
  // loop ends.
  while (pos <= text.size()) {
    boost::string_ref view = text.substr(pos);
    std::size_t colon = view.find(':');
    // Text without a colon ends the scan but keeps the fields already read, so "a:1\tjunk" yields
    // a.
    if (colon == boost::string_ref::npos) break;
    boost::string_ref label = view.substr(0, colon);
    if (label.empty()) {
      if (debug()) LOG_WARNG_RL(RefusalMessage(*this, text, pos, L"Empty label detected in the log."));
      return ParsedFieldList();
    }
    for (char c : label) {
      if (!IsLabelChar(c)) {
        if (debug()) {
          LOG_WARNG_RL(RefusalMessage(*this, text, pos,
                                      L"Invalid label '" + ShowInput(label) + L"' detected in the log."));
        }
        return ParsedFieldList();
      }
    }
    // The tab is searched for only after the colon, then made relative to view.
    std::size_t tab = view.substr(colon + 1).find('\t');
    if (tab != boost::string_ref::npos) tab += colon + 1;
    boost::string_ref value =
        view.substr(colon + 1, tab == boost::string_ref::npos ? boost::string_ref::npos : tab - colon - 1);
    // An empty value is dropped before any check, so it neither counts as a duplicate nor needs a
    // valid name.
    if (!value.empty()) {
      UTF8String name = ToLowerUtf8(UTF8String(label.data(), label.size()));
      std::string reason;
      if (!Event::ValidateFieldName(name, &reason)) {
        if (debug()) {
          LOG_WARNG_RL(
              RefusalMessage(*this, text, pos, L"Invalid label detected in the log: " + Utf8ToWide(reason)));
        }
        return ParsedFieldList();
      }
      // Duplicates are judged after lower-casing, so a and A collide and the whole line is
      // refused.
      if (!seen.insert(name).second) {
        if (debug()) {
          LOG_WARNG_RL(RefusalMessage(*this, text, pos,
                                      L"Duplicate label '" + Utf8ToWide(name) + L"' detected in the log."));
        }
        return ParsedFieldList();
      }
      fields.emplace_back(std::move(name), value);
    }
    if (tab == boost::string_ref::npos) break;
    pos += tab + 1;
  }
  return fields;
}
