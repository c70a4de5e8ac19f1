#include "common/utils/posix/shell_command.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <chrono>
#include <string>
#include <thread>

#include "common/utils/logger.h"
#include "common/utils/testing/child_process.h"
#include "common/utils/testing/log_capture.h"
#include "common/utils/testing/os_user.h"
#include "common/utils/testing/temp_dir.h"

namespace fs = boost::filesystem;
using Miscutil::NoWaitPolling;
using Miscutil::ProgramCommand;
using testing_util::LogCapture;
using testing_util::ReadFile;
using testing_util::TempDir;

namespace {

constexpr std::size_t kLimit = 1048575;

// Polls a condition every few milliseconds until it holds or five seconds have passed.
template <typename Condition>
bool WaitFor(Condition condition) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// The pid a child wrote into path (one line), or 0 when the line is not there yet.
pid_t PidFrom(const fs::path& path) {
  if (!fs::exists(path)) return 0;
  std::string text = ReadFile(path);
  if (text.empty() || text.back() != '\n') return 0;
  return static_cast<pid_t>(std::stol(text));
}

// A process exists as long as it has not been reaped; a zombie keeps its /proc entry.
bool ProcessExists(pid_t pid) { return fs::exists("/proc/" + std::to_string(pid)); }

class ShellCommandTest : public ::testing::Test {
 protected:
  void SetUp() override { Logger::SetLevel(1); }
  void TearDown() override { Logger::SetLevel(0); }

  LogCapture log_;
  TempDir dir_;
};

}  // namespace

TEST_F(ShellCommandTest, WaitedRunsReportExitStatusAndFailures) {
  struct Case {
    const char* command;
    const char* arguments;
    int expected;
  } cases[] = {
      {"true", "", 0},           {"exit", "3", 3}, {"exit", "255", 255}, {"/nonexistent/program", "", 127},
      {"kill -KILL", "$$", -1},  // a signal is a failure, never a status
      {"kill -TERM $$", "", -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.expected, Miscutil::RunShellCommand(c.command, c.arguments, false)) << c.command;
  }
  EXPECT_EQ(2u, log_.Count("Child didn't terminated normally: terminated by signal "));
  EXPECT_TRUE(log_.Contains("terminated by signal 9"));
  EXPECT_TRUE(log_.Contains("terminated by signal 15"));
}

TEST_F(ShellCommandTest, ShellTextIsCommandBlankArguments) {
  // The shell writes its own argument vector, NULs shown as "|".
  const std::string out = (dir_ / "cmdline").string();
  const std::string dump = "tr '\\0' '|' </proc/$$/cmdline";
  EXPECT_EQ(0, Miscutil::RunShellCommand(dump, ">" + out, false));
  EXPECT_EQ("/bin/sh|-c|" + dump + " >" + out + "|", ReadFile(out));
  // Empty arguments still leave the blank.
  EXPECT_EQ(0, Miscutil::RunShellCommand(dump + " >" + out, "", false));
  EXPECT_EQ("/bin/sh|-c|" + dump + " >" + out + " |", ReadFile(out));
  // Surrogates and code points above U+10FFFF are left out of the shell text.
  EXPECT_EQ(
      0, Miscutil::RunShellCommand(L"printf '%s' x\xD800y\x110000z", L">" + fs::path(out).wstring(), false));
  EXPECT_EQ("xyz", ReadFile(out));
}

TEST_F(ShellCommandTest, NoWaitRunOfShortCommandReapsIt) {
  fs::path pid_file = dir_ / "pid";
  // Polls for up to five minutes: the run ends at the poll that finds the child gone, however slow the
  // machine is at starting a shell.
  NoWaitPolling polling{30000, std::chrono::milliseconds(10)};
  EXPECT_EQ(0, Miscutil::RunShellCommand("echo $$ >" + pid_file.string() + "; exit 4", "", true, polling));
  pid_t pid = PidFrom(pid_file);
  ASSERT_NE(0, pid);
  EXPECT_FALSE(ProcessExists(pid));  // ended within the polls and reaped there
  EXPECT_TRUE(log_.Contains("Strerror: child exited with status 4"));
  EXPECT_FALSE(log_.Contains("Waitpid timed out."));
}

TEST_F(ShellCommandTest, NoWaitRunLeavesLongCommandRunningAndReapsItLater) {
  fs::path pid_file = dir_ / "pid";
  fs::path go_file = dir_ / "go";
  // The child runs until the test lets it end, so the single poll surely finds it running.
  std::string command =
      "echo $$ >" + pid_file.string() + "; while [ ! -e " + go_file.string() + " ]; do sleep 0.01; done";
  EXPECT_EQ(0, Miscutil::RunShellCommand(command, "", true, NoWaitPolling{1, std::chrono::milliseconds(0)}));
  EXPECT_TRUE(log_.Contains("Waitpid timed out."));
  EXPECT_TRUE(log_.Contains("Strerror: child still running"));

  pid_t pid = 0;
  ASSERT_TRUE(WaitFor([&] { return (pid = PidFrom(pid_file)) != 0; }));
  EXPECT_TRUE(ProcessExists(pid));
  testing_util::WriteFile(go_file, "");
  EXPECT_TRUE(WaitFor([&] { return !ProcessExists(pid); })) << "child " << pid << " left as a zombie";
}

TEST_F(ShellCommandTest, NoWaitRunSeeingSignalReportsFailure) {
  NoWaitPolling polling{30000, std::chrono::milliseconds(10)};
  EXPECT_EQ(-1, Miscutil::RunShellCommand("kill -KILL $$", "", true, polling));
  EXPECT_TRUE(log_.Contains("Child didn't terminated normally: terminated by signal 9"));
}

TEST_F(ShellCommandTest, CaptureOutputKeepsStdoutOnly) {
  EXPECT_EQ("out\nmore", Miscutil::RunCommandCaptureOutput("sh -c 'echo out; echo err >&2; printf more'"));
  EXPECT_EQ("", Miscutil::RunCommandCaptureOutput("true"));
  EXPECT_EQ("", Miscutil::RunCommandCaptureOutput("/nonexistent/program"));
  EXPECT_EQ("out\n", Miscutil::RunProgramCaptureOutput({{"sh", "-c", "echo out; echo err >&2"}, {}, {}}));
  EXPECT_EQ("", Miscutil::RunProgramCaptureOutput({{"no-such-program-anywhere"}, {}, {}}));
}

TEST_F(ShellCommandTest, CaptureOutputStopsGrowingAtLimit) {
  // A first line of exactly 1048575 bytes; the next read is still taken, later ones are dropped, and the
  // command is read to its end.
  std::string script =
      "head -c 1048574 /dev/zero | tr '\\0' a; echo; echo tail; echo dropped; head -c 3000000 "
      "/dev/zero";
  std::string expected = std::string(1048574, 'a') + "\ntail\n";
  EXPECT_EQ(expected, Miscutil::RunCommandCaptureOutput(script));
  EXPECT_EQ(expected, Miscutil::RunProgramCaptureOutput({{"/bin/sh", "-c", script}, {}, {}}));

  // Without line feeds the reads are 127 bytes: the first read that passes the limit is the last kept.
  std::string big = Miscutil::RunCommandCaptureOutput("head -c 2097152 /dev/zero | tr '\\0' b");
  EXPECT_EQ(8257u * 127u, big.size());
  EXPECT_EQ(std::string(big.size(), 'b'), big);
}

TEST_F(ShellCommandTest, CaptureAllCollectsStdoutAndLogsStderrAndStatus) {
  std::string output = "stale";
  EXPECT_EQ(3, Miscutil::RunCommandCaptureAll("echo out; echo err >&2; exit 3", output));
  EXPECT_EQ("out\n", output);
  EXPECT_TRUE(log_.Contains("Command: \"echo out; echo err >&2; exit 3\" standard error output:\nerr\\n"));
  EXPECT_TRUE(log_.Contains("Command: \"echo out; echo err >&2; exit 3\" returned: 3"));

  log_.Clear();
  EXPECT_EQ(127, Miscutil::RunCommandCaptureAll("/nonexistent/program", output));
  EXPECT_EQ("", output);
  EXPECT_TRUE(log_.Contains("/nonexistent/program: not found"));

  // A child that holds its output open without writing is waited for.
  EXPECT_EQ(0, Miscutil::RunCommandCaptureAll("sleep 0.2; echo late", output));
  EXPECT_EQ("late\n", output);
}

TEST_F(ShellCommandTest, CaptureAllReportsSignalAsFailure) {
  std::string output;
  EXPECT_EQ(-1, Miscutil::RunCommandCaptureAll("echo partial; kill -KILL $$", output));
  EXPECT_EQ("partial\n", output);
  EXPECT_EQ(-1, Miscutil::RunProgramCaptureAll({{"/bin/sh", "-c", "kill -TERM $$"}, {}, {}}, output));
  EXPECT_EQ(2u, log_.Count("Child didn't terminated normally: terminated by signal"));
}

TEST_F(ShellCommandTest, CaptureAllLimitsCollectedOutput) {
  std::string output;
  // Exactly one byte over the limit: every read starts at or below the limit, so all is kept.
  EXPECT_EQ(0, Miscutil::RunCommandCaptureAll("head -c 1048576 /dev/zero | tr '\\0' c", output));
  EXPECT_EQ(std::string(1048576, 'c'), output);

  // Far beyond it: the first bytes and at most one more read; the writer is read to its end, not blocked.
  EXPECT_EQ(0,
            Miscutil::RunCommandCaptureAll("head -c 4000000 /dev/zero | tr '\\0' d; echo end >&2", output));
  EXPECT_GT(output.size(), kLimit);
  EXPECT_LE(output.size(), kLimit + 1024);
  EXPECT_EQ(std::string(output.size(), 'd'), output);
  EXPECT_TRUE(log_.Contains("standard error output:\nend\\n"));
}

TEST_F(ShellCommandTest, CaptureAllChildGetsNoOtherDescriptor) {
  int fd = ::open("/dev/null", O_RDONLY);  // inheritable on purpose
  ASSERT_GE(fd, 3);
  std::string output;
  EXPECT_EQ(0, Miscutil::RunCommandCaptureAll("ls /proc/$$/fd", output));
  EXPECT_EQ("0\n1\n2\n", output) << "descriptor " << fd << " open in the child";
  EXPECT_EQ(0, Miscutil::RunProgramCaptureAll({{"sh", "-c", "ls /proc/$$/fd"}, {}, {}}, output));
  EXPECT_EQ("0\n1\n2\n", output);
  ::close(fd);
}

TEST_F(ShellCommandTest, ProgramArgumentsReachProgramUnchanged) {
  const std::string hostile = "a b; touch " + (dir_ / "pwned").string() + " $(id) `id` \"q\" 'q' | > * \\";
  std::string output;
  EXPECT_EQ(0, Miscutil::RunProgramCaptureAll({{"printf", "[%s]\n", hostile, ""}, {}, {}}, output));
  EXPECT_EQ("[" + hostile + "]\n[]\n", output);
  EXPECT_EQ("[" + hostile + "]\n",
            Miscutil::RunProgramCaptureOutput({{"/usr/bin/printf", "[%s]\n", hostile}, {}, {}}));
  EXPECT_EQ(0, Miscutil::RunProgram({{"printf", "%s", hostile}, {}, (dir_ / "out").string()}, false));
  EXPECT_EQ(hostile, ReadFile(dir_ / "out"));
  EXPECT_FALSE(fs::exists(dir_ / "pwned"));
}

TEST_F(ShellCommandTest, ProgramEnvironmentAddsAndReplacesEntries) {
  ASSERT_EQ(0, ::setenv("NORVANE_TEST_KEPT", "kept", 1));
  ASSERT_EQ(0, ::setenv("NORVANE_TEST_REPLACED", "old", 1));
  std::string output;
  EXPECT_EQ(0, Miscutil::RunProgramCaptureAll(
                   {{"env"}, {"NORVANE_TEST_REPLACED=new", "NORVANE_TEST_ADDED=x=y"}, {}}, output));
  EXPECT_NE(std::string::npos, output.find("\nNORVANE_TEST_KEPT=kept\n"));
  EXPECT_NE(std::string::npos, output.find("\nNORVANE_TEST_REPLACED=new\n"));
  EXPECT_EQ(std::string::npos, output.find("NORVANE_TEST_REPLACED=old"));
  EXPECT_NE(std::string::npos, output.find("\nNORVANE_TEST_ADDED=x=y\n"));
  ::unsetenv("NORVANE_TEST_KEPT");
  ::unsetenv("NORVANE_TEST_REPLACED");
}

TEST_F(ShellCommandTest, RunProgramAppendsBothStreamsToOutputFile) {
  fs::path log = dir_ / "deb_update.log";
  ProgramCommand command{{"sh", "-c", "echo out; echo err >&2; exit 5"}, {}, log.string()};
  EXPECT_EQ(5, Miscutil::RunProgram(command, false));
  EXPECT_EQ(0, Miscutil::RunProgram({{"echo", "second"}, {}, log.string()}, true,
                                    NoWaitPolling{30000, std::chrono::milliseconds(10)}));
  EXPECT_EQ("out\nerr\nsecond\n", ReadFile(log));
}

namespace {

// Run as a local user: "<uid>:<gid>|<target>|<link>" makes the link.
int LinkAsUserMain(const std::string& arg) {
  const auto first = arg.find('|'), second = arg.find('|', first + 1);
  if (second == std::string::npos || !testing_util::BecomeUser(arg.substr(0, first))) return 2;
  return ::symlink(arg.substr(first + 1, second - first - 1).c_str(), arg.substr(second + 1).c_str()) == 0
             ? 0
             : 3;
}
const bool kLinkAsUserRegistered = testing_util::RegisterChildMain("link-as-user", &LinkAsUserMain);

}  // namespace

TEST_F(ShellCommandTest, OutputFileIsOpenedOnlyInADirectoryNoOtherUserWritesAndNeverThroughALink) {
  testing_util::OsUser user("nvrun");
  ::chmod(dir_.path().c_str(), 0755);
  struct Case {
    const char* name;
    mode_t mode;
    bool users_directory;  // the directory belongs to the local user, who plants the link
    bool link;
    const char* refusal;  // null: the output is appended
  } cases[] = {
      {"user", 0755, true, true, "other users can write to its directory"},
      {"link", 0755, false, true, "it is a symbolic link"},
      {"group", 0775, false, false, "other users can write to its directory"},
      {"plain", 0755, false, false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.users_directory && (::geteuid() != 0 || !user.created())) continue;
    const fs::path dir = dir_ / c.name;
    const fs::path victim = dir_ / (std::string(c.name) + "-victim");
    fs::create_directories(dir);
    ::chmod(dir.c_str(), c.mode);
    if (c.users_directory) {
      ASSERT_EQ(0, ::chown(dir.c_str(), user.uid(), user.gid()));
      ASSERT_EQ(0,
                testing_util::WaitForExitCode(testing_util::SpawnChild(
                    "link-as-user", user.ids() + "|" + victim.string() + "|" + (dir / "out.log").string())));
    } else if (c.link) {
      fs::create_symlink(victim, dir / "out.log");
    }
    log_.Clear();
    const int result = Miscutil::RunProgram({{"echo", "written"}, {}, (dir / "out.log").string()}, false);
    if (c.refusal) {
      EXPECT_EQ(-1, result);
      EXPECT_TRUE(log_.Contains(c.refusal));
      EXPECT_FALSE(fs::exists(victim));
      EXPECT_EQ(-1, Miscutil::StartProgram({{"echo", "written"}, {}, (dir / "out.log").string()}));
    } else {
      EXPECT_EQ(0, result);
      EXPECT_EQ("written\n", ReadFile(dir / "out.log"));
    }
  }
}

TEST_F(ShellCommandTest, ProgramThatCannotRunIsFailure) {
  std::string output;
  // A bare name is looked up in PATH only, never taken from the current directory.
  EXPECT_EQ(-1, Miscutil::RunProgram({{"no-such-program-anywhere"}, {}, {}}, false));
  EXPECT_EQ(-1, Miscutil::RunProgram({{}, {}, {}}, false));
  EXPECT_EQ(-1, Miscutil::RunProgramCaptureAll({{"no-such-program-anywhere"}, {}, {}}, output));
  EXPECT_EQ(3u, log_.Count("program not found"));
  EXPECT_EQ(-1, Miscutil::RunProgram({{"true"}, {}, (dir_ / "missing" / "log").string()}, false));
  EXPECT_TRUE(log_.Contains("Cannot open output file "));

  // An exec failure in the child: its message arrives through the standard-error pipe.
  EXPECT_EQ(255, Miscutil::RunProgramCaptureAll({{"/nonexistent/program", "x"}, {}, {}}, output));
  EXPECT_TRUE(log_.Contains("execve(\"/nonexistent/program x\") failed: No such file or directory"));
}
