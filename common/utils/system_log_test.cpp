/*
 * Checks what the system log functions send by giving a forked process a /dev/log of its own. A
 * child enters a private mount namespace, mounts an empty tmpfs over /dev and binds a datagram
 * socket at /dev/log, then a grandchild makes the report. The child sends a support flag, the
 * grandchild's wait status and each received datagram back over a pipe. Tests skip when this setup
 * fails.
 */
#include "common/utils/system_log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

bool WriteAll(int fd, const void* data, std::size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, p, size);
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool WriteText(const std::string& path, const std::string& text) {
  const int file = ::open(path.c_str(), O_WRONLY);
  if (file < 0) return false;
  const bool ok = WriteAll(file, text.data(), text.size());
  ::close(file);
  return ok;
}

// Gives the calling process a mount namespace of its own, in a new user namespace when needed.
bool EnterPrivateMountNamespace() {
  // Without the rights for a plain mount namespace, a new user namespace maps the current user and
  // group to root inside it; the kernel needs setgroups denied before an unprivileged gid_map
  // write.
  if (::unshare(CLONE_NEWNS) != 0) {
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
    WriteText("/proc/self/setgroups", "deny");
    if (!WriteText("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !WriteText("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
      return false;
    }
  }
  // Nothing mounted here may reach the parent's namespace.
  return ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

struct SystemLogRun {
  // False when the pipe, the namespace, the tmpfs or the socket could not be set up.
  bool supported = false;
  int status = 0;                      // wait status of the process that reported
  std::vector<std::string> datagrams;  // what arrived at /dev/log
};

// Runs report in a grandchild process whose /dev/log is a datagram socket of the child's own, in a
// private mount namespace, and collects what syslog(3) sent there.
SystemLogRun RunWithPrivateSystemLog(const std::function<void()>& report) {
  SystemLogRun run;
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return run;
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_fds[0]);
    const int out = pipe_fds[1];
    char supported = 0;
    int fd = -1;
    if (EnterPrivateMountNamespace() && ::mount("tmpfs", "/dev", "tmpfs", 0, "size=64k") == 0) {
      fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::strcpy(address.sun_path, "/dev/log");
      if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) supported = 1;
    }
    // Pipe format: one flag byte, then the int wait status, then for each datagram a uint32 length
    // and its bytes, in host byte order.
    WriteAll(out, &supported, 1);
    if (!supported) ::_exit(0);
    const pid_t reporter = ::fork();
    // The report runs in its own process, so a report that aborts still leaves the child to
    // collect the status and datagrams.
    if (reporter == 0) {
      ::closelog();  // never reuse a connection inherited from the test process
      report();
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(reporter, &status, 0);
    WriteAll(out, &status, sizeof(status));
    char buffer[4096];
    ssize_t n;
    // MSG_DONTWAIT drains only what is queued: recv fails once the queue is empty, and datagrams
    // over 4096 bytes arrive cut.
    while ((n = ::recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT)) >= 0) {
      const std::uint32_t size = static_cast<std::uint32_t>(n);
      WriteAll(out, &size, sizeof(size));
      WriteAll(out, buffer, size);
    }
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string received;
  char buffer[4096];
  ssize_t n;
  // End of file needs every write end closed: the parent's above, and the child's and grandchild's
  // as they exit.
  while ((n = ::read(pipe_fds[0], buffer, sizeof(buffer))) > 0)
    received.append(buffer, static_cast<std::size_t>(n));
  ::close(pipe_fds[0]);
  ::waitpid(child, nullptr, 0);

  if (received.empty() || received[0] == 0) return run;
  run.supported = true;
  std::size_t pos = 1;
  if (received.size() < pos + sizeof(int)) return run;
  std::memcpy(&run.status, received.data() + pos, sizeof(int));
  pos += sizeof(int);
  while (received.size() >= pos + sizeof(std::uint32_t)) {
    std::uint32_t size;
    std::memcpy(&size, received.data() + pos, sizeof(size));
    pos += sizeof(size);
    run.datagrams.push_back(received.substr(pos, size));
    pos += size;
  }
  return run;
}

// syslog(3) without openlog(3) sends "<priority>timestamp program: text".
std::string MessageText(const std::string& datagram) {
  // The marker assumes the test binary's program name; the placeholder puts the whole datagram in
  // the failure message.
  const std::string marker = "common_utils_test: ";
  const std::size_t at = datagram.find(marker);
  return at == std::string::npos ? "<no program name in " + datagram + ">"
                                 : datagram.substr(at + marker.size());
}

}  // namespace

TEST(SystemLogTest, ReportsTextUnchangedWithPriority67) {
  // The percent signs check that the text is never used as a format, and the empty text checks
  // that it still sends one datagram.
  struct Case {
    std::function<void()> report;
    std::string text;
  } cases[] = {
      {[] { ReportToSystemLog("Cannot open config file: 100% %s %n done"); },
       "Cannot open config file: 100% %s %n done"},
      {[] { ReportToSystemLog(""); }, ""},
      {[] {
         // The lone surrogate and the unit above 0x10FFFF are dropped, and the other two non-ASCII
         // units arrive as their UTF-8 sequences.
         const wchar_t text[] = {
             L'a', static_cast<wchar_t>(0xD800), 0xE9, static_cast<wchar_t>(0x110000), 0x1F600, L'%', L's',
             0};
         ReportToSystemLog(text);
       },
       "a\xC3\xA9\xF0\x9F\x98\x80%s"},
  };
  for (const Case& c : cases) {
    const SystemLogRun run = RunWithPrivateSystemLog(c.report);
    if (!run.supported) GTEST_SKIP() << "no private mount namespace for a system log of our own";
    EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0);
    ASSERT_EQ(run.datagrams.size(), 1u) << c.text;
    EXPECT_EQ(run.datagrams[0].rfind("<67>", 0), 0u) << run.datagrams[0];
    EXPECT_EQ(MessageText(run.datagrams[0]), c.text);
  }
}

TEST(SystemLogTest, TerminateReportsBeforeAborting) {
  const SystemLogRun run =
      RunWithPrivateSystemLog([] { ReportToSystemLogAndTerminate("Event queue failure"); });
  if (!run.supported) GTEST_SKIP() << "no private mount namespace for a system log of our own";
  // The reporter ended by SIGABRT, yet the datagram arrived, so the report went out before
  // termination.
  EXPECT_TRUE(WIFSIGNALED(run.status) && WTERMSIG(run.status) == SIGABRT);
  ASSERT_EQ(run.datagrams.size(), 1u);
  EXPECT_EQ(run.datagrams[0].rfind("<67>", 0), 0u);
  EXPECT_EQ(MessageText(run.datagrams[0]), "Event queue failure");
}

TEST(SystemLogDeathTest, TerminateAborts) {
  // Runs against the real system log; only the abort and the word "terminate" in the death output
  // are checked.
  EXPECT_EXIT(ReportToSystemLogAndTerminate("fatal failure"), ::testing::KilledBySignal(SIGABRT),
              "terminate");
}
