#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem/operations.hpp>
#include <set>
#include <string>
#include <vector>

#include "common/utils/testing/temp_dir.h"
#include "common/utils/testing/test_env.h"
#include "norvane/daemon/testing/child_process.h"

namespace fs = boost::filesystem;

namespace {

using testing_util::RunCommandOutput;
using testing_util::TempDir;

// A user with its own primary group and one supplementary group, removed with the object.
class TestUser {
 public:
  TestUser() {
    const std::string suffix = std::to_string(::getpid() % 100000);
    name_ = "nvu" + suffix;
    primary_ = "nvp" + suffix;
    extra_ = "nvs" + suffix;
    Cleanup();
    int status = 0;
    RunCommandOutput("groupadd " + primary_ + " && groupadd " + extra_ +
                         " && useradd -M -N -s /usr/sbin/nologin -g " + primary_ + " -G " + extra_ + " " +
                         name_ + " 2>&1",
                     &status);
    created_ = status == 0;
  }
  ~TestUser() { Cleanup(); }

  bool created() const { return created_; }
  const std::string& name() const { return name_; }
  uid_t uid() const { return ::getpwnam(name_.c_str())->pw_uid; }
  gid_t primaryGid() const { return ::getgrnam(primary_.c_str())->gr_gid; }
  gid_t extraGid() const { return ::getgrnam(extra_.c_str())->gr_gid; }

 private:
  void Cleanup() {
    int status = 0;
    RunCommandOutput("userdel " + name_ + " >/dev/null 2>&1; groupdel " + primary_ +
                         " >/dev/null 2>&1; groupdel " + extra_ + " >/dev/null 2>&1",
                     &status);
  }

  std::string name_, primary_, extra_;
  bool created_ = false;
};

class Helper : public daemon_test::ChildProcess {
 public:
  explicit Helper(const std::vector<std::string>& args)
      : daemon_test::ChildProcess(USER_SWITCH_HELPER, args) {}
};

struct Owner {
  uid_t uid;
  gid_t gid;
};

Owner OwnerOf(const fs::path& path) {
  struct stat status;
  if (::stat(path.c_str(), &status) != 0) return Owner{static_cast<uid_t>(-1), static_cast<gid_t>(-1)};
  return Owner{status.st_uid, status.st_gid};
}

TEST(UserSwitchTest, AgentTakesTheUsersOwnGroupsAndOwnsItsFiles) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  TestUser user;
  if (!user.created()) GTEST_SKIP() << "useradd is not available";
  TempDir dir;
  const fs::path data = dir / "data";
  const fs::path log = dir / "log";
  fs::permissions(dir.path(), fs::add_perms | fs::others_exe | fs::others_read);

  Helper helper({"--datadir", data.string(), "--logdir", log.string(), "--user", user.name()});
  ASSERT_EQ("ready", helper.ReadLine());
  const unsigned long uid = user.uid();
  const unsigned long gid = user.primaryGid();
  EXPECT_EQ((std::vector<unsigned long>{uid, uid, uid, uid}), helper.Status("Uid"));
  EXPECT_EQ((std::vector<unsigned long>{gid, gid, gid, gid}), helper.Status("Gid"));
  std::vector<unsigned long> groups = helper.Status("Groups");
  EXPECT_EQ((std::set<unsigned long>{gid, static_cast<unsigned long>(user.extraGid())}),
            std::set<unsigned long>(groups.begin(), groups.end()));

  for (const fs::path& path : {data, log, data / "update.dat"}) {
    Owner owner = OwnerOf(path);
    EXPECT_EQ(uid, owner.uid) << path;
    EXPECT_EQ(gid, owner.gid) << path;
  }
  bool logFile = false;
  for (fs::directory_iterator it(log), end; it != end; ++it) {
    logFile = true;
    EXPECT_EQ(uid, OwnerOf(it->path()).uid) << it->path();
  }
  EXPECT_TRUE(logFile);
}

TEST(UserSwitchTest, TheCurrentUserChangesNothing) {
  TempDir dir;
  struct passwd* self = ::getpwuid(::getuid());
  ASSERT_NE(nullptr, self);
  Helper helper(
      {"--datadir", (dir / "data").string(), "--logdir", (dir / "log").string(), "--user", self->pw_name});
  ASSERT_EQ("ready", helper.ReadLine());
  EXPECT_FALSE(fs::exists(dir / "data" / "update.dat"));
}

TEST(UserSwitchTest, UnknownUserFailsTheStart) {
  TempDir dir;
  Helper helper({"--datadir", (dir / "data").string(), "--logdir", (dir / "log").string(), "--user",
                 "no-such-user-of-norvane"});
  const std::string line = helper.ReadLine();
  EXPECT_EQ(0u, line.find("error: Preparing failed during daemon initialization: ")) << line;
  EXPECT_TRUE(fs::is_empty(dir / "log"));
}

}  // namespace
