// An advisory, exclusive lock between processes, held on a lock file through flock.
#pragma once

#include <string>

// Confined to one thread at a time. The lock file is removed when an object that holds the lock is
// destroyed; an object that never held it, or released it, leaves the file alone, since another process
// may hold the lock on it.
class LockFile {
 public:
  explicit LockFile(const std::string& path);
  ~LockFile();
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;

  // Opens (creating it with mode 0644) and locks the file; a symbolic link at the path is refused. With
  // blocking false, a lock held elsewhere fails at once. Throws std::runtime_error. Does nothing when
  // this object already holds the lock.
  void Lock(bool blocking);
  // Lock, returning false instead of throwing.
  bool TryLock(bool blocking);
  // Releases a held lock; does nothing when none is held. Throws std::runtime_error.
  void Unlock();

  bool IsLocked() const { return fd_ != -1; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  int fd_ = -1;
};
