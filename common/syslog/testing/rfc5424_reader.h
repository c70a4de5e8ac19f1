// Test helper: a strict reader of one RFC 5424 message (without its frame's line feed), written from the
// ABNF of RFC 5424 section 6 alone, to check what the writer produces independently of the writer.
#pragma once

#include <cctype>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace testing_util {

// pri stays -1 when the header fails before PRIVAL is read.
struct Rfc5424Message {
  int pri = -1;
  std::string timestamp;                                    // "-" or the text as written
  std::string hostname, app_name, procid, msgid;            // "-" when nil
  std::string sd_id;                                        // empty when the structured data is nil
  std::vector<std::pair<std::string, std::string>> params;  // values unescaped
  bool has_bom = false;
  std::string msg;  // without the byte-order mark
};

namespace rfc5424_detail {

// Walks the text once with pos_. Each rule advances it on success, and on failure Bad records the
// reason.
class Reader {
 public:
  explicit Reader(const std::string& text) : s_(text) {}

  // A message may end right after the structured data. Otherwise one space and MSG follow, and MSG
  // is checked for UTF-8 only when it starts with a BOM.
  bool Read(Rfc5424Message& m, std::string& error) {
    if (!Header(m)) return Fail(error);
    if (!Sp() || !StructuredData(m)) return Fail(error);
    if (pos_ == s_.size()) return true;
    if (!Sp()) return Fail(error);
    if (s_.compare(pos_, 3, "\xEF\xBB\xBF") == 0) {
      m.has_bom = true;
      pos_ += 3;
      if (!ValidUtf8(s_.substr(pos_))) return Fail(error, "MSG after BOM is not UTF-8");
    }
    m.msg = s_.substr(pos_);
    return true;
  }

 private:
  // An explicit reason overrides why_. The message gives the byte offset reached and the whole
  // text.
  bool Fail(std::string& error, const std::string& why = "") {
    error = (why.empty() ? why_ : why) + " at byte " + std::to_string(pos_) + " of: " + s_;
    return false;
  }
  // Keeps the first reason only, so outer rules that fail as a result do not hide the inner cause.
  bool Bad(const char* why) {
    if (why_.empty()) why_ = why;
    return false;
  }
  bool Sp() { return Char(' ') || Bad("SP expected"); }
  bool Char(char c) {
    if (pos_ < s_.size() && s_[pos_] == c) return ++pos_, true;
    return false;
  }
  static bool Print(char c) { return c >= 0x21 && c <= 0x7E; }
  // Reads exactly count digits into value and fails on anything shorter.
  bool Digits(std::size_t count, int& value) {
    value = 0;
    for (std::size_t i = 0; i < count; ++i, ++pos_) {
      if (pos_ >= s_.size() || !std::isdigit(static_cast<unsigned char>(s_[pos_])))
        return Bad("digit expected");
      value = value * 10 + (s_[pos_] - '0');
    }
    return true;
  }
  bool Header(Rfc5424Message& m) {
    if (!Char('<')) return Bad("PRI expected");
    std::size_t start = pos_;
    while (pos_ < s_.size() && pos_ - start < 4 && std::isdigit(static_cast<unsigned char>(s_[pos_]))) ++pos_;
    if (pos_ == start || pos_ - start > 3) return Bad("PRIVAL of 1 to 3 digits expected");
    m.pri = std::stoi(s_.substr(start, pos_ - start));
    // 191 is facility 23 times 8 plus severity 7, the largest PRIVAL.
    if (m.pri > 191) return Bad("PRIVAL above 191");
    if (!Char('>') || !Char('1')) return Bad("VERSION 1 expected");
    // The field limits are the lengths that section 6 allows for HOSTNAME, APP-NAME, PROCID and
    // MSGID.
    return Sp() && Timestamp(m) && Sp() && Field(255, m.hostname) && Sp() && Field(48, m.app_name) && Sp() &&
           Field(128, m.procid) && Sp() && Field(32, m.msgid);
  }
  bool Timestamp(Rfc5424Message& m) {
    const std::size_t start = pos_;
    if (Char('-')) {
      m.timestamp = "-";
      return true;
    }
    int year, month, day, hour, minute, second;
    if (!Digits(4, year) || !Char('-') || !Digits(2, month) || !Char('-') || !Digits(2, day) || !Char('T') ||
        !Digits(2, hour) || !Char(':') || !Digits(2, minute) || !Char(':') || !Digits(2, second))
      return Bad("FULL-DATE T PARTIAL-TIME expected");
    // Only coarse ranges are checked, so February 31 still passes.
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 59)
      return Bad("date or time out of range");
    if (Char('.')) {
      std::size_t digits = 0;
      while (pos_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[pos_]))) ++pos_, ++digits;
      if (digits < 1 || digits > 6) return Bad("TIME-SECFRAC of 1 to 6 digits expected");
    }
    int oh, om;
    // An offset is Z or a sign with hh:mm, for example "+02:00".
    if (!Char('Z') && !((Char('+') || Char('-')) && Digits(2, oh) && Char(':') && Digits(2, om)))
      return Bad("TIME-OFFSET expected");
    m.timestamp = s_.substr(start, pos_ - start);
    return true;
  }
  // Takes a run of printable non-space ASCII, so a nil field is read as "-".
  bool Field(std::size_t limit, std::string& out) {
    const std::size_t start = pos_;
    while (pos_ < s_.size() && Print(s_[pos_])) ++pos_;
    if (pos_ == start || pos_ - start > limit) return Bad("header field of wrong length");
    out = s_.substr(start, pos_ - start);
    return true;
  }
  bool SdName(std::string& out) {
    const std::size_t start = pos_;
    while (pos_ < s_.size() && Print(s_[pos_]) && s_[pos_] != '=' && s_[pos_] != ']' && s_[pos_] != '"')
      ++pos_;
    if (pos_ == start || pos_ - start > 32) return Bad("SD-NAME of 1 to 32 bytes expected");
    out = s_.substr(start, pos_ - start);
    return true;
  }
  // Accepts "-" or exactly one element. Each parameter is a space, a name, '=' and a quoted value.
  bool StructuredData(Rfc5424Message& m) {
    if (Char('-')) return true;
    if (!Char('[') || !SdName(m.sd_id)) return Bad("SD-ELEMENT expected");
    while (Char(' ')) {
      std::string name, value;
      if (!SdName(name) || !Char('=') || !Char('"')) return Bad("SD-PARAM expected");
      for (;;) {
        if (pos_ >= s_.size()) return Bad("unterminated PARAM-VALUE");
        const char c = s_[pos_++];
        if (c == '"') break;
        if (c == ']') return Bad("unescaped ] in PARAM-VALUE");
        if (c == '\\' && pos_ < s_.size() && (s_[pos_] == '"' || s_[pos_] == '\\' || s_[pos_] == ']')) {
          value += s_[pos_++];
        } else {
          value += c;
        }
      }
      if (!ValidUtf8(value)) return Bad("PARAM-VALUE is not UTF-8");
      m.params.emplace_back(name, value);
    }
    if (!Char(']')) return Bad("] expected");
    if (pos_ < s_.size() && s_[pos_] == '[') return Bad("one SD-ELEMENT expected");
    return true;
  }
  // RFC 3629: the shortest form of a scalar value only (no surrogates, nothing above U+10FFFF).
  static bool ValidUtf8(const std::string& text) {
    for (std::size_t i = 0; i < text.size();) {
      const unsigned char b = static_cast<unsigned char>(text[i]);
      // The lead byte gives the sequence length: 110xxxxx gives 2, 1110xxxx gives 3, 11110xxx
      // gives 4. A continuation byte or an F8 to FF lead gives 0.
      const std::size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
      if (n == 0 || i + n > text.size()) return false;
      // Keeps the payload bits of the lead byte, for example 0x1F when n is 2.
      unsigned long cp = n == 1 ? b : b & (0xFF >> (n + 1));
      for (std::size_t k = 1; k < n; ++k) {
        const unsigned char c = static_cast<unsigned char>(text[i + k]);
        if ((c >> 6) != 2) return false;
        cp = (cp << 6) | (c & 0x3F);
      }
      // Rejects overlong forms: C0 80 decodes to 0, which is below the 2-byte minimum of 0x80.
      static const unsigned long kMinimum[] = {0, 0, 0x80, 0x800, 0x10000};
      if (cp < kMinimum[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
      i += n;
    }
    return true;
  }

  // A reference, so the Reader must not outlive the text it was given.
  const std::string& s_;
  std::size_t pos_ = 0;
  std::string why_;
};

}  // namespace rfc5424_detail

// Reads one message; on failure returns false and says where in `error`.
inline bool ReadRfc5424(const std::string& text, Rfc5424Message& message, std::string& error) {
  // Clears fields left from an earlier call, since Read fills only the parts it reaches.
  message = Rfc5424Message();
  return rfc5424_detail::Reader(text).Read(message, error);
}

}  // namespace testing_util
