// Conversions between wide text (32-bit wchar_t, one code point per unit) and UTF-8, the stream
// conversion facets that decode log files written in UTF-8 or UTF-16, and the helpers that normalise
// path texts.
#pragma once

#include <boost/filesystem/detail/utf8_codecvt_facet.hpp>
#include <boost/filesystem/path.hpp>
#include <cstddef>
#include <cwchar>
#include <locale>
#include <string>
#include <vector>

typedef std::string UTF8String;

// Drops units above 0x10FFFF and surrogates; never fails.
UTF8String WideToUtf8(const std::wstring& text);
UTF8String WideToUtf8(const wchar_t* text, std::size_t length);

// True when the bytes are well-formed UTF-8: no overlong form, surrogate, value above 0x10FFFF, stray
// continuation byte or cut-off sequence.
bool IsValidUtf8(const char* text, std::size_t size);
inline bool IsValidUtf8(const std::string& text) { return IsValidUtf8(text.data(), text.size()); }

// The text with each ill-formed part replaced by U+FFFD, one for each maximal part that could begin a
// well-formed sequence, and one for every other bad byte (a surrogate written as ED B0 80 gives three).
// When starts is given, it receives the byte offset in `text` where each character of the result begins.
UTF8String ToValidUtf8(const char* text, std::size_t size, std::vector<std::size_t>* starts = nullptr);
// Replaces text by ToValidUtf8 of it when it is not well-formed; false when it was already.
bool MakeValidUtf8(std::string& text);
// The text itself when it is well-formed, else ToValidUtf8 of it, kept in `repaired`.
inline const std::string& AsValidUtf8(const std::string& text, std::string& repaired) {
  if (IsValidUtf8(text)) return text;
  repaired = ToValidUtf8(text.data(), text.size());
  return repaired;
}

// Rewrites in place every JSON escape of a lone surrogate ("\udc00", or "\ud800" not followed by the escape
// of a low surrogate) as "\ufffd", so that a JSON reader decodes it to U+FFFD; an escaped surrogate pair
// stays. The length and every other byte stay, so offsets into the text keep their meaning.
void ReplaceLoneSurrogateEscapes(char* json, std::size_t size);
inline void ReplaceLoneSurrogateEscapes(std::string& json) {
  if (!json.empty()) ReplaceLoneSurrogateEscapes(&json[0], json.size());
}

// Decodes UTF-8, skipping invalid and incomplete sequences (never replaced).
std::wstring Utf8ToWide(const UTF8String& text);

// Widens each byte by sign extension; meant for ASCII texts.
std::wstring NarrowToWide(const std::string& text);

// Lower-cases A to Z only; invalid sequences are dropped.
UTF8String ToLowerUtf8(const UTF8String& text);

// Number of bytes that are not continuation bytes.
std::size_t Utf8Length(const UTF8String& text);

// Turns every backslash into "/" and collapses each run of separators into one "/".
void NormalizePathSeparators(std::wstring& path);

// NormalizePathSeparators for UTF-8 text. Throws boost::system::system_error on invalid UTF-8.
void NormalizePath(UTF8String& path);

// The elements of path before the first one holding "*" or "?", normalised; the whole path when it has
// no wildcard. Throws boost::system::system_error on invalid UTF-8.
boost::filesystem::path GetPathBeforeWildcards(const boost::filesystem::path& path);

// True when the path text holds "*" or "?". Throws boost::system::system_error on invalid UTF-8.
bool ContainsWildcards(const boost::filesystem::path& path);

namespace norvane {

// Bits as in the standard codecvt modes.
enum CodeCvtMode {
  kCodeCvtLittleEndian = 1,   // little-endian unless a byte-order mark says otherwise
  kCodeCvtConsumeHeader = 4,  // a leading byte-order mark is consumed and chooses the byte order
};

// Decodes UTF-16 bytes into wide text and encodes wide text as UTF-16 (never with a byte-order mark).
// The conversion state lives in the stream's std::mbstate_t: byte 0 holds the byte order (bits 0-1:
// 0 unknown, 1 little, 2 big) and the number of carried bytes (bits 2-3); bytes 1 to 3 the carried
// bytes. With replaceInvalid, malformed input becomes `replacement` and an incomplete unit at the end
// of the input is carried in the state until the next call. Stateless itself: one object may serve
// many streams on any thread.
template <class Elem, unsigned long MaxCode, CodeCvtMode Mode>
class CodeCvtUTF16 : public std::codecvt<Elem, char, std::mbstate_t> {
 public:
  typedef std::codecvt_base::result result;

  explicit CodeCvtUTF16(bool replace_invalid, Elem replacement_char, std::size_t refs = 0)
      : std::codecvt<Elem, char, std::mbstate_t>(refs),
        replaceInvalid(replace_invalid),
        replacement(replacement_char) {}

  const bool replaceInvalid;
  const Elem replacement;

 protected:
  ~CodeCvtUTF16() override = default;

  result do_out(std::mbstate_t& state, const Elem* from, const Elem* from_end, const Elem*& from_next,
                char* to, char* to_end, char*& to_next) const override;
  result do_unshift(std::mbstate_t& state, char* to, char* to_end, char*& to_next) const override;
  result do_in(std::mbstate_t& state, const char* from, const char* from_end, const char*& from_next,
               Elem* to, Elem* to_end, Elem*& to_next) const override;
  int do_encoding() const noexcept override { return -1; }
  bool do_always_noconv() const noexcept override { return false; }
  // Counts the bytes that do_in would consume for at most `max` characters, the carried bytes of the
  // state excluded, so that a stream's position stays exact over malformed input. A high surrogate that
  // ends the bytes counts as a replacement when fewer than `max` characters come before it: do_in gave one
  // out for it, decided by the unit after it, which it left unconsumed.
  int do_length(std::mbstate_t& state, const char* from, const char* from_end,
                std::size_t max) const override;
  int do_max_length() const noexcept override { return 6; }

  // One decoding step over the given bytes, without the carried bytes of the state.
  virtual result DecodeChunk(std::mbstate_t& state, const char* from, const char* from_end,
                             const char*& from_next, Elem* to, Elem* to_end, Elem*& to_next) const;
};

typedef CodeCvtUTF16<wchar_t, 1114111, CodeCvtMode(kCodeCvtConsumeHeader)> CodeCvtUTF16BE;
typedef CodeCvtUTF16<wchar_t, 1114111, CodeCvtMode(kCodeCvtConsumeHeader | kCodeCvtLittleEndian)>
    CodeCvtUTF16LE;
// Fixed byte order: a byte-order mark is an ordinary character. For a reader that has looked at the
// start of the file itself, so that every position decodes alike, whatever was read or sought before.
typedef CodeCvtUTF16<wchar_t, 1114111, CodeCvtMode(0)> CodeCvtUTF16BEOnly;
typedef CodeCvtUTF16<wchar_t, 1114111, CodeCvtMode(kCodeCvtLittleEndian)> CodeCvtUTF16LEOnly;

}  // namespace norvane

// Boost's UTF-8 facet with malformed input replaced instead of reported as an error; with replacement, the
// bytes of a surrogate (ED A0 80 to ED BF BF) are malformed too. Sequences cut off by the end of the input
// are left for the next call (partial). Stateless: one object may serve many streams on any thread.
class CodeCvtUTF8 : public boost::filesystem::detail::utf8_codecvt_facet {
 public:
  explicit CodeCvtUTF8(bool replace_invalid, wchar_t replacement_char, std::size_t refs = 0)
      : utf8_codecvt_facet(refs), replaceInvalid(replace_invalid), replacement(replacement_char) {}

  const bool replaceInvalid;
  const wchar_t replacement;

 protected:
  using utf8_codecvt_facet::do_length;

  std::codecvt_base::result do_in(std::mbstate_t& state, const char* from, const char* from_end,
                                  const char*& from_next, wchar_t* to, wchar_t* to_end,
                                  wchar_t*& to_next) const override;
  // Counts the bytes that do_in would consume for at most `max` characters, so that a stream's
  // position stays exact over malformed input.
  int do_length(std::mbstate_t& state, const char* from, const char* from_end,
                std::size_t max) const override;
};

// A new decoding facet for a log file's character set: "UTF-16LE" and "UTF-16BE" give the UTF-16
// facets, "UTF-8" and every other name CodeCvtUTF8; all replace malformed input with U+FFFD. Exact,
// case-sensitive names. The facet is meant to be handed to a std::locale, which then owns it.
std::codecvt<wchar_t, char, std::mbstate_t>* NewCharsetCodeCvt(const std::wstring& charset);

// The decoding facet of the character set for a file whose first bytes (up to two) are `file_start`, for a
// reader that may start at any offset: the byte order of a UTF-16 file is that of the mark at its start,
// else the character set's, and no mark is looked for where reading starts, so a read resumed inside the
// file decodes as the read from its start did; a reader from offset 0 skips the mark, which decodes to
// U+FEFF. A start shorter than two bytes cannot tell: a mark is then looked for where reading starts,
// which must be offset 0.
std::codecvt<wchar_t, char, std::mbstate_t>* NewCharsetCodeCvt(const std::wstring& charset,
                                                               const std::string& file_start);

// base with the decoding facet of the character set in place of its wide-to-byte conversion.
std::locale MakeCharsetCodeCvtLocale(const std::locale& base, const std::wstring& charset);
