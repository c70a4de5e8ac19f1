/*
 * Writes and reads zip archives through minizip. ZipWriter opens the archive. OpenFile starts an
 * entry with a converted timestamp and returns a ZipFileWriter that writes through the writer's
 * minizip handle. Closing the writer finishes the archive and then patches the file with zip64 end
 * records when there are 65,535 entries or more. ZipReader opens an archive by path, or over a
 * stream through a CachingDevice that ZipIStreamApi exposes to minizip. GoToFirstFile and
 * GoToNextFile build a ZipFileReader for the current entry and open it, and the entry's Read,
 * Rewind and Close act on the reader's single handle.
 */
#include "common/utils/zip_archive.h"

#include <minizip/unzip.h>
#include <minizip/zip.h>
#include <zlib.h>

#include <boost/date_time/c_local_time_adjustor.hpp>
#include <boost/date_time/posix_time/conversion.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/iostreams/stream.hpp>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <vector>

#include "common/utils/caching_device.h"
#include "common/utils/text_conv.h"

namespace pt = boost::posix_time;

namespace {

// Converts between UTC and the process's local time through the C library.
typedef boost::date_time::c_local_adjustor<pt::ptime> LocalAdjustor;

constexpr std::uint64_t kMiB = 1048576;

// 1980-01-01 00:00, the earliest stamp the format stores; a static, so it is built once and
// returned by reference.
const pt::ptime& DosEpoch() {
  static const pt::ptime epoch(boost::gregorian::date(1980, 1, 1));
  return epoch;
}

// A UTC entry time as it is stored: the range that the conversion to local time accepts.
pt::ptime CheckedUtc(const pt::ptime& time) {
  // Special values and pre-1970 times throw std::out_of_range before the time is broken into
  // fields.
  if (time.is_special()) throw std::out_of_range("Cannot store a special time value in a zip entry");
  if (time < pt::ptime(boost::gregorian::date(1970, 1, 1))) {
    throw std::out_of_range("Cannot convert dates prior to Jan 1, 1970");
  }
  return time;
}

// Reads errno at once; callers zero it before the failing call so that a stale value is not
// reported.
std::string ErrnoSuffix() {
  const int error = errno;
  return error != 0 ? std::string(" Error: ") + std::strerror(error) : std::string();
}

zipFile AsZip(void* handle) { return static_cast<zipFile>(handle); }
unzFile AsUnz(void* handle) { return static_cast<unzFile>(handle); }

// Assembles a little-endian field of 1 to 8 bytes, e.g. bytes {0x50, 0x4b} give 0x4b50.
std::uint64_t LittleEndian(const unsigned char* p, int bytes) {
  std::uint64_t value = 0;
  for (int i = bytes - 1; i >= 0; --i) value = (value << 8) | p[i];
  return value;
}

// The offset of the central directory, from the end-of-central-directory record and, when the archive
// has one, its zip64 form.
bool FindCentralDirectoryStart(std::istream& stream, std::uint64_t size, std::uint64_t* offset) {
  // The end record is 22 bytes followed by a comment of at most 65,535 bytes, so only this tail of
  // the file can hold it.
  const std::uint64_t tail_length = std::min<std::uint64_t>(size, 22 + 65535);
  std::vector<unsigned char> tail(tail_length);
  stream.clear();
  stream.seekg(static_cast<std::streamoff>(size - tail_length));
  stream.read(reinterpret_cast<char*>(tail.data()), static_cast<std::streamsize>(tail_length));
  if (static_cast<std::uint64_t>(stream.gcount()) != tail_length) return false;
  // Scans backwards from the last place a 22-byte record fits, so the record nearest the end wins.
  // For a 100-byte file, the scan starts at i = 78.
  for (std::int64_t i = static_cast<std::int64_t>(tail_length) - 22; i >= 0; --i) {
    const unsigned char* record = tail.data() + i;
    if (LittleEndian(record, 4) != 0x06054b50) continue;
    *offset = LittleEndian(record + 16, 4);
    // The record's absolute file position; the zip64 locator, when there is one, occupies the 20
    // bytes just before it.
    const std::uint64_t record_at = size - tail_length + static_cast<std::uint64_t>(i);
    // Too close to the start for a locator, so the 32-bit offset read above stands.
    if (record_at < 20) return true;
    unsigned char locator[20];
    stream.clear();
    stream.seekg(static_cast<std::streamoff>(record_at - 20));
    stream.read(reinterpret_cast<char*>(locator), sizeof(locator));
    // No locator: a plain archive, so the 32-bit offset stands. A locator that points to no zip64
    // record, however, is treated as a failure.
    if (stream.gcount() != sizeof(locator) || LittleEndian(locator, 4) != 0x07064b50) return true;
    unsigned char zip64_record[56];
    stream.clear();
    stream.seekg(static_cast<std::streamoff>(LittleEndian(locator + 8, 8)));
    stream.read(reinterpret_cast<char*>(zip64_record), sizeof(zip64_record));
    if (stream.gcount() != sizeof(zip64_record) || LittleEndian(zip64_record, 4) != 0x06064b50) return false;
    *offset = LittleEndian(zip64_record + 48, 8);
    return true;
  }
  return false;
}

// Writes the low bytes of value in little-endian order, the inverse of LittleEndian.
void PutLittleEndian(unsigned char* p, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i, value >>= 8) p[i] = static_cast<unsigned char>(value & 0xFF);
}

// minizip writes the zip64 end of central directory record and its locator only when the central
// directory starts beyond 4 GiB; an archive of 65,535 entries or more needs them as well, because its
// end record holds 0xFFFF ("see the zip64 record") as the entry count. Adds them to a closed archive
// without a comment when they are due and missing. Returns false when the file cannot be read or written.
bool AddZip64EndRecords(const std::string& path) {
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  if (!file) return false;
  file.seekg(0, std::ios::end);
  const std::streamoff size = file.tellg();
  // Files too short for an end record, records with a comment, entry counts that fit and
  // directories not directly before the end record are all left unchanged and count as success.
  if (size < 22) return true;
  unsigned char end_record[22];
  file.seekg(size - 22);
  if (!file.read(reinterpret_cast<char*>(end_record), sizeof end_record)) return false;
  if (LittleEndian(end_record, 4) != 0x06054b50 || LittleEndian(end_record + 20, 2) != 0) return true;
  if (LittleEndian(end_record + 10, 2) != 0xFFFF) return true;  // the entry count fits
  const std::uint64_t directory_size = LittleEndian(end_record + 12, 4);
  const std::uint64_t directory_offset = LittleEndian(end_record + 16, 4);
  const std::uint64_t record_at = static_cast<std::uint64_t>(size) - 22;
  // An offset of 0xFFFFFFFF means zip64 records are already present.
  if (directory_offset == 0xFFFFFFFF || directory_offset + directory_size != record_at) return true;

  // The entry count, from the central directory's file headers.
  std::vector<unsigned char> directory(static_cast<std::size_t>(directory_size));
  file.seekg(static_cast<std::streamoff>(directory_offset));
  if (!file.read(reinterpret_cast<char*>(directory.data()), static_cast<std::streamsize>(directory.size()))) {
    return false;
  }
  std::uint64_t entries = 0;
  // Each central header is 46 fixed bytes plus the name, extra-field and comment lengths stored at
  // offsets 28, 30 and 32; a directory whose size does not end on a header boundary stops the
  // count early.
  for (std::size_t at = 0; at + 46 <= directory.size(); ++entries) {
    const unsigned char* header = directory.data() + at;
    if (LittleEndian(header, 4) != 0x02014b50) return true;  // not a directory this code understands
    at += 46 + LittleEndian(header + 28, 2) + LittleEndian(header + 30, 2) + LittleEndian(header + 32, 2);
  }
  if (entries < 0xFFFF) return true;

  // A 56-byte zip64 record, a 20-byte locator and a copy of the old end record, written over the
  // old record. With record_at = 1000, the file grows from 1022 to 1098 bytes.
  unsigned char tail[56 + 20 + 22];
  std::memset(tail, 0, sizeof tail);
  unsigned char* record = tail;
  PutLittleEndian(record, 0x06064b50, 4);
  // The zip64 record's size field excludes its first 12 bytes, so 56 - 12 = 44.
  PutLittleEndian(record + 4, 44, 8);  // size of the rest of the record
  PutLittleEndian(record + 12, 45, 2);
  PutLittleEndian(record + 14, 45, 2);
  PutLittleEndian(record + 24, entries, 8);
  PutLittleEndian(record + 32, entries, 8);
  PutLittleEndian(record + 40, directory_size, 8);
  PutLittleEndian(record + 48, directory_offset, 8);
  unsigned char* locator = tail + 56;
  PutLittleEndian(locator, 0x07064b50, 4);
  // The locator points at the zip64 record, which starts where the old end record stood.
  PutLittleEndian(locator + 8, record_at, 8);
  PutLittleEndian(locator + 16, 1, 4);
  // The original end record, with its 0xFFFF count, now ends the file.
  std::memcpy(tail + 76, end_record, sizeof end_record);
  file.clear();
  file.seekp(static_cast<std::streamoff>(record_at));
  file.write(reinterpret_cast<const char*>(tail), sizeof tail);
  file.flush();
  return static_cast<bool>(file);
}

}  // namespace

// Function-local statics, so the returned reference stays valid for the life of the program.
const std::string& ZipErrorText(int code) {
  static const std::map<int, std::string> table = {
      {ZIP_OK, "no error"},
      {ZIP_ERRNO, "zip error code " + std::to_string(ZIP_ERRNO)},
      {UNZ_END_OF_LIST_OF_FILE, "end of list"},
      {ZIP_PARAMERROR, "invalid argument"},
      {ZIP_BADZIPFILE, "bad zip file"},
      {ZIP_INTERNALERROR, "internal error"},
      {UNZ_CRCERROR, "crc error"},
  };
  static const std::string unknown = "unknown error";
  auto it = table.find(code);
  return it != table.end() ? it->second : unknown;
}

// minizip file functions whose "file" is a std::istream. Reading only.
class ZipIStreamApi {
 public:
  // Fills minizip's function table once; the table's address is passed to unzOpen2_64.
  ZipIStreamApi() {
    table.zopen64_file = &Open;
    table.zread_file = &Read;
    table.zwrite_file = &Write;
    table.ztell64_file = &Tell;
    table.zseek64_file = &Seek;
    table.zclose_file = &Close;
    table.zerror_file = &Error;
    table.opaque = nullptr;
  }

  // Public, because ZipReader passes its address to minizip.
  zlib_filefunc64_def table;

 private:
  static std::istream& Stream(voidpf stream) { return *static_cast<std::istream*>(stream); }
  // Reports 0 when reading hit the end of the stream or nothing failed, so a short read at the end
  // is not reported as an error.
  static int State(const std::istream& s) { return s.eof() || !(s.fail() || s.bad()) ? 0 : -1; }

  // unzOpen2_64 receives the istream pointer as its file name, and returning it here makes that
  // pointer the stream handle passed to every other function.
  static voidpf Open(voidpf, const void* filename, int) { return const_cast<void*>(filename); }
  static uLong Read(voidpf, voidpf stream, void* buffer, uLong size) {
    std::istream& s = Stream(stream);
    s.read(static_cast<char*>(buffer), static_cast<std::streamsize>(size));
    return static_cast<uLong>(s.gcount());
  }
  // minizip's C frames are not to be unwound by an exception: a refused write is a short write.
  static uLong Write(voidpf, voidpf, const void*, uLong) { return 0; }
  static ZPOS64_T Tell(voidpf, voidpf stream) { return static_cast<ZPOS64_T>(Stream(stream).tellg()); }
  // Maps minizip's seek origins onto seekg directions; an unknown origin fails with -1 without
  // touching the stream.
  static long Seek(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
    std::ios_base::seekdir direction;
    switch (origin) {
      case ZLIB_FILEFUNC_SEEK_SET:
        direction = std::ios_base::beg;
        break;
      case ZLIB_FILEFUNC_SEEK_CUR:
        direction = std::ios_base::cur;
        break;
      case ZLIB_FILEFUNC_SEEK_END:
        direction = std::ios_base::end;
        break;
      default:
        return -1;
    }
    std::istream& s = Stream(stream);
    s.seekg(static_cast<std::streamoff>(offset), direction);
    return State(s);
  }
  static int Close(voidpf, voidpf) { return 0; }
  static int Error(voidpf, voidpf stream) { return State(Stream(stream)); }
};

// ---- Writer ----

ZipFileWriter::ZipFileWriter(ZipFileWriter&& other) noexcept : writer_(other.writer_) {
  // Only one handle closes the entry: the source is left closed.
  other.writer_ = nullptr;
}

// Close may throw, and destructors must not, so its errors are swallowed here.
ZipFileWriter::~ZipFileWriter() {
  try {
    Close();
  } catch (const std::exception&) {
    // Reported only to callers that Close explicitly.
  }
}

void ZipFileWriter::Write(const void* data, std::uint32_t length) {
  if (length == 0) return;
  // A closed handle hands minizip a null file rather than dereferencing writer_.
  const int result = zipWriteInFileInZip(writer_ ? AsZip(writer_->handle_) : nullptr, data, length);
  if (result != ZIP_OK) throw ZipError("Cannot write in zip file. Error: " + ZipErrorText(result));
}

void ZipFileWriter::Close() {
  if (writer_ == nullptr) return;
  ZipWriter* writer = writer_;
  // Cleared before anything can throw, so a failed close is not retried by the destructor.
  writer_ = nullptr;
  // The writer's archive is already closed, so there is no entry left to close.
  if (writer->handle_ == nullptr) return;
  const int result = zipCloseFileInZip(AsZip(writer->handle_));
  if (result != ZIP_OK) throw ZipError("Cannot close file in zip. Error: " + ZipErrorText(result));
  writer->entry_open_ = false;
}

ZipWriter::ZipWriter(const boost::filesystem::path& path, bool create, StoredTime stored)
    : stored_(stored), path_(path.string()) {
  errno = 0;
  // zipOpen64 may leave errno set; zeroing it first means ErrnoSuffix reports only this call's
  // error.
  handle_ = zipOpen64(path.c_str(), create ? APPEND_STATUS_CREATE : APPEND_STATUS_ADDINZIP);
  if (handle_ == nullptr) throw ZipError("Cannot create " + path_ + "." + ErrnoSuffix());
}

ZipWriter::~ZipWriter() {
  // Destruction closes unchecked; the zip64 patch runs only after a successful close, and its
  // result is ignored.
  if (handle_ != nullptr && zipClose(AsZip(handle_), nullptr) == ZIP_OK) AddZip64EndRecords(path_);
}

void ZipWriter::Close() {
  if (handle_ == nullptr) return;
  errno = 0;
  const int result = zipClose(AsZip(handle_), nullptr);
  // Cleared before the result is checked, so a second Close or the destructor does not close
  // again.
  handle_ = nullptr;
  entry_open_ = false;
  if (result != ZIP_OK) {
    throw ZipError("Cannot close " + path_ + ". Error: " + ZipErrorText(result) + "." + ErrnoSuffix());
  }
  errno = 0;
  // The zip64 patch rereads the closed file from disk, so it can fail on its own, after minizip
  // succeeded.
  if (!AddZip64EndRecords(path_)) throw ZipError("Cannot close " + path_ + "." + ErrnoSuffix());
}

ZipFileWriter ZipWriter::OpenFile(const boost::filesystem::path& name, const pt::ptime& time) {
  StartFile(name.native(), time);
  return ZipFileWriter(this);
}

void ZipWriter::StartFile(const std::string& name, const pt::ptime& time) {
  pt::ptime stored = time;
  // The epoch itself is stored as given. Other times go to local time, or are range-checked as
  // UTC, and are then clamped up to 1980.
  if (time != DosEpoch()) {
    stored = stored_ == StoredTime::kLocal ? LocalAdjustor::utc_to_local(time) : CheckedUtc(time);
    if (stored < DosEpoch()) stored = DosEpoch();
  }
  // std::tm keeps the month 0-based and the year counted from 1900; both are copied into minizip's
  // date unchanged.
  const std::tm broken = pt::to_tm(stored);
  zip_fileinfo info;
  std::memset(&info, 0, sizeof(info));
  info.tmz_date.tm_sec = static_cast<uInt>(broken.tm_sec);
  info.tmz_date.tm_min = static_cast<uInt>(broken.tm_min);
  info.tmz_date.tm_hour = static_cast<uInt>(broken.tm_hour);
  info.tmz_date.tm_mday = static_cast<uInt>(broken.tm_mday);
  info.tmz_date.tm_mon = static_cast<uInt>(broken.tm_mon);
  info.tmz_date.tm_year = static_cast<uInt>(broken.tm_year);

  // With level_ = -1, zlib's default level, entries are deflated; a level of 0 would store them.
  // The arguments also give raw deflate, memory level 8, 36 as the version made by, flag 0x0800
  // and zip64 on.
  const int result = zipOpenNewFileInZip4_64(AsZip(handle_), name.c_str(), &info, nullptr, 0, nullptr, 0,
                                             nullptr, level_ != 0 ? Z_DEFLATED : 0, level_, 0, -MAX_WBITS, 8,
                                             Z_DEFAULT_STRATEGY, nullptr, 0, 36, 0x0800, 1);
  if (result != ZIP_OK) {
    throw ZipError("Cannot create file " + name + " in zip. Error: " + ZipErrorText(result));
  }
  // Set only after minizip accepted the entry.
  entry_open_ = true;
}

// ---- Reader ----

ZipFileReader::ZipFileReader(ZipFileReader&& other) noexcept
    : reader_(other.reader_), name_(std::move(other.name_)), size_(other.size_), time_(other.time_) {
  // The source becomes the empty handle, so its destructor closes nothing.
  other.reader_ = nullptr;
  other.name_.clear();
  other.size_ = 0;
  other.time_ = pt::ptime();
}

// The current target is overwritten without being closed.
ZipFileReader& ZipFileReader::operator=(ZipFileReader&& other) noexcept {
  if (this != &other) {
    reader_ = other.reader_;
    name_ = std::move(other.name_);
    size_ = other.size_;
    time_ = other.time_;
    other.reader_ = nullptr;
    other.name_.clear();
    other.size_ = 0;
    other.time_ = pt::ptime();
  }
  return *this;
}

ZipFileReader::~ZipFileReader() {
  try {
    Close();
  } catch (const std::exception&) {
    // Reported only to callers that Close explicitly.
  }
}

// Dereferences reader_ directly, so an empty handle must not be read.
std::size_t ZipFileReader::Read(void* buffer, std::uint32_t length) { return reader_->Read(buffer, length); }

// Closes and reopens the current entry, so reading restarts at its first byte.
void ZipFileReader::Rewind() {
  reader_->CloseFile();
  reader_->OpenFile();
}

void ZipFileReader::Close() {
  if (reader_ == nullptr) return;
  // Cleared first, so a throwing CloseFile is not retried by the destructor.
  ZipReader* reader = reader_;
  reader_ = nullptr;
  reader->CloseFile();
}

ZipReader::ZipReader(const boost::filesystem::path& path) {
  errno = 0;
  // Zeroed so that ErrnoSuffix reports only unzOpen64's error.
  handle_ = unzOpen64(path.c_str());
  if (handle_ == nullptr) throw ZipError("Cannot open file " + path.string() + "." + ErrnoSuffix());
  unz_global_info64 info;
  if (unzGetGlobalInfo64(AsUnz(handle_), &info) != UNZ_OK) {
    unzClose(AsUnz(handle_));
    throw ZipError("Error on reading zip file: " + path.string());
  }
  // Read once here; EntryCount and the comment length do not change afterwards.
  entry_count_ = info.number_entry;
  comment_length_ = info.size_comment;
}

ZipReader::ZipReader(std::istream& source) : api_(std::make_unique<ZipIStreamApi>()) {
  // Caches the archive's first MiB, then one more block depending on size. Above 9 MiB, the block
  // covers the last 8 MiB, e.g. 12 to 20 MiB of a 20 MiB file. From 1 to 9 MiB, it covers the rest
  // of the file. Smaller files are covered by the first block alone.
  auto device = std::make_shared<CachingDevice>(source);
  device->AddCacheBlock(0, kMiB, kMiB);
  const std::uint64_t size = static_cast<std::uint64_t>(device->Seek(0, std::ios_base::end));
  device->Seek(0, std::ios_base::beg);
  if (size > 9 * kMiB) {
    device->AddCacheBlock(size - 8 * kMiB, size, 8 * kMiB);
  } else if (size > kMiB) {
    device->AddCacheBlock(kMiB, size, 8 * kMiB);
  }
  stream_ = std::make_unique<boost::iostreams::stream<BoostCachingDevice>>(BoostCachingDevice(device));

  errno = 0;
  // minizip goes through ZipIStreamApi, and stream_ is both its "file name" and its handle.
  handle_ = unzOpen2_64(stream_.get(), &api_->table);
  if (handle_ == nullptr) throw ZipError("Cannot open zip file on given stream." + ErrnoSuffix());
  try {
    std::uint64_t central_directory = 0;
    // Found separately, so a cache block can be placed on the central directory before minizip
    // walks it.
    if (!FindCentralDirectoryStart(*stream_, size, &central_directory)) {
      throw ZipError("Error on getting central directory start in file.");
    }
    // Added only when 8 MiB of directory fit before the end of the file.
    if (central_directory + 8 * kMiB < size) {
      device->AddCacheBlock(central_directory, central_directory + 8 * kMiB, 8 * kMiB);
    }
    unz_global_info64 info;
    if (unzGetGlobalInfo64(AsUnz(handle_), &info) != UNZ_OK)
      throw ZipError("Error on reading zip file from stream.");
    entry_count_ = info.number_entry;
    comment_length_ = info.size_comment;
  } catch (...) {
    // handle_ is still set, but the constructor throws and the destructor never runs, so the
    // handle is closed here.
    unzClose(AsUnz(handle_));
    throw;
  }
}

ZipReader::~ZipReader() {
  if (handle_ != nullptr) unzClose(AsUnz(handle_));
}

ZipFileReader ZipReader::GoToFirstFile() {
  // Opening the first entry also opens it for reading, through GetFileInfo.
  if (unzGoToFirstFile(AsUnz(handle_)) != UNZ_OK) throw ZipError("Cannot seek to first file in zip.");
  return GetFileInfo();
}

ZipFileReader ZipReader::GoToNextFile() {
  // Any failure, not just the end of the list, yields the empty handle.
  if (unzGoToNextFile(AsUnz(handle_)) != UNZ_OK) return ZipFileReader();
  return GetFileInfo();
}

ZipFileReader ZipReader::GetFileInfo() {
  unz_file_info64 info;
  if (unzGetCurrentFileInfo64(AsUnz(handle_), &info, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK) {
    throw ZipError("Cannot read file info in zip.");
  }
  // The first call only learns the name length; this buffer adds one byte, so the name minizip
  // writes is NUL-terminated.
  std::vector<char> name(info.size_filename + 1, '\0');
  if (unzGetCurrentFileInfo64(AsUnz(handle_), &info, name.data(), static_cast<uLong>(name.size()), nullptr, 0,
                              nullptr, 0) != UNZ_OK) {
    throw ZipError("Cannot read file info in zip.");
  }

  ZipFileReader entry;
  // Stored names are taken as UTF-8 and widened.
  entry.name_ = Utf8ToWide(std::string(name.data()));
  entry.size_ = info.uncompressed_size;
  try {
    const tm_unz& d = info.tmu_date;
    // Throws std::out_of_range, caught below, when the stored fields form no calendar date, for
    // example a day of 31 in a month of 30.
    pt::ptime t(boost::gregorian::date(static_cast<unsigned short>(d.tm_year),
                                       static_cast<unsigned short>(d.tm_mon + 1),
                                       static_cast<unsigned short>(d.tm_mday)),
                pt::hours(d.tm_hour) + pt::minutes(d.tm_min) + pt::seconds(d.tm_sec));
    if (t != DosEpoch()) {
      // The stored time is local wall time: the zone offset at t is subtracted to get UTC, and the
      // 1980 epoch is kept unchanged.
      const pt::time_duration offset = LocalAdjustor::utc_to_local(t) - t;
      t -= offset;
    }
    entry.time_ = t;
  } catch (const std::out_of_range&) {
    entry.time_ = pt::ptime();  // a stored date that is no calendar date
  }
  // reader_ is set only after OpenFile succeeds, so if OpenFile throws, the entry is destroyed
  // without closing anything.
  OpenFile();
  entry.reader_ = this;
  return entry;
}

void ZipReader::OpenFile() {
  if (unzOpenCurrentFilePassword(AsUnz(handle_), nullptr) != UNZ_OK)
    throw ZipError("Cannot open file in zip.");
  entry_open_ = true;
}

std::size_t ZipReader::Read(void* buffer, std::uint32_t length) {
  const int result = unzReadCurrentFile(AsUnz(handle_), buffer, length);
  // A negative result is an error; 0 means the end of the entry.
  if (result < 0) throw ZipError("Cannot read from file in zip.");
  return static_cast<std::size_t>(result);
}

void ZipReader::CloseFile() {
  if (handle_ == nullptr) return;
  const int result = unzCloseCurrentFile(AsUnz(handle_));
  // Cleared even when minizip reports an error, so the entry counts as closed either way.
  entry_open_ = false;
  if (result != UNZ_OK) throw ZipError("Cannot close file in zip. Error: " + ZipErrorText(result));
}
