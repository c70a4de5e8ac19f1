// Only a line feed ends a line for an event marker.
//
// The regular-expression library also takes CR and FF for line ends, and in wide text NEL, U+2028 and
// U+2029 (looking at 16 bits only: every character whose low 16 bits are those of the last three), so that
// "^" would match after each of them and cut one line into several entries. When a text holds any of them
// (NeedsSearchCopy), markers are searched in a copy (CopyForSearch) in which these characters read as a
// vertical tab (white space and vertical space as before, but no line end), or beyond the BMP as a value
// outside Unicode; a CR before a line feed stays, so that the pair still ends its line as one. Positions in
// the copy are those of the text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace line_ends {

// Whether the library takes c for a line end other than a line feed.
inline bool IsOtherLineEnd(char c) { return c == '\r' || c == '\f'; }

inline bool IsOtherLineEnd(wchar_t c) {
  const auto u = static_cast<std::uint32_t>(c);
  // Everything from 0x0E to 0x84, most text, passes at one comparison.
  if (u - 0x0Eu < 0x85u - 0x0Eu) return false;
  const std::uint32_t low = u & 0xFFFF;
  return u == 0x0C || u == 0x0D || low == 0x85 || (low | 1) == 0x2029;
}

// What such a character reads as in the search copy.
inline char NoLineEnd(char) { return '\v'; }
inline wchar_t NoLineEnd(wchar_t c) {
  return static_cast<std::uint32_t>(c) <= 0xFFFF ? L'\v' : static_cast<wchar_t>(0x110000);
}

// Whether the text [from, end) needs the search copy; a CR before a line feed does not (a CR at the end
// does, as its line feed is not known yet).
inline bool NeedsSearchCopy(const wchar_t* from, const wchar_t* end) {
  for (const wchar_t* p = from; p < end; ++p) {
    if (!IsOtherLineEnd(*p)) continue;
    if (*p != L'\r' || p + 1 == end || p[1] != L'\n') return true;
  }
  return false;
}

// Bytes: the two characters are looked for with memchr, which is much faster than a loop over the bytes.
inline bool NeedsSearchCopy(const char* from, const char* end) {
  if (from >= end) return false;
  if (std::memchr(from, '\f', static_cast<std::size_t>(end - from)) != nullptr) return true;
  for (const char* p = from; p < end; p += 2) {
    p = static_cast<const char*>(std::memchr(p, '\r', static_cast<std::size_t>(end - p)));
    if (p == nullptr) return false;
    if (p + 1 == end || p[1] != '\n') return true;
  }
  return false;
}

// The search copy of the text [from, end) at `to`.
template <typename Char>
void CopyForSearch(const Char* from, const Char* end, Char* to) {
  const std::size_t size = static_cast<std::size_t>(end - from);
  std::memcpy(to, from, size * sizeof(Char));
  for (std::size_t i = 0; i < size; ++i) {
    if (!IsOtherLineEnd(from[i])) continue;
    if (from[i] == Char('\r') && i + 1 < size && from[i + 1] == Char('\n')) continue;
    to[i] = NoLineEnd(from[i]);
  }
}

}  // namespace line_ends
