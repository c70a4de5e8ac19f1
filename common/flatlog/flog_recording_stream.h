// A followed file's input stream for one collection pass, which keeps the bytes it decoded.
#pragma once

#include <cstdint>
#include <istream>
#include <memory>
#include <vector>

#include "common/flatlog/flog_stream.h"

namespace norvane {

// Called, when set, by every FlogRecordingStream::Open between its read of the data and its read of the
// file's first bytes: tests change the file there.
extern void (*g_flog_recording_between_reads)();

// Decodes a file from an open descriptor as basic_flogifstream does (same decoders, same handling of a
// byte-order mark) and records the raw bytes it reads, so that what a pass bookmarks describes the bytes
// it decoded even when the file is truncated and written again meanwhile. A seek back within the record
// reads the recorded bytes again, never the file; reading past the record reads the file. Positions told
// and sought are byte offsets in the file, with the decoder's state. Belongs to one thread; the
// descriptor must stay open while the stream is used and is not closed by it.
class FlogRecordingStream : public std::basic_istream<wchar_t> {
 public:
  FlogRecordingStream();
  ~FlogRecordingStream() override;
  FlogRecordingStream(const FlogRecordingStream&) = delete;
  FlogRecordingStream& operator=(const FlogRecordingStream&) = delete;

  // Positions the stream at the byte position. The `before` bytes in front of it are read into the record
  // by the same read as the first bytes from the position. Data that ends inside a line (its last byte is
  // not a line feed) is read to its end at once. Never throws: a descriptor that cannot be read leaves the
  // fail bit set.
  void Open(int fd, std::uint64_t position, std::size_t before, FlogDecoding decoding);
  // The file's first `before` bytes (fewer in a shorter file) as read just after the first bytes at the
  // position. Reading ends, as at the end of the file, once the file's first bytes differ from these: it
  // was truncated and written again, and what lies past the record is no longer the content read.
  const std::vector<char>& Head() const;
  // True once reading ended because the file's first bytes changed.
  bool FileChanged() const;
  // The recorded bytes [from, to); false when the record does not hold all of them.
  bool Recorded(std::uint64_t from, std::uint64_t to, std::vector<char>& out) const;
  // The record may drop what lies before the offset: the stream is not sought before it again.
  void ForgetBefore(std::uint64_t offset);

 private:
  class Buffer;
  std::unique_ptr<Buffer> buffer_;
};

}  // namespace norvane
