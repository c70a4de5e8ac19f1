// Zip archives over minizip: a writer of deflated, time-stamped entries and a reader, by path or over any
// seekable input stream.
#pragma once

#include <boost/date_time/posix_time/ptime.hpp>
#include <boost/filesystem/path.hpp>
#include <cstdint>
#include <istream>
#include <memory>
#include <stdexcept>
#include <string>

// A failed minizip call; the text names the step and, where minizip returned a code, ZipErrorText of it.
class ZipError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The text of a minizip result code; "unknown error" for codes outside the table.
const std::string& ZipErrorText(int code);

class ZipWriter;

// The entry that a ZipWriter is writing. The writer must outlive it; destruction closes the entry and
// swallows its errors (call Close to see them).
class ZipFileWriter {
 public:
  ZipFileWriter(ZipFileWriter&& other) noexcept;
  ZipFileWriter& operator=(ZipFileWriter&&) = delete;
  ZipFileWriter(const ZipFileWriter&) = delete;
  ZipFileWriter& operator=(const ZipFileWriter&) = delete;
  ~ZipFileWriter();

  // Compresses length bytes into the entry; 0 does nothing. Throws ZipError.
  void Write(const void* data, std::uint32_t length);
  // Ends the entry; a second call does nothing. Throws ZipError.
  void Close();

 private:
  friend class ZipWriter;
  explicit ZipFileWriter(ZipWriter* writer) : writer_(writer) {}

  ZipWriter* writer_;  // null once closed
};

// Writes one archive file, one entry at a time, each deflated at zlib's default level with general-purpose
// flag bit 11 (UTF-8 name) and zip64 information. Entry times are given in UTC and stored as local
// wall-clock time, or as UTC when the writer is made so. The archive is complete only once Close succeeded
// (or, unchecked, after destruction). Not copyable; used by one thread at a time.
class ZipWriter {
 public:
  // How entry times are stored: the format's date and time fields carry no zone.
  enum class StoredTime { kLocal, kUtc };

  // create = true makes a new file or truncates an existing one; false appends to an existing archive.
  // Throws ZipError.
  ZipWriter(const boost::filesystem::path& path, bool create, StoredTime stored = StoredTime::kLocal);
  ~ZipWriter();
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  // Starts an entry named by the path's text (a file name, or a relative path with '/' separators).
  // Throws ZipError, or std::out_of_range for a time before 1970 or a special value. Times before 1980
  // in the stored form are stored as 1980-01-01 00:00:00, the earliest time the format holds.
  ZipFileWriter OpenFile(const boost::filesystem::path& name, const boost::posix_time::ptime& time);

  // Closes an open entry, writes the central directory and closes the file. Throws ZipError when any of
  // it fails (a full disk, for example); the file is then incomplete. A second call does nothing.
  void Close();

 private:
  friend class ZipFileWriter;
  void StartFile(const std::string& name, const boost::posix_time::ptime& time);

  void* handle_ = nullptr;  // minizip zipFile; null when not open
  int level_ = -1;
  StoredTime stored_ = StoredTime::kLocal;
  bool entry_open_ = false;
  std::string path_;
};

class ZipReader;

// The reader's current entry, opened for reading; an empty handle (false) marks the end of the list.
// Movable, not copyable. Closing or destroying a handle that refers to the reader closes the current entry.
class ZipFileReader {
 public:
  ZipFileReader() = default;
  ZipFileReader(ZipFileReader&& other) noexcept;
  // Takes over the other handle's reader without closing anything.
  ZipFileReader& operator=(ZipFileReader&& other) noexcept;
  ZipFileReader(const ZipFileReader&) = delete;
  ZipFileReader& operator=(const ZipFileReader&) = delete;
  ~ZipFileReader();

  explicit operator bool() const { return reader_ != nullptr; }
  const std::wstring& name() const { return name_; }
  std::uint64_t size() const { return size_; }
  // UTC; not-a-date-time for the empty handle or a stored time that is not a valid date.
  const boost::posix_time::ptime& time() const { return time_; }

  // Require a handle that refers to a reader. Read returns 0 at the end of the entry.
  std::size_t Read(void* buffer, std::uint32_t length);
  void Rewind();
  void Close();

 private:
  friend class ZipReader;

  ZipReader* reader_ = nullptr;
  std::wstring name_;
  std::uint64_t size_ = 0;
  boost::posix_time::ptime time_;
};

class ZipIStreamApi;

// Reads an archive file by path, or an archive from a caller's seekable stream through a caching device.
// Not copyable; used by one thread at a time. Failures throw ZipError.
class ZipReader {
 public:
  explicit ZipReader(const boost::filesystem::path& path);
  // The stream must outlive the reader.
  explicit ZipReader(std::istream& stream);
  ~ZipReader();
  ZipReader(const ZipReader&) = delete;
  ZipReader& operator=(const ZipReader&) = delete;

  std::uint64_t EntryCount() const { return entry_count_; }

  ZipFileReader GoToFirstFile();
  // Returns the empty handle after the last entry.
  ZipFileReader GoToNextFile();
  ZipFileReader GetFileInfo();

  void OpenFile();
  std::size_t Read(void* buffer, std::uint32_t length);
  void CloseFile();

 private:
  std::unique_ptr<std::istream> stream_;  // the stream over the caching device; null when opened by path
  std::unique_ptr<ZipIStreamApi> api_;    // null when opened by path
  void* handle_ = nullptr;                // minizip unzFile
  std::uint64_t entry_count_ = 0;
  std::uint64_t comment_length_ = 0;
  bool entry_open_ = false;
};
