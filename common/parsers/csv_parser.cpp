/*
 * Splits one line into cells at a configurable delimiter and pairs each cell with a configured
 * column name, which configure lower-cases and validates. configure fills names_ and delimiter_,
 * and validate requires both. doParse calls cutCells, which returns slices of the input and
 * refuses the whole line unless it yields exactly as many cells as there are names. doParse then
 * drops unnamed columns and strips quotes, copying only cells whose doubled quotes must be
 * collapsed.
 */
#include "common/parsers/csv_parser.h"

#include <algorithm>
#include <locale>

#include "common/core/event.h"
#include "common/utils/logger.h"
#include "common/utils/misc_util.h"

namespace {

// True when a carriage return or line feed appears anywhere in the cell; only unquoted cells are
// checked with it.
bool HasLineEnd(boost::string_ref cell) {
  return cell.find('\r') != boost::string_ref::npos || cell.find('\n') != boost::string_ref::npos;
}

}  // namespace

void CSVParser::configure(Configurator& configurator) {
  FieldParser::configure(configurator);

  std::wstring value;
  if (configurator.getOption(L"fields", value)) {
    if (value.empty()) throw ConfigError(L"Invalid ", L"fields", " empty value is not allowed.");
    std::vector<UTF8String> names;
    std::size_t start = 0;
    // Using <= lets a trailing comma yield a final empty piece, so "a,b," gives a, b and an
    // unnamed third column.
    while (start <= value.size()) {
      std::size_t end = value.find(L',', start);
      if (end == std::wstring::npos) end = value.size();
      std::wstring piece = trimOptionText(value.substr(start, end - start));
      start = end + 1;
      // Commas are split on before quotes are looked at, so a quoted name cannot contain a comma;
      // quotes only wrap a whole piece, as "C" becomes c.
      if (piece.size() > 1 && piece.front() == L'"' && piece.back() == L'"') {
        piece = trimOptionText(piece.substr(1, piece.size() - 2));
      }
      UTF8String name = WideToUtf8(ToLower(piece));
      // Empty names are still pushed so they keep their column's place, and duplicates only warn,
      // so both columns stay.
      if (!name.empty()) {
        std::string reason;
        if (!Event::ValidateTagName(name, &reason)) throw ConfigError(L"Error in ", L"fields", reason);
        if (std::find(names.begin(), names.end(), name) != names.end()) {
          LOG_WARNG(L"Duplicate field name '" << Utf8ToWide(name)
                                              << L"' is listed for option 'fields' in the configuration of '"
                                              << this->name() << L"' parser.");
        }
      }
      names.push_back(std::move(name));
    }
    if (names.size() < 2) {
      throw ConfigError(L"Error in ", L"fields",
                        "Invalid configuration for CSV parser. At least two fields should be defined.");
    }
    if (std::all_of(names.begin(), names.end(), [](const UTF8String& name) { return name.empty(); })) {
      throw ConfigError(L"Error in ", L"fields",
                        "Invalid configuration for CSV parser. All specified fields are empty.");
    }
    names_ = std::move(names);
  }

  if (configurator.getOption(L"delimiter", value)) {
    if (value.empty()) throw ConfigError(L"Invalid ", L"delimiter", " empty value is not allowed.");
    // A quoted delimiter needs at least one character between its quotes, so a lone quote or an
    // empty pair is refused.
    if (value[0] == L'"') {
      if (value.size() < 3 || value.back() != L'"') {
        throw ConfigError(L"Error in ", L"delimiter",
                          "Invalid delimiter defined in the configuration. Cannot set such delimiter");
      }
      value = value.substr(1, value.size() - 2);
    }
    delimiter_ = WideToUtf8(unescapeDelimiter(value, L"delimiter"));
  }
}

void CSVParser::validate() const {
  if (names_.empty()) throw ConfigError(L"Missed required ", L"fields", "");
  if (delimiter_.empty()) throw ConfigError(L"Missed required ", L"delimiter", "");
}

// Every cell after the first must be preceded by the delimiter, and the cut returns false as soon
// as a delimiter follows the last expected cell.
bool CSVParser::cutCells(boost::string_ref text, std::vector<boost::string_ref>& cells) const {
  const std::size_t n = names_.size();
  const boost::string_ref delimiter(delimiter_);
  std::size_t pos = 0;
  while (true) {
    if (!cells.empty()) {
      // After a quoted cell, text that does not begin with the delimiter ends the cut; if enough
      // cells were taken, the rest is ignored, as with 1,2,"z"junk.
      if (!text.substr(pos).starts_with(delimiter)) break;
      pos += delimiter.size();
    }
    // Reached only after a delimiter is consumed, so "1,2,3," with three names fails here rather
    // than giving an empty fourth cell.
    if (cells.size() == n) {
      if (debug()) {
        LOG_WARNG_RL(L"Parser is configured to expect "
                     << n << L" fields, but instead more than " << n
                     << L" fields were found in the input. Ignoring the input.");
      }
      return false;
    }
    // A quoted cell ends at the first quote not followed by another; doubled quotes are skipped in
    // pairs, and the slice keeps both outer quotes.
    if (pos < text.size() && text[pos] == '"') {
      std::size_t close = boost::string_ref::npos;
      for (std::size_t i = pos + 1; i < text.size(); ++i) {
        if (text[i] != '"') continue;
        if (i + 1 < text.size() && text[i + 1] == '"') {
          ++i;
          continue;
        }
        close = i;
        break;
      }
      if (close == boost::string_ref::npos) {
        if (debug()) {
          LOG_WARNG_RL(L"Invalid CSV data. Cannot find closing double quoted character for field '"
                       << Utf8ToWide(names_[cells.size()]) << L"'");
        }
        return false;
      }
      cells.push_back(text.substr(pos, close - pos + 1));
      pos = close + 1;
      if (pos == text.size()) break;
      continue;
    }
    std::size_t found = text.substr(pos).find(delimiter);
    if (found != boost::string_ref::npos) found += pos;
    boost::string_ref cell;
    if (found != boost::string_ref::npos) {
      cell = text.substr(pos, found - pos);
    } else {
      // Only the last cell is trimmed: one trailing \n or \r\n, then one trailing space.
      std::size_t end = text.size();
      if (end > 0 && text[end - 1] == '\n') {
        --end;
        if (end > 0 && text[end - 1] == '\r') --end;
      }
      if (end > 0 && text[end - 1] == ' ') --end;
      // If trimming would end before the cell begins, as a delimiter ending in a space can cause,
      // the untrimmed end is used so end - pos cannot wrap.
      if (end < pos) end = text.size();
      cell = text.substr(pos, end - pos);
    }
    // Quoted cells never reach this check, so a line break inside quotes is accepted.
    if (!cell.empty() && HasLineEnd(cell)) {
      if (debug()) {
        LOG_WARNG_RL(L"Invalid csv log. Unexpected newline character detected in the field '"
                     << Utf8ToWide(names_[cells.size()]) << L"'. Cannot parse such data.");
      }
      return false;
    }
    cells.push_back(cell);
    if (found == boost::string_ref::npos) break;
    pos = found;
  }
  if (cells.size() != n) {
    if (debug()) {
      LOG_WARNG_RL(
          L"Log entry does not coincide with the fields defined in the configuration or it's non-csv "
          L"log. Detected "
          << cells.size() << L" fields in the log while " << n
          << L" fields were expected. Cannot parse such data.");
    }
    return false;
  }
  return true;
}

ParsedFieldList CSVParser::doParse(boost::string_ref text) const {
  ParsedFieldList fields;
  if (text.empty() || names_.empty()) return fields;
  std::vector<boost::string_ref> cells;
  cells.reserve(names_.size());
  if (!cutCells(text, cells)) return fields;
  for (std::size_t i = 0; i < cells.size(); ++i) {
    if (names_[i].empty()) continue;
    boost::string_ref cell = cells[i];
    if (cell.empty() || cell[0] != '"') {
      fields.emplace_back(names_[i], cell);
      continue;
    }
    // Valid because a quoted cell always holds both its quotes, so its size is at least two.
    boost::string_ref inner = cell.substr(1, cell.size() - 2);
    if (inner.find('"') == boost::string_ref::npos) {
      fields.emplace_back(names_[i], inner);
      continue;
    }
    UTF8String unquoted;
    unquoted.reserve(inner.size());
    // Every inner quote belongs to a doubled pair, so one is kept and the next skipped: say ""hi""
    // becomes say "hi".
    for (std::size_t j = 0; j < inner.size(); ++j) {
      unquoted += inner[j];
      if (inner[j] == '"' && j + 1 < inner.size() && inner[j + 1] == '"') ++j;
    }
    fields.emplace_back(names_[i], Value(std::move(unquoted)), inner);
  }
  return fields;
}
