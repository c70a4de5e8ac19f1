/*
 * Reads Unix ar archives through a stream over a file descriptor. The constructor opens the file,
 * then ReadGlobalHeader checks the signature and measures the file's size. ReadMemberHeader reads
 * and validates each 60-byte header, records where the member's data starts and how long it is,
 * and refuses data that would run past the end. NextMember steps over the data and its padding
 * byte to the next header. Read seeks to data_start_ plus read_position_ before every read, so it
 * continues correctly after any other seek.
 */
#include "updater/daemon/ar_reader.h"

#include <fcntl.h>

#include <algorithm>
#include <boost/iostreams/device/file_descriptor.hpp>
#include <boost/iostreams/stream.hpp>
#include <cerrno>
#include <cstring>
#include <istream>
#include <stdexcept>

namespace {

constexpr char kSignature[] = "!<arch>\n";
constexpr int kSignatureSize = 8;

// Each field starts where the previous one ends: the size at 48 is 10 bytes wide and ends at 58,
// where the two ending bytes sit.
constexpr int kNameOffset = 0;
constexpr int kNameWidth = 16;
constexpr int kTimeOffset = 16;
constexpr int kTimeWidth = 12;
constexpr int kUserOffset = 28;
constexpr int kUserWidth = 6;
constexpr int kGroupOffset = 34;
constexpr int kGroupWidth = 6;
constexpr int kModeOffset = 40;
constexpr int kModeWidth = 8;
constexpr int kSizeOffset = 48;
constexpr int kSizeWidth = 10;
constexpr int kEndOffset = 58;

using FdStream = boost::iostreams::stream<boost::iostreams::file_descriptor_source>;

// A digit of `base` first, further digits, then only blanks to the end of the field.
bool IsArNumericField(const char* field, int base, int width) {
  // For base 8 only '0' to '7' count as digits, so a mode of "684" is refused.
  auto is_digit = [base](char c) { return c >= '0' && c < '0' + base; };
  // A leading blank or an all-blank field fails here, for example a size of " 4".
  if (!is_digit(field[0])) return false;
  int i = 1;
  while (i < width && is_digit(field[i])) ++i;
  // After the digit run only blanks may follow, so "1 2" fails at the '2'.
  for (; i < width; ++i) {
    if (field[i] != ' ') return false;
  }
  return true;
}

// Stops at the first non-digit, so the blank padding ends the number; ten digits at most, up to
// 9999999999, fit in int64.
std::int64_t ParseArDecimal(const char* field, int width) {
  int i = 0;
  while (i < width && field[i] == ' ') ++i;
  std::int64_t value = 0;
  for (; i < width && field[i] >= '0' && field[i] <= '9'; ++i) value = value * 10 + (field[i] - '0');
  return value;
}

// Where the name ends when the field is padded with blanks: the index of the terminating "/" (GNU form)
// or of the first trailing blank (common form); -1 when the padding is malformed.
int PaddedNameEnd(const char* name) {
  // Called only when the last name byte is a blank. For "debian-binary/" padded, i stops on the
  // '/' at 13 and 13 is returned. For "debian-binary" padded, i stops on 'y' at 12 and 13 is
  // returned. An all-blank field leaves i at 0 on a blank and gives -1.
  int i = kNameWidth - 1;
  while (i > 0 && name[i] == ' ') --i;
  if (name[i] == '/' && i > 0) return i;
  // Common form: no "/" may hide inside the name, since the name would end there.
  if (name[i] == ' ' || std::find(name + 1, name + i + 1, '/') != name + i + 1) return -1;
  return i + 1;
}

void ValidateArHeader(const char* header) {
  const char* name = header + kNameOffset;
  for (int i = 0; i < kNameWidth; ++i) {
    // The cast makes bytes of 0x80 and above pass while control bytes below 0x20 are refused.
    if (static_cast<unsigned char>(name[i]) < 0x20)
      throw std::runtime_error("Invalid file name or unsupported 'ar' format.");
  }
  // The padding is checked only when the field ends in a blank; a full 16-byte name has none to
  // check.
  if (name[kNameWidth - 1] == ' ' && PaddedNameEnd(name) < 0)
    throw std::runtime_error("Invalid file name or unsupported 'ar' format.");
  if (!IsArNumericField(header + kTimeOffset, 10, kTimeWidth))
    throw std::runtime_error("Invalid last modification time in file header.");
  if (!IsArNumericField(header + kUserOffset, 10, kUserWidth))
    throw std::runtime_error("Invalid used id in file header.");
  if (!IsArNumericField(header + kGroupOffset, 10, kGroupWidth))
    throw std::runtime_error("Invalid group id in file header.");
  if (!IsArNumericField(header + kModeOffset, 8, kModeWidth))
    throw std::runtime_error("Invalid mode in file header.");
  if (!IsArNumericField(header + kSizeOffset, 10, kSizeWidth))
    throw std::runtime_error("Invalid file size in file header.");
  if (header[kEndOffset] != '`' || header[kEndOffset + 1] != '\n')
    throw std::runtime_error("Invalid ending characters in file header.");
}

}  // namespace

ArArchive::ArArchive(const std::string& path) : path_(path) {
  errno = 0;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // errno is read right after open, before the stream is built, so the message names the open's
  // own error.
  int error = errno;
  if (fd != -1) {
    try {
      auto stream = std::make_shared<FdStream>(
          boost::iostreams::file_descriptor_source(fd, boost::iostreams::close_handle));
      if (!stream->bad() && !stream->fail()) stream_ = stream;
    } catch (const std::exception&) {
    }
    // A stream that could not be built, or a constructor that threw, leaves stream_ empty; errno
    // at that point is reported.
    if (!stream_) error = errno;
  }
  if (!stream_) {
    errno = 0;
    std::string text = "Failed to open '" + path + "'.";
    if (error != 0) text += std::string(" Error: ") + std::strerror(error);
    throw std::runtime_error(text);
  }
  ReadGlobalHeader();
}

ArArchive::~ArArchive() = default;

// End of file alone passes, because a short read sets eof and fail together and each caller checks
// gcount itself. Any errno set during the operation fails, for example EISDIR when reading a
// directory.
void ArArchive::CheckStream(const std::string& action) {
  const int error = errno;
  if (error == 0 && (stream_->eof() || (!stream_->bad() && !stream_->fail()))) return;
  errno = 0;
  std::string text = "Error when trying to " + action + ".";
  if (error != 0) text += std::string(" Error: ") + std::strerror(error);
  throw std::runtime_error(text);
}

// errno is cleared before each operation, so that an error left by earlier, unrelated calls is not taken
// for a failure of this one.
void ArArchive::SeekTo(std::int64_t offset, const std::string& action) {
  // clear drops the fail state left by an earlier short read; without it, seekg would do nothing.
  stream_->clear();
  errno = 0;
  stream_->seekg(offset, std::ios_base::beg);
  CheckStream(action);
}

void ArArchive::ReadGlobalHeader() {
  SeekTo(0, "seek to the beginning of " + path_);
  char signature[kSignatureSize];
  errno = 0;
  stream_->read(signature, kSignatureSize);
  CheckStream("read from " + path_);
  if (stream_->gcount() < kSignatureSize)
    throw std::runtime_error("Failed to read header of next file in " + path_ + ".");
  if (std::memcmp(signature, kSignature, kSignatureSize) != 0)
    throw std::runtime_error("Invalid archive file header: " + path_ + ".");

  stream_->clear();
  errno = 0;
  stream_->seekg(0, std::ios_base::end);
  CheckStream("seek to the end of " + path_);
  archive_size_ = static_cast<std::int64_t>(stream_->tellg());
  // At least the signature and one full header, 68 bytes, must be present; 8 + 59 = 67 bytes is
  // refused.
  if (archive_size_ <= kSignatureSize + kHeaderSize - 1)
    throw std::runtime_error("There is no file entries in archive file " + path_ + ".");
  Rewind();
}

void ArArchive::Rewind() {
  SeekTo(kSignatureSize, "seek to the beginning of " + path_);
  ReadMemberHeader();
}

void ArArchive::ReadMemberHeader() {
  const std::int64_t header_start = static_cast<std::int64_t>(stream_->tellg());
  errno = 0;
  stream_->read(header_, kHeaderSize);
  CheckStream("read from " + path_);
  if (stream_->gcount() < kHeaderSize)
    throw std::runtime_error("Failed to read header of next file in " + path_ + ".");
  ValidateArHeader(header_);
  data_start_ = header_start + kHeaderSize;
  member_size_ = ParseArDecimal(header_ + kSizeOffset, kSizeWidth);
  // A member whose data runs past the end of the file: the download was cut short.
  if (member_size_ > archive_size_ - data_start_) {
    throw std::runtime_error("The package " + path_ + " is truncated: a member of " +
                             std::to_string(member_size_) + " bytes ends past the end of the file.");
  }
  read_position_ = 0;
}

bool ArArchive::NextMember() {
  // The end is recomputed from the current header, so after a false return header_, data_start_
  // and read_position_ still describe the same member.
  const std::int64_t end = data_start_ + ParseArDecimal(header_ + kSizeOffset, kSizeWidth);
  if (archive_size_ < end + kHeaderSize) return false;
  // end & 1 adds the padding byte that follows odd-sized data: a 3-byte member with data at 68
  // ends at 71, and the next header starts at 72.
  SeekTo(end + (end & 1), "seek to the beginning of " + path_);
  ReadMemberHeader();
  return true;
}

std::string ArArchive::GetMemberName() const {
  const char* name = header_ + kNameOffset;
  // This refuses the symbol table "/", the long-name table "//", and any name that refers into it.
  if (name[0] == '/') throw std::runtime_error("Unsupported 'ar' header format.");
  const char* slash = std::find(name + 1, name + kNameWidth, '/');
  // GNU form: the name ends at the first '/' after index 0; otherwise a blank-padded name is cut
  // by PaddedNameEnd, and a name without padding uses all 16 bytes.
  if (slash != name + kNameWidth) return std::string(name, slash);
  if (name[kNameWidth - 1] == ' ') return std::string(name, PaddedNameEnd(name));
  return std::string(name, kNameWidth);
}

std::int64_t ArArchive::Read(char* buffer, std::uint64_t capacity) {
  if (read_position_ == member_size_) return 0;
  SeekTo(data_start_ + read_position_, "seek to the beginning of " + path_);
  // The count is capped at what is left of the member, so the padding byte and the next header are
  // never read into the buffer.
  const std::int64_t count =
      static_cast<std::int64_t>(std::min<std::uint64_t>(member_size_ - read_position_, capacity));
  errno = 0;
  stream_->read(buffer, count);
  CheckStream("read from " + path_);
  // The file held fewer bytes than the header promised. When the name cannot be decoded, the raw
  // 16-byte field is shown instead.
  if (stream_->gcount() < count) {
    std::string name;
    try {
      name = GetMemberName();
    } catch (const std::runtime_error&) {
      name.assign(header_ + kNameOffset, kNameWidth);
    }
    throw std::runtime_error("Cannot seek read file '" + name + "' data from '" + path_ +
                             "', probably broken archive.");
  }
  read_position_ += count;
  return count;
}
