/*
 * Collects the log files that the Boost.Log text file sink rotates out. store_file receives each
 * closed file; ZipLogFile deflates it into an archive beside it under a temporary name, renames
 * the result and deletes the original; CapZippedLogs then deletes the program's oldest archives
 * while their total exceeds kZippedLogsMaxSize. At start-up, scan_for_files first removes
 * unfinished temporary archives and then runs the same steps for files that earlier runs left.
 * Both entry points catch and log std::exception. Files are recognised only by regular expressions
 * built from the program name fixed at construction.
 */
#include "common/utils/zipping_collector.h"

#include <sys/stat.h>

#include <algorithm>
#include <boost/date_time/posix_time/conversion.hpp>
#include <boost/filesystem.hpp>
#include <boost/make_shared.hpp>
#include <boost/regex.hpp>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <fstream>
#include <stdexcept>
#include <vector>

#include "common/utils/logger.h"
#include "common/utils/text_conv.h"
#include "common/utils/zip_archive.h"

namespace fs = boost::filesystem;

namespace Logger {

namespace {

// One matching file as it was listed, with the modification time and size read when it was found.
struct FoundFile {
  fs::path path;
  std::int64_t mtime_ns;  // nanoseconds since the epoch: files of the same second still sort by age
  std::uintmax_t size;
};

bool LastWriteTimeNs(const fs::path& path, std::int64_t* ns) {
  struct stat st;
  // A failed stat, for example on a file deleted after it was listed, returns false and leaves *ns
  // unchanged. Example: 1600000000 seconds and 70000000 nanoseconds give 1600000000070000000.
  if (::stat(path.c_str(), &st) != 0) return false;
  *ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return true;
}

// A path as the file system library streams it: in double quotes, "&" before each '"' and '&'.
std::wstring Quoted(const fs::path& path) {
  // Example: a&b"c becomes "a&&b&"c", the form in which the collector's log lines show it.
  std::string out = "\"";
  for (char c : path.string()) {
    if (c == '"' || c == '&') out += '&';
    out += c;
  }
  out += '"';
  return Utf8ToWide(out);
}

// Regular files of dir whose whole name matches pattern, in listing order. False when the listing
// failed; files gathered until then are kept.
bool FindFiles(const fs::path& dir, const boost::regex& pattern, std::vector<FoundFile>* files,
               std::uintmax_t* total_size) {
  boost::system::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  // A directory that cannot be listed yields false and adds nothing.
  if (ec) return false;
  for (; it != end; it.increment(ec)) {
    if (ec) return false;
    const fs::path& path = it->path();
    // regex_match must match the whole file name, so "prog.*\.log\.zip" does not pick up
    // "prog_00.log.zip.tmp".
    if (!boost::regex_match(path.filename().string(), pattern)) continue;
    boost::system::error_code status_ec;
    // Directories, links to non-regular files and entries whose status fails are skipped.
    if (fs::status(path, status_ec).type() != fs::regular_file) continue;
    std::int64_t mtime_ns = 0;
    if (!LastWriteTimeNs(path, &mtime_ns)) continue;  // vanished meanwhile
    const std::uintmax_t size = fs::file_size(path, status_ec);
    // A file whose size cannot be read is skipped rather than counted with a wrong size.
    if (status_ec) continue;
    files->push_back({path, mtime_ns, size});
    if (total_size) *total_size += size;
  }
  return !ec;
}

void SortOldestFirst(std::vector<FoundFile>* files) {
  // The sort is stable, so files with equal nanosecond times keep their listing order.
  std::stable_sort(files->begin(), files->end(),
                   [](const FoundFile& a, const FoundFile& b) { return a.mtime_ns < b.mtime_ns; });
}

bool Exists(const fs::path& path) {
  boost::system::error_code ec;
  // symlink_status counts a dangling symlink as present, and a status error is not file_not_found,
  // so a name that cannot be checked is also treated as taken.
  return fs::symlink_status(path, ec).type() != fs::file_not_found;
}

fs::path ArchivePathFor(const fs::path& log) {
  fs::path archive = log.string() + ".zip";
  if (!Exists(archive)) return archive;
  // The file counter started again (unzipped logs removed by hand): keep the older archive.
  std::string base = log.string();
  std::string extension;
  // Example: with "/d/prog_00.log.zip" taken, "/d/prog_00.log" tries "/d/prog_00-1.log.zip", then
  // "-2", and so on. A name without a ".log" ending gets "-<n>.zip" appended to the whole name.
  if (base.size() > 4 && base.compare(base.size() - 4, 4, ".log") == 0) {
    extension = ".log";
    base.resize(base.size() - 4);
  }
  for (unsigned n = 1;; ++n) {
    archive = base + "-" + std::to_string(n) + extension + ".zip";
    if (!Exists(archive)) return archive;
  }
}

}  // namespace

ZippingCollector::ZippingCollector(std::string log_dir, std::string program_name_utf8)
    : log_dir_(std::move(log_dir)), program_(std::move(program_name_utf8)) {}

void ZippingCollector::store_file(const fs::path& src_path) {
  // Once shutdown has begun, the closed file is left in place, and scan_for_files packs it at the
  // next start.
  if (IsShuttingDown()) return;
  // Normalising turns "dir/./x/../name" into "dir/name", so the archive path and the logged name
  // are built from a plain path.
  const fs::path path = src_path.lexically_normal();
  LOG_TRACE(L"Compressing rotated log file: " << Quoted(path) << L"...");
  try {
    // Zipping comes first so that the cap already counts the new archive.
    ZipLogFile(path);
    CapZippedLogs();
  } catch (const std::exception& e) {
    LOG_ERROR(L"Unable to compress the log file or remove old/unneeded files: " << Utf8ToWide(e.what()));
    // The error is logged and not rethrown; a failed ZipLogFile leaves the log file in place, so a
    // later call can retry it.
    return;
  }
  LOG_TRACE(L"Done compressing the log file.");
}

std::uintmax_t ZippingCollector::scan_for_files(boost::log::sinks::file::scan_method, const fs::path&,
                                                unsigned int*) {
  std::vector<FoundFile> logs;
  try {
    // Archives that a previous run did not finish.
    std::vector<FoundFile> unfinished;
    // Temporary archives outlive ZipLogFile only when a run was interrupted, so those found here
    // are leftovers.
    FindFiles(log_dir_, boost::regex(program_ + ".*\\.log\\.zip\\.tmp"), &unfinished, nullptr);
    for (const auto& file : unfinished) fs::remove(file.path);

    // Only the names the sink gives its files: one that another program renamed (logrotate's dateext
    // with `extension .log`) is that program's to keep or expire.
    FindFiles(log_dir_, boost::regex(program_ + kLogFileNamePattern), &logs, nullptr);
    // Zipping oldest first gives the archives creation times in the logs' order, so the cap
    // deletes the archives of the oldest logs first.
    SortOldestFirst(&logs);
    for (const auto& file : logs) ZipLogFile(file.path);
    CapZippedLogs();
  } catch (const std::exception& e) {
    LOG_ERROR(L"ZippingCollector::scan_for_files failed: " << Utf8ToWide(e.what()));
  }
  // Counts the log files found, including those just zipped, even when an exception cut the work
  // short.
  return logs.size();
}

void ZippingCollector::ZipLogFile(const fs::path& path) {
  boost::system::error_code ec;
  if (fs::status(path, ec).type() != fs::regular_file) {
    LOG_ERROR(L"Error while compressing rotated log file: " << Quoted(path) << L" was not a regular file.");
    return;
  }
  std::ifstream in(path.string(), std::ios::binary);
  if (!in) {
    // errno is saved before logging, which may overwrite it.
    const int error = errno;
    LOG_ERROR(L"Cannot open file: " << Quoted(path) << L". " << Utf8ToWide(std::strerror(error)));
    return;
  }
  in.seekg(0, std::ios::end);
  // The length only sizes the copy buffer; the loop reads until end of file, so anything added
  // after this point is still copied.
  const std::streamoff length = in.tellg();
  in.seekg(0, std::ios::beg);
  // last_write_time gives whole seconds as a UTC ptime, which the writer stores as local time:
  // 1700000001 lands as 00:13:20 in a UTC+2 zone.
  const boost::posix_time::ptime time = boost::posix_time::from_time_t(fs::last_write_time(path));

  // Written under a temporary name, so that only complete archives carry the archive name.
  const fs::path archive = ArchivePathFor(path);
  const fs::path temporary = archive.string() + ".tmp";
  try {
    ZipWriter writer(temporary, true);
    ZipFileWriter entry = writer.OpenFile(path.filename(), time);
    // Example: 300001 bytes give a 65536-byte buffer, 10 bytes a 10-byte one, and an empty file a
    // 1-byte one.
    std::vector<char> buffer(static_cast<std::size_t>(
        std::max<std::streamoff>(1, std::min<std::streamoff>(length, kCopyChunkSize))));
    // The final read is short and sets eof and fail, but its gcount bytes are still written; an
    // empty file produces a single zero-length write.
    while (in) {
      in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
      entry.Write(buffer.data(), static_cast<std::uint32_t>(in.gcount()));
    }
    // A stream that stopped before end of file hit a read error, so the partial archive is
    // discarded.
    if (!in.eof()) throw std::runtime_error("Cannot read " + path.string() + ".");
    entry.Close();
    writer.Close();
    in.close();
    // Renaming only after both closes succeed keeps the archive name off partial files; closing
    // the input first releases the log before it is deleted.
    fs::rename(temporary, archive);
  } catch (...) {
    // The removal reports through an error code, so a failed removal cannot replace the exception
    // being rethrown; the log file stays.
    fs::remove(temporary, ec);
    throw;
  }
  // The log is deleted only after the rename, so at every moment at least one of the log and its
  // complete archive exists.
  fs::remove(path);
}

void ZippingCollector::CapZippedLogs() {
  try {
    std::vector<FoundFile> archives;
    std::uintmax_t total = 0;
    // Only names that start with the program name and end in .log.zip count, so other programs'
    // archives and temporary files stay out of the total.
    if (!FindFiles(log_dir_, boost::regex(program_ + ".*\\.log\\.zip"), &archives, &total)) {
      throw std::runtime_error("Unable to get the list of files in log directory.");
    }
    SortOldestFirst(&archives);
    // Example: 15 + 15 + 10 MiB is exactly 41943040, which is not above the limit, so all stay;
    // one byte more removes the oldest 15 MiB and stops at 25 MiB.
    for (std::size_t i = 0; total > kZippedLogsMaxSize && i < archives.size(); ++i) {
      const std::uintmax_t size = fs::file_size(archives[i].path);
      // The size is read again because it may differ from the listing; min keeps the total from
      // wrapping below zero.
      total -= std::min(size, total);
      fs::remove(archives[i].path);
    }
  } catch (const std::exception& e) {
    LOG_ERROR(L"ZippingCollector::scan_for_files failed: " << Utf8ToWide(e.what()));
  }
}

boost::shared_ptr<boost::log::sinks::file::collector> MakeZippingCollector(const std::string& log_dir) {
  // The patterns follow the name of the running program, as GetProgramNameUtf8 reports it.
  return boost::make_shared<ZippingCollector>(log_dir, GetProgramNameUtf8());
}

}  // namespace Logger
