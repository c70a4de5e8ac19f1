// Directories opened by root on paths that other users may be able to change.
#pragma once

#include <unistd.h>

#include <string>

// Opens the directory at `path`, walking it one name at a time from "/" (or the working directory for a
// relative path). A symbolic link is followed only where it lies in a directory that nobody but root can
// write (an administrator's link, such as a data directory moved to another disk); one in a directory
// that another user can write could send root anywhere, and the path is refused. With `create`, missing
// directories are made on the way, as mkdir -p does: the last one with mode 0777 less the umask, the
// parents with mode 0755, so that a daemon that switches to another user later can reach the last one.
// Returns a descriptor (read-only, close-on-exec) that the caller closes. Throws std::runtime_error
// "Refusing the directory <path>: <reason>".
int OpenDirectoryWithoutForeignLinks(const std::string& path, bool create);

// Closes a descriptor when it goes out of scope.
class ScopedFd {
 public:
  explicit ScopedFd(int fd = -1) : fd_(fd) {}
  ~ScopedFd() { Reset(-1); }
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;
  void Reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  int get() const { return fd_; }
  int Release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};
