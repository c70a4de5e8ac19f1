/*
 * Turns one SyslogMessage into RFC 5424 text on a std::ostream and keeps no state between calls.
 * WriteSyslogMessage first trims the closing line ends from the message text and repairs
 * ill-formed UTF-8. A raw record then gets only its message. Any other record gets priority,
 * timestamp, four header fields, structured data and the message, each after its own blank. Header
 * fields go through SanitizeSyslogHeaderField, and parameter names and values through writers that
 * replace or escape bytes. The only line feed that reaches the output is the final one.
 */
#include "common/syslog/syslog_format.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <cstdint>

#include "common/utils/text_conv.h"

const char kSyslogSdId[] = "norvane@5287";
const char kSyslogEscapedLineFeed[] = "#012";

namespace {

// Together with the severity default this gives 23 * 8 + 7 = 191, the priority that a record left
// at its initial values is written with.
const int kDefaultFacility = 23;
const int kDefaultSeverity = 7;
// Limits are in bytes, applied before any replacement, so a multi-byte letter cut at the limit
// leaves a lone byte that then becomes "_".
const std::size_t kHostnameLimit = 255;
const std::size_t kAppNameLimit = 48;
const std::size_t kProcIdLimit = 128;
const std::size_t kMsgIdLimit = 32;
const std::size_t kParamNameLimit = 32;
const char kUtf8Bom[] = "\xEF\xBB\xBF";

// Printable US-ASCII without the blank, so a space in a header field or a parameter name is
// replaced as well.
bool IsPrintUsAscii(char c) {
  const unsigned char b = static_cast<unsigned char>(c);
  return b >= 0x21 && b <= 0x7E;
}

// Writes `text` with every line feed replaced by the escape; the other bytes pass unchanged.
void WriteEscapingLineFeeds(std::ostream& out, const char* text, std::size_t size) {
  std::size_t start = 0;
  for (std::size_t i = 0; i < size; ++i) {
    if (text[i] == '\n') {
      out.write(text + start, static_cast<std::streamsize>(i - start));
      out << kSyslogEscapedLineFeed;
      start = i + 1;
    }
  }
  out.write(text + start, static_cast<std::streamsize>(size - start));
}

// The message text without the line ends that close it: the frame's own line feed ends the message.
std::size_t TrimmedMessageSize(const std::string& text) {
  std::size_t size = text.size();
  while (size > 0 && (text[size - 1] == '\n' || text[size - 1] == '\r')) --size;
  return size;
}

// Each code falls back on its own, so facility 30 with severity 3 gives 23 * 8 + 3 = 187, and
// facility 4 with severity 9 gives 4 * 8 + 7 = 39.
void WritePriority(std::ostream& out, int facility, int severity) {
  if (facility < 0 || facility > 23) facility = kDefaultFacility;
  if (severity < 0 || severity > 7) severity = kDefaultSeverity;
  out << '<' << facility * 8 + severity << ">1";
}

// Writes `value` as exactly `width` decimal digits, the lowest ones when it has more; returns the end.
char* PutDigits(char* at, std::int64_t value, int width) {
  for (int i = width - 1; i >= 0; --i) {
    at[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  return at + width;
}

void WriteTimestamp(std::ostream& out, const boost::posix_time::ptime& timestamp) {
  // not_a_date_time and the infinities have no calendar form, so they are written as the nil
  // value.
  if (timestamp.is_special()) {
    out << " -";
    return;
  }
  const boost::gregorian::date date = timestamp.date();
  const boost::posix_time::time_duration time = timestamp.time_of_day();
  // " YYYY-MM-DDThh:mm:ss[.ffffff]Z", built by hand: this runs for every message sent.
  char text[40];
  char* end = text;
  *end++ = ' ';
  end = PutDigits(end, date.year(), 4);
  *end++ = '-';
  end = PutDigits(end, date.month(), 2);
  *end++ = '-';
  end = PutDigits(end, date.day(), 2);
  *end++ = 'T';
  end = PutDigits(end, time.hours(), 2);
  *end++ = ':';
  end = PutDigits(end, time.minutes(), 2);
  *end++ = ':';
  end = PutDigits(end, time.seconds(), 2);
  // Only the sub-second part is kept. For 07:08:09.000120 this is 120, which is written as
  // ".000120", and a whole second writes no fraction at all.
  const std::int64_t micros = time.total_microseconds() % 1000000;
  if (micros != 0) {
    *end++ = '.';
    end = PutDigits(end, micros, 6);
  }
  *end++ = 'Z';
  out.write(text, end - text);
}

void WriteParamName(std::ostream& out, const std::string& name) {
  // The name is cut to 32 bytes first and only then cleaned, matching the header-field order.
  std::string copy = name.substr(0, kParamNameLimit);
  for (char& c : copy) {
    // '=', ']' and '"' would end the name, the element or the value early, so they become "_" like
    // unprintable bytes.
    if (!IsPrintUsAscii(c) || c == '=' || c == ']' || c == '"') c = '_';
  }
  out << copy;
}

void WriteParamValue(std::ostream& out, const std::string& text) {
  // RFC 5424 wants UTF-8 here: ill-formed parts are written as U+FFFD.
  std::string repaired;
  // Values are never cut; only the repair, the escapes and the line-feed replacement change them.
  const std::string& value = AsValidUtf8(text, repaired);
  std::size_t start = 0;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    // An opening bracket passes unchanged. Only the three bytes that RFC 5424 escapes with a
    // backslash, plus the line feed, are rewritten.
    if (c == '\\' || c == '"' || c == ']' || c == '\n') {
      out.write(value.data() + start, static_cast<std::streamsize>(i - start));
      if (c == '\n') {
        out << kSyslogEscapedLineFeed;
      } else {
        out << '\\' << c;
      }
      start = i + 1;
    }
  }
  out.write(value.data() + start, static_cast<std::streamsize>(value.size() - start));
}

void WriteStructuredData(std::ostream& out, const SyslogMessage& message) {
  // A list whose names are all empty is not treated as empty here. It still writes the bare
  // element "[norvane@5287]".
  if (message.structured_data.empty()) {
    out << " -";
    return;
  }
  out << " [" << kSyslogSdId;
  for (const auto& param : message.structured_data) {
    // The pair is skipped whole, value included, because a parameter with no name cannot be
    // written.
    if (param.first.empty()) continue;
    out << ' ';
    WriteParamName(out, param.first);
    out << "=\"";
    WriteParamValue(out, param.second);
    out << '"';
  }
  out << ']';
}

}  // namespace

// The cut comes before the empty check. A limit of 0 therefore gives " -", while a single blank
// gives " _", since it is not empty when checked.
std::ostream& SanitizeSyslogHeaderField(std::ostream& out, const std::string& field, std::size_t limit) {
  std::string copy = field.substr(0, limit);
  if (copy.empty()) return out << " -";
  for (char& c : copy) {
    if (!IsPrintUsAscii(c)) c = '_';
  }
  return out << ' ' << copy;
}

std::ostream& WriteSyslogMessage(std::ostream& out, const SyslogMessage& message) {
  // Trimming comes before the UTF-8 check, so the repair only sees the bytes that will be written.
  std::size_t message_size = TrimmedMessageSize(message.message);
  const char* message_text = message.message.data();
  // The message follows a byte-order mark that promises UTF-8: ill-formed parts are written as U+FFFD.
  std::string repaired;
  if (!IsValidUtf8(message_text, message_size)) {
    repaired = ToValidUtf8(message_text, message_size);
    message_text = repaired.data();
    message_size = repaired.size();
  }
  // A raw record writes neither header nor byte-order mark, yet it still gets the trimming, the
  // repair and the line-feed escape.
  if (message.raw) {
    WriteEscapingLineFeeds(out, message_text, message_size);
    return out << '\n';
  }
  WritePriority(out, message.facility, message.severity);
  WriteTimestamp(out, message.timestamp);
  SanitizeSyslogHeaderField(out, message.hostname, kHostnameLimit);
  SanitizeSyslogHeaderField(out, message.app_name, kAppNameLimit);
  SanitizeSyslogHeaderField(out, message.procid, kProcIdLimit);
  SanitizeSyslogHeaderField(out, message.msgid, kMsgIdLimit);
  WriteStructuredData(out, message);
  // An empty message writes no blank and no byte-order mark, so the frame ends right after the
  // structured data.
  if (message_size > 0) {
    out << ' ' << kUtf8Bom;
    WriteEscapingLineFeeds(out, message_text, message_size);
  }
  return out << '\n';
}
