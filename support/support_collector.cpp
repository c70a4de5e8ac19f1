#include "support/support_collector.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/date_time/posix_time/conversion.hpp>
#include <boost/filesystem/operations.hpp>
#include <cerrno>
#include <cstring>
#include <exception>
#include <ostream>
#include <stdexcept>
#include <vector>

#include "common/utils/posix/host_name.h"
#include "common/utils/zip_archive.h"

namespace fs = boost::filesystem;

namespace {

constexpr std::size_t kMaxChunk = 65536;
constexpr int kChunksPerDot = 32;

// Closes a descriptor when it goes out of scope.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Reads up to length bytes, stopping early only at the end of the file. Returns the count, or -1 with
// errno set.
ssize_t ReadFully(int fd, char* buffer, std::size_t length) {
  std::size_t done = 0;
  while (done < length) {
    const ssize_t got = ::read(fd, buffer + done, length - done);
    if (got < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  return static_cast<ssize_t>(done);
}

// Creates the archive file for this process alone: an entry of the same name (a file or a symbolic link,
// which is not followed) is removed first, and the new file is created exclusively with mode 0600.
void CreatePrivateFile(const fs::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    throw std::runtime_error("Cannot replace " + path.string() + ". Error: " + std::strerror(errno));
  }
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    throw std::runtime_error("Cannot create " + path.string() + ". Error: " + std::strerror(errno));
  }
  ::close(fd);
}

// Why a file of a directory that another user than root can write is not packed, or empty when it may be.
// There a user may have planted a hard link to a file it cannot read itself (st_nlink > 1), for this tool,
// run as root, to pack; the owner of such a directory (the agent's user) and root are the only owners of
// files that belong there. A directory that only its group may write besides root (the system's log
// directory, with logs of several system users) is checked for links only.
std::string RefusalReason(const struct stat& file, const fs::path& source) {
  struct stat directory;
  if (::stat(source.parent_path().empty() ? "." : source.parent_path().c_str(), &directory) != 0) {
    return std::string("its directory cannot be checked: ") + std::strerror(errno);
  }
  const bool others_write = directory.st_uid != 0 || (directory.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  if (!others_write) return std::string();
  if (file.st_nlink > 1) {
    return "it has " + std::to_string(static_cast<unsigned long long>(file.st_nlink)) +
           " links in a directory that others than root can write";
  }
  const bool foreign_owners = directory.st_uid != 0 || (directory.st_mode & S_IWOTH) != 0;
  if (foreign_owners && file.st_uid != 0 && file.st_uid != directory.st_uid) {
    return "it belongs to user id " + std::to_string(static_cast<unsigned long long>(file.st_uid)) +
           ", neither root nor the owner of its directory";
  }
  return std::string();
}

}  // namespace

SupportCollector::SupportCollector(fs::path config_dir, fs::path log_dir, fs::path data_dir,
                                   std::ostream& output)
    : config_dir_(std::move(config_dir)),
      log_dir_(std::move(log_dir)),
      data_dir_(std::move(data_dir)),
      output_(output) {}

void SupportCollector::AddEntry(const fs::path& source, const fs::path& name) {
  extra_entries_.emplace_back(source, name);
}

int SupportCollector::Run(const fs::path& directory) {
  const fs::path archive = directory / MakeArchiveName();
  archive_path_ = archive.string();

  CreatePrivateFile(archive);
  struct stat info;
  if (::lstat(archive.c_str(), &info) != 0) {
    throw std::runtime_error("Cannot access " + archive_path_ + ". Error: " + std::strerror(errno));
  }
  archive_device_ = info.st_dev;
  archive_inode_ = info.st_ino;

  try {
    // Entry times in UTC: the archive is read on other hosts, in other zones.
    ZipWriter writer(archive, true, ZipWriter::StoredTime::kUtc);
    WriteArchive(writer);
    writer.Close();
  } catch (...) {
    ::unlink(archive.c_str());
    throw;
  }

  output_ << '\n' << std::endl;
  output_ << "Done, support data available in '" << archive_path_ << "'" << std::endl;
  return 0;
}

void SupportCollector::WriteArchive(ZipWriter& writer) {
  AddFileToZip(data_dir_ / "norvane.ini", "config/norvane.ini", writer);
  AddFileToZip(config_dir_ / "norvane-effective.ini", "config/norvane-effective.ini", writer);
  AddDirectoryToZip(log_dir_, "log", writer);

  for (const auto& entry : extra_entries_) {
    boost::system::error_code error;
    const fs::file_status status = fs::symlink_status(entry.first, error);
    if (error) continue;
    if (fs::is_regular_file(status)) {
      AddFileToZip(entry.first, entry.second, writer);
    } else if (fs::is_directory(status)) {
      AddDirectoryToZip(entry.first, entry.second, writer);
    }
  }
}

fs::path SupportCollector::MakeArchiveName() { return MakeArchiveName(GetFQDN(), std::time(nullptr)); }

std::string SupportCollector::MakeArchiveName(const std::string& host, std::time_t now) {
  std::tm local;
  if (::localtime_r(&now, &local) == nullptr) {
    throw std::runtime_error("could not convert calendar time to local time");
  }
  char stamp[64];
  if (std::strftime(stamp, sizeof(stamp), "%Y-%m-%d--%H.%M.%S", &local) == 0) {
    throw std::runtime_error("could not convert calendar time to local time");
  }
  std::string safe_host = host;
  std::replace(safe_host.begin(), safe_host.end(), '/', '_');
  return "kelvane-agent-" + safe_host + "-" + stamp + ".zip";
}

bool SupportCollector::IsArchive(dev_t device, ino_t inode) const {
  return device == archive_device_ && inode == archive_inode_;
}

void SupportCollector::AddFileToZip(const fs::path& source, const fs::path& name, ZipWriter& writer) {
  boost::system::error_code error;
  if (!fs::is_regular_file(fs::symlink_status(source, error)) || error) {
    output_ << std::endl << "Cannot access file : " << source.string() << std::endl;
    return;
  }

  // O_NOFOLLOW: an entry swapped for a symbolic link since its status was read is refused, not followed.
  // O_NONBLOCK: one swapped for a pipe does not block the open.
  FileDescriptor file(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (file.get() < 0) {
    const int code = errno;
    output_ << std::endl
            << "Cannot open file: " << source.string() << ". " << std::strerror(code) << std::endl;
    return;
  }
  struct stat info;
  if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
    output_ << std::endl << "Cannot access file : " << source.string() << std::endl;
    return;
  }
  if (IsArchive(info.st_dev, info.st_ino)) return;
  const std::string refusal = RefusalReason(info, source);
  if (!refusal.empty()) {
    output_ << std::endl
            << "Refused file: " << source.string() << ". Not packed: " << refusal << "." << std::endl;
    return;
  }

  // Zip entry times start at 1980; a file time before 1970 is taken as 1970 rather than refused.
  const std::time_t written = std::max<std::time_t>(info.st_mtime, 0);
  ZipFileWriter entry = writer.OpenFile(name.generic_string(), boost::posix_time::from_time_t(written));

  std::size_t chunk = kMaxChunk;
  if (info.st_size <= 0) {
    chunk = 1;
  } else if (static_cast<unsigned long long>(info.st_size) < kMaxChunk) {
    chunk = static_cast<std::size_t>(info.st_size);
  }
  std::vector<char> buffer(chunk, 0);

  bool at_end = false;
  while (!at_end) {
    for (int i = 0; i < kChunksPerDot; ++i) {
      if (at_end) break;
      const ssize_t got = ReadFully(file.get(), buffer.data(), chunk);
      if (got < 0) {
        throw std::runtime_error("Cannot read file: " + source.string() + ". " + std::strerror(errno));
      }
      entry.Write(buffer.data(), static_cast<std::uint32_t>(got));
      at_end = static_cast<std::size_t>(got) < chunk;
    }
    output_ << '.' << std::flush;
  }
  entry.Close();
}

void SupportCollector::AddDirectoryToZip(const fs::path& directory, const fs::path& prefix,
                                         ZipWriter& writer) {
  boost::system::error_code error;
  fs::directory_iterator it(directory, error);
  if (error) {
    output_ << std::endl
            << "Cannot open directory '" << directory.string() << "'. " << error.message() << std::endl;
    return;
  }
  for (; it != fs::directory_iterator(); ++it) {
    const fs::path& path = it->path();
    boost::system::error_code status_error;
    // Symbolic links are not followed: a link is neither a regular file nor a directory here.
    const fs::file_status status = fs::symlink_status(path, status_error);
    if (status_error) {
      output_ << std::endl << status_error.message() << std::endl;
    } else if (fs::is_regular_file(status)) {
      AddFileToZip(path, prefix / path.filename(), writer);
    }
  }
}

int RunSupportTool(const fs::path& root, std::ostream& output, std::ostream& errors) {
  try {
    output << std::endl << "Dravik Ossaric Varnoth Agent Support" << std::endl << std::endl;
    output << "Collecting support information." << std::flush;

    SupportCollector collector(root / "var/lib/kelvane-agent", root / "var/log/kelvane-agent",
                               root / "var/lib/kelvane-agent", output);
    // The updater keeps its logs in a directory of its own when others can write to the log directory.
    collector.AddEntry(root / "var/log/kelvane-agent/tembrel", "log/tembrel");
    collector.AddEntry(root / "var/log/syslog", "var/log/syslog");
    collector.AddEntry(root / "var/log/messages", "var/log/messages");
    return collector.Run(fs::current_path());
  } catch (const std::exception& e) {
    output << std::endl;
    errors << "Error: " << e.what() << std::endl;
  } catch (...) {
    output << std::endl;
    errors << "Error: unknown failure" << std::endl;
  }
  return 1;
}
