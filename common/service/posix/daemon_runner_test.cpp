#include "common/service/posix/daemon_runner.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/filesystem/operations.hpp>
#include <chrono>
#include <cstdio>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/service/daemon.h"
#include "common/utils/command_line.h"
#include "common/utils/posix/lock_file.h"
#include "common/utils/posix/user.h"
#include "common/utils/testing/os_user.h"
#include "common/utils/testing/temp_dir.h"

namespace {

namespace fs = boost::filesystem;
using testing_util::ReadFile;

const char kProgram[] = "common_service_test";

// Marks its start and stop with files in its data directory; can be told to fail on the way up.
class MarkerDaemon : public Daemon {
 public:
  // kSwitchUser: switches to the "--user" in Prepare, as the agent does.
  enum class Mode { kNormal, kPrepareThrows, kStartThrows, kStartHangs, kSwitchUser };

  MarkerDaemon(const fs::path& root, Mode mode)
      : Daemon((root / "data").string(), (root / "logs").string()), mode_(mode) {}

  void Prepare() override {
    if (mode_ == Mode::kPrepareThrows) throw std::runtime_error("no such user");
    if (mode_ == Mode::kSwitchUser) {
      const struct passwd* user = ::getpwnam(CommandLineArgs::GetValue("user", 0).c_str());
      if (user == nullptr) throw std::runtime_error("no such user");
      SwitchUserAndGroup(user->pw_uid, user->pw_gid);
    }
  }
  void Start() override {
    if (mode_ == Mode::kStartThrows) throw std::runtime_error("start refused");
    if (mode_ == Mode::kStartHangs) {
      for (;;) ::pause();
    }
    testing_util::WriteFile(fs::path(GetDataDir()) / "started", std::to_string(::getpid()));
  }
  void Stop() override { testing_util::WriteFile(fs::path(GetDataDir()) / "stopped", ""); }

 private:
  Mode mode_;
};

// Runs the runner in a child process, as a program's main would, and returns how the starting process
// ended; what it printed goes to `output`. The daemon process it leaves behind is reparented to this test
// process, which is a subreaper, so that the test can collect its exit status.
int LaunchDaemon(MarkerDaemon& daemon, const DaemonRunnerOptions& options, const fs::path& output,
                 std::vector<const char*> args = {}) {
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  args.insert(args.begin(), kProgram);
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t starter = ::fork();
  if (starter == 0) {
    const int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    ::dup2(fd, STDOUT_FILENO);
    ::dup2(fd, STDERR_FILENO);
    CommandLineArgs::Parse(static_cast<int>(args.size()), args.data());
    const int result = RunAsDaemon(&daemon, static_cast<int>(args.size()), args.data(), options);
    ::_exit(result == 0 ? 0 : 99);  // only the daemon process comes back
  }
  int status = 0;
  ::waitpid(starter, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The wait status of a process of ours, waiting up to ten seconds.
int WaitForExit(pid_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      ADD_FAILURE() << "process " << pid << " did not end";
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return status;
}

// Collects the processes that were reparented to us, until none is left. Call it only while no daemon
// of the test runs.
void ReapAll() {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int status;
  pid_t pid;
  while ((pid = ::waitpid(-1, &status, WNOHANG)) >= 0) {
    if (pid == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "a process of the test did not end";
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
}

class DaemonRunnerTest : public ::testing::Test {
 protected:
  DaemonRunnerTest() {
    fs::create_directories(temp_ / "subsys");
    fs::create_directories(temp_ / "lock");
    options_.lock_dir = (temp_ / "subsys").string();
    options_.fallback_lock_dir = (temp_ / "lock").string();
    options_.pid_dir = (temp_ / "run/norvane").string();
    options_.start_timeout = std::chrono::seconds(10);
  }
  ~DaemonRunnerTest() override {
    for (pid_t pid : running_) {
      ::kill(pid, SIGKILL);
      WaitForExit(pid);
    }
  }

  fs::path PidFile() const { return temp_ / "run/norvane" / (std::string(kProgram) + ".pid"); }
  fs::path Output() const { return temp_ / "output.txt"; }
  std::string LogText() const {
    std::string text;
    for (fs::directory_iterator it(temp_ / "logs"), end; it != end; ++it) text += ReadFile(it->path());
    return text;
  }

  // Starts a daemon that is expected to come up; returns its pid.
  pid_t StartNormal(MarkerDaemon& daemon) {
    EXPECT_EQ(0, LaunchDaemon(daemon, options_, Output()));
    const pid_t pid = std::stoi(ReadFile(temp_ / "data/started"));
    running_.push_back(pid);
    return pid;
  }

  int StopDaemon(pid_t pid) {
    ::kill(pid, SIGTERM);
    const int status = WaitForExit(pid);
    running_.erase(std::remove(running_.begin(), running_.end(), pid), running_.end());
    return status;
  }

  testing_util::TempDir temp_;
  DaemonRunnerOptions options_;
  std::vector<pid_t> running_;
};

TEST_F(DaemonRunnerTest, StartsDetachedWithALockedPidFileAndStopsCleanlyOnSigterm) {
  MarkerDaemon daemon(temp_.path(), MarkerDaemon::Mode::kNormal);
  const pid_t pid = StartNormal(daemon);

  EXPECT_EQ("", ReadFile(Output()));
  EXPECT_EQ(std::to_string(pid) + "\n", ReadFile(PidFile()));
  struct stat pid_dir {};
  ASSERT_EQ(0, ::lstat((temp_ / "run/norvane").c_str(), &pid_dir));
  EXPECT_EQ(0755u, pid_dir.st_mode & 07777);
  EXPECT_EQ(::getuid(), pid_dir.st_uid);
  EXPECT_TRUE(fs::is_empty(temp_ / "subsys")) << "start-up lock left behind";
  EXPECT_EQ(pid, ::getsid(pid));
  EXPECT_EQ("/", fs::read_symlink("/proc/" + std::to_string(pid) + "/cwd").string());
  EXPECT_EQ("/dev/null", fs::read_symlink("/proc/" + std::to_string(pid) + "/fd/1").string());
  {
    LockFile probe(PidFile().string());
    EXPECT_FALSE(probe.TryLock(false)) << "pid file is not locked";
  }
  ::kill(pid, SIGHUP);  // ignored by a detached daemon
  ::kill(pid, SIGINT);

  const int status = StopDaemon(pid);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(0, WEXITSTATUS(status));
  EXPECT_TRUE(fs::exists(temp_ / "data/stopped"));
  EXPECT_FALSE(fs::exists(PidFile()));
  const std::string log = LogText();
  EXPECT_NE(std::string::npos, log.find("Termination signal received")) << log;
  EXPECT_NE(std::string::npos, log.find("daemon EXITING, exit code EXITCODE_SUCCESS")) << log;
}

TEST_F(DaemonRunnerTest, ASecondStartFailsOnThePidFileAndLeavesTheRunningDaemonAlone) {
  MarkerDaemon daemon(temp_.path(), MarkerDaemon::Mode::kNormal);
  const pid_t pid = StartNormal(daemon);

  EXPECT_EQ(1, LaunchDaemon(daemon, options_, Output()));
  const std::string output = ReadFile(Output());
  EXPECT_NE(std::string::npos, output.find("Error: Cannot acquire a lock on file " + PidFile().string()))
      << output;
  EXPECT_NE(std::string::npos, output.find("Error: Initialization of daemon process failed.\n")) << output;
  EXPECT_EQ(std::to_string(pid) + "\n", ReadFile(PidFile()));
  EXPECT_EQ(0, ::kill(pid, 0)) << "running daemon was disturbed";

  EXPECT_EQ(0, WEXITSTATUS(StopDaemon(pid)));
}

TEST_F(DaemonRunnerTest, FailuresOnTheWayUpEndBothProcessesWithCodeOne) {
  struct Case {
    MarkerDaemon::Mode mode;
    std::vector<const char*> args;
    std::string output;
    std::string log;  // what the daemon logged before it ended
  };
  const Case cases[] = {
      // The daemon process says why it failed, before the starting process gives up, whether it was still
      // initialising or had already left the terminal.
      {MarkerDaemon::Mode::kPrepareThrows,
       {},
       "Error: Preparing failed during daemon initialization: no such user\n"
       "Error: Initialization of daemon process failed.\n",
       ""},
      {MarkerDaemon::Mode::kStartThrows,
       {},
       "Error: start refused\nError: Initialization of daemon process failed.\n",
       "norvane daemon start - EXCEPTION: start refused"},
      {MarkerDaemon::Mode::kStartHangs, {}, "Error: Initialization of daemon process failed.\n", ""},
      {MarkerDaemon::Mode::kNormal,
       {"--user", "no-such-user-for-norvane"},
       "Error: Unable to retrueve UID for the user no-such-user-for-norvane: ",
       ""},
  };
  for (const Case& c : cases) {
    // Only the hanging start waits the time limit out; the others report their failure themselves, which
    // a loaded machine may take a while to do.
    options_.start_timeout = c.mode == MarkerDaemon::Mode::kStartHangs ? std::chrono::milliseconds(300)
                                                                       : std::chrono::milliseconds(30000);
    testing_util::TempDir root;
    options_.pid_dir = (root / "run").string();
    const fs::path output = root / "output.txt";
    MarkerDaemon daemon(root.path(), c.mode);
    EXPECT_EQ(1, LaunchDaemon(daemon, options_, output, c.args)) << c.output;
    ReapAll();
    EXPECT_EQ(0u, ReadFile(output).find(c.output)) << ReadFile(output);
    if (c.mode != MarkerDaemon::Mode::kNormal) {
      EXPECT_FALSE(fs::exists(root / "data/started"));
    } else {
      // An unknown user is refused before the daemon process exists: no pid file is left to tell an init
      // script's status of a daemon that died.
      EXPECT_FALSE(fs::exists(root / "run")) << ReadFile(output);
    }
    if (!c.log.empty()) {
      std::string log;
      for (fs::directory_iterator it(root / "logs"), end; it != end; ++it) log += ReadFile(it->path());
      EXPECT_NE(std::string::npos, log.find(c.log)) << log;
      EXPECT_NE(std::string::npos, log.find("norvane daemon EXITING, exit code = EXIT_FAILURE")) << log;
    }
  }
}

TEST_F(DaemonRunnerTest, APidFileLeftByAFailedStartIsRewrittenByTheNextStart) {
  MarkerDaemon failing(temp_.path(), MarkerDaemon::Mode::kPrepareThrows);
  EXPECT_EQ(1, LaunchDaemon(failing, options_, Output()));
  ReapAll();
  ASSERT_TRUE(fs::exists(PidFile()));
  const std::string stale = ReadFile(PidFile());

  MarkerDaemon daemon(temp_.path(), MarkerDaemon::Mode::kNormal);
  const pid_t pid = StartNormal(daemon);
  EXPECT_NE(stale, ReadFile(PidFile()));
  EXPECT_EQ(std::to_string(pid) + "\n", ReadFile(PidFile()));
  EXPECT_EQ(0, WEXITSTATUS(StopDaemon(pid)));
}

// Nobody but the starting user (root) may replace the pid files that init scripts signal: the directory
// is 0755 and its, whatever user a daemon runs as, and a link in its place is refused rather than followed.
TEST_F(DaemonRunnerTest, PidDirectoryIsClosedToOthersAndNeverALink) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  const fs::path dir = temp_ / "run/norvane";
  struct Case {
    const char* label;
    std::vector<const char*> args;
    std::function<void()> prepare;
    uid_t owner;
  } cases[] = {
      {"left open by an older start",
       {},
       [&] {
         fs::create_directories(dir);
         ::chmod(dir.c_str(), 0777);
         ::chown(dir.c_str(), 65534, 65534);
       },
       0},
      {"daemon with its own user", {"--user", "nobody"}, [] {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(dir);
    c.prepare();
    MarkerDaemon daemon(temp_.path(), MarkerDaemon::Mode::kNormal);
    ASSERT_EQ(0, LaunchDaemon(daemon, options_, Output(), c.args)) << ReadFile(Output());
    const pid_t pid = std::stoi(ReadFile(temp_ / "data/started"));
    running_.push_back(pid);
    struct stat info {};
    ASSERT_EQ(0, ::lstat(dir.c_str(), &info));
    EXPECT_EQ(0755u, info.st_mode & 07777);
    EXPECT_EQ(c.owner, info.st_uid);
    EXPECT_EQ(c.owner, info.st_gid);
    EXPECT_EQ(0, WEXITSTATUS(StopDaemon(pid)));
    ReapAll();
    fs::remove(temp_ / "data/started");
  }

  // A link in place of the directory: the start fails, and the link's target keeps its mode.
  fs::remove_all(dir);
  const fs::path victim = temp_ / "victim";
  fs::create_directory(victim);
  ::chmod(victim.c_str(), 0700);
  fs::create_directory_symlink(victim, dir);
  MarkerDaemon daemon(temp_.path(), MarkerDaemon::Mode::kNormal);
  fs::remove(Output());
  EXPECT_EQ(1, LaunchDaemon(daemon, options_, Output()));
  ReapAll();
  EXPECT_NE(std::string::npos,
            ReadFile(Output()).find("Error: Cannot open the pid directory " + dir.string()))
      << ReadFile(Output());
  EXPECT_EQ(fs::perms(0700), fs::status(victim).permissions());
  EXPECT_TRUE(fs::is_empty(victim));
}

// The attack on a shared pid directory: a daemon that switches to its own user (the agent) starts beside
// a root daemon's pid file (the updater's); that user then tries to put a pid of its choosing in place of
// either pid file, or to plant one before the next start.
TEST_F(DaemonRunnerTest, TheDaemonsUserCannotReplaceAPidFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  testing_util::OsUser user("nvpid");
  if (!user.created()) GTEST_SKIP() << "useradd is not available";
  fs::permissions(temp_.path(), fs::add_perms | fs::others_exe);
  fs::create_directories(temp_ / "data");
  fs::create_directories(temp_ / "logs");
  ASSERT_EQ(0, ::chown((temp_ / "data").c_str(), user.uid(), user.gid()));
  ASSERT_EQ(0, ::chown((temp_ / "logs").c_str(), user.uid(), user.gid()));
  const fs::path dir = temp_ / "run/norvane";
  const fs::path root_pid = dir / "tembrel.pid";
  fs::create_directories(dir);
  testing_util::WriteFile(root_pid, "1\n");

  MarkerDaemon daemon(temp_.path(), MarkerDaemon::Mode::kSwitchUser);
  ASSERT_EQ(0, LaunchDaemon(daemon, options_, Output(), {"--user", user.name().c_str()}))
      << ReadFile(Output());
  const pid_t pid = std::stoi(ReadFile(temp_ / "data/started"));
  running_.push_back(pid);
  struct stat info {};
  ASSERT_EQ(0, ::stat(("/proc/" + std::to_string(pid)).c_str(), &info));
  ASSERT_EQ(user.uid(), info.st_uid) << "the daemon did not switch its user";

  int code = 0;
  for (const fs::path& target : {root_pid, PidFile()}) {
    const std::string output =
        user.RunAs("printf 4242 > '" + dir.string() + "/x' && mv -f '" + dir.string() + "/x' '" +
                       target.string() + "' || rm -f '" + target.string() + "'",
                   &code);
    EXPECT_NE(0, code) << target << ": " << output;
  }
  EXPECT_EQ("1\n", ReadFile(root_pid));
  EXPECT_EQ(std::to_string(pid) + "\n", ReadFile(PidFile()));
  ASSERT_EQ(0, ::lstat(PidFile().c_str(), &info));
  EXPECT_EQ(0u, info.st_uid);

  // Stopped, the daemon could not remove its pid file; it is left unlocked, and still root's.
  EXPECT_EQ(0, WEXITSTATUS(StopDaemon(pid)));
  ReapAll();
  EXPECT_EQ(std::to_string(pid) + "\n", ReadFile(PidFile()));
  {
    LockFile probe(PidFile().string());
    EXPECT_TRUE(probe.TryLock(false));
    probe.Unlock();
  }

  // A pid file that is not the starting user's own, planted while the directory was the daemon user's
  // (as older starts left it), is replaced rather than written through.
  fs::remove(PidFile());
  ASSERT_EQ(0, ::chown(dir.c_str(), user.uid(), user.gid()));
  user.RunAs("ln -s '" + root_pid.string() + "' '" + PidFile().string() + "'", &code);
  ASSERT_EQ(0, code);
  fs::remove(temp_ / "data/started");
  ASSERT_EQ(0, LaunchDaemon(daemon, options_, Output(), {"--user", user.name().c_str()}))
      << ReadFile(Output());
  const pid_t second = std::stoi(ReadFile(temp_ / "data/started"));
  running_.push_back(second);
  EXPECT_EQ("1\n", ReadFile(root_pid));
  ASSERT_EQ(0, ::lstat(PidFile().c_str(), &info));
  EXPECT_TRUE(S_ISREG(info.st_mode));
  EXPECT_EQ(0u, info.st_uid);
  EXPECT_EQ(std::to_string(second) + "\n", ReadFile(PidFile()));
  ASSERT_EQ(0, ::lstat(dir.c_str(), &info));
  EXPECT_EQ(0u, info.st_uid);
  EXPECT_EQ(0, WEXITSTATUS(StopDaemon(second)));
}

TEST_F(DaemonRunnerTest, TheStartUpLockFallsBackToTheSecondDirectory) {
  fs::remove(temp_ / "subsys");
  MarkerDaemon daemon(temp_.path(), MarkerDaemon::Mode::kNormal);
  const pid_t pid = StartNormal(daemon);
  EXPECT_TRUE(fs::is_empty(temp_ / "lock"));
  EXPECT_EQ(0, WEXITSTATUS(StopDaemon(pid)));

  fs::remove(temp_ / "lock");
  fs::remove(Output());
  EXPECT_EQ(1, LaunchDaemon(daemon, options_, Output()));
  EXPECT_EQ("Error: Cannot open lock file " + (temp_ / "lock").string() + "/" + kProgram +
                ": No such file or directory\n",
            ReadFile(Output()));
}

}  // namespace
