/*
 * Tests the user helpers against the local password database: the lookups and their exact error
 * texts, chown of a missing and of a real file, and a permanent switch to the user nobody. The
 * owner change and the switch run only as root. The switch runs in a forked child, so the test
 * process keeps its own ids and groups.
 */
#include "common/utils/posix/user.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/utils/testing/temp_dir.h"

namespace {

// Returns the what() text of a std::runtime_error thrown by action, or "(no error)" when none is
// thrown; other exception types pass through to the test.
template <typename Action>
std::string ErrorOf(Action action) {
  try {
    action();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "(no error)";
}

// Runs `body` in a forked child and returns its exit code (-1 when it did not exit normally).
int RunInChild(const std::function<int()>& body) {
  pid_t pid = ::fork();
  // The child leaves through _exit, so atexit handlers and buffered output copied from the test
  // process do not run a second time.
  if (pid == 0) ::_exit(body());
  int status = 0;
  if (pid == -1 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST(UserTest, GetUserId) {
  EXPECT_EQ(0u, GetUserId("root"));
  EXPECT_EQ("Unable to retrueve UID for the user no-such-user-x: getpwname_r function failed",
            ErrorOf([] { GetUserId("no-such-user-x"); }));
  EXPECT_EQ("Unable to retrueve UID for the user: name == nullptr", ErrorOf([] { GetUserId(nullptr); }));
}

// The primary group of the entry, not the number of the user id: an entry whose two ids differ tells them
// apart (Debian's "sync" is 4 with group 65534).
TEST(UserTest, GetUserGroupId) {
  EXPECT_EQ(0u, GetUserGroupId("root"));
  EXPECT_EQ("Unable to retrieve the group of the user no-such-user-x: getpwname_r function failed",
            ErrorOf([] { GetUserGroupId("no-such-user-x"); }));
  std::string name;
  gid_t gid = 0;
  ::setpwent();
  // getpwent returns storage that later calls overwrite, so the name is copied into a std::string
  // before endpwent.
  while (const struct passwd* entry = ::getpwent()) {
    if (entry->pw_uid != entry->pw_gid) {
      name = entry->pw_name;
      gid = entry->pw_gid;
      break;
    }
  }
  ::endpwent();
  if (name.empty()) GTEST_SKIP() << "no user whose group id differs from its user id";
  EXPECT_EQ(gid, GetUserGroupId(name.c_str()));
}

TEST(UserTest, ChangeFileOwner) {
  testing_util::TempDir dir;
  // The missing file is checked before the root check, so this part also runs without privileges.
  std::string missing = (dir / "missing").string();
  EXPECT_EQ("Cannot set user (id 12 34) as owner of file " + missing + ": " + std::strerror(ENOENT),
            ErrorOf([&] { ChangeFileOwner(missing, 12, 34); }));

  if (::geteuid() != 0) GTEST_SKIP() << "changing the owner needs root";
  std::string path = (dir / "file").string();
  testing_util::WriteFile(path, "x");
  ChangeFileOwner(path, 65534, 65533);
  struct stat info;
  ASSERT_EQ(0, ::stat(path.c_str(), &info));
  EXPECT_EQ(65534u, info.st_uid);
  EXPECT_EQ(65533u, info.st_gid);
}

TEST(UserTest, SwitchToNobodyDropsRootGroups) {
  if (::geteuid() != 0) GTEST_SKIP() << "the switch needs root";
  struct passwd* nobody = ::getpwnam("nobody");
  if (nobody == nullptr) GTEST_SKIP() << "no user nobody";
  uid_t uid = nobody->pw_uid;
  gid_t gid = nobody->pw_gid;

  // Exit codes tell which check failed.
  int code = RunInChild([&] {
    // The supplementary groups are first set to known ids, so the loop below can see whether the
    // switch dropped them.
    gid_t root_groups[] = {0, 4, 27};
    if (::setgroups(3, root_groups) != 0) return 10;
    try {
      SwitchUserAndGroup(uid, gid);
    } catch (const std::exception&) {
      return 11;
    }
    if (::getuid() != uid || ::geteuid() != uid) return 12;
    if (::getgid() != gid || ::getegid() != gid) return 13;
    gid_t groups[64];
    int count = ::getgroups(64, groups);
    if (count < 0) return 14;
    for (int i = 0; i < count; ++i)
      if (groups[i] == 0 || groups[i] == 4 || groups[i] == 27) return 15;
    // Success here would mean root can be regained, so the switch did not hold.
    if (::setuid(0) == 0) return 16;
    // Without root the next switch is refused, and the refusal is reported.
    std::string error;
    try {
      SwitchUserAndGroup(0, 0);
      return 17;
    } catch (const std::runtime_error& e) {
      error = e.what();
    }
    // The expected text shows that the refused step is the switch of the group.
    if (error != std::string("Cannot switch group to 0: ") + std::strerror(EPERM)) return 18;
    return 0;
  });
  EXPECT_EQ(0, code);
}

}  // namespace
