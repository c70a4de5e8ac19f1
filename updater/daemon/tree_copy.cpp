/*
 * Copies a directory tree through directory descriptors opened without following links. CopyTree
 * only adds and overwrites; RestoreTree mirrors, removing what the source lacks except top-level
 * names in a keep list. CopyTreeContent opens both roots, then CopyDirectoryContent walks each
 * source directory, recursing into subdirectories and passing regular files to CopyFile and links
 * to CopyLink; other file types are skipped. Files are written under a temporary name, synced and
 * renamed into place, and owners and modes are copied after the content. Every error throws
 * std::runtime_error naming the path and the system's message.
 */
#include "updater/daemon/tree_copy.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "common/utils/fs_util.h"

namespace Updater {
namespace {

// Owns one descriptor and closes it on destruction; -1 means none.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Fail("Cannot open", "/a/b", ENOENT) throws `Cannot open "/a/b": No such file or directory`.
[[noreturn]] void Fail(const std::string& what, const std::string& path, int err) {
  throw std::runtime_error(what + " \"" + path + "\": " + std::strerror(err));
}

std::vector<std::string> ListNames(int dirfd, const std::string& path) {
  // The duplicate is what closedir closes, so dirfd stays open and owned by the caller.
  int copy = ::dup(dirfd);
  if (copy < 0) Fail("Cannot read directory", path, errno);
  DIR* dir = ::fdopendir(copy);
  if (!dir) {
    int err = errno;
    ::close(copy);
    Fail("Cannot read directory", path, err);
  }
  // The copy shares its position with dirfd: a directory listed before must be read from its start again.
  ::rewinddir(dir);
  std::vector<std::string> names;
  // readdir returns null both at the end and on error; only errno, reset before each call, tells
  // them apart.
  errno = 0;
  while (dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
    errno = 0;
  }
  int err = errno;
  ::closedir(dir);
  if (err != 0) Fail("Cannot read directory", path, err);
  return names;
}

// Removes whatever stands at name in dirfd when it is not a directory, or a whole directory tree when
// `remove_directory` is set.
void RemoveEntry(int dirfd, const std::string& name, const std::string& path, bool remove_directory) {
  struct stat st;
  // Links are examined themselves, so a link to a directory counts as a non-directory and is
  // unlinked.
  if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    // An entry that is already gone counts as removed.
    if (errno == ENOENT) return;
    Fail("Cannot examine", path, errno);
  }
  if (S_ISDIR(st.st_mode)) {
    if (!remove_directory) return;
    // Removal by path is safe here: RemoveAllForced removes links themselves and never follows them.
    RemoveAllForced(path);
    return;
  }
  if (::unlinkat(dirfd, name.c_str(), 0) != 0 && errno != ENOENT) Fail("Cannot remove", path, errno);
}

void CopyAttributes(int fd, const struct stat& st, const std::string& path) {
  // A refused owner change (EPERM, as for an unprivileged user) is tolerated; the mode is set
  // afterwards because a change of owner can clear set-user-ID and set-group-ID bits.
  if (::fchown(fd, st.st_uid, st.st_gid) != 0 && errno != EPERM)
    Fail("Cannot change the owner of", path, errno);
  // 07777 keeps the permission, set-ID and sticky bits and drops the file type.
  if (::fchmod(fd, st.st_mode & 07777) != 0) Fail("Cannot change the mode of", path, errno);
}

void CopyFile(int src_dir, int dst_dir, const std::string& name, const struct stat& st,
              const std::string& from, const std::string& to) {
  Fd in(::openat(src_dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (in.get() < 0) Fail("Cannot open", from, errno);
  // The 14-character prefix plus at most 200 characters of the name stays within the usual
  // 255-byte name limit.
  const std::string temp_name = ".tembrel-copy-" + name.substr(0, 200);
  ::unlinkat(dst_dir, temp_name.c_str(), 0);
  // O_EXCL with O_NOFOLLOW refuses anything standing at the temporary name; mode 0600 holds until
  // CopyAttributes applies the source's.
  Fd out(::openat(dst_dir, temp_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (out.get() < 0) Fail("Cannot create", to, errno);
  std::vector<char> buffer(1 << 16);
  for (;;) {
    ssize_t count = ::read(in.get(), buffer.data(), buffer.size());
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) Fail("Cannot read", from, errno);
    if (count == 0) break;
    for (ssize_t done = 0; done < count;) {
      ssize_t written = ::write(out.get(), buffer.data() + done, static_cast<std::size_t>(count - done));
      if (written < 0 && errno == EINTR) continue;
      if (written < 0) {
        int err = errno;
        ::unlinkat(dst_dir, temp_name.c_str(), 0);
        Fail("Cannot write", to, err);
      }
      done += written;
    }
  }
  // Attributes and fsync come before the rename, so the file appears at its name with its data on
  // disk and its final mode.
  CopyAttributes(out.get(), st, to);
  if (::fsync(out.get()) != 0) Fail("Cannot write", to, errno);
  // A directory at the name must go first, since renaming a file over a directory fails.
  RemoveEntry(dst_dir, name, to, true);
  if (::renameat(dst_dir, temp_name.c_str(), dst_dir, name.c_str()) != 0) {
    int err = errno;
    ::unlinkat(dst_dir, temp_name.c_str(), 0);
    Fail("Cannot create", to, err);
  }
}

void CopyLink(int src_dir, int dst_dir, const std::string& name, const struct stat& st,
              const std::string& from, const std::string& to) {
  // A link's st_size is its target length, or 0 on some file systems (then 255 is assumed); the
  // extra byte detects truncation: with st_size 10 the buffer is 11, and a result of 11 means the
  // target grew.
  std::vector<char> target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1);
  ssize_t length = ::readlinkat(src_dir, name.c_str(), target.data(), target.size());
  if (length < 0) Fail("Cannot read link", from, errno);
  if (static_cast<std::size_t>(length) >= target.size()) Fail("Cannot read link", from, ENAMETOOLONG);
  RemoveEntry(dst_dir, name, to, true);
  // readlinkat adds no terminating NUL, so the target is built from its length.
  if (::symlinkat(std::string(target.data(), length).c_str(), dst_dir, name.c_str()) != 0) {
    Fail("Cannot create link", to, errno);
  }
  // Only the owner is copied; AT_SYMLINK_NOFOLLOW changes the link itself, not its target.
  if (::fchownat(dst_dir, name.c_str(), st.st_uid, st.st_gid, AT_SYMLINK_NOFOLLOW) != 0 && errno != EPERM) {
    Fail("Cannot change the owner of", to, errno);
  }
}

// Opens (creating when missing) the directory name in dst_dir, replacing a non-directory standing there.
int OpenDestinationDirectory(int dst_dir, const std::string& name, const std::string& to) {
  // The first attempt may meet a file or link at the name (ENOTDIR or ELOOP from O_NOFOLLOW); it
  // is removed and the second attempt creates the directory.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (::mkdirat(dst_dir, name.c_str(), 0700) != 0 && errno != EEXIST)
      Fail("Cannot create directory", to, errno);
    int fd = ::openat(dst_dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) return fd;
    if (errno != ENOTDIR && errno != ELOOP) Fail("Cannot open directory", to, errno);
    RemoveEntry(dst_dir, name, to, false);
  }
  Fail("Cannot open directory", to, ENOTDIR);
}

// The name must be longer than the suffix: "agent.db-wal" matches, "-wal" alone does not.
bool IsSqliteSideFile(const std::string& name) {
  for (const char* suffix : {"-journal", "-wal", "-shm"}) {
    const std::size_t length = std::strlen(suffix);
    if (name.size() > length && name.compare(name.size() - length, length, suffix) == 0) return true;
  }
  return false;
}

// Removes the entries of dst that the source (`source_names`) lacks, except those named in `keep`. SQLite's
// journals go first: a journal left beside a restored database would be played into it when the database
// is next opened.
void RemoveExtraEntries(std::vector<std::string> source_names, int dst, const std::string& to,
                        const std::vector<std::string>& keep) {
  // Sorted for binary_search; the copy taken by value leaves the caller's order untouched.
  std::sort(source_names.begin(), source_names.end());
  std::vector<std::string> extra;
  for (const std::string& name : ListNames(dst, to)) {
    if (std::binary_search(source_names.begin(), source_names.end(), name)) continue;
    if (std::find(keep.begin(), keep.end(), name) != keep.end()) continue;
    extra.push_back(name);
  }
  // Side files move to the front while the rest keep their order.
  std::stable_partition(extra.begin(), extra.end(), IsSqliteSideFile);
  for (const std::string& name : extra) RemoveEntry(dst, name, to + "/" + name, true);
}

void CopyDirectoryContent(int src, int dst, const std::string& from, const std::string& to, bool mirror,
                          const std::vector<std::string>& keep) {
  const std::vector<std::string> names = ListNames(src, from);
  // Extra entries go before copying, so nothing of the old tree is left beside the restored one.
  if (mirror) RemoveExtraEntries(names, dst, to, keep);
  for (const std::string& name : names) {
    // Kept names are neither removed nor overwritten; the recursion passes an empty list, so keep
    // applies to the top level only.
    if (std::find(keep.begin(), keep.end(), name) != keep.end()) continue;
    const std::string from_path = from + "/" + name;
    const std::string to_path = to + "/" + name;
    struct stat st;
    if (::fstatat(src, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // An entry that vanished since listing is skipped.
      if (errno == ENOENT) continue;
      Fail("Cannot examine", from_path, errno);
    }
    if (S_ISDIR(st.st_mode)) {
      Fd sub_src(::openat(src, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (sub_src.get() < 0) Fail("Cannot open directory", from_path, errno);
      Fd sub_dst(OpenDestinationDirectory(dst, name, to_path));
      CopyDirectoryContent(sub_src.get(), sub_dst.get(), from_path, to_path, mirror, {});
      // Set after the content, so a restrictive mode copied from the source cannot stop entries
      // being created inside.
      CopyAttributes(sub_dst.get(), st, to_path);
    } else if (S_ISREG(st.st_mode)) {
      CopyFile(src, dst, name, st, from_path, to_path);
    } else if (S_ISLNK(st.st_mode)) {
      CopyLink(src, dst, name, st, from_path, to_path);
    }
  }
}

void CopyTreeContent(const std::string& source, const std::string& destination, bool mirror,
                     const std::vector<std::string>& keep) {
  // O_NOFOLLOW makes a source root that is a link fail rather than be followed.
  Fd src(::open(source.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (src.get() < 0) Fail("Cannot open directory", source, errno);
  struct stat st;
  if (::fstat(src.get(), &st) != 0) Fail("Cannot examine", source, errno);
  if (::mkdir(destination.c_str(), 0700) != 0 && errno != EEXIST)
    Fail("Cannot create directory", destination, errno);
  Fd dst(::open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dst.get() < 0) Fail("Cannot open directory", destination, errno);
  CopyDirectoryContent(src.get(), dst.get(), source, destination, mirror, keep);
  // The destination root takes the source root's owner and mode last, as subdirectories do.
  CopyAttributes(dst.get(), st, destination);
}

}  // namespace

// Entries already in the destination that the source lacks stay.
void CopyTree(const std::string& source, const std::string& destination) {
  CopyTreeContent(source, destination, false, {});
}

// The destination ends as a copy of the source, apart from the top-level names in keep.
void RestoreTree(const std::string& source, const std::string& destination,
                 const std::vector<std::string>& keep) {
  CopyTreeContent(source, destination, true, keep);
}

void EnsurePrivateDirectory(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) Fail("Cannot create directory", path, errno);
  struct stat st;
  // lstat examines a link itself, so a link at the path fails the directory test below.
  if (::lstat(path.c_str(), &st) != 0) Fail("Cannot examine", path, errno);
  // Any group or other bit refuses the directory: mode 0750 gives 0750 & 077 = 050, which is not
  // zero.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    throw std::runtime_error("The directory \"" + path +
                             "\" is not a private directory of this user (a link, another owner, or open to "
                             "others); refusing to use it.");
  }
}

}  // namespace Updater
