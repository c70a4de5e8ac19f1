/*
 * Cuts a script's output bytes into entries at each match of a marker regex, matching partially so
 * that a marker split across reads is decided when more bytes come. ExtractInto first tops up the
 * held buffer and splits it, then splits the rest of the new bytes where they lie. Split emits
 * each entry closed by a marker, Keep stores the unconsumed bytes with the offset where searching
 * resumes, and Flush hands over an open entry when forced. An entry is open when search lies past
 * begin or continued_ is set; line_start_ tells the regex whether search starts a line.
 */
#include "common/scriptlog/script_log_extractor.h"

#include <cstring>
#include <exception>

#include "common/core/line_ends.h"

namespace {

// Every byte up to space, and DEL, counts as blank, so control characters are trimmed along with
// white space.
bool IsBlank(unsigned char c) { return c <= 0x20 || c == 0x7f; }

}  // namespace

// Out-of-class definitions of the constants, which an odr-use of them needs before C++17.
constexpr std::size_t ScriptLogExtractor::kBufferSize;
constexpr std::size_t ScriptLogExtractor::kMaxEntrySize;

ScriptLogExtractor::ScriptLogExtractor(const std::string& marker, EntriesHandler handler)
    : marker_(marker), handler_(std::move(handler)) {}

void ScriptLogExtractor::Reconfigure(const std::string& marker, EntriesHandler handler) {
  // The temporary regex is built before any member is assigned, which is what keeps the old marker
  // and handler when construction throws.
  marker_ = boost::regex(marker);
  handler_ = std::move(handler);
}

const char* ScriptLogExtractor::CompleteUtf8End(const char* begin, const char* end) {
  const unsigned char* b = reinterpret_cast<const unsigned char*>(begin);
  const unsigned char* e = reinterpret_cast<const unsigned char*>(end);
  // Only a final byte of 0x80 or above can end a multi-byte sequence, and at most six bytes back
  // are examined since no sequence is longer. Example: "caf\xc3" ends in a two-byte lead with one
  // byte present, so end moves back onto it.
  if (e > b && e[-1] >= 0x80) {
    const unsigned char* limit = (e - b > 6) ? e - 6 : b;
    for (const unsigned char* p = e - 1; p >= limit; --p) {
      if ((*p & 0xC0) == 0x80) {
        // All six bytes are continuation bytes: there is no lead byte to judge, so end stays.
        if (p == limit) break;
        continue;
      }
      if ((*p & 0xC0) == 0xC0) {
        std::ptrdiff_t length = (*p & 0xE0) == 0xC0   ? 2
                                : (*p & 0xF0) == 0xE0 ? 3
                                : (*p & 0xF8) == 0xF0 ? 4
                                : (*p & 0xFC) == 0xF8 ? 5
                                                      : 6;
        // A sequence that is too short and one with extra continuation bytes both move end back to
        // the lead byte.
        if (e - p != length) e = p;
      }
      break;
    }
  }
  return reinterpret_cast<const char*>(e);
}

std::string ScriptLogExtractor::MakeEntry(const char* begin, const char* end) {
  const unsigned char* b = reinterpret_cast<const unsigned char*>(begin);
  const unsigned char* e = reinterpret_cast<const unsigned char*>(end);
  while (b < e && IsBlank(*b)) ++b;
  if (static_cast<std::size_t>(e - b) > kMaxEntrySize) e = b + kMaxEntrySize;
  e = reinterpret_cast<const unsigned char*>(
      CompleteUtf8End(reinterpret_cast<const char*>(b), reinterpret_cast<const char*>(e)));
  while (e > b && IsBlank(e[-1])) --e;
  return std::string(reinterpret_cast<const char*>(b), reinterpret_cast<const char*>(e));
}

const char* ScriptLogExtractor::PieceEnd(const char* begin) {
  const char* cut = CompleteUtf8End(begin, begin + kMaxEntrySize);
  // A cut at begin would give a zero-length piece and keep Emit looping forever, so the full size
  // is used instead.
  return cut == begin ? begin + kMaxEntrySize : cut;
}

void ScriptLogExtractor::Emit(const char* begin, const char* end, Entries& batch) {
  // Example: "#", 16382 'a' and a three-byte character: the 16384-byte limit falls after its
  // second byte, so the first piece ends at its lead byte with 16383 bytes.
  while (static_cast<std::size_t>(end - begin) > kMaxEntrySize) {
    const char* cut = PieceEnd(begin);
    batch.push_back(MakeEntry(begin, cut));
    begin = cut;
  }
  batch.push_back(MakeEntry(begin, end));
}

void ScriptLogExtractor::Split(const char*& begin, std::size_t& length, const char*& search, Entries& batch) {
  // Open when a marker already matched at begin (search lies past it) or when begin continues an
  // entry handed over earlier; otherwise bytes before the first marker belong to no entry.
  bool open = search > begin || continued_;
  boost::match_flag_type flags = boost::match_default | boost::match_partial;
  // Without a line feed before search, "^" must not match at the start of the searched range,
  // which lies mid-line.
  if (!line_start_) flags |= boost::match_not_bol;
  const char* const end = begin + length;
  // The marker is searched in [search, end), or in its search copy when it needs one; pointers into the
  // copy are turned back into pointers into the text.
  const char* const searched = search;
  const char* copy = nullptr;
  if (line_ends::NeedsSearchCopy(search, end)) {
    search_copy_.resize(static_cast<std::size_t>(end - search));
    line_ends::CopyForSearch(search, end, &search_copy_[0]);
    copy = search_copy_.data();
  }
  const auto in_search = [&](const char* p) { return copy == nullptr ? p : copy + (p - searched); };
  const auto in_text = [&](const char* p) { return copy == nullptr ? p : searched + (p - copy); };
  try {
    for (;;) {
      boost::cmatch match;
      if (!boost::regex_search(in_search(search), in_search(end), match, marker_, flags)) {
        search = end;
        if (!open) {
          // Not open: the text has no marker before it and is dropped.
          begin = end;
          length = 0;
          return;
        }
        // An entry that outgrows the buffer is handed over in pieces cut between characters; the rest
        // stays open as its continuation.
        while (length >= kBufferSize) {
          // Each round leaves fewer than kBufferSize bytes open, so what remains fits the buffer
          // for Keep.
          const char* cut = PieceEnd(begin);
          batch.push_back(MakeEntry(begin, cut));
          continued_ = true;
          begin = cut;
          length = static_cast<std::size_t>(end - begin);
        }
        return;
      }
      if (!match[0].matched) {  // partial: the bytes up to the end may begin a marker
        search = in_text(match[0].first);
        if (!open) {
          // Not open: the bytes before the possible marker are dropped, and only the partial
          // marker is kept for the next bytes to decide.
          begin = search;
          length = static_cast<std::size_t>(end - begin);
        }
        return;
      }
      const char* m0 = in_text(match[0].first);
      // An empty match at begin would be found again at the same place forever: "x*" on "abc\n"
      // matches empty at begin, opens the entry with search still there, then matches there again.
      // A continuation is exempt, because a marker at its start just closes it without an entry.
      if (open && m0 == begin && !continued_) {
        LOG_ERROR_RL(L"Regex search doesn't make any progress... something wrong with regex pattern.");
        begin = search = end;
        length = 0;
        return;
      }
      // The bytes from begin up to the marker form a finished entry; a marker right at the start
      // of a continuation emits nothing.
      if (open && m0 > begin) Emit(begin, m0, batch);
      continued_ = false;
      begin = m0;
      length = static_cast<std::size_t>(end - begin);
      search = in_text(match[0].second);
      if (length == 0) return;
      open = true;
      // The search now resumes at the end of the match, mid-text; without this an empty "^" match
      // would repeat at begin and trip the no-progress check.
      flags = boost::match_default | boost::match_partial | boost::match_not_bol;
    }
  } catch (const std::exception& e) {
    // Any error from the search drops all unconsumed bytes and the continuation, so the next call
    // starts from a fresh state.
    LOG_ERROR_RL(L"Exception while running regex_search: " << e.what());
    continued_ = false;
    begin = search = end;
    length = 0;
  }
}

void ScriptLogExtractor::Keep(const char* begin, std::size_t length, const char* search, Entries& batch) {
  if (length >= kBufferSize && search > begin && search < begin + length) {
    // An open entry followed by a partial marker with no room to decide the marker: the entry ends here.
    Emit(begin, search, batch);
    // If the held bytes turn out to be no marker, they become an entry of their own, continuing
    // the one just emitted.
    continued_ = true;
    length -= static_cast<std::size_t>(search - begin);
    begin = search;
  }
  if (length >= kBufferSize) {  // a partial marker as long as the buffer: it cannot be decided
    // Every byte is dropped; line_start_ follows their last byte so the next search knows whether
    // it starts a line.
    line_start_ = begin[length - 1] == '\n';
    held_ = search_ = 0;
    return;
  }
  // begin may point into buffer_ itself, so the ranges can overlap.
  std::memmove(buffer_, begin, length);
  search_ = static_cast<std::size_t>(search - begin);
  held_ = length;
}

void ScriptLogExtractor::Flush(const char* begin, const char* end, Entries& batch) {
  Emit(begin, end, batch);
  continued_ = true;
  // Reads end[-1], so the range must be non-empty; every caller passes one that is.
  line_start_ = end[-1] == '\n';
  held_ = search_ = 0;
}

void ScriptLogExtractor::Deliver(Entries& batch) {
  if (batch.empty()) return;
  Entries out;
  // The handler gets a list of its own, and batch is left empty.
  out.swap(batch);
  handler_(std::move(out));
}

void ScriptLogExtractor::Extract(const char* data, std::size_t size, bool force) {
  Entries batch;
  try {
    // Entries found before an exception are still handed over before it propagates.
    ExtractInto(data, size, force, batch);
  } catch (...) {
    Deliver(batch);
    throw;
  }
  Deliver(batch);
}

void ScriptLogExtractor::ExtractInto(const char* data, std::size_t size, bool force, Entries& batch) {
  if (data == nullptr || size == 0) {
    // search_ above zero means a marker matched at the buffer start, so an entry is open there.
    if (force && held_ > 0 && (search_ > 0 || continued_)) Flush(buffer_, buffer_ + held_, batch);
    return;
  }
  while (held_ > 0) {
    // Tops up the buffer so the held bytes can be decided with the new ones; the rest of the data
    // waits for the next round. Example: 16000 held bytes and 1000 new bytes copy 384 now.
    std::size_t n = std::min(size, kBufferSize - held_);
    std::memcpy(buffer_ + held_, data, n);
    data += n;
    size -= n;
    held_ += n;
    const char* begin = buffer_;
    std::size_t length = held_;
    const char* search = buffer_ + search_;
    const char* const old_search = search;
    Split(begin, length, search, batch);
    // line_start_ describes the byte before search, so it changes only when search moved.
    if (search > old_search) line_start_ = search[-1] == '\n';
    // The buffer was wholly consumed, so any remaining data is searched where it lies, without a
    // copy.
    if (length == 0) {
      held_ = search_ = 0;
      if (size == 0) return;
      break;
    }
    // Forced on the last bytes: an open entry goes out with everything held, including any partial
    // marker.
    if (size == 0 && force && (begin < search || continued_)) {
      Flush(begin, buffer_ + held_, batch);
      return;
    }
    // Keep either holds fewer than kBufferSize bytes or empties the buffer, so each round makes
    // progress.
    Keep(begin, length, search, batch);
    if (size == 0) return;
  }
  // The buffer is empty here, so the new bytes are searched in place and only their unconsumed
  // rest is copied by Keep.
  const char* begin = data;
  std::size_t length = size;
  const char* search = data;
  Split(begin, length, search, batch);
  if (search > data) line_start_ = search[-1] == '\n';
  if (length == 0) return;
  // With nothing held before these bytes, an entry to flush exists only after a marker found in
  // them or as a continuation.
  if (force && (begin < search || continued_)) {
    Flush(begin, data + size, batch);
    return;
  }
  Keep(begin, length, search, batch);
}
