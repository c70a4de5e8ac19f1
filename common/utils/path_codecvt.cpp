/*
 * Converts file-name bytes to wide text and back. ValidSequenceLength accepts only well-formed
 * UTF-8. DecodeOne either decodes that sequence or turns one byte into U+DC00 plus the byte. do_in
 * and do_length loop over DecodeOne. do_out encodes each wide character and turns the escaped
 * range back into its byte, which makes the round trip exact. The facet keeps no state between
 * calls, and UsePathCodeCvt installs it for boost::filesystem.
 */
#include "common/utils/path_codecvt.h"

#include <boost/filesystem/path.hpp>
#include <cstdint>

namespace path_bytes {

// Only bytes 0x80 and up are ever escaped, because any byte below 0x80 is a valid one-byte
// sequence. For example, 0xE9 becomes U+DCE9.
constexpr std::uint32_t kEscapedBytes = 0xDC00;  // plus a byte from 0x80 to 0xFF
constexpr std::uint32_t kReplacement = 0xFFFD;

bool InRange(unsigned char byte, unsigned char low, unsigned char high) {
  return byte >= low && byte <= high;
}

// The length of the valid UTF-8 sequence at p (overlong forms, surrogates and values above U+10FFFF are
// not valid), or 0 when p does not start one before end.
std::size_t ValidSequenceLength(const unsigned char* p, const unsigned char* end) {
  const unsigned char lead = p[0];
  if (lead < 0x80) return 1;
  std::size_t length;
  // These are the bounds for the second byte. They are narrowed below for E0 and F0 to reject
  // overlong forms, for ED to reject surrogates (ED A0 80 would be U+D800), and for F4 to reject
  // values above U+10FFFF.
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  // C0 and C1 are excluded because they can only start overlong forms. Continuation bytes and F5
  // to FF fall through to the else and yield 0.
  if (InRange(lead, 0xC2, 0xDF)) {
    length = 2;
  } else if (InRange(lead, 0xE0, 0xEF)) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (InRange(lead, 0xF0, 0xF4)) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  // The length check comes before p[1] is read. For "a\xE2\x82", only 2 bytes remain at E2, so E2
  // is escaped, and 82 is escaped next as a stray continuation byte.
  if (static_cast<std::size_t>(end - p) < length || !InRange(p[1], low, high)) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (!InRange(p[i], 0x80, 0xBF)) return 0;
  }
  return length;
}

// Decodes one code point or escapes one byte; returns the bytes taken.
std::size_t DecodeOne(const unsigned char* p, const unsigned char* end, wchar_t& out) {
  const std::size_t length = ValidSequenceLength(p, end);
  if (length == 0) {
    // Here p[0] is at least 0x80, so out falls in U+DC80 to U+DCFF.
    out = static_cast<wchar_t>(kEscapedBytes + p[0]);
    return 1;
  }
  // The mask is indexed by sequence length, and index 0 is never used. For C3 A9: (0xC3 & 0x1F) =
  // 3, then (3 << 6) | 0x29 = 0xE9.
  static const unsigned char kLeadMask[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  std::uint32_t code = p[0] & kLeadMask[length];
  for (std::size_t i = 1; i < length; ++i) code = (code << 6) | (p[i] & 0x3F);
  out = static_cast<wchar_t>(code);
  return length;
}

}  // namespace path_bytes

PathCodeCvt::result PathCodeCvt::do_in(std::mbstate_t&, const char* from, const char* from_end,
                                       const char*& from_next, wchar_t* to, wchar_t* to_end,
                                       wchar_t*& to_next) const {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(from);
  const unsigned char* end = reinterpret_cast<const unsigned char*>(from_end);
  wchar_t* out = to;
  while (p < end && out < to_end) p += path_bytes::DecodeOne(p, end, *out++);
  from_next = reinterpret_cast<const char*>(p);
  to_next = out;
  return p == end ? ok : partial;
}

PathCodeCvt::result PathCodeCvt::do_out(std::mbstate_t&, const wchar_t* from, const wchar_t* from_end,
                                        const wchar_t*& from_next, char* to, char* to_end,
                                        char*& to_next) const {
  const wchar_t* p = from;
  char* out = to;
  for (; p < from_end; ++p) {
    std::uint32_t code = static_cast<std::uint32_t>(*p);
    unsigned char bytes[4];
    std::size_t length;
    // This test comes before the surrogate test because U+DC80 to U+DCFF are themselves
    // surrogates. U+DC00 to U+DC7F never come from do_in, so they become U+FFFD.
    if (code >= path_bytes::kEscapedBytes + 0x80 && code <= path_bytes::kEscapedBytes + 0xFF) {
      bytes[0] = static_cast<unsigned char>(code - path_bytes::kEscapedBytes);
      length = 1;
    } else {
      // For example, 0xD800 or 0x110000 is written as EF BF BD.
      if ((code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF) code = path_bytes::kReplacement;
      if (code < 0x80) {
        bytes[0] = static_cast<unsigned char>(code);
        length = 1;
      } else if (code < 0x800) {
        // For 0xE9: 0xC0 | (0xE9 >> 6) = 0xC3. The loop below adds 0x80 | (0xE9 & 0x3F) = 0xA9.
        bytes[0] = static_cast<unsigned char>(0xC0 | (code >> 6));
        length = 2;
      } else if (code < 0x10000) {
        bytes[0] = static_cast<unsigned char>(0xE0 | (code >> 12));
        length = 3;
      } else {
        bytes[0] = static_cast<unsigned char>(0xF0 | (code >> 18));
        length = 4;
      }
      // Continuation byte i carries bits 6 * (length - 1 - i) and up, so the last byte holds the
      // lowest six bits.
      for (std::size_t i = 1; i < length; ++i)
        bytes[i] = static_cast<unsigned char>(0x80 | ((code >> (6 * (length - 1 - i))) & 0x3F));
    }
    // A character is never split across buffers. from_next stays at it and the result is partial.
    if (static_cast<std::size_t>(to_end - out) < length) break;
    for (std::size_t i = 0; i < length; ++i) *out++ = static_cast<char>(bytes[i]);
  }
  from_next = p;
  to_next = out;
  return p == from_end ? ok : partial;
}

// Without shift state there is nothing to write.
PathCodeCvt::result PathCodeCvt::do_unshift(std::mbstate_t&, char* to, char*, char*& to_next) const {
  to_next = to;
  return noconv;
}

// Counts at most max characters and returns the bytes they take. An escaped byte counts as one
// character, so "\xC3\xA9\xE9" gives 3 for max 2.
int PathCodeCvt::do_length(std::mbstate_t&, const char* from, const char* from_end, std::size_t max) const {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(from);
  const unsigned char* end = reinterpret_cast<const unsigned char*>(from_end);
  wchar_t ignored;
  for (std::size_t count = 0; p < end && count < max; ++count) p += path_bytes::DecodeOne(p, end, ignored);
  return static_cast<int>(p - reinterpret_cast<const unsigned char*>(from));
}

void UsePathCodeCvt() {
  // The facet is built with refs 0, so the locale deletes it. imbue replaces the converter that
  // boost::filesystem uses for every path from then on.
  boost::filesystem::path::imbue(std::locale(std::locale::classic(), new PathCodeCvt));
}
