/*
 * Parses access log entries against a format made of %-directives. configure reads the "format"
 * option, and compileFormat checks it and rewrites it into compiled_. Escapes are resolved, each
 * "%{arg}x" becomes "%{x" with its field name kept in field_names_ in order, and each run of
 * timestamp directives becomes one "%{t" whose merged text, mode and compiled format are kept
 * apart. For each entry, doParse runs a Matcher that walks compiled_, reads one value per
 * directive up to the format byte behind it and matches literal bytes. Any failure gives an empty
 * field list, plus a rate-limited warning when debug is on.
 */
#include "common/parsers/clf_parser.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "common/utils/logger.h"
#include "common/utils/parser_hints.h"
#include "common/utils/text_conv.h"

namespace {

const char kDefaultFormat[] = "%h %l %u %t \"%r\" %s %b";
const wchar_t kFormatOption[] = L"format";
// Every letter accepted after '%', including '%' itself for a literal percent.
const char kLetters[] = "%aABbCcDEeFfhHiklLMmnopPqrRstTuUvVXxIOS";
// Letters that may carry a {argument}; for the others a non-empty argument is rejected.
const char kArgumentLetters[] = "CceinopPtx";
// Letters whose value is read as text up to the delimiter byte.
const char kTextLetters[] = "aAEfFhHlLmRuvVXCceinox";
// Letters whose value is a run of digits or a single '-'.
const char kIntegerLetters[] = "bBDIkOsST";
// Letters that produce a field only when written with a name argument.
const char kUnnamedLetters[] = "Cceinox";

// The '\0' check is needed because strchr would find the set's terminator.
bool Has(const char* set, char c) { return c != '\0' && std::strchr(set, c) != nullptr; }

// The field name of a directive letter; empty for the letters that take their name from the argument.
const char* LetterName(char letter) {
  switch (letter) {
    case 'a':
      return "remote_ip";
    case 'A':
      return "local_ip";
    case 'b':
    case 'B':
      return "response_size";
    case 'D':
      return "request_time_mcs";
    case 'E':
      return "error_status";
    case 'f':
    case 'F':
      return "file_name";
    case 'h':
      return "remote_host";
    case 'H':
      return "request_protocol";
    case 'I':
      return "received_bytes";
    case 'k':
      return "keepalive_request_count";
    case 'l':
      return "remote_log_name";
    case 'L':
      return "request_log_id";
    case 'm':
      return "request_method";
    case 'M':
      return "log_message";
    case 'O':
      return "sent_bytes";
    case 'p':
      return "server_port";
    case 'P':
      return "process_id";
    case 'q':
      return "query_string";
    case 'r':
      return "request";
    case 'R':
      return "response_handler";
    case 's':
      return "status_code";
    case 'S':
      return "transferred_size";
    case 't':
      return "timestamp";
    case 'T':
      return "request_time_sec";
    case 'u':
      return "remote_auth_user";
    case 'U':
      return "requested_url";
    case 'v':
      return "server_name";
    case 'V':
      return "self_referential_server_name";
    case 'X':
      return "connection_status";
    default:
      return "";
  }
}

// Counts UTF-8 characters by skipping continuation bytes (10xxxxxx), so an error column given in
// bytes becomes a character column: "é%" has the '%' at byte 2 and at character 1.
std::size_t Utf8Chars(boost::string_ref text) {
  std::size_t count = 0;
  for (char c : text) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
  }
  return count;
}

// The timestamp format text and mode of a %{...}t argument.
std::pair<std::string, CLFParser::TimestampMode> TranslateTimeFormat(const std::string& argument) {
  // The "msec" and "usec" arguments carry no format text and switch to reading a count since the
  // epoch. "begin:" and "end:" are stripped, and any other argument is used as the format text
  // itself.
  if (argument == "u") return {"%a %b %e %H:%M:%S%f %Y", CLFParser::kFormat};
  if (argument == "cu") return {"%Y-%m-%e %H:%M:%S%f", CLFParser::kFormat};
  if (argument == "sec") return {"%s", CLFParser::kFormat};
  if (argument == "msec") return {"", CLFParser::kMilliseconds};
  if (argument == "usec") return {"", CLFParser::kMicroseconds};
  if (argument == "msec_frac" || argument == "usec_frac") return {"%f", CLFParser::kFormat};
  if (argument.compare(0, 6, "begin:") == 0) return {argument.substr(6), CLFParser::kFormat};
  if (argument.compare(0, 4, "end:") == 0) return {argument.substr(4), CLFParser::kFormat};
  return {argument, CLFParser::kFormat};
}

// The first `c` in `text` at or after `from`; npos when none.
std::size_t FindFrom(boost::string_ref text, char c, std::size_t from) {
  // Needed because substr would throw for a start past the end.
  if (from >= text.size()) return boost::string_ref::npos;
  const std::size_t found = text.substr(from).find(c);
  return found == boost::string_ref::npos ? found : from + found;
}

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  // Only called after IsHex has accepted c.
  return c - 'A' + 10;
}

// Percent decoding of exactly two hex digits; %00 and anything else keep the '%'. False when nothing changed.
bool PercentDecode(boost::string_ref value, std::string& decoded) {
  bool changed = false;
  decoded.clear();
  decoded.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    // Needs both hex digits inside the value: "%41" becomes 'A', while a trailing "%4" is copied
    // as is.
    if (value[i] == '%' && i + 2 < value.size() && IsHex(value[i + 1]) && IsHex(value[i + 2])) {
      const int byte = HexValue(value[i + 1]) * 16 + HexValue(value[i + 2]);
      if (byte != 0) {
        decoded += static_cast<char>(byte);
        i += 2;
        changed = true;
        continue;
      }
    }
    decoded += value[i];
  }
  return changed;
}

// The first `terminator` at or after `from` that no backslash escapes (a writer that escapes the quote
// escapes the backslash too); when there is none, the first one at all, for writers that escape neither.
std::size_t FindTerminator(boost::string_ref text, char terminator, std::size_t from) {
  for (std::size_t i = from; i < text.size(); ++i) {
    // Skips the escaped byte, so in `a\"b"` the quote at 2 is passed over and the one at 4 is
    // returned.
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == terminator) {
      return i;
    }
  }
  // No unescaped terminator: in `a\"` the escaped quote at 2 is returned.
  return FindFrom(text, terminator, from);
}

// The escapes of a quoted value: \" gives a quote and \\ a backslash; other backslashes (nginx's \x22)
// stay. False when nothing changed.
bool BackslashDecode(boost::string_ref value, std::string& decoded) {
  bool changed = false;
  decoded.clear();
  decoded.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    // `\"` becomes `"` and `\\` becomes `\`, but `\x22` is copied unchanged.
    if (value[i] == '\\' && i + 1 < value.size() && (value[i + 1] == '"' || value[i + 1] == '\\')) {
      ++i;
      changed = true;
    }
    decoded += value[i];
  }
  return changed;
}

}  // namespace

// The default format has no backslashes, braces or named directives, so its text is already its
// compiled form.
CLFParser::CLFParser() : compiled_(kDefaultFormat), configured_(Utf8ToWide(kDefaultFormat)) {}

void CLFParser::configure(Configurator& configurator) {
  FieldParser::configure(configurator);
  std::wstring value;
  // Without the option the current format stays in place.
  if (!configurator.getOption(kFormatOption, value)) return;
  const std::string format = WideToUtf8(trimOptionText(value));
  if (format.empty()) throw ConfigError(L"Invalid ", kFormatOption, " empty value is not allowed.");
  compileFormat(format);
}

void CLFParser::compileFormat(const std::string& format) {
  const std::size_t n = format.size();
  // Error columns are in characters of the configured format, counted up to the byte column.
  auto error = [&](const char* message, const std::string& explanation, std::size_t byte_column,
                   const std::string& hint) {
    return ConfigError(Utf8ToWide(message), kFormatOption, explanation, format,
                       Utf8Chars(boost::string_ref(format).substr(0, byte_column)), Utf8ToWide(hint));
  };
  std::string out;
  std::vector<UTF8String> names;
  std::string ts_text;
  TimestampMode ts_mode = kAutomatic;
  TimestampFormat ts_format;
  bool ts_defined = false;
  bool last_was_timestamp = false;

  // Two directives need a delimiter between them, unless it is %U%q or a literal percent.
  auto check_delimiter = [&](std::size_t letter_pos) {
    // Rejects a directive directly followed by another, as in "%h%u", and reports the second '%'.
    // "%U%q" and "%h%%" pass.
    if (letter_pos + 2 < n && format[letter_pos + 1] == '%' && format[letter_pos + 2] != '%' &&
        !(format[letter_pos] == 'U' && format[letter_pos + 2] == 'q')) {
      throw error("Error in ", "Invalid CLF format:", letter_pos + 1,
                  "Delimiter is expected before '%' sign.");
    }
  };

  std::size_t i = 0;
  while (i < n) {
    const char c = format[i];
    if (c == '\\') {
      if (i + 1 < n) {
        const char next = format[i + 1];
        const char* mapped = next == 'n'    ? "\n"
                             : next == 'r'  ? "\r"
                             : next == 't'  ? "\t"
                             : next == '"'  ? "\""
                             : next == '\\' ? "\\"
                                            : nullptr;
        if (mapped) {
          out += mapped;
          i += 2;
          continue;
        }
      }
      out += c;
      ++i;
      continue;
    }
    if (c != '%') {
      out += c;
      ++i;
      continue;
    }
    // compiled_ keeps '%' followed by either the letter or '{' and the letter.
    out += '%';
    ++i;
    // The '>' modifier is accepted and dropped, so "%>s" compiles as "%s".
    if (i < n && format[i] == '>') ++i;
    if (i >= n) {
      throw error("Error in ", "Invalid CLF format:", n, "Format specifier is expected after '%' sign.");
    }
    if (format[i] == '{') {
      const std::size_t open = i;
      const std::size_t close = format.find('}', open + 1);
      if (close == std::string::npos) {
        throw error("Error in ", "", open, "Cannot find closing } character in the format.");
      }
      const std::string argument = format.substr(open + 1, close - open - 1);
      const std::size_t letter_pos = close + 1;
      // A format ending right after '}' has no letter.
      if (letter_pos >= n)
        throw error("Error in ", "", letter_pos, "Expected format specifier after '}' symbol.");
      const char letter = format[letter_pos];
      if (letter == ' ')
        throw error("Error in ", "Invalid log format:", letter_pos, "Format specifier is missing.");
      if (!Has(kArgumentLetters, letter)) {
        throw error("Error in ", "Invalid log format:", letter_pos,
                    std::string("Named fields are not supported with format specifier '") + letter + "'.");
      }
      // A %{...}t run is merged into one timestamp: "%{%d/%b/%Y}t:%{%H:%M:%S}t" becomes the single
      // text "%d/%b/%Y:%H:%M:%S", compiled once. The mode comes from the last directive in the
      // run.
      if (letter == 't') {
        auto translated = TranslateTimeFormat(argument);
        // A later braced timestamp must repeat the earlier text exactly; an identical one is
        // accepted.
        if (!ts_text.empty() && ts_text != translated.first) {
          throw error("Error in ", "Defined format is not supported:", letter_pos,
                      "Timestamp is already defined before which is different from this definition.");
        }
        std::string merged = translated.first;
        TimestampMode mode = translated.second;
        // Merge the run of timestamp directives that follows, with the literal text between them.
        std::size_t k = letter_pos + 1;
        std::size_t run_end = k;
        std::string collected;
        while (true) {
          const std::size_t pct = format.find('%', k);
          if (pct == std::string::npos) break;
          if (pct + 1 >= n) {
            throw error("Error in ", "Invalid timestamp format in CLF format:", n,
                        "Format specifier is expected after '%' sign.");
          }
          if (format[pct + 1] == 't') {
            collected += format.substr(k, pct - k) + "t";
            k = pct + 2;
            continue;
          }
          if (format[pct + 1] != '{') break;
          const std::size_t close2 = format.find('}', pct + 2);
          if (close2 == std::string::npos) {
            throw error("Error in ", "", pct + 1, "Cannot find closing } character in the format.");
          }
          auto next = TranslateTimeFormat(format.substr(pct + 2, close2 - pct - 2));
          if (close2 + 1 >= n) {
            throw error("Error in ", "", pct + 1,
                        "No format specifier after closing } character in the format.");
          }
          if (format[close2 + 1] != 't') break;
          collected += format.substr(k, pct - k);
          // A fraction joins the seconds directly: "%{sec}t.%{usec_frac}t" merges to "%s%f", with
          // the '.' removed.
          if (next.first == "%f" && !collected.empty()) collected.pop_back();
          merged += collected + next.first;
          mode = next.second;
          collected.clear();
          k = close2 + 2;
          run_end = k;
        }
        try {
          // CheckComplete runs only in kFormat mode, because the epoch-count modes have empty
          // text.
          std::string compiled = TimestampFormat::Compile(merged);
          if (mode == kFormat) TimestampFormat::CheckComplete(compiled);
          ts_format = TimestampFormat(std::move(compiled));
        } catch (const TimestampFormatError& e) {
          throw ConfigError(e.message(), kFormatOption, e.what(), UTF8String(e.input()), e.column(),
                            e.hint());
        }
        ts_text = merged;
        ts_mode = mode;
        ts_defined = true;
        // The run compiles to "%{t" with no argument; the time text lives in timestamp_text_.
        out += "{t";
        last_was_timestamp = true;
        // run_end - 1 is the final 't' of the merged run, so a directive straight after the run is
        // rejected.
        check_delimiter(run_end - 1);
        i = run_end;
        continue;
      }
      // 'p' and 'P' accept only fixed arguments that map to fixed names. Other letters use the
      // argument as the field name. Names are stored in format order, and TakeName uses them up in
      // that same order.
      if (!argument.empty()) {
        std::string name = argument;
        if (letter == 'p') {
          if (argument == "canonical") {
            name = "server_port";
          } else if (argument == "local") {
            name = "local_server_port";
          } else if (argument == "remote") {
            name = "remote_server_port";
          } else {
            throw error("Invalid CLF format ", "", letter_pos,
                        "'" + argument + "' is invalid format for server port number");
          }
        } else if (letter == 'P') {
          if (argument == "pid") {
            name = "process_id";
          } else if (argument == "tid" || argument == "hextid") {
            name = "thread_id";
          } else {
            throw error("Invalid CLF format ", "", letter_pos,
                        "'" + argument + "' is invalid format for process ID or thread ID");
          }
        }
        names.push_back(normalizeFieldName(*this, Utf8ToWide(name), kFormatOption));
        out += '{';
        out += letter;
        last_was_timestamp = false;
        check_delimiter(letter_pos);
        i = letter_pos + 1;
        continue;
      }
      // Processing continues at the letter, so "%{}h" behaves like "%h".
      i = letter_pos;  // an empty argument: as if there were no braces
    }
    const char letter = format[i];
    if (letter == ' ') throw error("Error in ", "Invalid log format:", i, "Format specifier is missing.");
    if (!Has(kLetters, letter)) {
      throw error("Error in ", "Invalid log format:", i,
                  std::string("Invalid or unsupported format specifier '") + letter + "'.");
    }
    // A plain %t after a braced timestamp that did not come immediately before is rejected:
    // "%{%d}t %h %t" fails.
    if (letter == 't' && ts_defined && !last_was_timestamp) {
      throw error("Invalid CLF format ", "", i,
                  "Timestamp formats which are scattered in the CLF format are not supported.");
    }
    out += letter;
    last_was_timestamp = false;
    check_delimiter(i);
    ++i;
  }
  for (std::size_t pos = out.find("\\ "); pos != std::string::npos; pos = out.find("\\ ", pos))
    out.erase(pos, 1);

  // Members are assigned only after the whole format compiled, so a rejected format leaves the
  // previous one in use.
  compiled_ = std::move(out);
  configured_ = Utf8ToWide(format);
  field_names_ = std::move(names);
  timestamp_text_ = std::move(ts_text);
  timestamp_mode_ = ts_mode;
  timestamp_format_ = std::move(ts_format);
}

// One walk of the compiled format over one entry. Lives on the stack of doParse.
class CLFParser::Matcher {
 public:
  Matcher(const CLFParser& parser, boost::string_ref text)
      : parser_(parser), format_(parser.compiled_), text_(text) {
    // entry_ drops a trailing "\n" or "\r\n" for matching. text_ stays whole so hint columns match
    // the displayed input.
    entry_ = text;
    if (!entry_.empty() && entry_.back() == '\n') {
      entry_.remove_suffix(1);
      if (!entry_.empty() && entry_.back() == '\r') entry_.remove_suffix(1);
    }
  }

  ParsedFieldList Run();

 private:
  // A failure that ends the parse; its diagnostic has been written when debug is on.
  struct Stop {};

  bool AtEnd() const { return pos_ >= entry_.size(); }
  // Columns are counted in displayed characters of the received text up to the byte position.
  std::size_t Shown(std::size_t byte_pos) const { return displayInput(text_.substr(0, byte_pos)).size(); }
  std::wstring Entry() const { return displayInput(text_); }

  bool MatchLiteral(char literal, std::size_t format_pos);
  // `quoted`: the directive stands between double quotes, so \" and \\ inside its value are escapes.
  void ReadDirective(char letter, bool named, std::size_t next, bool quoted);
  boost::string_ref ReadText(char delimiter, bool quoted);
  boost::string_ref ReadInteger();
  UTF8String TakeName(char letter);
  // A text field of `raw`, or its decoded text when decoding changes it: first the backslash escapes of a
  // quoted value, then percent escapes when `percent`.
  void AddDecoded(UTF8String name, boost::string_ref raw, bool quoted, bool percent);
  void ReadRequest(char terminator, bool quoted);
  void ReadTimestamp();

  [[noreturn]] void EmptyValue(char letter);
  void LeftOver();

  const CLFParser& parser_;
  const std::string& format_;
  boost::string_ref text_;   // as received
  boost::string_ref entry_;  // without the line ending
  std::size_t pos_ = 0;
  std::size_t value_start_ = 0;  // where the current directive's value began
  std::size_t names_used_ = 0;
  std::size_t names_width_ = 0;  // lengths of the names consumed so far, each plus one
  bool timestamp_matched_ = false;
  ParsedFieldList fields_;
};

// After a blank or tab is matched, further blanks and tabs in the entry are skipped. This is not
// done when the next format byte is itself a blank or tab, or when "%q" follows. For example, "%h
// %u" matches "a   b".
bool CLFParser::Matcher::MatchLiteral(char literal, std::size_t format_pos) {
  if (!AtEnd() && entry_[pos_] == literal) {
    ++pos_;
    if ((literal == ' ' || literal == '\t') && format_pos + 1 < format_.size()) {
      const char next = format_[format_pos + 1];
      const bool query = next == '%' && format_pos + 2 < format_.size() && format_[format_pos + 2] == 'q';
      if (next != ' ' && next != '\t' && !query) {
        while (!AtEnd() && (entry_[pos_] == ' ' || entry_[pos_] == '\t')) ++pos_;
      }
    }
    return true;
  }
  if (parser_.debug()) {
    std::size_t end = format_.find('%', format_pos);
    const std::string expected = end == std::string::npos ? format_.substr(format_pos, 32)
                                                          : format_.substr(format_pos, end - format_pos);
    const std::wstring found = AtEnd() ? L"end of log" : displayInput(entry_.substr(pos_, 1));
    // compiled_ is shorter than the configured text by each consumed name plus its '}', and by the
    // timestamp text plus '}'. Adding these back approximates the configured column.
    std::size_t format_column = format_pos + names_width_;
    if (timestamp_matched_ && !parser_.timestamp_text_.empty())
      format_column += parser_.timestamp_text_.size() + 1;
    HintStream stream;
    stream << L"Parser '" << parser_.name() << L"' error:";
    stream.StartInputLine();
    stream.StartInputLine() << L"Failed to parse the following input:";
    stream.StartInputLine();
    stream.StartInputLine() << L"\"" << Entry() << L"\"";
    // The 1 + accounts for the opening quote printed before the entry.
    stream.PrintHint(static_cast<std::int32_t>(1 + Shown(pos_)), 0,
                     L"character sequence '" + displayInput(expected) + L"' was expected but '" + found +
                         L"' encountered instead.");
    stream.StartInputLine();
    stream.StartInputLine() << L"The above input does not match the expected format:";
    stream.StartInputLine();
    stream.StartInputLine() << L"\"" << parser_.configured_ << L"\"";
    stream.PrintHint(static_cast<std::int32_t>(1 + format_column), 0,
                     L"cannot continue matching starting from here.");
    stream.StartInputLine();
    stream.StartInputLine();
    LOG_WARNG_RL(stream.Text());
  }
  return false;
}

void CLFParser::Matcher::EmptyValue(char letter) {
  if (parser_.debug()) {
    HintStream stream;
    stream.StartInputLine() << Entry();
    stream.PrintHint(static_cast<std::int32_t>(Shown(pos_)), 0,
                     L"Value was expected to exist in this position for format specifier '" +
                         std::wstring(1, static_cast<wchar_t>(letter)) +
                         L"'. Failed to extract value for the field '" + Utf8ToWide(LetterName(letter)) +
                         L"'");
    LOG_WARNG_RL(stream.Text());
  }
  // Run catches Stop and returns an empty list.
  throw Stop();
}

void CLFParser::Matcher::LeftOver() {
  // Only a non-empty unmatched tail is reported. The fields read so far are still returned by Run.
  if (!parser_.debug() || AtEnd()) return;
  HintStream stream;
  stream
      << L"Parser '" << parser_.name()
      << L"' could not completely parse the log. Log entry contains more fields than specified in the format:"
      << L"\t\"" << parser_.configured_ << L"\"";
  stream.StartInputLine() << Entry();
  stream.PrintHint(static_cast<std::int32_t>(Shown(pos_)), displayInput(entry_.substr(pos_)).size(),
                   L"This part of log did not pass through the defined format.");
  LOG_WARNG_RL(stream.Text());
}

// Reads up to the delimiter, or to the end of the entry when the delimiter is absent. When quoted,
// backslash-escaped delimiters do not end the value. The runtime_error is caught in Run.
boost::string_ref CLFParser::Matcher::ReadText(char delimiter, bool quoted) {
  if (AtEnd()) throw std::runtime_error("Incomplete log received. Cannot continue parsing process.");
  const boost::string_ref rest = entry_.substr(pos_);
  const boost::string_ref value =
      rest.substr(0, quoted ? FindTerminator(rest, delimiter, 0) : rest.find(delimiter));
  pos_ += value.size();
  return value;
}

boost::string_ref CLFParser::Matcher::ReadInteger() {
  if (AtEnd()) throw std::runtime_error("Incomplete log received. Cannot continue parsing process.");
  // A lone '-' stands for an absent number and is returned as the value.
  if (entry_[pos_] == '-') {
    ++pos_;
    return entry_.substr(pos_ - 1, 1);
  }
  std::size_t end = pos_;
  while (end < entry_.size() && entry_[end] >= '0' && entry_[end] <= '9') ++end;
  // May be empty when no digit follows; ReadDirective rejects that through EmptyValue.
  const boost::string_ref digits = entry_.substr(pos_, end - pos_);
  pos_ = end;
  return digits;
}

UTF8String CLFParser::Matcher::TakeName(char letter) {
  // More named directives than names ends the parse.
  if (names_used_ >= parser_.field_names_.size()) {
    if (parser_.debug()) {
      HintStream stream;
      stream.StartInputLine() << Entry();
      stream.PrintHint(
          static_cast<std::int32_t>(Shown(pos_)), 0,
          L"Detected more named fields than is mentioned in the format from this position for format "
          L"specifier '" +
              std::wstring(1, static_cast<wchar_t>(letter)) + L"'. Failed to parse the log.");
      LOG_WARNG_RL(stream.Text());
    }
    throw Stop();
  }
  const UTF8String& name = parser_.field_names_[names_used_++];
  // Feeds the column mapping in MatchLiteral.
  names_width_ += name.size() + 1;
  return name;
}

void CLFParser::Matcher::AddDecoded(UTF8String name, boost::string_ref raw, bool quoted, bool percent) {
  std::string unescaped;
  // Backslash escapes are removed first, then percent escapes. The field keeps raw as its original
  // text: a quoted "GET /a%20b HTTP/1.1" is stored as "GET /a b HTTP/1.1".
  const bool unescape = quoted && BackslashDecode(raw, unescaped);
  std::string decoded;
  if (percent && PercentDecode(unescape ? boost::string_ref(unescaped) : raw, decoded)) {
    // Escaped bytes need not make UTF-8 ("%ED%B0%80", "%E9"): what does not becomes U+FFFD.
    MakeValidUtf8(decoded);
    fields_.emplace_back(std::move(name), Value(std::move(decoded)), raw);
  } else if (unescape) {
    fields_.emplace_back(std::move(name), Value(std::move(unescaped)), raw);
  } else {
    fields_.emplace_back(std::move(name), raw);
  }
}

void CLFParser::Matcher::ReadRequest(char terminator, bool quoted) {
  if (AtEnd()) throw std::runtime_error("Invalid log. Request is empty.");
  const boost::string_ref rest = entry_.substr(pos_);
  // An empty request adds no field and consumes nothing.
  if (rest[0] == terminator) return;
  if (rest[0] == '-' && (rest.size() == 1 || rest[1] == terminator)) {
    fields_.emplace_back("request", rest.substr(0, 1));
    ++pos_;
    return;
  }
  // Needs a known method, a blank, the URL, a second blank and at least one byte after it.
  const std::size_t method_end = rest.find(' ');
  if (method_end == boost::string_ref::npos)
    throw std::runtime_error("Invalid log. Request format is wrong.");
  static const char* const kMethods[] = {"GET",   "HEAD",    "POST",    "PUT",  "DELETE",
                                         "TRACE", "OPTIONS", "CONNECT", "PATCH"};
  const boost::string_ref method = rest.substr(0, method_end);
  bool known = false;
  for (const char* m : kMethods) known = known || method == m;
  if (!known) throw std::runtime_error("Cannot parse the request. Invalid method specified in the request.");
  const std::size_t url_end = FindFrom(rest, ' ', method_end + 1);
  if (url_end == boost::string_ref::npos || url_end + 1 >= rest.size()) {
    throw std::runtime_error("Invalid log. Request format is wrong.");
  }
  const std::size_t end =
      quoted ? FindTerminator(rest, terminator, url_end + 1) : FindFrom(rest, terminator, url_end + 1);
  // Only a missing closing quote is an error. For other terminators the request runs to the end of
  // the entry.
  if (end == boost::string_ref::npos && terminator == '"') {
    throw std::runtime_error(
        "Invalid log format. Cannot find closing double quote character of the request.");
  }
  const boost::string_ref value = rest.substr(0, end);
  pos_ += value.size();
  AddDecoded("request", value, quoted, true);
}

void CLFParser::Matcher::ReadTimestamp() {
  std::string error;
  std::size_t error_offset = 0;
  bool bracket = false;
  boost::posix_time::ptime time(boost::posix_time::not_a_date_time);
  if (AtEnd()) {
    error = "Invalid log.";
  } else {
    if (entry_[pos_] == '[') {
      bracket = true;
      ++pos_;
    }
    if (AtEnd()) {
      error = "Invalid log. No timestamp after '[' character in the log.";
    } else {
      TextCursor cursor(entry_.substr(pos_));
      switch (parser_.timestamp_mode_) {
        case kAutomatic:
          time = parser_.detector_.Detect(cursor);
          if (time.is_not_a_date_time()) error = "Cannot parse timestamp";
          break;
        case kFormat:
          time = parser_.timestamp_format_.Parse(cursor, &error, &error_offset);
          break;
        case kMilliseconds:
        case kMicroseconds: {
          // Exactly 13 digits for milliseconds or 16 for microseconds: "1682935200000" gives
          // 2023-05-01 10:00:00. The limit also keeps number within int64.
          const std::size_t want = parser_.timestamp_mode_ == kMilliseconds ? 13 : 16;
          std::size_t digits = 0;
          std::int64_t number = 0;
          while (digits < want && !cursor.empty() && cursor.front() >= '0' && cursor.front() <= '9') {
            number = number * 10 + (cursor.front() - '0');
            cursor.Advance(1);
            ++digits;
          }
          if (digits == want) {
            const boost::posix_time::ptime epoch(boost::gregorian::date(1970, 1, 1));
            time = want == 13 ? epoch + boost::posix_time::milliseconds(number)
                              : epoch + boost::posix_time::microseconds(number);
          } else {
            error = want == 13 ? "Failed to parse time represented in milliseconds."
                               : "Failed to parse time represented in microseconds.";
          }
          break;
        }
      }
      // pos_ follows the cursor even after a failure, so the hint points where reading stopped.
      pos_ = static_cast<std::size_t>(cursor.data() - entry_.data());
      if (!time.is_not_a_date_time() && bracket) {
        // An opening '[' requires a closing ']' right after the time; otherwise the time is
        // discarded.
        if (!AtEnd() && entry_[pos_] == ']') {
          ++pos_;
        } else {
          time = boost::posix_time::ptime(boost::posix_time::not_a_date_time);
          error = "No closing ']' character for the timestamp.";
        }
      }
    }
  }
  if (time.is_not_a_date_time()) {
    if (parser_.debug()) {
      HintStream stream;
      stream << L"Parser '" << parser_.name()
             << L"' error: Failed to extract value for the field 'timestamp':";
      stream.StartInputLine();
      stream.StartInputLine() << L"Failed to parse the following input:";
      stream.StartInputLine();
      stream.StartInputLine() << L"\"" << Entry() << L"\"";
      stream.PrintHint(static_cast<std::int32_t>(1 + Shown(pos_)), 0,
                       L"cannot continue matching starting from here.");
      stream.StartInputLine();
      stream.StartInputLine()
          << L"Timestamp of the above input does not match the expected timestamp format: ";
      stream.StartInputLine();
      stream.StartInputLine() << Utf8ToWide(parser_.timestamp_text_);
      // error_offset is the column within the timestamp text that the format parser reported.
      stream.PrintHint(static_cast<std::int32_t>(error_offset), 0, Utf8ToWide(error));
      stream.StartInputLine();
      stream.StartInputLine();
      LOG_WARNG_RL(stream.Text());
    }
    throw Stop();
  }
  fields_.emplace_back("timestamp", Value(time));
  timestamp_matched_ = true;
}

void CLFParser::Matcher::ReadDirective(char letter, bool named, std::size_t next, bool quoted) {
  // The delimiter is the format character behind the directive, or a blank at the end of the format.
  const char delimiter = next < format_.size() ? format_[next] : ' ';
  if (Has(kTextLetters, letter) || letter == 'P') {
    // Unnamed letters consume their text but add no field, and may be empty.
    const bool unnamed = Has(kUnnamedLetters, letter) && !named;
    const boost::string_ref value = ReadText(delimiter, quoted);
    if (value.empty() && !unnamed) EmptyValue(letter);
    if (unnamed) return;
    UTF8String name = named ? TakeName(letter) : UTF8String(LetterName(letter));
    AddDecoded(std::move(name), value, quoted, false);
  } else if (Has(kIntegerLetters, letter) || letter == 'p') {
    const boost::string_ref digits = ReadInteger();
    if (digits.empty()) EmptyValue(letter);
    UTF8String name = named ? TakeName(letter) : UTF8String(LetterName(letter));
    if (digits == "-") {
      fields_.emplace_back(std::move(name), digits);
      return;
    }
    // Saturates like strtol; never reads outside the digits.
    std::int64_t number = 0;
    for (char d : digits) {
      // Checks before multiplying, so the step that would pass INT64_MAX stores INT64_MAX and
      // stops.
      if (number > (std::numeric_limits<std::int64_t>::max() - (d - '0')) / 10) {
        number = std::numeric_limits<std::int64_t>::max();
        break;
      }
      number = number * 10 + (d - '0');
    }
    fields_.emplace_back(std::move(name), Value(number), digits);
  } else if (letter == 'U') {
    // With %U%q, the URL stops at the byte after %q, or at '?' when %q ends the format. The URL
    // always stops at the first '?' as well.
    char stop = delimiter;
    if (next + 1 < format_.size() && format_[next] == '%' && format_[next + 1] == 'q') {
      stop = next + 2 < format_.size() ? format_[next + 2] : '?';
    } else if (next >= format_.size()) {
      stop = '?';
    }
    const boost::string_ref rest = entry_.substr(std::min(pos_, entry_.size()));
    const std::size_t end = std::min(rest.find('?'), rest.find(stop));
    const boost::string_ref value = rest.substr(0, end);
    if (value.empty()) EmptyValue(letter);
    pos_ += value.size();
    fields_.emplace_back("requested_url", value);
  } else if (letter == 'q') {
    // A query is read only when the entry has a '?' here; otherwise nothing is consumed and no
    // field is added.
    if (AtEnd() || entry_[pos_] != '?') return;
    AddDecoded("query_string", ReadText(delimiter, quoted), quoted, true);
  } else if (letter == 'r') {
    ReadRequest(delimiter, quoted);
  } else if (letter == 'M') {
    // %M takes the rest of the entry, and Run returns right after it, so format text behind %M is
    // not matched.
    if (!AtEnd()) fields_.emplace_back("log_message", entry_.substr(pos_));
    pos_ = entry_.size();
  } else if (letter == 't') {
    ReadTimestamp();
  }
}

ParsedFieldList CLFParser::Matcher::Run() {
  std::size_t i = 0;
  char letter = '\0';
  try {
    while (i < format_.size()) {
      // A '%' as the last format byte is matched as a literal.
      if (format_[i] != '%' || i + 1 >= format_.size()) {
        if (!MatchLiteral(format_[i], i)) return ParsedFieldList();
        ++i;
        continue;
      }
      if (format_[i + 1] == '%') {
        if (!MatchLiteral('%', i)) return ParsedFieldList();
        i += 2;
        continue;
      }
      const bool named = format_[i + 1] == '{';
      letter = named ? format_[i + 2] : format_[i + 1];
      std::size_t next = i + (named ? 3 : 2);
      value_start_ = pos_;
      // Quoted means a '"' right before the '%' and right after the directive.
      const bool quoted = i > 0 && format_[i - 1] == '"' && next < format_.size() && format_[next] == '"';
      if (letter == 'M') {
        ReadDirective(letter, named, next, quoted);
        return std::move(fields_);
      }
      ReadDirective(letter, named, next, quoted);
      // When a directive ends the format, unconsumed entry text is only reported and the fields
      // are still returned.
      if (next >= format_.size()) {
        LeftOver();
        return std::move(fields_);
      }
      // %U goes straight on to a %q behind it.
      if (letter == 'U' && format_[next] == '%' && next + 1 < format_.size() && format_[next + 1] == 'q') {
        i = next;
        continue;
      }
      if (format_[next] == '%' && next + 1 < format_.size() && format_[next + 1] == '%') {
        if (!MatchLiteral('%', next)) return ParsedFieldList();
        i = next + 2;
        continue;
      }
      if (!MatchLiteral(format_[next], next)) return ParsedFieldList();
      i = next + 1;
    }
  } catch (const Stop&) {
    return ParsedFieldList();
  } catch (const std::runtime_error& e) {
    if (parser_.debug()) {
      HintStream stream;
      stream << Utf8ToWide(e.what());
      stream.StartInputLine() << Entry();
      stream.PrintHint(static_cast<std::int32_t>(Shown(value_start_)), 0,
                       L" Inconsistent data is detected for the format specifier '" +
                           std::wstring(1, static_cast<wchar_t>(letter)) +
                           L"'. Failed to extract value for the field '" + Utf8ToWide(LetterName(letter)) +
                           L"'");
      LOG_WARNG_RL(stream.Text());
    }
    return ParsedFieldList();
  }
  return std::move(fields_);
}

ParsedFieldList CLFParser::doParse(boost::string_ref text) const {
  // An empty line yields no fields.
  if (text.empty() || compiled_.empty()) return ParsedFieldList();
  Matcher matcher(*this, text);
  return matcher.Run();
}
