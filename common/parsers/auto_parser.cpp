/*
 * Finds a timestamp near the start of a free-form line and reads key=value pairs before and after
 * it. The constructor fills three tables: separators (bytes 7 to 13 and printable
 * non-alphanumerics), bytes that can start a timestamp, and three-letter month and weekday codes.
 * findTimestamp walks word starts in the first kWindow bytes. isCandidate filters each start and
 * detector_ parses it. doParse then trims the key text just before the time and hands the two
 * sides to pairs_.
 */
#include "common/parsers/auto_parser.h"

namespace {

constexpr std::size_t kWindow = 214;
constexpr std::size_t kMinRemaining = 14;  // a search stops when no more than this remains

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Packs three bytes into 24 bits with 0x20 OR-ed into each, which lowercases ASCII letters, so
// "MAY" and "may" give the same code.
std::uint32_t NameCode(const char* bytes) {
  return ((static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[0])) | 0x20u) << 16) |
         ((static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[1])) | 0x20u) << 8) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[2])) | 0x20u);
}

}  // namespace

AutoParser::AutoParser() : pairs_(true), starts_("0123456789ADFJMNOSTWadfjmnostw") {
  for (unsigned char c = 7; c <= 13; ++c) separators_.Add(c);
  for (unsigned char c = 32; c <= 126; ++c) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    if (!alnum) separators_.Add(c);
  }
  for (const char* name : {"jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec",
                           "sun", "mon", "tue", "wed", "thu", "fri", "sat"}) {
    names_.insert(NameCode(name));
  }
}

bool AutoParser::isCandidate(boost::string_ref window, std::size_t& pos) const {
  const char b0 = window[pos];
  if (!IsDigit(b0)) return names_.count(NameCode(window.data() + pos)) != 0;
  // k counts the digits read so far, and the first non-digit decides. One digit then '-', '/' or
  // blank is a day or month unless it is '0' ("0/05" is rejected). Two digits pass, three fail,
  // and four must start with 19 or 20 ("2150" is rejected).
  for (std::size_t k = 1; k <= 4; ++k) {
    const char c = window[pos + k];
    if (IsDigit(c)) continue;
    if (c == '-' || c == '/' || c == ' ') {
      switch (k) {
        case 1:
          return b0 != '0';
        case 2:
          return true;
        case 3:
          return false;
        default:
          return (b0 == '1' && window[pos + 1] == '9') || (b0 == '2' && window[pos + 1] == '0');
      }
    }
    // Any other byte after the digits ends the word for this start. Moving pos past the digits
    // lets the caller resume the separator scan from there.
    pos += k;
    return false;
  }
  // Five or more digits, as in "12345", are never a timestamp start.
  pos += 5;
  return false;
}

bool AutoParser::findTimestamp(boost::string_ref text, boost::posix_time::ptime& time, std::size_t& offset,
                               std::size_t& length) const {
  const boost::string_ref window = text.substr(0, kWindow);
  std::size_t pos = 0;
  // Stops once 14 bytes or fewer remain, which also keeps isCandidate's reads up to pos + 4 inside
  // the window.
  while (window.size() - pos > kMinRemaining) {
    if (starts_.Contains(static_cast<unsigned char>(window[pos]))) {
      const std::size_t start = pos;
      if (isCandidate(window, pos)) {
        // The detector sees only the window, so a timestamp that runs past byte 214 is not found.
        TextCursor cursor(window.substr(start));
        time = detector_.Detect(cursor);
        if (!time.is_not_a_date_time()) {
          offset = start;
          length = static_cast<std::size_t>(cursor.data() - window.data()) - start;
          return true;
        }
      }
    }
    while (pos < window.size() && !separators_.Contains(static_cast<unsigned char>(window[pos]))) ++pos;
    if (pos >= window.size()) return false;
    ++pos;
  }
  return false;
}

ParsedFieldList AutoParser::doParse(boost::string_ref text) const {
  if (text.empty()) return ParsedFieldList();
  boost::posix_time::ptime time;
  std::size_t offset = 0;
  std::size_t length = 0;
  if (!findTimestamp(text, time, offset, length)) return pairs_.doParse(text);

  ParsedFieldList fields;
  // Drops the '=' or blank (or "= ") right before the time, and parses the prefix only if more
  // than 3 bytes remain. "host=a 2023..." keeps "host=a". In "a=1 May...", offset 4 is trimmed to
  // "a=1", which is 3 bytes, so it is dropped. "ab= 2023..." leaves "ab", also dropped.
  std::size_t prefix = offset;
  if (offset > 3) {
    if (text[offset - 1] == ' ') {
      prefix -= text[offset - 2] == '=' ? 2 : 1;
    } else if (text[offset - 1] == '=') {
      prefix -= 1;
    }
  }
  if (prefix > 3) fields = pairs_.doParse(text.substr(0, prefix));
  // Pairs after the timestamp follow those before it, and "timestamp" is added last.
  fields.splice(fields.end(), pairs_.doParse(text.substr(offset + length)));
  fields.emplace_back("timestamp", Value(time));
  return fields;
}
