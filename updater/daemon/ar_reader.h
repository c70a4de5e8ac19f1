// A sequential reader of Unix ar archives, the container of deb packages.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>

// Walks the member headers from the start of the file, validating each, and reads the data of the
// current member. Supports member names of at most 16 bytes in the header, in the GNU form ("name/" padded
// with blanks) and the common form (the name padded with blanks); the GNU symbol table and long-name
// table are refused. Reads only into the caller's buffers, so no header can make it allocate. Every error
// is a std::runtime_error; after one the object stays on whatever member it reached and should be
// discarded. Confined to one thread at a time.
class ArArchive {
 public:
  // Opens the archive, checks its signature and makes its first member current.
  explicit ArArchive(const std::string& path);
  ~ArArchive();
  ArArchive(const ArArchive&) = delete;
  ArArchive& operator=(const ArArchive&) = delete;

  // Makes the first member current.
  void Rewind();
  // Makes the next member current; false, with nothing changed, when there is none.
  bool NextMember();
  // The current member's name. Throws for the GNU symbol and long-name tables (names beginning with "/").
  std::string GetMemberName() const;
  // Copies up to `capacity` bytes of the current member's data, continuing where the last Read stopped;
  // 0 once the member is exhausted. Throws when the file ends before the member's data does.
  std::int64_t Read(char* buffer, std::uint64_t capacity);

  static constexpr int kHeaderSize = 60;

 private:
  void ReadGlobalHeader();
  void ReadMemberHeader();
  void SeekTo(std::int64_t offset, const std::string& action);
  void CheckStream(const std::string& action);

  std::string path_;
  std::shared_ptr<std::istream> stream_;
  std::int64_t archive_size_ = 0;
  char header_[kHeaderSize] = {};
  std::int64_t data_start_ = 0;
  std::int64_t member_size_ = 0;
  std::int64_t read_position_ = 0;
};
