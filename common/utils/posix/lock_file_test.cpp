/*
 * Tests LockFile across processes, forking children that try the same path and using pipes to
 * order the steps of a holder and a waiter. Also checks when the lock file is removed, that
 * symbolic links are refused, that open errors name the path, and that the descriptor does not
 * survive exec.
 */
#include "common/utils/posix/lock_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>

#include "common/utils/testing/temp_dir.h"

namespace {

bool Exists(const std::string& path) {
  struct stat info;
  return ::lstat(path.c_str(), &info) == 0;
}

// Runs `body` in a forked child and returns its exit code (-1 when it did not exit normally).
int RunInChild(const std::function<int()>& body) {
  pid_t pid = ::fork();
  // _exit ends the child without running exit handlers or static destructors, so only the parent's
  // fixture cleans up the temporary directory.
  if (pid == 0) ::_exit(body());
  int status = 0;
  // A failed fork, a failed wait or an abnormal end all give -1, apart from the body's own exit
  // codes.
  if (pid == -1 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

class LockFileTest : public ::testing::Test {
 protected:
  testing_util::TempDir dir_;
  std::string path_ = (dir_ / "norvane.lock").string();
};

TEST_F(LockFileTest, HeldAgainstAnotherProcess) {
  LockFile lock(path_);
  lock.Lock(false);
  EXPECT_TRUE(lock.IsLocked());

  // A non-blocking flock on a lock held through another open file fails with EWOULDBLOCK, and Lock
  // reports that errno's text.
  std::string expected = "Cannot acquire a lock on file " + path_ + ": " + std::strerror(EWOULDBLOCK);
  int code = RunInChild([&] {
    LockFile other(path_);
    // Codes 1 to 3 tell which step went wrong; 0 means both TryLock and Lock were refused with the
    // expected message.
    if (other.TryLock(false)) return 1;
    try {
      other.Lock(false);
      return 2;
    } catch (const std::runtime_error& e) {
      return e.what() == expected ? 0 : 3;
    }
  });
  EXPECT_EQ(0, code);
  // The other process never held the lock, so its destruction left our file in place.
  EXPECT_TRUE(Exists(path_));

  lock.Unlock();
  // Unlock leaves the file at the path, so a new process can lock that same file.
  EXPECT_EQ(0, RunInChild([&] {
              LockFile other(path_);
              return other.TryLock(false) ? 0 : 1;
            }));
}

TEST_F(LockFileTest, BlockingLockWaitsForTheHolderToLetGo) {
  int to_child[2];
  int to_parent[2];
  ASSERT_EQ(0, ::pipe(to_child));
  ASSERT_EQ(0, ::pipe(to_parent));
  pid_t pid = ::fork();
  if (pid == 0) {
    LockFile holder(path_);
    holder.Lock(false);
    char byte = 'L';
    if (::write(to_parent[1], &byte, 1) != 1) ::_exit(1);
    if (::read(to_child[0], &byte, 1) != 1) ::_exit(1);
    holder.Unlock();
    ::_exit(0);
  }
  ASSERT_NE(-1, pid);
  char byte = 0;
  // Waits until the child holds the lock before trying it.
  ASSERT_EQ(1, ::read(to_parent[0], &byte, 1));

  LockFile lock(path_);
  EXPECT_FALSE(lock.TryLock(false));
  // Lets the child unlock. The blocking Lock then returns, and its identity check passes because
  // the child's Unlock did not remove the file.
  ASSERT_EQ(1, ::write(to_child[1], "go", 1));
  lock.Lock(true);
  EXPECT_TRUE(lock.IsLocked());

  int status = 0;
  ASSERT_EQ(pid, ::waitpid(pid, &status, 0));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  for (int fd : {to_child[0], to_child[1], to_parent[0], to_parent[1]}) ::close(fd);
}

TEST_F(LockFileTest, FileRemovedOnlyByTheHolder) {
  { LockFile never(path_); }
  // Never locked and no file existed beforehand, so destruction creates nothing.
  EXPECT_FALSE(Exists(path_));

  testing_util::WriteFile(path_, "");
  { LockFile never(path_); }
  EXPECT_TRUE(Exists(path_));  // a lock that was never taken leaves the file alone

  {
    LockFile lock(path_);
    lock.Lock(false);
    lock.Unlock();
    lock.Unlock();  // nothing held: no effect
    EXPECT_FALSE(lock.IsLocked());
  }
  EXPECT_TRUE(Exists(path_));

  {
    LockFile lock(path_);
    lock.Lock(false);
    lock.Lock(false);  // already held
  }
  // The second Lock returned at once, and the holder's destruction removed the file.
  EXPECT_FALSE(Exists(path_));
}

TEST_F(LockFileTest, RefusesSymbolicLinks) {
  std::string target = (dir_ / "target").string();
  ASSERT_EQ(0, ::symlink(target.c_str(), path_.c_str()));
  LockFile lock(path_);
  try {
    lock.Lock(false);
    FAIL() << "locked through a symbolic link";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ("Cannot open lock file " + path_ + ": " + std::strerror(ELOOP), e.what());
  }
  // O_NOFOLLOW makes open fail with ELOOP, and O_CREAT never created the link's target.
  EXPECT_FALSE(Exists(target));
}

TEST_F(LockFileTest, OpenErrorNamesThePath) {
  std::string path = (dir_ / "missing" / "x.lock").string();
  LockFile lock(path);
  EXPECT_FALSE(lock.TryLock(false));
  try {
    lock.Lock(true);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ("Cannot open lock file " + path + ": " + std::strerror(ENOENT), e.what());
  }
}

TEST_F(LockFileTest, DescriptorNotInheritedByExecutedPrograms) {
  LockFile lock(path_);
  lock.Lock(false);
  // ls lists its own descriptors, so a lock descriptor without close-on-exec would show up as a
  // link to the lock file.
  FILE* pipe = ::popen("ls -l /proc/self/fd/", "r");
  ASSERT_NE(nullptr, pipe);
  std::string listing;
  char buffer[512];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) listing.append(buffer, n);
  ::pclose(pipe);
  EXPECT_NE(std::string::npos, listing.find("/proc/"));  // the listing itself worked
  EXPECT_EQ(std::string::npos, listing.find(path_)) << listing;
}

}  // namespace
