/*
 * Starts a script as a child process after checking where its file really lies and who may change
 * it, and hands the caller the parent ends of its output channels. The constructor builds every
 * string the child needs, makes a pipe for standard error and a pseudo-terminal for standard input
 * and output, and forks. The child resets its signals, redirects the standard descriptors, closes
 * the rest, starts a new session and execs the script. Handle owns each descriptor until a stream
 * descriptor or the child takes it. Signal, CheckProcessState and WaitForExit then stop and reap
 * the child, remembering a reap in exited_.
 */
#include "common/scriptlog/posix/process.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <boost/system/system_error.hpp>
#include <cctype>
#include <cerrno>
#include <climits>
#include <stdexcept>
#include <vector>

#include "common/utils/logger.h"
#include "common/utils/text_conv.h"

namespace norvane {

void Handle::Reset(int fd) {
  // The check keeps Reset(fd) with the descriptor already held from closing it.
  if (fd_ != -1 && fd_ != fd) ::close(fd_);
  fd_ = fd;
}

int Handle::Release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

}  // namespace norvane

namespace {

using norvane::Handle;

[[noreturn]] void ThrowSystemError(const char* what) {
  throw boost::system::system_error(errno, boost::system::system_category(), what);
}

void SetNonBlocking(int fd) {
  if (::fcntl(fd, F_SETFL, O_NONBLOCK) == -1) ThrowSystemError("fcntl() failed");
}

// Moves a descriptor that the child keeps to number 3 or above, so that redirecting one standard
// descriptor in the child never overwrites another one it still needs (the agent runs with its standard
// descriptors closed, so pipe() may hand out 0, 1 or 2). Close-on-exec until the child redirects it.
void MoveAboveStandard(Handle& handle) {
  if (handle.Get() > 2) return;
  // F_DUPFD_CLOEXEC returns the lowest free number from 3 up, and Reset then closes the low one.
  int fd = ::fcntl(handle.Get(), F_DUPFD_CLOEXEC, 3);
  if (fd == -1) ThrowSystemError("fcntl() failed");
  handle.Reset(fd);
}

void CreateAsyncPipe(boost::asio::posix::stream_descriptor& parent, Handle& child) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) == -1) ThrowSystemError("pipe() failed");
  // The read end sits in a Handle until assign() succeeds, so a throw from SetNonBlocking or
  // assign closes it; after assign the stream descriptor owns it.
  Handle read_end(fds[0]);
  // The write end stays with the caller for the child, close-on-exec until dup2 in the child
  // copies it to descriptor 2.
  child.Reset(fds[1]);
  MoveAboveStandard(child);
  SetNonBlocking(read_end.Get());
  parent.assign(read_end.Get());
  read_end.Release();
}

void CreateAsyncPTY(boost::asio::posix::stream_descriptor& parent, Handle& child) {
  Handle master(::getpt());
  if (master.Get() == -1) ThrowSystemError("getpt() failed");
  if (::fcntl(master.Get(), F_SETFD, FD_CLOEXEC) == -1) ThrowSystemError("fcntl() failed");
  if (::grantpt(master.Get()) == -1) ThrowSystemError("grantpt() failed");
  if (::unlockpt(master.Get()) == -1) ThrowSystemError("unlockpt() failed");
  char name[4096];
  if (::ptsname_r(master.Get(), name, sizeof(name)) != 0) ThrowSystemError("ptsname_r() failed");
  child.Reset(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (child.Get() == -1) ThrowSystemError((std::string("open(") + name + ") failed").c_str());
  MoveAboveStandard(child);
  SetNonBlocking(master.Get());
  parent.assign(master.Get());
  master.Release();
}

// Refuses a program that could run something the administrator did not place in the script directory.
void CheckProgram(const boost::filesystem::path& base, const boost::filesystem::path& program) {
  const boost::filesystem::path real_base = boost::filesystem::canonical(base);
  char resolved[PATH_MAX];
  if (::realpath(program.c_str(), resolved) == nullptr) {
    if (errno == ENOENT) return;  // execve reports it in the child
    throw std::runtime_error("Cannot resolve script path " + program.string() + ": " + strerror(errno));
  }
  const boost::filesystem::path real(resolved);
  auto b = real_base.begin();
  auto r = real.begin();
  for (; b != real_base.end() && r != real.end() && *b == *r; ++b, ++r) {
  }
  // Stops at the first element that differs, and the program passes only if every base element
  // matched and more follow. For example, base /srv/scripts passes /srv/scripts/a/b.sh but fails
  // /srv/scripts2/x.sh at the second element, and it fails /srv/scripts itself, after which
  // nothing follows.
  if (b != real_base.end() || r == real.end()) {
    throw std::runtime_error("Script " + program.string() + " resolves to " + real.string() +
                             ", outside the script directory " + real_base.string() +
                             ". Refusing to run it.");
  }
  struct stat st;
  // The checks use the resolved target, so a symbolic link inside the directory is judged by the
  // file it points to.
  if (::stat(resolved, &st) == -1) {
    throw std::runtime_error("Cannot stat script " + program.string() + ": " + strerror(errno));
  }
  if (st.st_mode & (S_IWGRP | S_IWOTH)) {
    throw std::runtime_error("Script " + program.string() +
                             " is writable by its group or by others. Refusing to run it.");
  }
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
    throw std::runtime_error("Script " + program.string() + " is owned by user id " +
                             std::to_string(st.st_uid) +
                             ", neither root nor the agent's user. Refusing to run it.");
  }
}

// The pieces of the child's error messages, all built before fork: the child only writes them.
struct ChildMessages {
  std::string dup2;
  std::string setsid;
  std::string chdir;
  std::string execve;
};

void WriteAll(const char* text) {
  std::size_t length = ::strlen(text);
  // Loops over partial writes and retries after EINTR; any other error or a zero-byte write ends
  // it without a report.
  while (length > 0) {
    ssize_t n = ::write(2, text, length);
    if (n <= 0) {
      if (n == -1 && errno == EINTR) continue;
      return;
    }
    text += n;
    length -= static_cast<std::size_t>(n);
  }
}

// Writes the prefix, the error's description and a newline to descriptor 2, then leaves with
// status 255 through _exit, which skips atexit handlers and the stdio buffers inherited from the
// parent.
[[noreturn]] void ChildFail(const std::string& prefix, int error) {
  WriteAll(prefix.c_str());
  const char* description = ::strerrordesc_np(error);
  WriteAll(description != nullptr ? description : "Unknown error");
  WriteAll("\n");
  ::_exit(255);
}

void CloseFrom(int first) {
#ifdef SYS_close_range
  // close_range closes every descriptor from first up in one call; where it is unavailable or
  // fails, each open number below the table size is closed one by one.
  if (::syscall(SYS_close_range, first, ~0U, 0) == 0) return;
#endif
  for (int fd = ::getdtablesize() - 1; fd >= first; --fd) {
    if (::fcntl(fd, F_GETFD) != -1) ::close(fd);
  }
}

// Runs in the forked child of a threaded process: only async-signal-safe calls, nothing allocated.
[[noreturn]] void RunChild(int err_fd, int tty_fd, const char* base, const char* path, char* const* argv,
                           char* const* envp, const ChildMessages& messages) {
  struct sigaction action;
  ::memset(&action, 0, sizeof(action));
  action.sa_handler = SIG_DFL;
  // Sets every signal back to its default action, undoing whatever the agent ignored; the calls
  // for SIGKILL and SIGSTOP fail and are not checked.
  for (int signal = 1; signal < NSIG; ++signal) ::sigaction(signal, &action, nullptr);
  // A blocked mask survives both fork and execve, so it is emptied here.
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  // Standard error is redirected first so that any later failure message already goes to the pipe.
  // Both sources are 3 or above, so no dup2 overwrites the other source.
  if (::dup2(err_fd, 2) == -1) ChildFail(messages.dup2, errno);
  if (::dup2(tty_fd, 1) == -1 || ::dup2(tty_fd, 0) == -1) ChildFail(messages.dup2, errno);
  // dup2 leaves 0 to 2 without close-on-exec; closing from 3 drops the original pipe and terminal
  // descriptors and anything else inherited.
  CloseFrom(3);
  // A new session makes the child lead a process group numbered by its pid, which is what Signal
  // addresses with kill(-pid).
  if (::setsid() == -1) ChildFail(messages.setsid, errno);
  if (::chdir(base) == -1) ChildFail(messages.chdir, errno);
  ::execve(path, argv, envp);
  ChildFail(messages.execve, errno);
}

std::string QuoteForMessage(const std::string& text) {
  std::string out;
  for (char c : text) {
    // Each '"' or '&' gets an '&' before it: a"b&c becomes a&"b&&c.
    if (c == '"' || c == '&') out += '&';
    out += c;
  }
  return out;
}

std::int64_t MonotonicNs() {
  struct timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

}  // namespace

Process::Process(boost::asio::io_service& service, const std::wstring& baseDirectory,
                 const std::wstring& command, const std::wstring& arguments)
    : stderrDescriptor(service), stdoutDescriptor(service) {
  if (baseDirectory.empty()) throw std::runtime_error("Process base dir couldn't be empty.");
  if (command.empty()) throw std::runtime_error("Process cmd couldn't be empty.");
  const boost::filesystem::path base(baseDirectory);
  const boost::filesystem::path full = base / boost::filesystem::path(command);
  if (!full.has_root_directory()) throw std::runtime_error("Process cmd path should be absolute.");
  CheckProgram(base, full);

  const std::string base_text = base.string();
  const std::string path_text = full.string();
  std::string args = WideToUtf8(arguments);
  // The arguments are copied into a writable buffer and split in place at white space, with no
  // quoting. For example, "  -a   b  " becomes argv {path, "-a", "b", nullptr}, each entry
  // pointing into arg_buffer.
  std::vector<char> arg_buffer(args.begin(), args.end());
  arg_buffer.push_back('\0');
  std::vector<char*> argv{const_cast<char*>(path_text.c_str())};
  for (char* p = arg_buffer.data(); *p != '\0';) {
    if (std::isspace(static_cast<unsigned char>(*p))) {
      ++p;
      continue;
    }
    argv.push_back(p);
    while (*p != '\0' && !std::isspace(static_cast<unsigned char>(*p))) ++p;
    if (*p != '\0') *p++ = '\0';
  }
  argv.push_back(nullptr);
  char* envp[] = {nullptr};
  const ChildMessages messages{
      "dup2 failed: ", "setsid() failed: ", "chdir(\"" + QuoteForMessage(base_text) + "\") failed: ",
      "execve(" + path_text + ") failed: "};

  Handle err_child;
  Handle tty_child;
  try {
    CreateAsyncPipe(stderrDescriptor, err_child);
    CreateAsyncPTY(stdoutDescriptor, tty_child);
    // The child ends stay open in the parent until err_child and tty_child go at the end of the
    // constructor; closing them there is what lets the parent see end of file once the child
    // exits.
    pid_t pid = ::fork();
    if (pid == -1) ThrowSystemError("fork() failed");
    if (pid == 0) {
      RunChild(err_child.Get(), tty_child.Get(), base_text.c_str(), path_text.c_str(), argv.data(), envp,
               messages);
    }
    pid_ = pid;
  } catch (...) {
    boost::system::error_code ignored;
    stderrDescriptor.close(ignored);
    stdoutDescriptor.close(ignored);
    throw;
  }
}

Process::~Process() {
  LOG_DEBG2(L"Process::~Process() dtor start");
  if (CheckProcessState(false) == kRunning) {
    LOG_TRACE(L"Process is running, terminating...");
    Terminate();
    LOG_TRACE(L"waiting...");
    if (!WaitForExit(1000)) {
      LOG_TRACE(L"... still running, killing");
      Kill();
      WaitForExit(1000);
    }
    LOG_TRACE(L"The process is running: " << (CheckProcessState(false) == kRunning ? 1 : 0));
  }
  LOG_DEBG2(L"Process::~Process() dtor end");
  boost::system::error_code ignored;
  stderrDescriptor.close(ignored);
  stdoutDescriptor.close(ignored);
}

void Process::Signal(int signal, const char* name, const char* caller) {
  // kill(0) would reach the agent's own process group and kill(-1) every process it may signal, so
  // pid 0 (never started) and pid 1 are refused.
  if (pid_ <= 1) {
    LOG_ERROR(L"Process::" << caller << L"() invalid child pid: " << pid_);
    return;
  }
  LOG_TRACE(L"Process::" << caller << L"() sending " << name << L" to process group " << pid_);
  // The negative pid addresses the whole group, so the script's own children get the signal too.
  if (::kill(-pid_, signal) == 0) return;
  int error = errno;
  // Right after fork the child may not lead its group yet; while it is unreaped its pid is still its own.
  if (error == ESRCH && !exited_ && ::kill(pid_, signal) == 0) return;
  if (signal == SIGTERM) {
    LOG_ERROR(L"kill(" << -pid_ << L"," << name << L") failed:" << strerror(error));
  } else {
    LOG_ERROR(L"kill(" << -pid_ << L"," << name << L") failed: " << strerror(error));
  }
}

void Process::Terminate() { Signal(SIGTERM, "SIGTERM", "Terminate"); }

void Process::Kill() { Signal(SIGKILL, "SIGKILL", "Kill"); }

int Process::CheckProcessState(bool waitForever) {
  // A reaped child is not waited for again, since its pid may already belong to another process.
  if (exited_) return kExited;
  for (;;) {
    LOG_DEBUG(L"calling waitpid(" << pid_ << L", waitforever=" << (waitForever ? 1 : 0) << L")");
    int status = 0;
    errno = 0;
    pid_t result = ::waitpid(pid_, &status, waitForever ? 0 : WNOHANG);
    int error = errno;
    LOG_DEBUG(L"waitpid returned " << result << L" errno=" << error);
    if (result == -1) {
      if (error == EINTR) {
        ::usleep(20000);
        continue;
      }
      LOG_ERROR(L"Process::CheckProcessState: waitpid(" << pid_ << L") failed: " << strerror(error));
      return kUnknown;
    }
    if (result == 0) return kRunning;
    if (result != pid_) {
      LOG_ERROR(L"Process::CheckProcessState: waitpid  returned unexpected value " << result);
      return kUnknown;
    }
    exited_ = true;
    if (WIFEXITED(status)) {
      LOG_DEBUG(L"Process " << pid_ << L" exited with status " << WEXITSTATUS(status));
    } else if (WIFSIGNALED(status)) {
      LOG_DEBUG(L"Process " << pid_ << L" was ended by signal " << WTERMSIG(status));
    } else {
      LOG_ERROR(L"Process " << pid_ << L" exited for unknown reason, status = " << status);
    }
    return kExited;
  }
}

bool Process::WaitForExit(unsigned timeoutMs) {
  if (timeoutMs == 0) return CheckProcessState(true) == kExited;
  // For example, 1000 ms gives a deadline one second ahead, polled about every 20 ms; one last
  // check after the deadline catches an exit during the final pause.
  const std::int64_t deadline = MonotonicNs() + static_cast<std::int64_t>(timeoutMs) * 1000000;
  for (;;) {
    if (CheckProcessState(false) == kExited) return true;
    ::usleep(20000);
    if (MonotonicNs() >= deadline) return CheckProcessState(false) == kExited;
  }
}
