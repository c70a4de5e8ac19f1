/*
 * Implements a read cache over a seekable istream. Read and Seek move a logical position_, and
 * reads are served from sorted, non-overlapping ring-buffer blocks, with the stream filling any
 * bytes no block holds. ReadFromBlocks walks the blocks from a given index, recursing to the next
 * block or to the stream for the rest, and appends stream bytes that directly follow a block onto
 * that block, so sequential reading slides it forward. Each stream read first re-seeks relative to
 * tellg, so the stream's own position doesn't matter. Once the size is learned, at EOF or on an
 * end-relative seek, it clamps seeks, reads and new blocks.
 */
#include "common/utils/caching_device.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>

namespace {

const char* DirectionName(std::ios_base::seekdir direction) {
  if (direction == std::ios_base::beg) return "std::ios_base::beg";
  if (direction == std::ios_base::cur) return "std::ios_base::cur";
  return "std::ios_base::end";
}

// A read that stops at the end sets failbit together with eofbit, so only failures without eofbit
// count as errors.
bool FailedWithoutEof(const std::istream& stream) { return !stream.eof() && (stream.fail() || stream.bad()); }

}  // namespace

// write_offset is the ring index just after end; a full block wraps it to 0, which equals (end -
// start) % capacity whenever the range fits.
CachingDevice::Block::Block(std::uint64_t start, std::uint64_t end, std::uint64_t capacity,
                            std::unique_ptr<char[]> buffer)
    : start(start),
      end(end),
      capacity(capacity),
      write_offset(end - start == capacity ? 0 : end - start),
      buffer(std::move(buffer)) {}

void CachingDevice::Block::CopyOut(char* destination, std::uint64_t position, std::uint64_t n) const {
  if (position < start || position + n > end) {
    throw std::runtime_error("Given buffer is outside of cache boundaries.");
  }
  if (n == 0) return;
  // Counts back from write_offset, which sits just after end. Example: capacity 8, range [10,18),
  // write_offset 3: position 12 gives 12 - 18 + 3 = -3, wrapped to 5.
  std::int64_t index = static_cast<std::int64_t>(position) - static_cast<std::int64_t>(end) +
                       static_cast<std::int64_t>(write_offset);
  if (index < 0) index += static_cast<std::int64_t>(capacity);
  const std::uint64_t first = std::min<std::uint64_t>(n, capacity - static_cast<std::uint64_t>(index));
  std::memcpy(destination, buffer.get() + index, first);
  // The copy continues from the buffer start when the range runs past the physical end.
  if (first < n) std::memcpy(destination + first, buffer.get(), n - first);
}

void CachingDevice::Block::Append(const char* source, std::uint64_t n) {
  if (n == 0) return;
  // Only the last capacity bytes are kept, laid out from index 0, and the window jumps to end at
  // the new end.
  if (n > capacity) {
    end += n;
    start = end - capacity;
    write_offset = 0;
    std::memcpy(buffer.get(), source + (n - capacity), capacity);
    return;
  }
  end += n;
  // Moving start forward drops the oldest bytes, which the ring write below overwrites.
  if (end - start > capacity) start = end - capacity;
  const std::uint64_t first = std::min<std::uint64_t>(n, capacity - write_offset);
  std::memcpy(buffer.get() + write_offset, source, first);
  if (first < n) std::memcpy(buffer.get(), source + first, n - first);
  write_offset = (write_offset + n) % capacity;
}

CachingDevice::CachingDevice(std::istream& stream) : stream_(stream) {}

void CachingDevice::LearnSizeAfterEof() {
  // tellg returns -1 while failbit is set, so the flags are cleared before asking; after a read
  // into the end, the position is the stream size.
  stream_.clear();
  if (!size_known_) {
    size_ = static_cast<std::int64_t>(stream_.tellg());
    size_known_ = true;
  }
}

std::int64_t CachingDevice::Seek(std::int64_t offset, std::ios_base::seekdir direction) {
  std::int64_t target = offset;
  if (direction == std::ios_base::end) {
    if (!size_known_) {
      // This moves the real stream, but later stream reads re-seek relative to tellg.
      stream_.seekg(0, std::ios_base::end);
      size_ = static_cast<std::int64_t>(stream_.tellg());
      stream_.clear();
      // A failed tellg gives -1, leaving the size unknown, and the check below then rejects the
      // end-relative seek.
      size_known_ = size_ >= 0;
    }
    target = offset + size_;
  } else if (direction == std::ios_base::cur) {
    target = offset + position_;
  }
  if (target < 0 || (size_known_ && target > size_) || (direction == std::ios_base::end && !size_known_)) {
    throw std::runtime_error("Cannot seek to given position: offset " + std::to_string(offset) +
                             " relative to " + DirectionName(direction) +
                             ". Position is outside of file boundaries.).");
  }
  position_ = target;
  return position_;
}

std::streamsize CachingDevice::Read(char* buffer, std::streamsize n) {
  if (n <= 0 || AtKnownEnd()) return 0;
  const std::int64_t p = position_;
  // No blocks, or a position before all of them: once five blocks are held the first is dropped,
  // then bytes from 32 KiB before the position to the end of the request are cached.
  if (blocks_.empty() || static_cast<std::uint64_t>(p) < blocks_.front()->start) {
    if (blocks_.size() >= kMaxBlocksBeforeDrop) blocks_.erase(blocks_.begin());
    AddCacheBlock(p > kReadMargin ? p - kReadMargin : 0, p + n, kReadBlockLimit);
    std::streamsize fresh = 0;
    return ReadFromBlocks(0, buffer, n, &fresh);
  }

  // The last block that starts at or before the position.
  std::size_t i = 0;
  while (i + 1 < blocks_.size() && blocks_[i + 1]->start <= static_cast<std::uint64_t>(p)) ++i;
  Block& block = *blocks_[i];
  std::streamsize fresh = 0;
  // At exactly block.end, ReadFromBlocks reads on from the stream and extends this block.
  if (static_cast<std::uint64_t>(p) <= block.end) return ReadFromBlocks(i, buffer, n, &fresh);

  const std::int64_t gap = p - static_cast<std::int64_t>(block.end);
  // A short gap is read through into scratch so the block grows contiguously; e.g. block end 1000,
  // position 5000: 4000 bytes are appended and position_ returns to 5000. A short gap read means
  // EOF, so 0 is returned.
  if (gap <= kReadMargin) {
    position_ = static_cast<std::int64_t>(block.end);
    std::vector<char> scratch(static_cast<std::size_t>(gap));
    if (ReadFromBlocks(i, scratch.data(), gap, &fresh) < gap) return 0;
    return ReadFromBlocks(i, buffer, n, &fresh);
  }
  // A far jump replaces the block with one spanning 32 KiB on each side of the request; starting
  // at index 0 works because non-overlapping blocks are skipped.
  blocks_.erase(blocks_.begin() + static_cast<std::ptrdiff_t>(i));
  AddCacheBlock(p - kReadMargin, p + n + kReadMargin, kReadBlockLimit);
  return ReadFromBlocks(0, buffer, n, &fresh);
}

std::streamsize CachingDevice::ReadFromBlocks(std::size_t index, char* buffer, std::streamsize n,
                                              std::streamsize* fresh) {
  *fresh = 0;
  if (n <= 0 || AtKnownEnd()) return 0;
  if (index >= blocks_.size()) {
    *fresh = ReadFromStream(buffer, n);
    return *fresh;
  }
  Block& block = *blocks_[index];
  const std::uint64_t p = static_cast<std::uint64_t>(position_);
  // A block ending exactly at the position still counts as touching, so reads running past it go
  // through it and extend it.
  if (block.start >= p + static_cast<std::uint64_t>(n) || block.end < p) {
    return ReadFromBlocks(index + 1, buffer, n, fresh);
  }

  std::streamsize done = 0;
  // Later blocks start after this one and are skipped, so these bytes come from the stream; EOF
  // before block.start leaves the position short and throws.
  if (p < block.start) {
    const std::streamsize before = static_cast<std::streamsize>(block.start - p);
    done = ReadFromBlocks(index + 1, buffer, before, fresh);
    if (static_cast<std::uint64_t>(position_) != block.start) {
      throw std::runtime_error(
          "CachingDevice internal error: After reading data preceding cache block read head was not moved to "
          "current block start.");
    }
  }

  const std::uint64_t from_block = std::min<std::uint64_t>(static_cast<std::uint64_t>(n - done),
                                                           block.end - static_cast<std::uint64_t>(position_));
  block.CopyOut(buffer + done, static_cast<std::uint64_t>(position_), from_block);
  position_ += static_cast<std::int64_t>(from_block);
  done += static_cast<std::streamsize>(from_block);
  if (static_cast<std::uint64_t>(position_) < block.end || done == n) return done;

  std::streamsize behind_fresh = 0;
  const std::streamsize behind = ReadFromBlocks(index + 1, buffer + done, n - done, &behind_fresh);
  // Only the leading bytes that came straight from the stream sit right after block.end, so only
  // those are appended.
  block.Append(buffer + done, static_cast<std::uint64_t>(behind_fresh));
  return done + behind;
}

std::streamsize CachingDevice::ReadFromStream(char* buffer, std::streamsize n) {
  if (AtKnownEnd()) return 0;
  // Seek and AddCacheBlock also move the stream, so it is resynced before reading.
  const std::int64_t at = static_cast<std::int64_t>(stream_.tellg());
  if (at != position_) {
    stream_.seekg(position_ - at, std::ios_base::cur);
    if (FailedWithoutEof(stream_)) throw std::runtime_error("Failed to seek to read block start in stream.");
  }
  stream_.read(buffer, n);
  const std::streamsize count = stream_.gcount();
  // Hitting EOF is a normal short read: the count is kept and the size becomes known.
  if (stream_.eof()) {
    position_ += count;
    LearnSizeAfterEof();
    return count;
  }
  if (stream_.fail() || stream_.bad()) throw std::runtime_error("Failed to read a block in stream.");
  position_ += count;
  return count;
}

void CachingDevice::AddCacheBlock(std::uint64_t start, std::uint64_t end, std::uint64_t limit) {
  if (size_known_) {
    // Ranges at or past a known end add nothing; otherwise end is clamped to the size.
    if (start >= static_cast<std::uint64_t>(size_)) return;
    end = std::min<std::uint64_t>(end, static_cast<std::uint64_t>(size_));
  }
  const std::uint64_t capacity = std::min(limit, kMaxBlockCapacity);
  if (capacity == 0) return;
  end = std::min(end, start + capacity);

  std::size_t insert_at = blocks_.size();
  // A block starting at or before start either covers the range (nothing to add) or moves start to
  // its end; the first block starting later caps end and sets the insertion point, keeping blocks
  // sorted and disjoint. Example: blocks [0,100) and [300,400), request [50,500) becomes [100,300)
  // inserted between them.
  for (std::size_t i = 0; i < blocks_.size(); ++i) {
    const Block& block = *blocks_[i];
    if (block.start <= start) {
      if (block.end >= end) return;
      if (block.end > start) start = block.end;
    } else {
      end = std::min(end, block.start);
      insert_at = i;
      break;
    }
  }

  std::unique_ptr<char[]> buffer(new char[capacity]);
  if (end > start) {
    const std::int64_t at = static_cast<std::int64_t>(stream_.tellg());
    stream_.seekg(static_cast<std::int64_t>(start) - at, std::ios_base::cur);
    if (FailedWithoutEof(stream_)) throw std::runtime_error("Failed to seek to cache start in stream.");
    stream_.read(buffer.get(), static_cast<std::streamsize>(end - start));
    const std::streamsize count = stream_.gcount();
    if (stream_.eof()) {
      LearnSizeAfterEof();
    } else if (stream_.fail() || stream_.bad()) {
      throw std::runtime_error("Failed to read cache from stream.");
    }
    // A short read at EOF shrinks the block to the bytes actually read.
    end = start + static_cast<std::uint64_t>(count);
  } else {
    // An empty range still inserts a block, with nothing cached yet.
    end = start;
  }
  blocks_.insert(blocks_.begin() + static_cast<std::ptrdiff_t>(insert_at),
                 std::make_unique<Block>(start, end, capacity, std::move(buffer)));
}

std::streamsize BoostCachingDevice::read(char* buffer, std::streamsize n) {
  const std::streamsize count = device_->Read(buffer, n);
  // Boost treats -1 as end of input, so a 0-byte result is mapped to it.
  return count == 0 ? -1 : count;
}

std::streampos BoostCachingDevice::seek(boost::iostreams::stream_offset offset,
                                        std::ios_base::seekdir direction) {
  return std::streampos(device_->Seek(offset, direction));
}
