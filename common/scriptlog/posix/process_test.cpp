/*
 * Runs real shell scripts under a temporary directory to check Process. The tests cover the
 * child's directory, arguments, environment, terminal and signal state, the constructor's refusals
 * and path checks, and the report of a failed execve. They also cover the destructor's
 * SIGTERM-then-SIGKILL sequence reaching a background child, and signal failures after reaping
 * being logged rather than thrown.
 */
#include "common/scriptlog/posix/process.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <chrono>
#include <string>

#include "common/scriptlog/script_test_util.h"
#include "common/utils/logger.h"
#include "common/utils/testing/log_capture.h"
#include "common/utils/testing/temp_dir.h"

namespace {

using script_test::WaitFor;
using script_test::WriteScript;
using testing_util::LogCapture;
using testing_util::ReadFile;
using testing_util::TempDir;

// Reads a non-blocking descriptor until its other side is closed (end of file, or EIO on a terminal).
std::string ReadToEnd(int fd) {
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    struct pollfd p = {fd, POLLIN, 0};
    ::poll(&p, 1, 100);
    char buf[4096];
    // poll only paces the loop, waiting at most 100 ms. EAGAIN keeps reading until the 5 s
    // deadline, and anything else stops it.
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EAGAIN) {
      break;
    }
  }
  return out;
}

class ProcessTest : public ::testing::Test {
 protected:
  void TearDown() override { Logger::SetLevel(0); }

  std::wstring Base() const { return scripts_.wstring(); }

  TempDir dir_;
  boost::filesystem::path scripts_ = dir_ / "scripts";
  boost::asio::io_service service_;
};

TEST_F(ProcessTest, RunsInItsDirectoryOnATerminalWithAnEmptyEnvironmentAndDefaultSignals) {
  // The shell reads its own signal state first, with builtins only: once it has forked a child, it blocks
  // signals while it waits, so a reader it forks could see that mask instead of the one it inherited.
  WriteScript(scripts_ / "a" / "b.sh",
              "while IFS= read -r line; do\n"
              "  case $line in SigBlk:*|SigIgn:*) signals=\"$signals$line;\" ;; esac\n"
              "done < /proc/self/status\n"
              "echo \"$0|$#|$1|$2|$(pwd)\"\n"
              "/usr/bin/env | /bin/grep -vc '^PWD='\n"
              "[ -t 0 ] && [ -t 1 ] && echo tty\n"
              "[ -p /proc/self/fd/2 ] && echo pipe >&2\n"
              "echo \"$signals\"\n");
  // The agent's own ignored signals and blocked mask must not reach the script.
  struct sigaction ignore = {}, old_action = {};
  // SIGHUP is ignored and SIGUSR2 blocked in this process only while the constructor forks, then
  // both are restored. The expected SigBlk and SigIgn lines of zeros then show that RunChild
  // cleared what it inherited.
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGHUP, &ignore, &old_action);
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR2);
  ::pthread_sigmask(SIG_BLOCK, &block, &old_mask);
  std::unique_ptr<Process> process;
  // Exceptions are swallowed so that the signal state is restored before the assertion below can
  // return.
  try {
    process.reset(new Process(service_, Base(), L"a/b.sh", L"  -a   b  "));
  } catch (...) {
  }
  ::sigaction(SIGHUP, &old_action, nullptr);
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ASSERT_TRUE(process);

  // Standard output is read to its end first, while the few bytes on standard error wait in the
  // pipe.
  const std::string out = ReadToEnd(process->stdoutDescriptor.native_handle());
  const std::string err = ReadToEnd(process->stderrDescriptor.native_handle());
  EXPECT_TRUE(process->WaitForExit(5000));
  const std::string path = (scripts_ / "a" / "b.sh").string();
  // $0 is the full path, and the two arguments come from "  -a   b  " split at white space. pwd is
  // the script directory, env lists nothing but PWD, and the terminal turns each \n into \r\n.
  EXPECT_EQ(path + "|2|-a|b|" + scripts_.string() +
                "\r\n0\r\ntty\r\nSigBlk:\t0000000000000000;SigIgn:\t0000000000000000;\r\n",
            out);
  // Standard error is a pipe, so its line ending is not translated.
  EXPECT_EQ("pipe\n", err);
}

TEST_F(ProcessTest, ConstructorRefusesBadPaths) {
  struct Case {
    std::wstring base;
    std::wstring command;
    std::string message;
  } cases[] = {
      {L"", L"x.sh", "Process base dir couldn't be empty."},
      {Base(), L"", "Process cmd couldn't be empty."},
      {L"scripts", L"x.sh", "Process cmd path should be absolute."},
  };
  // A relative base such as "scripts" makes the joined command path relative, hence the third
  // message.
  for (const Case& c : cases) {
    try {
      Process process(service_, c.base, c.command, L"");
      ADD_FAILURE() << c.message;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(c.message, e.what());
    }
  }
}

TEST_F(ProcessTest, RefusesScriptsThatCouldRunForeignCode) {
  WriteScript(dir_ / "outside.sh", "exit 0\n");
  WriteScript(scripts_ / "group.sh", "exit 0\n", 0775);
  WriteScript(scripts_ / "world.sh", "exit 0\n", 0757);
  WriteScript(scripts_ / "foreign.sh", "exit 0\n");
  // Changing the owner to another user needs root, which this test assumes.
  ASSERT_EQ(0, ::chown((scripts_ / "foreign.sh").c_str(), 54321, 54321));
  boost::filesystem::create_symlink(dir_ / "outside.sh", scripts_ / "link.sh");
  // A directory link to the parent makes up/outside.sh resolve outside scripts_ even though the
  // command contains no "..".
  boost::filesystem::create_directory_symlink(dir_.path(), scripts_ / "up");
  struct Case {
    std::wstring command;
    std::string reason;
  } cases[] = {
      {L"link.sh", ", outside the script directory "},
      {L"up/outside.sh", ", outside the script directory "},
      {L"group.sh", " is writable by its group or by others. Refusing to run it."},
      {L"world.sh", " is writable by its group or by others. Refusing to run it."},
      {L"foreign.sh", " is owned by user id 54321, neither root nor the agent's user. Refusing to run it."},
  };
  for (const Case& c : cases) {
    try {
      Process process(service_, Base(), c.command, L"");
      ADD_FAILURE() << c.reason;
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string::npos, std::string(e.what()).find(c.reason)) << e.what();
    }
  }
  // A link that stays inside the directory is run.
  WriteScript(scripts_ / "real.sh", "echo ok\n");
  // A relative link to a file in the same directory resolves inside it and passes; the \r\n again
  // comes from the terminal.
  boost::filesystem::create_symlink("real.sh", scripts_ / "inside.sh");
  Process process(service_, Base(), L"inside.sh", L"");
  EXPECT_EQ("ok\r\n", ReadToEnd(process.stdoutDescriptor.native_handle()));
}

TEST_F(ProcessTest, MissingScriptReportsExecveOnStandardErrorAndExitsWith255) {
  boost::filesystem::create_directories(scripts_);
  Logger::SetLevel(1);
  LogCapture log;
  // The missing file passes CheckProgram because realpath fails with ENOENT, so the child's execve
  // reports it.
  Process process(service_, Base(), L"missing.sh", L"");
  EXPECT_EQ("execve(" + (scripts_ / "missing.sh").string() + ") failed: No such file or directory\n",
            ReadToEnd(process.stderrDescriptor.native_handle()));
  EXPECT_TRUE(process.WaitForExit(5000));
  // The exit status appears only in the debug log written when the child is reaped.
  EXPECT_TRUE(log.Contains("exited with status 255"));
  EXPECT_EQ(Process::kExited, process.CheckProcessState(false));
}

TEST_F(ProcessTest, DestructorKillsAScriptThatIgnoresSigtermWithItsBackgroundChild) {
  // The script ignores SIGTERM and leaves a background sleep in its process group, writing that
  // sleep's pid to child.pid in its working directory.
  WriteScript(scripts_ / "stubborn.sh",
              "trap '' TERM\n"
              "/bin/sleep 30 &\n"
              "echo $! > child.pid\n"
              "echo started\n"
              "while :; do /bin/sleep 1; done\n");
  LogCapture log;
  pid_t child = 0;
  {
    Process process(service_, Base(), L"stubborn.sh", L"");
    ASSERT_TRUE(WaitFor([&] { return boost::filesystem::exists(scripts_ / "child.pid"); }));
    // Waiting for the newline makes sure the pid has been fully written before it is read.
    ASSERT_TRUE(WaitFor([&] { return ReadFile(scripts_ / "child.pid").find('\n') != std::string::npos; }));
    child = std::stoi(ReadFile(scripts_ / "child.pid"));
    EXPECT_EQ(Process::kRunning, process.CheckProcessState(false));
    // A 50 ms wait on a running child returns false.
    EXPECT_FALSE(process.WaitForExit(50));
  }
  EXPECT_TRUE(log.Contains("Process is running, terminating..."));
  EXPECT_TRUE(log.Contains("... still running, killing"));
  // SIGKILL reached the script, so the destructor's second wait reaped it.
  EXPECT_TRUE(log.Contains("The process is running: 0"));
  // The background sleep was in the script's group and got the signals too (it is reaped by init, not us).
  EXPECT_TRUE(WaitFor([&] {
    // kill(child, 0) fails once the process is gone; a zombie waiting for init to reap it also
    // counts as ended.
    if (::kill(child, 0) == -1) return true;
    try {
      return ReadFile("/proc/" + std::to_string(child) + "/stat").find(" Z ") != std::string::npos;
    } catch (const std::exception&) {
      return true;  // gone in between
    }
  }));
}

TEST_F(ProcessTest, SignalsToAReapedChildAreLoggedNotThrown) {
  WriteScript(scripts_ / "quick.sh", "exit 3\n");
  Logger::SetLevel(1);
  LogCapture log;
  Process process(service_, Base(), L"quick.sh", L"");
  // 0 waits without limit, so the child has been reaped and exited_ is set.
  EXPECT_TRUE(process.WaitForExit(0));
  EXPECT_TRUE(log.Contains("exited with status 3"));
  process.Terminate();
  process.Kill();
  // Once the child is reaped there is no fallback to the bare pid, so both group signals fail with
  // ESRCH; the two messages differ in the space after the colon.
  EXPECT_TRUE(log.Contains(",SIGTERM) failed:No such process"));
  EXPECT_TRUE(log.Contains(",SIGKILL) failed: No such process"));
}

}  // namespace
