/*
 * Splits a line into key=value fields. doParse finds each '=' and walks back to the previous
 * delimiter byte to get the key. It asks acceptKey whether to keep that key, then reads the value
 * either as a quoted string or as the bytes up to the next delimiter. A quoted value is closed by
 * findClosingQuote and is unescaped only when it holds an escape pair. configure sets the key list
 * (or "*") and the delimiter set, and validate then requires either all-keys mode or a non-empty
 * key list.
 */
#include "common/parsers/kvp_parser.h"

#include <locale>

#include "common/core/event.h"
#include "common/utils/logger.h"

namespace {

// unescapeDelimiter turns these escapes into blank, carriage return, line feed, tab, comma and
// semicolon.
const wchar_t kDefaultDelimiters[] = L"\\s\\r\\n\\t,;";

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

bool IsEscaped(char c, KVParser::Escapes escapes) {
  return escapes == KVParser::Escapes::kAnyByte || c == '"' || c == '\\' || c == ']';
}

// A backslash followed by a byte it escapes gives that byte; any other backslash is kept, except a last lone
// one where every byte can be escaped.
UTF8String Unescape(boost::string_ref text, KVParser::Escapes escapes) {
  UTF8String out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\') {
      if (i + 1 < text.size()) {
        if (IsEscaped(text[i + 1], escapes)) ++i;
      } else if (escapes == KVParser::Escapes::kAnyByte) {
        break;
      }
    }
    out += text[i];
  }
  return out;
}

bool HasEscapePair(boost::string_ref text, KVParser::Escapes escapes) {
  for (std::size_t i = 0; i + 1 < text.size(); ++i) {
    if (text[i] == '\\' && IsEscaped(text[i + 1], escapes)) return true;
  }
  return false;
}

}  // namespace

// all_keys_ from here is overwritten by configure whenever the "fields" option is present.
KVParser::KVParser(bool all_keys, Escapes escapes)
    : delimiters_(WideToUtf8(unescapeDelimiter(kDefaultDelimiters, L"delimiter"))),
      all_keys_(all_keys),
      escapes_(escapes) {}

void KVParser::configure(Configurator& configurator) {
  FieldParser::configure(configurator);

  std::wstring value;
  if (configurator.getOption(L"fields", value)) {
    if (value.empty()) {
      throw ConfigError(L"Error in ", L"fields",
                        "Empty fields are defined for 'kvp' parser. Nothing will be parsed.");
    }
    fields_.clear();
    if (value == L"*") {
      all_keys_ = true;
    } else {
      all_keys_ = false;
      std::size_t start = 0;
      // Running up to value.size() inclusive lets a trailing comma yield one last empty piece,
      // which is skipped. After the final piece, start passes the end and the loop stops.
      while (start <= value.size()) {
        std::size_t end = value.find(L',', start);
        if (end == std::wstring::npos) end = value.size();
        std::wstring piece = trimOptionText(value.substr(start, end - start));
        start = end + 1;
        if (piece.empty()) continue;
        // The map key is the lower-cased piece as written, while the output name is its normalized
        // form, so src.ip matches the key src.ip and is emitted as src_ip. emplace keeps the first
        // entry of a repeated key.
        UTF8String name = normalizeFieldName(*this, piece, L"fields");
        fields_.emplace(ToLowerUtf8(WideToUtf8(piece)), name);
      }
      if (fields_.empty()) throw ConfigError(L"Error in ", L"fields", "Invalid fields definition.");
    }
  }

  if (configurator.getOption(L"delimiter", value)) {
    std::wstring text = trimOptionText(value);
    if (text.empty()) {
      throw ConfigError(L"Error in ", L"delimiter", "Invalid configuration. No delimiters are listed.");
    }
    // Quoting lets a blank be a delimiter, which trimming would otherwise remove: " " gives a
    // single space.
    if (text[0] == L'"') {
      if (text.size() < 2 || text.back() != L'"') {
        throw ConfigError(
            L"Error in ", L"delimiter",
            "Invalid delimiter definition. To define \" as delimiter enclose it in quotes: \"\\\"\"");
      }
      text = text.substr(1, text.size() - 2);
      if (text.empty()) {
        throw ConfigError(L"Error in ", L"delimiter",
                          "Invalid configuration. No delimiters are listed in double quotes");
      }
    }
    delimiters_ = WideToUtf8(unescapeDelimiter(text, L"delimiter"));
  }
}

void KVParser::validate() const {
  if (!all_keys_ && fields_.empty()) throw ConfigError(L"Missing required ", L"fields", "");
}

// key arrives already lower-cased from doParse, so the lookup in fields_ is effectively
// case-insensitive.
bool KVParser::acceptKey(const UTF8String& key, UTF8String& name) const {
  if (key.empty()) return false;
  if (!all_keys_) {
    auto it = fields_.find(key);
    if (it == fields_.end()) return false;
    name = it->second;
    return true;
  }
  std::string reason;
  // In "*" mode only keys that pass Event::ValidateTagName are taken. A refused key makes doParse
  // skip its value.
  if (!Event::ValidateTagName(key, &reason)) {
    if (debug()) LOG_WARNG_RL(Utf8ToWide(reason) << L" Will ignore the field and its value.");
    return false;
  }
  name = key;
  return true;
}

std::size_t KVParser::findClosingQuote(boost::string_ref text) const {
  std::size_t last_escaped = boost::string_ref::npos;
  std::size_t pos = 0;
  while (true) {
    std::size_t quote = text.substr(pos).find('"');
    if (quote != boost::string_ref::npos) quote += pos;
    if (quote == boost::string_ref::npos) break;
    // A quote behind an odd number of backslashes is escaped; "c:\\" ends at its quote.
    std::size_t backslashes = 0;
    while (backslashes < quote && text[quote - 1 - backslashes] == '\\') ++backslashes;
    if (backslashes % 2 == 1) {
      last_escaped = quote;
      pos = quote + 1;
      continue;
    }
    return quote;
  }
  // With no unescaped quote, the last escaped one closes the value: for the rest abc\" the result
  // is 4, so the value is abc\. The result is npos only when no quote exists at all.
  if (last_escaped == boost::string_ref::npos && debug())
    LOG_WARNG_RL(L"Could not find closing \" character.");
  return last_escaped;
}

ParsedFieldList KVParser::doParse(boost::string_ref text) const {
  ParsedFieldList fields;
  std::size_t start = 0;
  while (start < text.size() && isDelimiter(text[start])) ++start;
  std::size_t end = text.size();
  if (end > start && text[end - 1] == '\n') {
    --end;
    if (end > start && text[end - 1] == '\r') --end;
  }
  if (start >= end) return fields;
  boost::string_ref work = text.substr(start, end - start);

  std::size_t eq = work.find('=');
  while (eq != boost::string_ref::npos) {
    // An '=' at the front has no key, so one byte is dropped and the search starts again.
    if (eq == 0) {
      work.remove_prefix(1);
      eq = work.find('=');
      continue;
    }
    std::size_t key_end = eq;
    // One blank may sit between key and '=', as in "A = 1". If that blank is at position 0 no key
    // is left, so both bytes are dropped.
    if (IsBlank(work[eq - 1])) {
      key_end = eq - 1;
      if (key_end == 0) {
        work.remove_prefix(2);
        eq = work.find('=');
        continue;
      }
    }
    std::size_t key_start = key_end;
    while (key_start > 0 && !isDelimiter(work[key_start - 1])) --key_start;
    UTF8String key = ToLowerUtf8(UTF8String(work.data() + key_start, key_end - key_start));

    UTF8String name;
    if (acceptKey(key, name)) {
      std::size_t v = eq + 1;
      // Only one blank after '=' is skipped. A second blank ends an unquoted value at once, so "a=
      // 1" yields an empty a.
      if (v < work.size() && IsBlank(work[v])) ++v;
      if (v >= work.size()) {
        // When nothing follows '=', the field gets an empty value and the line ends.
        fields.emplace_back(name, boost::string_ref());
        break;
      }
      if (work[v] == '"') {
        boost::string_ref rest = work.substr(v + 1);
        std::size_t close = findClosingQuote(rest);
        // Without any closing quote the rest of the line is abandoned, but fields found earlier
        // are kept.
        if (close == boost::string_ref::npos) break;
        boost::string_ref quoted = rest.substr(0, close);
        if (quoted.empty()) {
          // An empty quoted value still gets a zero-length slice that points into the input.
          fields.emplace_back(name, boost::string_ref(rest.data(), 0));
        } else if (HasEscapePair(quoted, escapes_)) {
          fields.emplace_back(name, Value(Unescape(quoted, escapes_)), quoted);
        } else {
          fields.emplace_back(name, quoted);
        }
        // Scanning resumes at the closing quote, so an '=' inside quoted text is never read as a
        // key.
        work = rest.substr(close);
        eq = work.find('=');
        continue;
      }
      std::size_t d = v;
      while (d < work.size() && !isDelimiter(work[d])) ++d;
      fields.emplace_back(name, work.substr(v, d - v));
      if (d == work.size()) break;
      work.remove_prefix(d + 1);
      eq = work.find('=');
      continue;
    }

    // For a refused key the scan steps past its '='. With a key list the value is not skipped, so
    // an '=' inside it can start a listed key, as in x="a user=eve". In "*" mode the value, quoted
    // or not, is skipped the same way an accepted one would be read.
    work.remove_prefix(eq + 1);
    if (work.empty()) break;
    if (all_keys_) {
      if (IsBlank(work[0])) {
        work.remove_prefix(1);
        if (work.empty()) break;
      }
      if (work[0] == '"') {
        std::size_t close = findClosingQuote(work.substr(1));
        if (close == boost::string_ref::npos) break;
        work.remove_prefix(1 + close);
      } else {
        std::size_t d = 0;
        while (d < work.size() && !isDelimiter(work[d])) ++d;
        if (d == work.size()) break;
        work.remove_prefix(d + 1);
      }
    }
    eq = work.find('=');
  }
  return fields;
}
