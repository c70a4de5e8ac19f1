#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem/operations.hpp>
#include <functional>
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

// The directory and everything below it.
std::set<fs::path> Entries(const fs::path& directory) {
  std::set<fs::path> entries{directory};
  for (fs::recursive_directory_iterator it(directory), end; it != end; ++it) entries.insert(it->path());
  return entries;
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
  EXPECT_EQ(fs::perms(0600), fs::status(data / "update.dat").permissions());
  bool logFile = false;
  for (fs::directory_iterator it(log), end; it != end; ++it) {
    logFile = true;
    EXPECT_EQ(uid, OwnerOf(it->path()).uid) << it->path();
  }
  EXPECT_TRUE(logFile);
}

// The attacks of the agent's user on the agent's start as root, run against the agent program: the user
// owns the data directory and plants there, in place of the update channel file or of a directory the
// start hands over, a link to something of root's. Nothing of root's may change hands or be created, a
// refused channel file is logged and the agent runs on; a refused directory fails the start. The hard link
// is planted by root here: this host forbids a user to link a file it cannot write
// (fs.protected_hardlinks), which not every host does.
TEST(UserSwitchTest, TheStartAsRootChangesNothingThroughALinkOfTheUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  TestUser user;
  if (!user.created()) GTEST_SKIP() << "useradd is not available";
  struct Case {
    const char* name;
    std::function<void(const fs::path& data, const fs::path& victim)> plant;
    const char* logDir;    // below the data directory when set
    const char* expected;  // in the log, or in the output of a failed start
  } cases[] = {
      {"symbolic link to a file of root's",
       [](const fs::path& data, const fs::path& victim) {
         fs::create_symlink(victim / "shadow", data / "update.dat");
       },
       nullptr, "update.dat is a symbolic link; it is left as it is and not handed to the user"},
      {"dangling symbolic link",
       [](const fs::path& data, const fs::path& victim) {
         fs::create_symlink(victim / "ld.so.preload", data / "update.dat");
       },
       nullptr, "update.dat is a symbolic link"},
      {"hard link to a file of root's",
       [](const fs::path& data, const fs::path& victim) {
         fs::create_hard_link(victim / "shadow", data / "update.dat");
       },
       nullptr, "update.dat has 2 links"},
      {"a pipe", [](const fs::path& data, const fs::path&) { ::mkfifo((data / "update.dat").c_str(), 0666); },
       nullptr, "update.dat is not a regular file"},
      {"log directory linked to a directory of root's",
       [](const fs::path& data, const fs::path& victim) {
         fs::create_directory_symlink(victim, data / "log");
       },
       "log", "/data/log: \"log\" is a symbolic link in a directory that others than root can write"},
      {"log directory to be created behind a linked directory",
       [](const fs::path& data, const fs::path& victim) {
         fs::create_directory_symlink(victim, data / "etc");
       },
       "etc/cron.d", "\"etc\" is a symbolic link in a directory that others than root can write"},
      {"log directory behind a linked directory",
       [](const fs::path& data, const fs::path& victim) {
         fs::create_directory(victim / "cron.d");
         fs::create_directory_symlink(victim, data / "etc");
       },
       "etc/cron.d", "\"etc\" is a symbolic link in a directory that others than root can write"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    fs::permissions(dir.path(), fs::add_perms | fs::others_exe | fs::others_read);
    const fs::path data = dir / "data";
    const fs::path victim = dir / "victim";
    fs::create_directories(data);
    fs::create_directories(victim);
    ::chmod(victim.c_str(), 0700);
    testing_util::WriteFile(victim / "shadow", "root:secret\n");
    ::chmod((victim / "shadow").c_str(), 0600);
    // Without auto update: the agent would otherwise wait on the planted pipe as its channel.
    testing_util::WriteFile(data / "norvane.ini",
                            "[server]\nhostname=127.0.0.1\nproto=syslog\n[update]\nauto_update=0\n");
    ASSERT_EQ(0, ::chown(data.c_str(), user.uid(), user.primaryGid()));
    c.plant(data, victim);
    const std::set<fs::path> planted = Entries(victim);
    const fs::path log = c.logDir != nullptr ? data / c.logDir : dir / "log";

    daemon_test::ChildProcess program(NORVANE_PROGRAM, {"--console", "--datadir", data.string(), "--logdir",
                                                        log.string(), "--user", user.name()});
    const std::string first = program.ReadLine();
    // A start that fails ends by itself; a console that started runs until it is told to stop.
    if (first == "AgentDaemon running in console mode.") program.Signal(SIGTERM);
    const std::string output = program.ReadAll();
    std::string text;
    if (c.logDir != nullptr) {
      EXPECT_EQ(1, program.Wait()) << output;
      text = output;
    } else {
      EXPECT_EQ("AgentDaemon running in console mode.", first) << output;
      EXPECT_EQ(0, program.Wait()) << output;
      for (fs::directory_iterator it(log), end; it != end; ++it) text += testing_util::ReadFile(it->path());
    }
    EXPECT_NE(std::string::npos, text.find(c.expected)) << text;

    // Nothing of root's changed hands, and nothing was made there.
    EXPECT_EQ(planted, Entries(victim));
    for (const fs::path& path : Entries(victim)) {
      EXPECT_EQ(0u, OwnerOf(path).uid) << path;
      EXPECT_EQ(0u, OwnerOf(path).gid) << path;
    }
    EXPECT_EQ(fs::perms(0700), fs::status(victim).permissions());
    EXPECT_EQ(fs::perms(0600), fs::status(victim / "shadow").permissions());
    EXPECT_EQ("root:secret\n", testing_util::ReadFile(victim / "shadow"));
  }
}

// The same refusal in the user switch alone, for a link put in place after the directories were made.
TEST(UserSwitchTest, TheUserSwitchAloneRefusesALinkedDirectory) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  TestUser user;
  if (!user.created()) GTEST_SKIP() << "useradd is not available";
  TempDir dir;
  const fs::path data = dir / "data";
  const fs::path victim = dir / "victim";
  fs::create_directories(data);
  fs::create_directories(victim);
  ASSERT_EQ(0, ::chown(data.c_str(), user.uid(), user.primaryGid()));
  fs::create_directory_symlink(victim, data / "log");

  Helper helper({"--prepare-only", data.string(), (data / "log").string(), "--user", user.name()});
  const std::string line = helper.ReadLine();
  EXPECT_EQ(0u,
            line.find("error: Refusing the directory " + (data / "log").string() + ": \"log\" is a symbolic"))
      << line;
  EXPECT_EQ(0u, OwnerOf(victim).uid);
}

// Links that only root could have made (here in a directory of root's that nobody else can write) are an
// administrator's choice, such as a data directory moved elsewhere, and are followed.
TEST(UserSwitchTest, LinksOfRootsOwnAreFollowed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  TestUser user;
  if (!user.created()) GTEST_SKIP() << "useradd is not available";
  TempDir dir;
  fs::permissions(dir.path(), fs::perms(0755));
  fs::create_directories(dir / "data");
  fs::create_symlink(dir / "relative", dir / "absolute");
  fs::create_symlink("data", dir / "relative");

  Helper helper(
      {"--datadir", (dir / "absolute").string(), "--logdir", (dir / "log").string(), "--user", user.name()});
  ASSERT_EQ("ready", helper.ReadLine());
  for (const fs::path& path : {dir / "data", dir / "log", dir / "data" / "update.dat"}) {
    EXPECT_EQ(user.uid(), OwnerOf(path).uid) << path;
  }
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
