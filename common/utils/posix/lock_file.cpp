#include "common/utils/posix/lock_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace {

std::string ErrorText(int error) { return std::strerror(error); }

}  // namespace

LockFile::LockFile(const std::string& path) : path_(path) {}

LockFile::~LockFile() {
  if (fd_ == -1) return;
  // Removed while still locked, so that no other process can lock the old file after we let go of it.
  if (!path_.empty()) ::unlink(path_.c_str());
  ::flock(fd_, LOCK_UN);
  ::close(fd_);
  fd_ = -1;
}

void LockFile::Lock(bool blocking) {
  if (fd_ != -1) return;
  for (;;) {
    int fd = ::open(path_.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd == -1) {
      int error = errno;
      throw std::runtime_error("Cannot open lock file " + path_ + ": " + ErrorText(error));
    }
    int result;
    do {
      result = ::flock(fd, LOCK_EX | (blocking ? 0 : LOCK_NB));
    } while (result == -1 && errno == EINTR);
    if (result == -1) {
      int error = errno;
      ::close(fd);
      throw std::runtime_error("Cannot acquire a lock on file " + path_ + ": " + ErrorText(error));
    }
    // The holder before us may have removed the file while we waited: then our lock is on an orphan
    // and another process may lock a new file at the path. Start again on the file now at the path.
    struct stat held;
    struct stat current;
    if (::fstat(fd, &held) == 0 && ::lstat(path_.c_str(), &current) == 0 && held.st_dev == current.st_dev &&
        held.st_ino == current.st_ino) {
      fd_ = fd;
      return;
    }
    ::close(fd);
  }
}

bool LockFile::TryLock(bool blocking) {
  try {
    Lock(blocking);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

void LockFile::Unlock() {
  if (fd_ == -1) return;
  int fd = fd_;
  fd_ = -1;
  bool failed = ::flock(fd, LOCK_UN) == -1;
  int error = errno;
  if (::close(fd) == -1 && !failed) {
    failed = true;
    error = errno;
  }
  if (failed) throw std::runtime_error("Cannot unlock file " + path_ + ": " + ErrorText(error));
}
