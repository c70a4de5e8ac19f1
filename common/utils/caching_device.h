// A read cache over a seekable input stream, for readers that make many small seeks and reads (the zip
// reader over a stream).
#pragma once

#include <boost/iostreams/categories.hpp>
#include <boost/iostreams/concepts.hpp>
#include <boost/iostreams/positioning.hpp>
#include <cstdint>
#include <ios>
#include <istream>
#include <memory>
#include <vector>

// Keeps a few cached ranges ("blocks") of the stream, serves reads from them and slides a block forward
// when reading runs on past its end. Misses are served in 1 MiB windows starting 32 KiB before the read
// position; forward gaps of up to 32 KiB behind a block are read through, extending that block.
// The source stream is not owned and must outlive the device. Stream failures and seeks outside the
// stream throw std::runtime_error. Used by one thread at a time.
class CachingDevice {
 public:
  static constexpr std::int64_t kReadMargin = 32768;
  static constexpr std::uint64_t kReadBlockLimit = 1048576;
  static constexpr std::uint64_t kMaxBlockCapacity = 8388608;
  static constexpr std::size_t kMaxBlocksBeforeDrop = 5;

  explicit CachingDevice(std::istream& stream);
  CachingDevice(const CachingDevice&) = delete;
  CachingDevice& operator=(const CachingDevice&) = delete;

  // Returns the number of bytes placed in buffer; 0 at the end of the stream.
  std::streamsize Read(char* buffer, std::streamsize n);
  // Returns the new position. A target beyond the end is accepted only while the size is unknown.
  std::int64_t Seek(std::int64_t offset, std::ios_base::seekdir direction);
  // Caches [start, end) in a new block of capacity min(limit, 8 MiB), leaving out what other blocks hold.
  // The read position is not changed.
  void AddCacheBlock(std::uint64_t start, std::uint64_t end, std::uint64_t limit);

 private:
  // One contiguous range [start, end) of the stream, held in a ring buffer of fixed capacity.
  struct Block {
    Block(std::uint64_t start, std::uint64_t end, std::uint64_t capacity, std::unique_ptr<char[]> buffer);
    void CopyOut(char* destination, std::uint64_t position, std::uint64_t n) const;
    // Appends bytes that follow end; the window slides forward once the capacity is reached.
    void Append(const char* source, std::uint64_t n);

    std::uint64_t start;
    std::uint64_t end;
    std::uint64_t capacity;
    std::uint64_t write_offset;
    std::unique_ptr<char[]> buffer;
  };

  // Serves n bytes at the position from block index onwards and the stream; *fresh receives how many of
  // the leading bytes came straight from the stream.
  std::streamsize ReadFromBlocks(std::size_t index, char* buffer, std::streamsize n, std::streamsize* fresh);
  std::streamsize ReadFromStream(char* buffer, std::streamsize n);
  bool AtKnownEnd() const { return size_known_ && position_ >= size_; }
  void LearnSizeAfterEof();

  std::istream& stream_;
  std::int64_t position_ = 0;
  std::vector<std::unique_ptr<Block>> blocks_;  // ordered by start, never overlapping
  bool size_known_ = false;
  std::int64_t size_ = 0;
};

// Adapts a shared CachingDevice to boost.iostreams, so that a standard input stream can be opened on it.
class BoostCachingDevice : public boost::iostreams::device<boost::iostreams::input_seekable, char> {
 public:
  explicit BoostCachingDevice(std::shared_ptr<CachingDevice> device) : device_(std::move(device)) {}

  std::streamsize read(char* buffer, std::streamsize n);
  std::streampos seek(boost::iostreams::stream_offset offset, std::ios_base::seekdir direction);

 private:
  std::shared_ptr<CachingDevice> device_;
};
