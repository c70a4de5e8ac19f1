/*
 * Converts text between UTF-8, wide strings and UTF-16, checks and repairs UTF-8, normalizes path
 * separators and finds wildcards. It also provides std::codecvt facets for UTF-16 and UTF-8
 * streams. The UTF-16 facet keeps its byte order, and up to three input bytes not yet decoded,
 * inside std::mbstate_t, so a stream buffer can feed it input in pieces. DecodeUtf16 serves do_in
 * and do_length, and do_out encodes. NewCharsetCodeCvt picks a facet by charset name; its
 * two-argument form lets a byte-order mark at the file start decide the UTF-16 order.
 */
#include "common/utils/text_conv.h"

#include <algorithm>
#include <boost/filesystem/path_traits.hpp>
#include <boost/locale/encoding_utf.hpp>
#include <cstdint>
#include <cstring>

namespace {

// Code points above 0x10FFFF and surrogates are dropped without output. Example: 0xE9 is below
// 0x800, so it becomes 0xC3 0xA9.
void AppendUtf8(std::uint32_t cp, UTF8String& out) {
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The length of the character at p, or of the ill-formed part there (valid false): a lead byte with the
// continuation bytes after it that still fit a well-formed sequence, or a single byte that cannot begin one.
std::size_t Utf8Unit(const unsigned char* p, const unsigned char* end, bool& valid) {
  const unsigned char lead = *p;
  valid = false;
  std::size_t need = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead < 0x80) {
    valid = true;
    return 1;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    if (lead == 0xE0) low = 0xA0;   // overlong below
    if (lead == 0xED) high = 0x9F;  // surrogates above
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    if (lead == 0xF0) low = 0x90;   // overlong below
    if (lead == 0xF4) high = 0x8F;  // beyond 0x10FFFF above
  } else {
    // C0, C1, F5 to FF and lone continuation bytes: each is one ill-formed byte.
    return 1;
  }
  // Only the first continuation byte has the narrowed range; later ones reset to 0x80 to 0xBF.
  // Example: E0 80 returns 1 with valid false, because 0x80 is below 0xA0, so the 0x80 is examined
  // next on its own.
  std::size_t n = 1;
  for (; n <= need; ++n) {
    // Returns the number of bytes seen so far when input ends or a byte is out of range. Example:
    // E2 82 at the very end is one ill-formed part of two bytes.
    if (p + n == end || p[n] < low || p[n] > high) return n;
    low = 0x80;
    high = 0xBF;
  }
  valid = true;
  return n;
}

// The first byte at or after p that is not ASCII, or end.
const unsigned char* SkipAscii(const unsigned char* p, const unsigned char* end) {
  // Loads 8 bytes at a time through memcpy, which needs no alignment. Any set high bit stops the
  // word loop, and the byte loop then finds the exact position.
  while (end - p >= 8) {
    std::uint64_t word;
    std::memcpy(&word, p, sizeof(word));
    if ((word & 0x8080808080808080ull) != 0) break;
    p += 8;
  }
  while (p != end && *p < 0x80) ++p;
  return p;
}

const char kReplacementUtf8[] = "\xEF\xBF\xBD";

bool IsHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The code unit of the escape "\\uXXXX" at text[i], or -1 when there is none there.
long EscapedUnit(const char* text, std::size_t size, std::size_t i) {
  // The i > size check keeps size - i from wrapping. An escape needs six bytes: a backslash, u and
  // four hex digits.
  if (i > size || size - i < 6 || text[i] != '\\' || text[i + 1] != 'u') return -1;
  long unit = 0;
  for (std::size_t k = i + 2; k < i + 6; ++k) {
    if (!IsHexDigit(text[k])) return -1;
    const char c = text[k];
    unit = unit * 16 + (c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
  }
  return unit;
}

}  // namespace

// Alternates fast ASCII skipping with one Utf8Unit check. The first ill-formed part returns false,
// and an empty range counts as valid.
bool IsValidUtf8(const char* text, std::size_t size) {
  const auto* p = reinterpret_cast<const unsigned char*>(text);
  const auto* const end = p + size;
  for (;;) {
    p = SkipAscii(p, end);
    if (p == end) return true;
    bool valid = false;
    p += Utf8Unit(p, end, valid);
    if (!valid) return false;
  }
}

// Each ill-formed part that Utf8Unit reports becomes one U+FFFD, so E2 82 cut off at the end
// yields one replacement, not two. When given, starts receives the input offset of each output
// character, whether valid or replaced.
UTF8String ToValidUtf8(const char* text, std::size_t size, std::vector<std::size_t>* starts) {
  UTF8String out;
  out.reserve(size + 8);
  if (starts != nullptr) starts->clear();
  const auto* const begin = reinterpret_cast<const unsigned char*>(text);
  const auto* const end = begin + size;
  const unsigned char* p = begin;
  while (p != end) {
    bool valid = false;
    const std::size_t length = Utf8Unit(p, end, valid);
    if (starts != nullptr) starts->push_back(static_cast<std::size_t>(p - begin));
    if (valid) {
      out.append(reinterpret_cast<const char*>(p), length);
    } else {
      out += kReplacementUtf8;
    }
    p += length;
  }
  return out;
}

// Returns true only when the text had to change.
bool MakeValidUtf8(std::string& text) {
  if (IsValidUtf8(text)) return false;
  text = ToValidUtf8(text.data(), text.size());
  return true;
}

void ReplaceLoneSurrogateEscapes(char* json, std::size_t size) {
  const char* const end = json + size;
  for (char* at = static_cast<char*>(std::memchr(json, '\\', size)); at != nullptr;) {
    const std::size_t i = static_cast<std::size_t>(at - json);
    const long unit = EscapedUnit(json, size, i);
    std::size_t next = i + 2;  // past an escape other than \u, "\\" included
    if (unit >= 0xD800 && unit <= 0xDFFF) {
      // Only a high half, D800 to DBFF, can start a pair; a low half on its own is always
      // replaced.
      const long low = unit <= 0xDBFF ? EscapedUnit(json, size, i + 6) : -1;
      if (low >= 0xDC00 && low <= 0xDFFF) {
        next = i + 12;
      } else {
        std::memcpy(json + i + 2, "fffd", 4);
        next = i + 6;
      }
    } else if (unit >= 0) {
      next = i + 6;
    }
    // Stops once the next search would begin at or past the end.
    if (next >= size) break;
    at = static_cast<char*>(std::memchr(json + next, '\\', static_cast<std::size_t>(end - (json + next))));
  }
}

// Each wchar_t is taken as one whole code point; surrogates and values above 0x10FFFF are dropped.
UTF8String WideToUtf8(const wchar_t* text, std::size_t length) {
  UTF8String out;
  out.reserve(length);
  for (std::size_t i = 0; i < length; ++i) AppendUtf8(static_cast<std::uint32_t>(text[i]), out);
  return out;
}

UTF8String WideToUtf8(const std::wstring& text) { return WideToUtf8(text.data(), text.size()); }

std::wstring Utf8ToWide(const UTF8String& text) {
  // Ill-formed input is skipped, not replaced.
  return boost::locale::conv::utf_to_utf<wchar_t>(text, boost::locale::conv::skip);
}

std::wstring NarrowToWide(const std::string& text) {
  std::wstring out;
  out.reserve(text.size());
  // Goes through signed char, so bytes at or above 0x80 are sign-extended rather than mapped to
  // U+0080 to U+00FF.
  for (char c : text) out += static_cast<wchar_t>(static_cast<signed char>(c));
  return out;
}

UTF8String ToLowerUtf8(const UTF8String& text) {
  std::wstring wide = Utf8ToWide(text);
  for (wchar_t& c : wide) {
    // Only ASCII letters are lowered; every other character passes through unchanged.
    if (c >= L'A' && c <= L'Z') c = c - L'A' + L'a';
  }
  return WideToUtf8(wide);
}

std::size_t Utf8Length(const UTF8String& text) {
  std::size_t n = 0;
  for (unsigned char c : text) {
    // Counts each byte that is not a continuation byte, so an ill-formed byte such as 0xFF also
    // counts. Example: é! is C3 A9 21 and counts 2.
    if (c < 0x80 || c > 0xBF) ++n;
  }
  return n;
}

// Works in place: each backslash becomes a slash, and runs of separators collapse to one. Example:
// a\/b becomes a/b.
void NormalizePathSeparators(std::wstring& path) {
  std::wstring::size_type out = 0;
  bool after_separator = false;
  for (wchar_t c : path) {
    const bool separator = c == L'/' || c == L'\\';
    if (separator && after_separator) continue;
    // out never runs ahead of the character being read, so writing into path never overwrites a
    // character that is still to be read.
    path[out++] = separator ? L'/' : c;
    after_separator = separator;
  }
  path.resize(out);
}

namespace {

const boost::filesystem::detail::utf8_codecvt_facet& StrictUtf8Facet() {
  static const boost::filesystem::detail::utf8_codecvt_facet* facet =
      new boost::filesystem::detail::utf8_codecvt_facet(1);
  return *facet;
}

std::wstring StrictUtf8ToWide(const std::string& text) {
  std::wstring wide;
  // An empty string gives an empty result without calling convert.
  if (!text.empty()) {
    boost::filesystem::path_traits::convert(text.data(), text.data() + text.size(), wide, StrictUtf8Facet());
  }
  return wide;
}

bool HasWildcard(const std::string& text) { return text.find_first_of("*?") != std::string::npos; }

}  // namespace

// Round-trips through a wide string so that separators are normalized per character. The result
// replaces path by swap, and an empty path stays empty.
void NormalizePath(UTF8String& path) {
  std::wstring wide = StrictUtf8ToWide(path);
  NormalizePathSeparators(wide);
  UTF8String narrow;
  if (!wide.empty()) {
    boost::filesystem::path_traits::convert(wide.data(), wide.data() + wide.size(), narrow,
                                            StrictUtf8Facet());
  }
  path.swap(narrow);
}

bool ContainsWildcards(const boost::filesystem::path& path) {
  const std::wstring wide = StrictUtf8ToWide(path.string());
  return wide.find_first_of(L"*?") != std::wstring::npos;
}

boost::filesystem::path GetPathBeforeWildcards(const boost::filesystem::path& path) {
  boost::filesystem::path fixed;
  for (const boost::filesystem::path& element : path) {
    if (HasWildcard(element.string())) break;
    fixed /= element;
  }
  UTF8String text = fixed.string();
  NormalizePath(text);
  return boost::filesystem::path(text);
}

// ---------------------------------------------------------------------------------------------------
// UTF-16 facet

namespace {

typedef std::codecvt_base::result CvtResult;

constexpr unsigned kOrderUnknown = 0;
constexpr unsigned kOrderLittle = 1;
constexpr unsigned kOrderBig = 2;

// The facet's state lives in the bytes of std::mbstate_t. Byte 0 holds the byte order in bits 0
// and 1 and the carried-byte count in bits 2 and 3; bytes 1 to 3 hold the carried bytes.
unsigned char* StateBytes(std::mbstate_t& state) { return reinterpret_cast<unsigned char*>(&state); }

unsigned StateOrder(std::mbstate_t& state) { return StateBytes(state)[0] & 3u; }

unsigned StateCarried(std::mbstate_t& state) { return (StateBytes(state)[0] >> 2) & 3u; }

void SetState(std::mbstate_t& state, unsigned order, const unsigned char* carried, unsigned count) {
  unsigned char* bytes = StateBytes(state);
  // Bits 4 to 7 of byte 0 are kept, and unused carried slots are zeroed. Example: little order (1)
  // with two carried bytes stores 1 | 2 << 2 = 9 in the low bits.
  bytes[0] = static_cast<unsigned char>((bytes[0] & ~0x0Fu) | (order & 3u) | ((count & 3u) << 2));
  for (unsigned i = 0; i < 3; ++i) bytes[1 + i] = i < count ? carried[i] : 0;
}

unsigned ReadUnit(const unsigned char* p, unsigned order) {
  // In little order the first byte is the low one, so bytes 41 00 give 0x0041; in big order they
  // give 0x4100.
  return order == kOrderLittle ? (p[0] | (p[1] << 8)) : ((p[0] << 8) | p[1]);
}

bool IsHighSurrogate(unsigned unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool IsLowSurrogate(unsigned unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// Decodes UTF-16 from [from, end) into at most `room` characters. With to == nullptr the characters are
// only counted. order is updated when the byte-order mark is looked at.
template <class Elem>
CvtResult DecodeUtf16(unsigned& order, bool consume_header, unsigned default_order, bool replace,
                      Elem replacement, const unsigned char* from, const unsigned char* end,
                      const unsigned char*& next, Elem* to, std::size_t room, std::size_t& produced) {
  const unsigned char* p = from;
  produced = 0;
  next = from;
  if (order == kOrderUnknown) {
    if (consume_header) {
      // When the header is consumed and the order is still unknown, fewer than two bytes cannot
      // decide the mark, so nothing is consumed yet.
      if (end - p < 2) return std::codecvt_base::partial;
      // The pair is read big-endian: FE FF means big order and FF FE means little. Any other pair
      // consumes nothing and takes the default order.
      const unsigned mark = (p[0] << 8) | p[1];
      if (mark == 0xFEFF) {
        order = kOrderBig;
        p += 2;
      } else if (mark == 0xFFFE) {
        order = kOrderLittle;
        p += 2;
      } else {
        order = default_order;
      }
    } else {
      order = default_order;
    }
  }
  auto emit = [&](Elem c) {
    if (to != nullptr) to[produced] = c;
    ++produced;
  };
  // Stops when fewer than two bytes are left or room characters have been produced; either way the
  // result is partial unless all input was used.
  while (end - p >= 2 && produced < room) {
    const unsigned unit = ReadUnit(p, order);
    if (!IsHighSurrogate(unit) && !IsLowSurrogate(unit)) {
      emit(static_cast<Elem>(unit));
      p += 2;
    } else if (IsLowSurrogate(unit)) {
      if (!replace) {
        next = p;
        return std::codecvt_base::error;
      }
      emit(replacement);
      p += 2;
    } else {
      // A high half needs the next unit to decide, so with fewer than four bytes left it stops
      // before that half with partial.
      if (end - p < 4) {
        next = p;
        return std::codecvt_base::partial;
      }
      const unsigned low = ReadUnit(p + 2, order);
      if (IsLowSurrogate(low)) {
        // Example: D83D DE00 gives ((0xD83D - 0xD7C0) << 10) | (0xDE00 - 0xDC00) = (0x7D << 10) |
        // 0x200 = 0x1F600.
        emit(static_cast<Elem>(((unit - 0xD7C0) << 10) | (low - 0xDC00)));
        p += 4;
      } else if (replace) {
        // Only the lone high half is replaced; the unit after it is decoded on its own.
        emit(replacement);
        p += 2;
      } else {
        next = p;
        return std::codecvt_base::error;
      }
    }
  }
  next = p;
  // The result is ok only when every byte was used; a trailing odd byte yields partial.
  return p == end ? std::codecvt_base::ok : std::codecvt_base::partial;
}

}  // namespace

namespace norvane {

namespace {
constexpr unsigned DefaultOrder(CodeCvtMode mode) {
  // Without the little-endian flag, big order is the default.
  return (mode & kCodeCvtLittleEndian) ? kOrderLittle : kOrderBig;
}
}  // namespace

// Decodes one run with the order kept in state and writes the order back. do_in calls it both for
// the plain input and for the head joined from carried bytes.
template <class Elem, unsigned long MaxCode, CodeCvtMode Mode>
std::codecvt_base::result CodeCvtUTF16<Elem, MaxCode, Mode>::DecodeChunk(std::mbstate_t& state,
                                                                         const char* from,
                                                                         const char* from_end,
                                                                         const char*& from_next, Elem* to,
                                                                         Elem* to_end, Elem*& to_next) const {
  unsigned order = StateOrder(state);
  const unsigned char* next = nullptr;
  std::size_t produced = 0;
  const CvtResult r = DecodeUtf16<Elem>(
      order, (Mode & kCodeCvtConsumeHeader) != 0, DefaultOrder(Mode), replaceInvalid, replacement,
      reinterpret_cast<const unsigned char*>(from), reinterpret_cast<const unsigned char*>(from_end), next,
      to, static_cast<std::size_t>(to_end - to), produced);
  // Carried bytes are cleared here; do_in stores again any bytes it still needs.
  SetState(state, order, nullptr, 0);
  from_next = from + (reinterpret_cast<const char*>(next) - from);
  to_next = to + produced;
  return r;
}

// Without replacement, incomplete input returns partial and the bytes stay with the caller. With
// replacement, bytes that do not yet complete a character move into the state and are reported as
// consumed with ok. A caller that drops consumed bytes therefore still gets that character once
// more input arrives.
template <class Elem, unsigned long MaxCode, CodeCvtMode Mode>
std::codecvt_base::result CodeCvtUTF16<Elem, MaxCode, Mode>::do_in(std::mbstate_t& state, const char* from,
                                                                   const char* from_end,
                                                                   const char*& from_next, Elem* to,
                                                                   Elem* to_end, Elem*& to_next) const {
  if (!replaceInvalid) return DecodeChunk(state, from, from_end, from_next, to, to_end, to_next);
  from_next = from;
  to_next = to;
  if (from == from_end) return std::codecvt_base::ok;
  // Without output room nothing can be decoded, so the result is partial.
  if (to == to_end) return std::codecvt_base::partial;

  const unsigned carried = StateCarried(state);
  const std::size_t input = static_cast<std::size_t>(from_end - from);
  if (carried == 0) {
    const CvtResult r = DecodeChunk(state, from, from_end, from_next, to, to_end, to_next);
    // Only a partial result that consumed nothing from at most three bytes is carried; any other
    // result is returned as DecodeChunk gave it. Example: a single byte 0x41 is carried and later
    // joined with the next byte.
    if (r != std::codecvt_base::partial || from_next != from || input > 3) return r;
    // Not one complete unit: keep the bytes for the next call.
    SetState(state, StateOrder(state), reinterpret_cast<const unsigned char*>(from),
             static_cast<unsigned>(input));
    from_next = from_end;
    return std::codecvt_base::ok;
  }

  // Joins the carried bytes with the start of the input. Four bytes always decode to at least one
  // character, so a longer head is never needed.
  const unsigned char* state_bytes = StateBytes(state);
  unsigned char head[4];
  std::size_t head_size = 0;
  for (unsigned i = 0; i < carried; ++i) head[head_size++] = state_bytes[1 + i];
  // Takes only as many new bytes as fill four. Example: one carried byte and ten input bytes take
  // three, for a head of four.
  const std::size_t taken = std::min<std::size_t>(sizeof(head) - head_size, input);
  std::memcpy(head + head_size, from, taken);
  head_size += taken;

  std::mbstate_t head_state{};
  SetState(head_state, StateOrder(state), nullptr, 0);
  const char* head_begin = reinterpret_cast<const char*>(head);
  const char* head_next = nullptr;
  Elem* head_to_next = nullptr;
  // Decodes the joined head straight into the caller's output. The result code is not used; only
  // how much of the head was consumed matters.
  DecodeChunk(head_state, head_begin, head_begin + head_size, head_next, to, to_end, head_to_next);
  const std::size_t consumed = static_cast<std::size_t>(head_next - head_begin);

  // A consumed count up to carried means no input byte has been used yet.
  if (consumed <= carried) {
    if (consumed > 0) {
      // Characters made of carried bytes alone (a lone surrogate replaced): the rest of the carried bytes
      // stays in the state, and decoding goes on with it and the whole input. With the output full, no
      // input counts as consumed, so that the characters it completes come out of the next call.
      SetState(state, StateOrder(head_state), head + consumed, static_cast<unsigned>(carried - consumed));
      if (head_to_next == to_end) {
        to_next = head_to_next;
        return std::codecvt_base::partial;
      }
      // Each round consumes at least one carried byte, so the recursion ends.
      return do_in(state, from, from_end, from_next, head_to_next, to_end, to_next);
    }
    // Not one complete character yet: with room for output, that takes fewer than four bytes.
    const std::size_t pending = head_size;
    // Carrying applies only to at most three bytes that hold all of the remaining input. Otherwise
    // partial is returned with nothing consumed or produced.
    if (pending > 3 || taken < input) return std::codecvt_base::partial;
    SetState(state, StateOrder(head_state), head, static_cast<unsigned>(pending));
    from_next = from_end;
    to_next = head_to_next;
    return std::codecvt_base::ok;
  }
  SetState(state, StateOrder(head_state), nullptr, 0);
  // Input bytes already decoded as part of the head are skipped: consumed - carried of them.
  // Example: two carried bytes and four consumed mean decoding resumes at the input's third byte.
  return DecodeChunk(state, from + (consumed - carried), from_end, from_next, head_to_next, to_end, to_next);
}

// Encodes each character as one unit, or as a surrogate pair above 0xFFFF, in the state's order. A
// character above MaxCode or in the surrogate range stops with error, and too little room for a
// whole character stops with partial. Either way from_next and to_next point just past the last
// whole character.
template <class Elem, unsigned long MaxCode, CodeCvtMode Mode>
std::codecvt_base::result CodeCvtUTF16<Elem, MaxCode, Mode>::do_out(std::mbstate_t& state, const Elem* from,
                                                                    const Elem* from_end,
                                                                    const Elem*& from_next, char* to,
                                                                    char* to_end, char*& to_next) const {
  unsigned order = StateOrder(state);
  if (order == kOrderUnknown) {
    order = DefaultOrder(Mode);
    // Stores the default order in state so later calls write the same order. No byte-order mark is
    // written.
    SetState(state, order, nullptr, 0);
  }
  auto put = [order](char*& p, unsigned unit) {
    const char hi = static_cast<char>(unit >> 8);
    const char lo = static_cast<char>(unit & 0xFF);
    *p++ = order == kOrderLittle ? lo : hi;
    *p++ = order == kOrderLittle ? hi : lo;
  };
  const Elem* p = from;
  char* q = to;
  CvtResult r = std::codecvt_base::ok;
  for (; p != from_end; ++p) {
    const unsigned long cp = static_cast<std::uint32_t>(*p);
    if (cp > MaxCode || (cp >= 0xD800 && cp <= 0xDFFF)) {
      r = std::codecvt_base::error;
      break;
    }
    const std::ptrdiff_t need = cp < 0x10000 ? 2 : 4;
    if (to_end - q < need) {
      r = std::codecvt_base::partial;
      break;
    }
    if (cp < 0x10000) {
      put(q, static_cast<unsigned>(cp));
    } else {
      // Example: 0x1F600 gives ((0x1F600 >> 10) - 0x40) | 0xD800 = 0xD83D and (0x1F600 & 0x3FF) |
      // 0xDC00 = 0xDE00.
      put(q, static_cast<unsigned>(((cp >> 10) - 0x40) | 0xD800));
      put(q, static_cast<unsigned>((cp & 0x3FF) | 0xDC00));
    }
  }
  from_next = p;
  to_next = q;
  return r;
}

template <class Elem, unsigned long MaxCode, CodeCvtMode Mode>
std::codecvt_base::result CodeCvtUTF16<Elem, MaxCode, Mode>::do_unshift(std::mbstate_t&, char* to, char*,
                                                                        char*& to_next) const {
  // There is no shift sequence, so nothing is written.
  to_next = to;
  return std::codecvt_base::ok;
}

// Counts how many input bytes make up at most max characters without writing output. It decodes
// the carried bytes followed by the input, and the count returned excludes the carried bytes,
// which earlier calls already reported as consumed.
template <class Elem, unsigned long MaxCode, CodeCvtMode Mode>
int CodeCvtUTF16<Elem, MaxCode, Mode>::do_length(std::mbstate_t& state, const char* from,
                                                 const char* from_end, std::size_t max) const {
  // Carried bytes exist only with replacement, so only then are they prepended.
  const unsigned carried = replaceInvalid ? StateCarried(state) : 0;
  std::string bytes;
  bytes.reserve(carried + static_cast<std::size_t>(from_end - from));
  bytes.append(reinterpret_cast<const char*>(StateBytes(state)) + 1, carried);
  bytes.append(from, from_end);
  unsigned order = StateOrder(state);
  const unsigned char* begin = reinterpret_cast<const unsigned char*>(bytes.data());
  const unsigned char* next = nullptr;
  std::size_t counted = 0;
  DecodeUtf16<Elem>(order, (Mode & kCodeCvtConsumeHeader) != 0, DefaultOrder(Mode), replaceInvalid,
                    replacement, begin, begin + bytes.size(), next, nullptr, max, counted);
  std::size_t consumed = static_cast<std::size_t>(next - begin);
  // Bytes that end with a high surrogate's unit (and at most one byte more) while fewer characters were
  // counted than the caller took: decoding gave out a replacement for it, decided by the unit after it,
  // which it left unconsumed and which the caller therefore does not pass here.
  const std::size_t left = bytes.size() - consumed;
  if (replaceInvalid && counted < max && (left == 2 || left == 3) && IsHighSurrogate(ReadUnit(next, order))) {
    consumed += 2;
  }
  // The state moves past what was counted: once a character is complete, no carried byte is left.
  if (consumed > carried) {
    SetState(state, order, nullptr, 0);
    // Example: one carried byte and five consumed bytes give 4 bytes of this input.
    return static_cast<int>(consumed - carried);
  }
  // Characters made of carried bytes alone leave the rest of those bytes in the state, as do_in does.
  unsigned char rest[3];
  std::memcpy(rest, begin + consumed, carried - consumed);
  SetState(state, order, rest, static_cast<unsigned>(carried - consumed));
  // Zero input bytes: the characters came from carried bytes only.
  return 0;
}

// Explicit instantiations for wchar_t up to 0x10FFFF (1114111), with and without header
// consumption, each with big and little default order.
template class CodeCvtUTF16<wchar_t, 1114111, CodeCvtMode(kCodeCvtConsumeHeader)>;
template class CodeCvtUTF16<wchar_t, 1114111, CodeCvtMode(kCodeCvtConsumeHeader | kCodeCvtLittleEndian)>;
template class CodeCvtUTF16<wchar_t, 1114111, CodeCvtMode(0)>;
template class CodeCvtUTF16<wchar_t, 1114111, CodeCvtMode(kCodeCvtLittleEndian)>;

}  // namespace norvane

// ---------------------------------------------------------------------------------------------------
// UTF-8 facet

namespace {

// Continuation bytes and 0xFE and 0xFF cannot start a sequence.
bool IsInvalidLead(unsigned char c) { return (c >= 0x80 && c <= 0xBF) || c >= 0xFE; }

// Lengths follow the lead byte's high bits, including the five- and six-byte forms.
unsigned SequenceLength(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead <= 0xDF) return 2;
  if (lead <= 0xEF) return 3;
  if (lead <= 0xF7) return 4;
  if (lead <= 0xFB) return 5;
  return 6;
}

// Decodes UTF-8 from [from, end) into at most `room` characters (only counted when to == nullptr).
// With cut_off_is_broken, a sequence cut off by the end counts as one broken sequence: a stream buffer
// asks for the length of exactly the bytes that decoding consumed, so the byte that broke such a
// sequence lies beyond the end.
CvtResult DecodeUtf8(bool replace, wchar_t replacement, const unsigned char* from, const unsigned char* end,
                     const unsigned char*& next, wchar_t* to, std::size_t room, std::size_t& produced,
                     bool cut_off_is_broken = false) {
  // Indexed by the length that SequenceLength returns.
  static const unsigned char kLeadMask[7] = {0, 0x7F, 0x1F, 0x0F, 0x07, 0x03, 0x01};
  const unsigned char* p = from;
  produced = 0;
  auto emit = [&](wchar_t c) {
    if (to != nullptr) to[produced] = c;
    ++produced;
  };
  while (p != end && produced < room) {
    const unsigned char lead = *p;
    if (IsInvalidLead(lead)) {
      if (!replace) {
        next = p;
        return std::codecvt_base::error;
      }
      emit(replacement);
      ++p;
      continue;
    }
    const unsigned length = SequenceLength(lead);
    std::uint32_t value = lead & kLeadMask[length];
    const unsigned char* q = p + 1;
    unsigned have = 1;
    // Takes continuation bytes (10xxxxxx) until the length is reached, the input ends or another
    // kind of byte appears.
    for (; have < length && q != end && (*q & 0xC0) == 0x80; ++have, ++q) value = (value << 6) | (*q & 0x3F);
    if (have < length) {
      // A sequence cut off by the end is left for the next call, unless cut_off_is_broken; then it
      // is one replacement.
      if (q == end && !cut_off_is_broken) {
        next = p;
        return std::codecvt_base::partial;
      }
      if (!replace) {
        next = q;
        return std::codecvt_base::error;
      }
      // One replacement covers the lead and the continuation bytes seen; the byte that broke the
      // sequence is decoded next. Example: E2 41 gives U+FFFD, then A.
      emit(replacement);
    } else if (replace && value - 0xD800 < 0x800) {
      // The bytes of a surrogate (CESU-8, or a lone one): no character on their own.
      emit(replacement);
    } else {
      emit(static_cast<wchar_t>(value));
    }
    p = q;
  }
  next = p;
  return p == end ? std::codecvt_base::ok : std::codecvt_base::partial;
}

}  // namespace

// Keeps no state: an incomplete sequence at the end returns partial with from_next before it, so
// the caller supplies those bytes again with more input.
std::codecvt_base::result CodeCvtUTF8::do_in(std::mbstate_t&, const char* from, const char* from_end,
                                             const char*& from_next, wchar_t* to, wchar_t* to_end,
                                             wchar_t*& to_next) const {
  const unsigned char* next = nullptr;
  std::size_t produced = 0;
  const CvtResult r = DecodeUtf8(replaceInvalid, replacement, reinterpret_cast<const unsigned char*>(from),
                                 reinterpret_cast<const unsigned char*>(from_end), next, to,
                                 static_cast<std::size_t>(to_end - to), produced);
  from_next = from + (reinterpret_cast<const char*>(next) - from);
  to_next = to + produced;
  return r;
}

// Returns the bytes for at most max characters. With replacement, a sequence cut off at the end
// counts as consumed, for the reason given at DecodeUtf8.
int CodeCvtUTF8::do_length(std::mbstate_t&, const char* from, const char* from_end, std::size_t max) const {
  const unsigned char* next = nullptr;
  std::size_t counted = 0;
  DecodeUtf8(replaceInvalid, replacement, reinterpret_cast<const unsigned char*>(from),
             reinterpret_cast<const unsigned char*>(from_end), next, nullptr, max, counted, replaceInvalid);
  return static_cast<int>(reinterpret_cast<const char*>(next) - from);
}

// Any name other than the two UTF-16 ones, UTF-8 included, gets the UTF-8 facet. Every facet
// returned here replaces invalid input with U+FFFD.
std::codecvt<wchar_t, char, std::mbstate_t>* NewCharsetCodeCvt(const std::wstring& charset) {
  if (charset == L"UTF-16LE") return new norvane::CodeCvtUTF16LE(true, 0xFFFD);
  if (charset == L"UTF-16BE") return new norvane::CodeCvtUTF16BE(true, 0xFFFD);
  return new CodeCvtUTF8(true, 0xFFFD);
}

std::codecvt<wchar_t, char, std::mbstate_t>* NewCharsetCodeCvt(const std::wstring& charset,
                                                               const std::string& file_start) {
  // With fewer than two bytes or a charset that is not UTF-16, the charset alone decides.
  if (file_start.size() < 2 || (charset != L"UTF-16LE" && charset != L"UTF-16BE")) {
    return NewCharsetCodeCvt(charset);
  }
  bool little = charset == L"UTF-16LE";
  // A byte-order mark at the file start overrides the order in the name. Example: UTF-16BE with a
  // file starting FF FE gets the little-endian facet.
  if (file_start.compare(0, 2, "\xFF\xFE") == 0) little = true;
  if (file_start.compare(0, 2, "\xFE\xFF") == 0) little = false;
  if (little) return new norvane::CodeCvtUTF16LEOnly(true, 0xFFFD);
  return new norvane::CodeCvtUTF16BEOnly(true, 0xFFFD);
}

std::locale MakeCharsetCodeCvtLocale(const std::locale& base, const std::wstring& charset) {
  // Copies base with only the wchar_t to char codecvt facet replaced.
  return std::locale(base, NewCharsetCodeCvt(charset));
}
