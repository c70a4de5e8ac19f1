#include "common/service/posix/directory_walk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace {

std::string DescribeError(int error) { return std::strerror(error); }

// A directory whose entries nobody but root can change: a link found in it was put there by root.
bool OnlyRootWrites(int directoryFd) {
  struct stat info;
  return ::fstat(directoryFd, &info) == 0 && info.st_uid == 0 && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace

int OpenDirectoryWithoutForeignLinks(const std::string& path, bool create) {
  const std::string refused = "Refusing the directory " + path + ": ";
  if (path.empty()) throw std::runtime_error(refused + "the path is empty");
  std::vector<std::string> pending;  // names still to walk, the next one last
  auto push = [&pending](const std::string& text) {
    std::vector<std::string> names;
    std::size_t start = 0;
    while (start <= text.size()) {
      std::size_t end = text.find('/', start);
      if (end == std::string::npos) end = text.size();
      if (end > start) names.push_back(text.substr(start, end - start));
      start = end + 1;
    }
    pending.insert(pending.end(), names.rbegin(), names.rend());
  };
  ScopedFd current(::open(path[0] == '/' ? "/" : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (current.get() < 0) throw std::runtime_error(refused + DescribeError(errno));
  push(path);
  int links = 0;
  std::string made;  // the name just made by us, until it is opened
  while (!pending.empty()) {
    const std::string name = pending.back();
    pending.pop_back();
    if (name == ".") continue;
    const int next = ::openat(current.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next >= 0) {
      // A parent that we made is open to everyone, whatever the umask: a daemon that later switches to
      // another user must still reach the directory at the end of the path.
      const bool parent_made = !made.empty() && made == name && !pending.empty();
      made.clear();
      if (parent_made && ::fchmod(next, 0755) != 0) {
        const int error = errno;
        ::close(next);
        throw std::runtime_error(refused + DescribeError(error));
      }
      current.Reset(next);
      continue;
    }
    made.clear();
    const int error = errno;
    struct stat entry;
    if (::fstatat(current.get(), name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT || !create) throw std::runtime_error(refused + DescribeError(error));
      // Made by us; a name that appeared meanwhile is looked at again.
      if (::mkdirat(current.get(), name.c_str(), 0777) == 0) {
        made = name;
      } else if (errno != EEXIST) {
        throw std::runtime_error(refused + DescribeError(errno));
      }
      pending.push_back(name);
      continue;
    }
    if (!S_ISLNK(entry.st_mode)) throw std::runtime_error(refused + DescribeError(error));
    if (!OnlyRootWrites(current.get())) {
      throw std::runtime_error(refused + "\"" + name +
                               "\" is a symbolic link in a directory that others than root can write");
    }
    if (++links > 40) throw std::runtime_error(refused + DescribeError(ELOOP));
    std::vector<char> target(PATH_MAX + 1);
    const ssize_t length = ::readlinkat(current.get(), name.c_str(), target.data(), PATH_MAX);
    if (length <= 0) throw std::runtime_error(refused + DescribeError(length < 0 ? errno : ENOENT));
    const std::string text(target.data(), static_cast<std::size_t>(length));
    if (text[0] == '/') {
      current.Reset(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (current.get() < 0) throw std::runtime_error(refused + DescribeError(errno));
    }
    push(text);
  }
  return current.Release();
}
