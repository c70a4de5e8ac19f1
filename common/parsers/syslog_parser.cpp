/*
 * Parses syslog entries in the BSD and RFC 5424 forms into fields. doParse reads an optional
 * <PRIVAL> and version, then either '-' or a timestamp found by detector_. It then calls
 * ReadHeader, which reads HOSTNAME, APP-NAME and, for RFC 5424, PROCID, MSGID and structured data,
 * recording where the message begins. The fields come out as timestamp, PRI facility and severity,
 * PROCID, MSGID, structured-data fields, appname, and what the message decoder makes of the
 * message. Any fault makes the entry yield nothing; in debug mode the fault is logged with a hint
 * column.
 */
#include "common/parsers/syslog_parser.h"

#include <cstdint>
#include <cwctype>
#include <string>

#include "common/utils/logger.h"
#include "common/utils/parser_hints.h"

namespace {

enum class Failure { kPri, kTimestamp, kMissing, kTooLong, kStructuredData };

struct HeaderField {
  const char* name;
  std::size_t limit;
};

// The most bytes each header field may take; CheckField compares a field's length against it.
const HeaderField kHostname{"HOSTNAME", 255};
const HeaderField kAppName{"APP-NAME", 48};
const HeaderField kProcId{"PROCID", 128};
const HeaderField kMsgId{"MSGID", 32};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Why a parse stopped: the kind, the hint text and the number of bytes consumed before the fault.
struct ParseFault {
  Failure kind;
  std::string hint;
  std::size_t consumed;
};

std::wstring FaultMessage(const BaseParser& parser, boost::string_ref text, const ParseFault& fault) {
  HintStream stream;
  stream << L"Parser '" << parser.name() << L"' error:";
  stream.StartInputLine();
  stream.StartInputLine() << L"Failed to parse the following input:";
  stream.StartInputLine();
  stream.StartInputLine() << L"\"" << displayInput(text) << L"\"";
  // A PRI fault points at column 1. Any other fault points just past what was read, counted as
  // displayInput shows it: a fault after 10 plain ASCII bytes lands at column 11.
  const std::size_t column =
      fault.kind == Failure::kPri ? 1 : 1 + displayInput(text.substr(0, fault.consumed)).size();
  stream.PrintHint(static_cast<std::int32_t>(column), 0, Utf8ToWide(fault.hint));
  stream.StartInputLine();
  stream.StartInputLine();
  return stream.Text();
}

// One rate limiter per kind of failure.
void ReportFault(const BaseParser& parser, boost::string_ref text, const ParseFault& fault) {
  switch (fault.kind) {
    case Failure::kPri:
      LOG_WARNG_RL(FaultMessage(parser, text, fault));
      break;
    case Failure::kTimestamp:
      LOG_WARNG_RL(FaultMessage(parser, text, fault));
      break;
    case Failure::kMissing:
      LOG_WARNG_RL(FaultMessage(parser, text, fault));
      break;
    case Failure::kTooLong:
      LOG_WARNG_RL(FaultMessage(parser, text, fault));
      break;
    case Failure::kStructuredData:
      LOG_WARNG_RL(FaultMessage(parser, text, fault));
      break;
  }
}

// Reads a header field ending at `end` (an offset into `rest`, npos when there is none).
bool CheckField(const HeaderField& field, std::size_t end, std::size_t consumed, ParseFault& fault) {
  // `end` is the field's length in `rest`. No blank means the field is missing, and a blank right
  // at the start means it is empty, which counts as missing too.
  if (end == boost::string_ref::npos || end == 0) {
    fault = {Failure::kMissing, std::string("Failed to find ") + field.name + " in the log.", consumed};
    return false;
  }
  // A HOSTNAME of 256 bytes or more fails here, as its limit is 255.
  if (end > field.limit) {
    fault = {Failure::kTooLong, std::string(field.name) + " detected in the log is too long for Syslog.",
             consumed};
    return false;
  }
  return true;
}

// The header fields behind the timestamp, and where the message begins.
struct Header {
  boost::string_ref appname;
  boost::string_ref procid;
  boost::string_ref msgid;
  ParsedFieldList sd_fields;
  std::size_t message = 0;
};

// Reads the header from HOSTNAME on, `pos` standing behind the timestamp. With `decoder` an APP-NAME
// followed by '[' skips to behind the ']'; `sd_parser` (null when extraction is off) reads the structured
// data.
bool ReadHeader(boost::string_ref text, std::size_t pos, bool rfc5424, bool decoder,
                const KVParser* sd_parser, Header& header, ParseFault& fault) {
  // One blank after the timestamp is skipped if present.
  if (text[pos] == ' ') ++pos;

  boost::string_ref rest = text.substr(pos);
  std::size_t end = rest.find(' ');
  if (!CheckField(kHostname, end, pos, fault)) return false;
  pos += end + 1;

  // APP-NAME runs to the blank in the RFC 5424 form; the BSD tag ends at ':' or '[' as well.
  rest = text.substr(pos);
  // In "sshd[42]: x" the BSD tag ends at '[' with end 4, so appname is sshd.
  end = rfc5424 ? rest.find(' ') : rest.find_first_of(":[ ");
  if (!CheckField(kAppName, end, pos, fault)) return false;
  header.appname = rest.substr(0, end);
  pos += end + 1;
  // With a message decoder the bracketed process id is skipped, so the message begins after ']'.
  // Without one, pos stays just after '['.
  if (rest[end] == '[' && decoder) {
    const std::size_t close = text.substr(pos).find(']');
    if (close != boost::string_ref::npos) pos += close + 1;
  }

  if (rfc5424) {
    rest = text.substr(pos);
    end = rest.find(' ');
    if (!CheckField(kProcId, end, pos, fault)) return false;
    header.procid = rest.substr(0, end);
    pos += end + 1;
    rest = text.substr(pos);
    end = rest.find(' ');
    if (!CheckField(kMsgId, end, pos, fault)) return false;
    header.msgid = rest.substr(0, end);
    pos += end + 1;

    // A '-' followed by a blank is the empty structured data.
    if (pos + 1 < text.size() && text[pos] == '-' && text[pos + 1] == ' ') {
      pos += 2;
    } else if (pos < text.size() && text[pos] == '[') {
      const std::size_t sd_start = pos;
      while (true) {
        // The element ends at the first ']' that no backslash escapes.
        std::size_t close = pos + 1;
        while (close < text.size() && (text[close] != ']' || text[close - 1] == '\\')) ++close;
        if (close >= text.size()) {
          fault = {Failure::kStructuredData,
                   "Invalid Structured Data detected in the log. Cannot find ']' character.", sd_start};
          return false;
        }
        // Only the text between the brackets goes to sd_parser, and its fields are appended in
        // element order.
        if (sd_parser)
          header.sd_fields.splice(header.sd_fields.end(),
                                  sd_parser->doParse(text.substr(pos + 1, close - pos - 1)));
        // An element followed directly by '[' starts the next one, as in [a x="1"][b y="2"].
        if (close + 1 < text.size() && text[close + 1] == '[') {
          pos = close + 1;
          continue;
        }
        pos = close + 1;
        // One blank after the last element is skipped, so the message begins on its first
        // character.
        if (pos < text.size() && text[pos] == ' ') ++pos;
        break;
      }
    }
  }
  header.message = pos;
  return true;
}

}  // namespace

SyslogParser::SyslogParser() : sd_parser_(true, KVParser::Escapes::kStructuredData) {}

void SyslogParser::configure(Configurator& configurator) {
  FieldParser::configure(configurator);
  std::wstring value;
  if (configurator.getOption(L"message_decoder", value)) {
    // The value is trimmed first, so an option of only blanks is refused as empty.
    const std::wstring name = trimOptionText(value);
    if (name.empty()) throw ConfigError(L"Invalid ", L"message_decoder", " empty value is not allowed.");
    // The decoder is looked up by name once while configuring, not per entry.
    message_decoder_ = configurator.getParser(name);
  }
  if (configurator.getOption(L"extract_sd", value)) {
    const std::wstring trimmed = trimOptionText(value);
    if (trimmed.empty()) throw ConfigError(L"Invalid ", L"extract_sd", " empty value is not allowed.");
    std::wstring lower = trimmed;
    // Lowering makes the check case-insensitive, so YES and No are accepted.
    for (wchar_t& c : lower) c = static_cast<wchar_t>(std::towlower(c));
    if (lower == L"yes") {
      extract_sd_ = true;
    } else if (lower == L"no") {
      extract_sd_ = false;
    } else {
      throw ConfigError(L"Error in ", L"extract_sd",
                        "Invalid value '" + WideToUtf8(trimmed) +
                            "' specified in the configuration. Only 'yes' and 'no' values are supported.");
    }
  }
}

ParsedFieldList SyslogParser::doParse(boost::string_ref text) const {
  // Entries of 11 bytes or fewer yield no fields and no report, even in debug mode.
  if (text.size() <= 11) return ParsedFieldList();
  std::size_t pos = 0;
  ParseFault fault{Failure::kPri, std::string(), 0};
  // Reports only in debug mode and always returns an empty list, so a malformed entry yields no
  // fields at all.
  auto fail = [&]() {
    if (debug()) ReportFault(*this, text, fault);
    return ParsedFieldList();
  };

  bool have_pri = false;
  bool rfc5424 = false;
  std::int64_t prival = 0;
  if (text[0] == '<') {
    pos = 1;
    if (pos >= text.size() || !IsDigit(text[pos])) {
      fault = {Failure::kPri, "Failed to find PRIVAL after '<' character.", 0};
      return fail();
    }
    // At most three digits are read: in <1234> the PRIVAL is 123, and the fourth digit then fails
    // the '>' check.
    for (int digits = 0; digits < 3 && pos < text.size() && IsDigit(text[pos]); ++digits, ++pos) {
      prival = prival * 10 + (text[pos] - '0');
    }
    // PRIVAL is facility times 8 plus severity, so 191 is facility 23 with severity 7.
    if (prival > 191) {
      fault = {Failure::kPri, "An invalid PRIVAL detected in the log. PRIVAL can be only in range 0-191.", 0};
      return fail();
    }
    if (pos >= text.size() || text[pos] != '>') {
      fault = {Failure::kPri, "Failed to find '>' character after PRIVAL.", 0};
      return fail();
    }
    ++pos;
    have_pri = true;
    // A blank after '>' marks the BSD form, and "1 " marks RFC 5424. With neither, the timestamp
    // is read right after '>'.
    if (pos < text.size() && text[pos] == ' ') {
      ++pos;
    } else if (pos + 1 < text.size() && text[pos] == '1' && text[pos + 1] == ' ') {
      pos += 2;
      rfc5424 = true;
    }
  }

  const bool decoder = message_decoder_ != nullptr;
  const KVParser* sd_parser = extract_sd_ ? &sd_parser_ : nullptr;
  boost::posix_time::ptime time(boost::posix_time::not_a_date_time);
  Header header;
  // A '-' stands for no timestamp; the header is read right behind it.
  if (pos < text.size() && text[pos] == '-') {
    ++pos;
    // A lone '-' at the end yields no fields and no report.
    if (pos >= text.size()) return ParsedFieldList();
    if (!ReadHeader(text, pos, rfc5424, decoder, sd_parser, header, fault)) return fail();
  } else {
    TextCursor cursor(text.substr(pos));
    std::string error;
    time = detector_.Detect(cursor, &error);
    // The offset in `text` where the detector stopped reading.
    const std::size_t stopped = static_cast<std::size_t>(cursor.data() - text.data());
    if (time.is_not_a_date_time()) {
      fault = {Failure::kTimestamp, error, stopped};
      return fail();
    }
    // A timestamp running to the end leaves no header, which yields no fields and no report.
    if (stopped >= text.size()) return ParsedFieldList();
    const bool read = ReadHeader(text, stopped, rfc5424, decoder, sd_parser, header, fault);
    // A zone or AM/PM token belongs to the timestamp only when a blank ends it and the header reads after
    // it; otherwise it may be the start of the host name ("pm-host", "UTC-host", a host named "pm").
    if (!read || text[stopped] != ' ') {
      TextCursor plain(text.substr(pos));
      const boost::posix_time::ptime plain_time = detector_.DetectPlainTime(plain);
      const std::size_t plain_stop = static_cast<std::size_t>(plain.data() - text.data());
      Header plain_header;
      ParseFault plain_fault = fault;
      // The plain reading is taken only if it stopped somewhere else, on a blank, and its header
      // reads. Otherwise the first reading stands if its header read.
      if (!plain_time.is_not_a_date_time() && plain_stop != stopped && plain_stop < text.size() &&
          text[plain_stop] == ' ' &&
          ReadHeader(text, plain_stop, rfc5424, decoder, sd_parser, plain_header, plain_fault)) {
        time = plain_time;
        header = std::move(plain_header);
      } else if (!read) {
        // Both readings failed. The fault reported is the first reading's, since plain_fault is a
        // separate copy.
        return fail();
      }
    }
  }

  ParsedFieldList fields;
  // When the timestamp was '-', no timestamp field is emitted.
  if (!time.is_not_a_date_time()) fields.emplace_back("timestamp", Value(time));
  if (have_pri) {
    // For <34>, facility is 34 / 8 = 4 and severity is 34 % 8 = 2.
    fields.emplace_back("pri_facility", Value(prival / 8));
    fields.emplace_back("pri_severity", Value(prival % 8));
  }
  // PROCID, MSGID and structured-data fields exist only in the RFC 5424 form.
  if (rfc5424) {
    fields.emplace_back("procid", header.procid);
    fields.emplace_back("msgid", header.msgid);
    fields.splice(fields.end(), header.sd_fields);
  }
  fields.emplace_back("appname", header.appname);
  if (message_decoder_) {
    fields.splice(fields.end(),
                  message_decoder_->parse(text.substr(std::min(header.message, text.size())), UTF8String()));
  }
  return fields;
}
