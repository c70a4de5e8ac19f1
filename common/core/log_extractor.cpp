#include "common/core/log_extractor.h"

#include <algorithm>
#include <atomic>
#include <boost/thread/thread.hpp>
#include <cstring>
#include <vector>

#include "common/core/line_ends.h"
#include "common/utils/text_conv.h"

namespace {

typedef std::basic_istream<wchar_t> WideStream;
typedef std::char_traits<wchar_t> Traits;
typedef Traits::pos_type StreamPos;
typedef std::codecvt<wchar_t, char, std::mbstate_t> CodeCvt;

const std::size_t kNone = static_cast<std::size_t>(-1);

std::atomic<std::uint64_t> g_waits_made{0};

StreamPos TellPos(WideStream& stream) {
  return stream.rdbuf()->pubseekoff(0, std::ios_base::cur, std::ios_base::in);
}

std::int64_t TellBytes(WideStream& stream) { return static_cast<std::int64_t>(TellPos(stream)); }

// Seeks to a byte offset with the decoder state that goes with it: a state-dependent decoder (UTF-16 with
// the byte order that the file's mark chose) keeps that state, except at offset 0, where it starts afresh.
bool SeekBytes(WideStream& stream, std::int64_t offset, const std::mbstate_t& state) {
  stream.clear();
  if (offset < 0) return false;
  StreamPos pos{std::streamoff(offset)};
  if (offset > 0) pos.state(state);
  return stream.rdbuf()->pubseekpos(pos, std::ios_base::in) != StreamPos(std::streamoff(-1));
}

// Characters that a decoder may produce from bytes that do not encode them: replacements of malformed
// input, surrogates and values beyond Unicode.
bool MayBeReplacement(wchar_t c) {
  const auto u = static_cast<std::uint32_t>(c);
  return u == 0xFFFD || (u >= 0xD800 && u <= 0xDFFF) || u > 0x10FFFF;
}

bool IsBlank(wchar_t c) {
  const auto u = static_cast<std::uint32_t>(c);
  return u <= 32 || u == 127;
}

// Leading and trailing blanks and control characters removed.
std::wstring TrimEntry(const wchar_t* begin, const wchar_t* end) {
  while (begin < end && IsBlank(*begin)) ++begin;
  while (end > begin && IsBlank(end[-1])) --end;
  return std::wstring(begin, end);
}

// Where the piece of an entry that starts at begin ends: kMaxEntryChars after its leading blanks, or at
// end when the rest fits.
const wchar_t* PieceEnd(const wchar_t* begin, const wchar_t* end) {
  const wchar_t* text = begin;
  while (text < end && IsBlank(*text)) ++text;
  return static_cast<std::size_t>(end - text) > LogExtractor::kMaxEntryChars
             ? text + LogExtractor::kMaxEntryChars
             : end;
}

// The byte offsets in the file of the characters in the buffer. Every read adds a run of characters whose
// first and last byte offsets the stream told exactly. Offsets inside a run come from re-encoding its
// characters when the run re-encodes to exactly its byte count and holds no character that a decoder
// makes from other bytes (so every character re-encodes to the bytes it was decoded from); otherwise the
// stream is sought back to a known offset and the characters are read again, which is exact whatever the
// input held.
class BytePositions {
 public:
  BytePositions(WideStream& stream, const wchar_t* buffer) : stream_(stream), buffer_(buffer) {
    try {
      codecvt_ = &std::use_facet<CodeCvt>(stream.rdbuf()->getloc());
    } catch (const std::bad_cast&) {
      codecvt_ = nullptr;
    }
    profile_ = Probe();
  }

  void AddRun(std::size_t begin, std::size_t end, std::int64_t byte_begin, std::int64_t byte_end) {
    if (begin == end) return;
    runs_.push_back(Run{begin, end, byte_begin, byte_end, kUnknown, begin, byte_begin});
  }

  void Clear() { runs_.clear(); }

  // The byte offset of buffer position `pos` (0 to the end of the last run); -1 when unknown.
  std::int64_t At(std::size_t pos) {
    for (Run& run : runs_) {
      if (pos > run.end) continue;
      if (run.byte_begin < 0 || run.byte_end < 0) return -1;
      if (pos == run.begin) return run.byte_begin;
      if (pos == run.end) return run.byte_end;
      if (pos < run.anchor) {
        run.anchor = run.begin;
        run.anchor_byte = run.byte_begin;
      }
      if (run.clean == kUnknown) run.clean = IsClean(run) ? kClean : kDirty;
      const std::int64_t bytes =
          run.clean == kClean ? EncodedBytes(run.anchor, pos) : ReadBytes(run.anchor_byte, pos - run.anchor);
      if (bytes < 0) return -1;
      run.anchor = pos;
      run.anchor_byte += bytes;
      return run.anchor_byte;
    }
    return -1;
  }

  // The characters before `pos` leave the buffer; the rest moves to its start.
  void DropBefore(std::size_t pos) {
    const std::int64_t start = At(pos);
    std::vector<Run> kept;
    for (const Run& run : runs_) {
      if (run.end <= pos) continue;
      Run moved = run;
      if (moved.begin < pos) {
        moved.begin = pos;
        moved.byte_begin = start;
        moved.clean = kUnknown;
      }
      if (moved.anchor < moved.begin) {
        moved.anchor = moved.begin;
        moved.anchor_byte = moved.byte_begin;
      }
      moved.begin -= pos;
      moved.end -= pos;
      moved.anchor -= pos;
      kept.push_back(moved);
    }
    runs_.swap(kept);
  }

  // The stream's position after the last character read, where reading must continue. Its decoder state
  // goes with every offset sought.
  void SetReadPosition(const StreamPos& pos) {
    read_position_ = static_cast<std::int64_t>(pos);
    state_ = pos.state();
  }
  std::int64_t ReadPosition() const { return read_position_; }

  bool Seek(std::int64_t offset) { return SeekBytes(stream_, offset, state_); }

 private:
  enum { kUnknown, kClean, kDirty };
  struct Run {
    std::size_t begin, end;
    std::int64_t byte_begin, byte_end;
    int clean;
    std::size_t anchor;  // a position in the run whose byte offset is known
    std::int64_t anchor_byte;
  };

  bool IsClean(const Run& run) const {
    for (std::size_t i = run.begin; i < run.end; ++i) {
      if (MayBeReplacement(buffer_[i])) return false;
    }
    return EncodedBytes(run.begin, run.end) == run.byte_end - run.byte_begin;
  }

  // How the facet encodes: as UTF-8 or UTF-16 (then counted here, which is much faster than the facet),
  // or otherwise.
  enum Profile { kOther, kUtf8, kUtf16 };

  Profile Probe() const {
    if (codecvt_ == nullptr) return kOther;
    static const wchar_t kProbe[] = {L'A', L'\u00e9', L'\u20ac', static_cast<wchar_t>(0x1F600)};
    int lengths[4];
    for (int i = 0; i < 4; ++i) {
      char bytes[16];
      std::mbstate_t state = std::mbstate_t();
      const wchar_t* from_next = nullptr;
      char* to_next = nullptr;
      if (codecvt_->out(state, kProbe + i, kProbe + i + 1, from_next, bytes, bytes + sizeof bytes, to_next) !=
          std::codecvt_base::ok) {
        return kOther;
      }
      lengths[i] = static_cast<int>(to_next - bytes);
    }
    if (lengths[0] == 1 && lengths[1] == 2 && lengths[2] == 3 && lengths[3] == 4) return kUtf8;
    if (lengths[0] == 2 && lengths[1] == 2 && lengths[2] == 2 && lengths[3] == 4) return kUtf16;
    return kOther;
  }

  // Bytes of the characters [from, to) encoded by the stream's facet; -1 when they cannot be encoded.
  std::int64_t EncodedBytes(std::size_t from, std::size_t to) const {
    if (profile_ != kOther) {
      std::int64_t total = 0;
      for (std::size_t i = from; i < to; ++i) {
        const auto u = static_cast<std::uint32_t>(buffer_[i]);
        if (profile_ == kUtf16) {
          total += u < 0x10000 ? 2 : 4;
        } else {
          total += u < 0x80 ? 1 : u < 0x800 ? 2 : u < 0x10000 ? 3 : 4;
        }
      }
      return total;
    }
    if (codecvt_ == nullptr) return -1;
    char bytes[4096];
    std::int64_t total = 0;
    std::mbstate_t state = std::mbstate_t();
    const wchar_t* next = buffer_ + from;
    const wchar_t* const end = buffer_ + to;
    while (next < end) {
      const wchar_t* from_next = next;
      char* to_next = bytes;
      const std::codecvt_base::result r =
          codecvt_->out(state, next, end, from_next, bytes, bytes + sizeof bytes, to_next);
      if (r == std::codecvt_base::error || r == std::codecvt_base::noconv) return -1;
      if (from_next == next && to_next == bytes) return -1;
      total += to_next - bytes;
      next = from_next;
    }
    return total;
  }

  // Reads `count` characters again from byte offset `from` and returns the bytes they took; the stream
  // goes back to the read position afterwards.
  std::int64_t ReadBytes(std::int64_t from, std::size_t count) {
    if (!Seek(from)) return -1;
    wchar_t scratch[4096];
    std::size_t left = count;
    while (left > 0 && stream_.read(scratch, std::min(left, sizeof scratch / sizeof scratch[0]))) {
      left -= static_cast<std::size_t>(stream_.gcount());
    }
    if (left > 0) left -= std::min(left, static_cast<std::size_t>(stream_.gcount()));
    stream_.clear();
    const std::int64_t end = TellBytes(stream_);
    Seek(read_position_);
    if (left > 0 || end < 0) return -1;
    return end - from;
  }

  WideStream& stream_;
  const wchar_t* buffer_;
  const CodeCvt* codecvt_;
  Profile profile_;
  std::vector<Run> runs_;
  std::int64_t read_position_ = -1;
  std::mbstate_t state_{};
};

// One call of LogExtractor::Extract.
class Extraction {
 public:
  // `continuation` is the byte offset where the last call left an entry open that it delivered in part,
  // -1 for none: reading that starts there goes on with that entry.
  Extraction(const LogExtractor& owner, WideStream& stream, std::int64_t continuation)
      : owner_(owner),
        stream_(stream),
        buffer_(LogExtractor::kBufferChars),
        positions_(stream, buffer_.data()),
        last_delivery_(owner.clock()) {
    stream_.clear();
    const StreamPos start = TellPos(stream_);
    positions_.SetReadPosition(start);
    batch_start_offset_ = static_cast<std::int64_t>(start);
    continued_ = continuation >= 0 && batch_start_offset_ == continuation;
  }

  void Run();
  // The normal end: puts back an unfinished entry, then delivers what is left. Returns where the stream
  // was put back when that is inside an entry delivered in part, else -1.
  std::int64_t Finish();
  // The end by exception: delivers what is left and leaves the stream at the first entry not delivered.
  void Abort() noexcept;
  // The call kept back an entry that ends inside a line.
  bool held_cut_line() const { return held_cut_line_; }

 private:
  std::size_t ReadChars(wchar_t* destination, std::size_t wanted);
  std::size_t TakeAvailable(wchar_t* destination, std::size_t room);
  // Adds the pending entry up to buffer position `end`, in pieces when it is longer than one; the pending
  // start becomes `next_pending`.
  void AddUpTo(std::size_t end, std::size_t next_pending);
  // Adds the pieces of the pending entry that lie wholly before buffer position `end`, which the entry
  // reaches at least; the pending start moves after them. True when it added any.
  bool AddPiecesBefore(std::size_t end);
  void Add(const wchar_t* begin, const wchar_t* end, std::size_t boundary);
  void Deliver();
  // Where the text to carry into the next pass begins.
  std::size_t KeepFrom() const { return continued_ && pending_ > 0 ? pending_ - 1 : pending_; }
  void ResolveBatchEnd() {
    if (batch_end_ != kNone) {
      batch_end_offset_ = positions_.At(batch_end_);
      batch_end_ = kNone;
    }
  }

  const LogExtractor& owner_;
  WideStream& stream_;
  std::vector<wchar_t> buffer_;
  // The buffer's text as the marker is searched in it (line_ends::CopyForSearch), when searched_copy_; else
  // the marker is searched in the buffer itself. Allocated when first needed.
  std::vector<wchar_t> search_;
  bool searched_copy_ = false;
  BytePositions positions_;
  std::size_t carried_ = 0;
  std::size_t pending_ = kNone;  // where the entry being collected starts
  // The text read goes on with an entry that was delivered in part. Carried from an earlier pass, it comes
  // after the character before it, which the buffer keeps first for the context of the marker search.
  bool continued_ = false;

  LogExtractor::Entries batch_;
  std::chrono::steady_clock::time_point last_delivery_;
  std::int64_t batch_start_offset_;     // where the batch's first entry can be read again
  std::size_t batch_end_ = kNone;       // buffer position after the batch's last entry, until resolved
  std::int64_t batch_end_offset_ = -1;  // byte offset after the batch's last entry
  bool held_cut_line_ = false;
};

// Characters are taken from the stream buffer only as far as it has decoded them, and the position after
// the last one is told before the buffer looks for more input: at the end of the data a writer may have
// written part of a character, which the buffer would then count into its position (or report as an
// error). Such bytes stay unread until the rest arrives.
std::size_t Extraction::ReadChars(wchar_t* destination, std::size_t wanted) {
  stream_.clear();
  const std::int64_t start = positions_.ReadPosition();
  if (wanted == 0) return 0;
  std::size_t got = 0;
  std::uint64_t waits = 0;
  bool waited = false;
  try {
    for (;;) {
      const std::size_t n = TakeAvailable(destination + got, wanted - got);
      if (n > 0) {
        got += n;
        positions_.SetReadPosition(TellPos(stream_));
        waited = false;
        if (got == wanted) return got;
        continue;
      }
      // Only a line cut between two of its writer's writes is worth a wait.
      if (got == 0 || waits >= owner_.read_retries || waited || destination[got - 1] == L'\n') return got;
      g_waits_made.fetch_add(1, std::memory_order_relaxed);
      boost::this_thread::sleep_for(boost::chrono::milliseconds(LogExtractor::kRetryWait.count()));
      ++waits;
      waited = true;
    }
  } catch (const boost::thread_interrupted&) {
    // What this call read is not taken: the next call reads it again.
    positions_.Seek(start);
    positions_.SetReadPosition(TellPos(stream_));
    throw;
  }
}

std::size_t Extraction::TakeAvailable(wchar_t* destination, std::size_t room) {
  std::basic_streambuf<wchar_t>& buffer = *stream_.rdbuf();
  try {
    if (Traits::eq_int_type(buffer.sgetc(), Traits::eof())) return 0;
  } catch (const std::ios_base::failure&) {
    return 0;  // the data ends inside a character
  }
  // With a character available, in_avail() is the number the buffer holds decoded.
  const std::streamsize available = buffer.in_avail();
  if (available <= 0) return 0;
  return static_cast<std::size_t>(
      buffer.sgetn(destination, static_cast<std::streamsize>(std::min<std::size_t>(room, available))));
}

void Extraction::AddUpTo(std::size_t end, std::size_t next_pending) {
  AddPiecesBefore(end);
  // The entry leaves the pending text before it joins the batch, so that a delivery that throws leaves
  // the stream after it.
  const std::size_t begin = pending_;
  pending_ = next_pending;
  Add(buffer_.data() + begin, buffer_.data() + end, end);
}

bool Extraction::AddPiecesBefore(std::size_t end) {
  const wchar_t* const text = buffer_.data();
  bool added = false;
  for (;;) {
    const std::size_t cut = static_cast<std::size_t>(PieceEnd(text + pending_, text + end) - text);
    if (cut == end) return added;
    const std::size_t begin = pending_;
    pending_ = cut;
    Add(text + begin, text + cut, cut);
    added = true;
  }
}

void Extraction::Add(const wchar_t* begin, const wchar_t* end, std::size_t boundary) {
  batch_end_ = boundary;
  std::wstring entry = TrimEntry(begin, end);
  if (entry.empty()) return;
  batch_.push_back(std::move(entry));
  if (batch_.size() >= LogExtractor::kBatchEntries ||
      owner_.clock() - last_delivery_ >= LogExtractor::kBatchInterval) {
    Deliver();
  }
}

void Extraction::Deliver() {
  ResolveBatchEnd();
  owner_.entries_handler(batch_, batch_end_offset_);
  batch_.clear();
  batch_start_offset_ = batch_end_offset_;
  last_delivery_ = owner_.clock();
}

void Extraction::Run() {
  wchar_t* const buffer = buffer_.data();
  for (;;) {
    boost::this_thread::interruption_point();
    if (owner_.stop_condition && owner_.stop_condition()) return;

    const std::int64_t read_start = positions_.ReadPosition();
    const std::size_t n = ReadChars(buffer + carried_, LogExtractor::kBufferChars - carried_);
    positions_.AddRun(carried_, carried_ + n, read_start, positions_.ReadPosition());
    const std::size_t total = carried_ + n;
    if (total == 0) return;
    // The search copy is made when the text needs one; the last carried character is copied again, as a
    // CR there may now have its line feed.
    const std::size_t copy_from = searched_copy_ && carried_ > 0 ? carried_ - 1 : 0;
    if (searched_copy_ || line_ends::NeedsSearchCopy(buffer + carried_, buffer + total)) {
      search_.resize(LogExtractor::kBufferChars);
      line_ends::CopyForSearch(buffer + copy_from, buffer + total, search_.data() + copy_from);
      searched_copy_ = true;
    }
    const wchar_t* const text = searched_copy_ ? search_.data() : buffer;
    const bool full = total == LogExtractor::kBufferChars;

    std::size_t marker_end;
    bool continuation = continued_;
    // The first search after the current marker: its end is not a line start (so that an empty marker
    // does not match there again), while a continuation goes on in the context of the character before it.
    boost::match_flag_type flags = boost::match_not_bol | boost::match_partial;
    if (continued_) {
      continued_ = false;
      // The first pass of a call has not read the character before: it is taken as no line or word start.
      const bool context = carried_ > 0;
      pending_ = context ? 1 : 0;
      marker_end = pending_;
      flags = context ? boost::match_prev_avail | boost::match_partial
                      : boost::match_not_bol | boost::match_not_bow | boost::match_partial;
    } else {
      boost::wcmatch match;
      if (!boost::regex_search(text, text + total, match, owner_.event_marker, boost::match_default)) {
        ResolveBatchEnd();
        carried_ = 0;
        searched_copy_ = false;
        pending_ = kNone;
        positions_.Clear();
        if (!full) return;
        continue;
      }
      pending_ = static_cast<std::size_t>(match[0].first - text);
      marker_end = static_cast<std::size_t>(match[0].second - text);
    }
    for (;;) {
      boost::wcmatch next;
      const bool found =
          boost::regex_search(text + marker_end, text + total, next, owner_.event_marker, flags);
      flags = boost::match_not_bol | boost::match_partial;
      const std::size_t start = found ? static_cast<std::size_t>(next[0].first - text) : total;
      if (found && next[0].matched) {
        // An empty marker that matches where the entry starts makes no progress; a marker right at the
        // start of a continuation ends it without text of its own.
        if (start == pending_ && !(continuation && next[0].second > next[0].first)) {
          pending_ = kNone;
          break;
        }
        if (start > pending_) AddUpTo(start, start);
        pending_ = start;
        continuation = false;
        marker_end = static_cast<std::size_t>(next[0].second - text);
        continue;
      }
      // The data ends inside a possible marker (start) or without any further marker (total).
      if (start == pending_) {
        pending_ = kNone;
        break;
      }
      if (!full) {
        // The data ends inside a line: its writer has not written the rest yet. The entry waits in the
        // file, whole, for a later call, unless the owner takes it as it stands.
        if (owner_.hold_cut_lines && buffer[total - 1] != L'\n') {
          continued_ = AddPiecesBefore(total) || continuation;
          held_cut_line_ = true;
          break;
        }
        AddUpTo(total, kNone);
        break;
      }
      // The entry does not end within the buffer: what it holds beyond one piece goes out in pieces now,
      // and the rest stays pending as a continuation. When the pending text would fill the whole buffer,
      // it goes out up to here as well, so that the next read has room.
      continued_ = AddPiecesBefore(start) || continuation;
      if (KeepFrom() == 0) {
        AddUpTo(start, start);
        continued_ = true;
      }
      break;
    }

    ResolveBatchEnd();
    if (pending_ == kNone) {
      carried_ = 0;
      searched_copy_ = false;
      positions_.Clear();
    } else {
      const std::size_t keep = KeepFrom();
      carried_ = total - keep;
      positions_.DropBefore(keep);
      std::memmove(buffer, buffer + keep, carried_ * sizeof(wchar_t));
      // The copy goes on only while the carried text needs it.
      searched_copy_ = searched_copy_ && line_ends::NeedsSearchCopy(buffer, buffer + carried_);
      if (searched_copy_) std::memmove(search_.data(), search_.data() + keep, carried_ * sizeof(wchar_t));
      pending_ -= keep;
    }
    if (!full) return;
  }
}

std::int64_t Extraction::Finish() {
  // Back to the unfinished entry, or to the end of the last whole character read.
  const std::int64_t resume = pending_ != kNone ? positions_.At(pending_) : positions_.ReadPosition();
  if (resume >= 0) positions_.Seek(resume);
  if (!batch_.empty()) {
    try {
      Deliver();
    } catch (...) {
      positions_.Seek(batch_start_offset_);
      throw;
    }
  }
  return continued_ ? resume : -1;
}

void Extraction::Abort() noexcept {
  try {
    std::int64_t resume = pending_ != kNone ? positions_.At(pending_) : positions_.ReadPosition();
    if (!batch_.empty()) {
      try {
        Deliver();
      } catch (...) {
        resume = batch_start_offset_;
      }
    }
    if (resume >= 0) positions_.Seek(resume);
  } catch (...) {
    // The stream itself failed; its position stays as it is.
  }
}

}  // namespace

constexpr std::size_t LogExtractor::kBufferChars;
constexpr std::size_t LogExtractor::kMaxEntryChars;
constexpr std::size_t LogExtractor::kBatchEntries;
constexpr std::chrono::nanoseconds LogExtractor::kBatchInterval;
constexpr std::chrono::milliseconds LogExtractor::kRetryWait;

void LogExtractor::Extract(std::basic_istream<wchar_t>& stream) const {
  Extraction extraction(*this, stream, continuation_);
  continuation_ = -1;
  held_cut_line_ = false;
  try {
    extraction.Run();
  } catch (...) {
    extraction.Abort();
    throw;
  }
  continuation_ = extraction.Finish();
  held_cut_line_ = extraction.held_cut_line();
}

std::uint64_t LogExtractor::WaitsMade() { return g_waits_made.load(std::memory_order_relaxed); }

std::unique_ptr<std::locale> MakeCharsetLocale(const std::wstring& charset) {
  return std::unique_ptr<std::locale>(new std::locale(MakeCharsetCodeCvtLocale(std::locale(), charset)));
}

std::unique_ptr<std::locale> MakeCharsetLocale(const std::wstring& charset, const std::string& file_start) {
  return std::unique_ptr<std::locale>(new std::locale(std::locale(), NewCharsetCodeCvt(charset, file_start)));
}
