#include "common/flatlog/flog_recording_stream.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ios>
#include <locale>
#include <streambuf>
#include <string>

namespace norvane {

namespace {

typedef std::codecvt<wchar_t, char, std::mbstate_t> Decoder;
typedef std::char_traits<wchar_t> Traits;

const std::size_t kReadBytes = 65536;
const std::size_t kAreaChars = 4096;
const wchar_t kByteOrderMark = 0xFEFF;

// Reads up to size bytes at offset into out's end; the number read, or -1 on an error.
ssize_t ReadAt(int fd, std::uint64_t offset, std::size_t size, std::vector<char>& out) {
  const std::size_t old = out.size();
  out.resize(old + size);
  ssize_t n;
  do {
    n = ::pread(fd, out.data() + old, size, static_cast<off_t>(offset));
  } while (n < 0 && errno == EINTR);
  out.resize(old + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
  return n;
}

}  // namespace

void (*g_flog_recording_between_reads)() = nullptr;

class FlogRecordingStream::Buffer : public std::basic_streambuf<wchar_t> {
 public:
  Buffer(int fd, const std::locale& locale, bool by_lines)
      : fd_(fd), decoder_(&std::use_facet<Decoder>(locale)), by_lines_(by_lines) {
    pubimbue(locale);
  }

  // Starts the record at `begin` and reads it up to past `position`; false on a read error.
  bool Start(std::uint64_t begin, std::uint64_t position, std::size_t head_size) {
    record_.clear();
    record_begin_ = begin;
    next_ = position;
    decodable_end_ = position;
    state_ = std::mbstate_t();
    setg(nullptr, nullptr, nullptr);
    head_.clear();
    changed_ = false;
    if (Append(static_cast<std::size_t>(position - begin) + kReadBytes) < 0) return false;
    if (g_flog_recording_between_reads != nullptr) g_flog_recording_between_reads();
    // Read after the data, so that a file rewritten before the data was read shows a head of its own.
    if (ReadAt(fd_, 0, head_size, head_) < 0) return false;
    // A record from the file's start holds its head as the data was read. Another head now means that the
    // file was truncated and written again after that read: what lies past the record is the new content's,
    // and would be taken for the rest of the data. The record keeps what it read, with the head it read
    // it with, and nothing more is read.
    if (record_begin_ == 0) {
      const std::size_t held = std::min(head_size, record_.size());
      if (head_.size() < held || !std::equal(record_.begin(), record_.begin() + held, head_.begin())) {
        head_.assign(record_.begin(), record_.begin() + held);
        changed_ = true;
      }
    }
    return true;
  }

  // Steps over a byte-order mark in the first bytes read. They are decoded apart from the stream's reads,
  // which would take a first line still being written for a whole one.
  void SkipByteOrderMark() {
    const char* const from = record_.data() + (next_ - record_begin_);
    const char* const from_end = record_.data() + record_.size();
    std::mbstate_t state = state_;
    const char* from_next = from;
    wchar_t first = 0;
    wchar_t* to_next = &first;
    decoder_->in(state, from, from_end, from_next, &first, &first + 1, to_next);
    if (to_next != &first + 1 || first != kByteOrderMark) return;
    next_ += static_cast<std::uint64_t>(from_next - from);
    state_ = state;
  }

  const std::vector<char>& head() const { return head_; }
  bool changed() const { return changed_; }

  bool Recorded(std::uint64_t from, std::uint64_t to, std::vector<char>& out) const {
    if (from > to || from < record_begin_ || to > RecordEnd()) return false;
    const auto first = record_.begin() + static_cast<std::ptrdiff_t>(from - record_begin_);
    out.assign(first, first + static_cast<std::ptrdiff_t>(to - from));
    return true;
  }

  void ForgetBefore(std::uint64_t offset) {
    // What is still to be told or decoded stays.
    offset = std::min(offset, gptr() < egptr() ? area_byte_ : next_);
    if (offset <= record_begin_) return;
    const std::size_t drop =
        static_cast<std::size_t>(std::min<std::uint64_t>(offset - record_begin_, record_.size()));
    record_.erase(record_.begin(), record_.begin() + static_cast<std::ptrdiff_t>(drop));
    record_begin_ += drop;
  }

 protected:
  int_type underflow() override {
    if (gptr() < egptr()) return Traits::to_int_type(*gptr());
    for (;;) {
      if (next_ < decodable_end_) {
        const char* from = record_.data() + (next_ - record_begin_);
        const char* const from_end = record_.data() + (decodable_end_ - record_begin_);
        std::mbstate_t state = state_;
        const char* from_next = from;
        wchar_t* to_next = area_;
        const std::codecvt_base::result result =
            decoder_->in(state, from, from_end, from_next, area_, area_ + kAreaChars, to_next);
        if (result == std::codecvt_base::error || result == std::codecvt_base::noconv) {
          throw std::ios_base::failure("Invalid byte sequence in a log file.");
        }
        if (to_next != area_) {
          area_byte_ = next_;
          area_state_ = state_;
          next_ += static_cast<std::uint64_t>(from_next - from);
          state_ = state;
          setg(area_, area_, to_next);
          return Traits::to_int_type(*gptr());
        }
        if (from_next != from) {
          // Bytes that only changed the decoder's state.
          next_ += static_cast<std::uint64_t>(from_next - from);
          state_ = state;
          continue;
        }
      }
      // The data ends here or inside a character: more from the file, when it has more.
      if (!ReadMore()) return Traits::eof();
    }
  }

  pos_type seekoff(off_type offset, std::ios_base::seekdir direction, std::ios_base::openmode) override {
    if (offset != 0 || direction != std::ios_base::cur) return pos_type(off_type(-1));
    if (gptr() == egptr()) return Position(next_, state_);
    // Inside the decoded characters: decode the ones taken again to learn the bytes they took.
    const std::size_t taken = static_cast<std::size_t>(gptr() - eback());
    const char* from = record_.data() + (area_byte_ - record_begin_);
    std::mbstate_t state = area_state_;
    const char* from_next = from;
    wchar_t scratch[kAreaChars];
    wchar_t* to_next = scratch;
    decoder_->in(state, from, record_.data() + record_.size(), from_next, scratch, scratch + taken, to_next);
    if (static_cast<std::size_t>(to_next - scratch) != taken) return pos_type(off_type(-1));
    return Position(area_byte_ + static_cast<std::uint64_t>(from_next - from), state);
  }

  pos_type seekpos(pos_type position, std::ios_base::openmode) override {
    const off_type offset = position;
    if (offset < 0) return pos_type(off_type(-1));
    const auto byte = static_cast<std::uint64_t>(offset);
    if (byte < record_begin_ || byte > RecordEnd()) {
      record_.clear();
      record_begin_ = byte;
      decodable_end_ = byte;
    }
    next_ = byte;
    state_ = position.state();
    setg(nullptr, nullptr, nullptr);
    return position;
  }

 private:
  std::uint64_t RecordEnd() const { return record_begin_ + record_.size(); }

  // Reads up to size more bytes at the end of the record; the number read or -1. Once the file's head
  // differs from the one read at the start, it has been truncated and written again: nothing more is read,
  // and the bytes just read, which may be the new content's, are dropped.
  ssize_t Append(std::size_t size) {
    if (changed_) return 0;
    const std::size_t old = record_.size();
    ssize_t n = ReadAt(fd_, RecordEnd(), size, record_);
    if (n > 0 && !head_.empty()) {
      std::vector<char> head;
      ReadAt(fd_, 0, head_.size(), head);
      const std::size_t common = std::min(head.size(), head_.size());
      if (head.size() < head_.size() || !std::equal(head.begin(), head.begin() + common, head_.begin())) {
        changed_ = true;
        record_.resize(old);
        n = 0;
      }
    }
    if (n > 0) {
      if (!by_lines_) decodable_end_ = RecordEnd();
      for (std::size_t i = record_.size(); by_lines_ && i > old; --i) {
        if (record_[i - 1] == '\n') {
          decodable_end_ = std::max(decodable_end_, record_begin_ + i);
          break;
        }
      }
    }
    return n;
  }

  // False at the end of the file. Data that ends inside a line (a writer's line cut between two of its
  // writes) is decoded to its end, without waiting for the rest: the reader holds such a line back itself.
  // In a file that was rewritten meanwhile, the rest of that line is not in this file any more, and the cut
  // line stays unread.
  bool ReadMore() {
    if (Append(kReadBytes) > 0) return true;
    if (changed_ || !by_lines_ || decodable_end_ == RecordEnd()) return false;
    // The line ends here, for now.
    decodable_end_ = RecordEnd();
    return true;
  }

  static pos_type Position(std::uint64_t byte, const std::mbstate_t& state) {
    pos_type position{off_type(byte)};
    position.state(state);
    return position;
  }

  const int fd_;
  const Decoder* const decoder_;
  std::vector<char> record_;  // the bytes read, from record_begin_ on
  std::uint64_t record_begin_ = 0;
  std::uint64_t next_ = 0;       // where decoding goes on, after the characters in the get area
  std::mbstate_t state_{};       // the decoder's state at next_
  std::uint64_t area_byte_ = 0;  // where the characters in the get area start
  std::mbstate_t area_state_{};
  const bool by_lines_;  // decoded up to the last line feed read (a single-byte one) until the data ends
  std::uint64_t decodable_end_ = 0;  // where the bytes handed to the decoder end
  std::vector<char> head_;           // the file's first bytes as the pass found them
  bool changed_ = false;             // the file no longer holds that head
  wchar_t area_[kAreaChars];
};

FlogRecordingStream::FlogRecordingStream() : std::basic_istream<wchar_t>(nullptr) {}

FlogRecordingStream::~FlogRecordingStream() = default;

void FlogRecordingStream::Open(int fd, std::uint64_t position, std::size_t before, FlogDecoding decoding) {
  this->clear();
  std::vector<char> lead;
  const bool readable = ReadAt(fd, 0, 2, lead) >= 0;
  const std::locale locale = FlogDecoderLocale(decoding, std::string(lead.begin(), lead.end()));
  std::unique_ptr<Buffer> buffer(
      new Buffer(fd, locale, decoding != kFlogUtf16LE && decoding != kFlogUtf16BE));
  this->rdbuf(buffer.get());
  buffer_.swap(buffer);
  buffer.reset();
  std::basic_ios<wchar_t>::imbue(locale);
  const std::uint64_t begin = position - std::min<std::uint64_t>(before, position);
  if (!readable || !buffer_->Start(begin, position, before)) {
    this->setstate(std::ios_base::failbit);
    return;
  }
  if (decoding != kFlogBytes && position == 0) buffer_->SkipByteOrderMark();
}

const std::vector<char>& FlogRecordingStream::Head() const {
  static const std::vector<char> kNone;
  return buffer_ ? buffer_->head() : kNone;
}

bool FlogRecordingStream::FileChanged() const { return buffer_ && buffer_->changed(); }

bool FlogRecordingStream::Recorded(std::uint64_t from, std::uint64_t to, std::vector<char>& out) const {
  return buffer_ && buffer_->Recorded(from, to, out);
}

void FlogRecordingStream::ForgetBefore(std::uint64_t offset) {
  if (buffer_) buffer_->ForgetBefore(offset);
}

}  // namespace norvane
