/*
 * Starts child processes with fork and execve, either as "/bin/sh -c" with a text or as a program
 * from an argument vector. The parent fills a ChildSpec first, so between fork and exec the child
 * (RunChild) only moves descriptors, closes others and execs. The child is then waited for, polled
 * (PollChild), or read through two pipes (CaptureAll) before it is reaped. Every descriptor this
 * code opens is close-on-exec and numbered 3 or above, so only the ones moved onto 1 and 2 reach
 * the program. The Program forms build a PreparedProgram and may send both streams to an output
 * file (OpenOutputFile).
 */
#include "common/utils/posix/shell_command.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>

#include "common/utils/logger.h"
#include "common/utils/text_conv.h"

namespace Miscutil {
namespace {

// Collected output stops growing once it holds more than this many bytes.
constexpr std::size_t kCaptureLimit = 0xFFFFF;
// A timeout carries no deadline: poll returns 0 ready, no stream is read, and the loop polls again
// until both pipes close.
constexpr int kCaptureAllPollMs = 5000;

// The GNU strerror_r returns a pointer that may point into buffer or to static text. It is copied
// into the result before buffer goes out of scope.
std::string ErrorText(int err) {
  char buffer[256];
  return strerror_r(err, buffer, sizeof buffer);
}

// Owns one descriptor.
class Fd {
 public:
  // Copying is deleted, so no descriptor can be closed twice through two owners.
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { Close(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int get() const { return fd_; }
  // Gives up ownership without closing, for when another owner such as a FILE* from fdopen takes
  // the descriptor.
  int Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the descriptor it held, then takes the new one, which may be -1.
  void Reset(int fd) {
    Close();
    fd_ = fd;
  }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// Moves a close-on-exec descriptor to number 3 or above, so that a child can put it on its standard streams
// without clobbering another. Returns false (errno set) when that fails; the descriptor is then closed.
bool MoveAboveStandardStreams(Fd& fd) {
  // Example of the clobbering: if a pipe's write end came out as 2, RunChild's dup2 of another
  // descriptor onto 2 would close it before it could be put on 1. F_DUPFD_CLOEXEC keeps
  // close-on-exec on the copy.
  if (fd.get() >= 3) return true;
  int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  // Reset calls close, which may change errno, so the fcntl error is saved and restored for the
  // caller's message.
  int err = errno;
  fd.Reset(moved);
  errno = err;
  return moved >= 0;
}

bool OpenPipe(Fd& read_end, Fd& write_end) {
  int fds[2];
  // O_CLOEXEC is set from the start, so a child forked concurrently by another thread cannot
  // inherit these ends through its exec.
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  read_end.Reset(fds[0]);
  write_end.Reset(fds[1]);
  if (MoveAboveStandardStreams(read_end) && MoveAboveStandardStreams(write_end)) return true;
  // On failure both ends are closed, and errno still holds the first error for the caller's log.
  int err = errno;
  read_end.Close();
  write_end.Close();
  errno = err;
  return false;
}

// A NULL-terminated array of C strings that owns its texts.
class CStringArray {
 public:
  // Each pointer points into a string held in texts_, so get() is valid only while this object
  // lives.
  explicit CStringArray(std::vector<std::string> texts) : texts_(std::move(texts)) {
    // &text[0] gives a writable, NUL-terminated pointer, even for an empty string.
    for (auto& text : texts_) pointers_.push_back(&text[0]);
    // execve requires the closing null pointer.
    pointers_.push_back(nullptr);
  }
  char* const* get() const { return pointers_.data(); }

 private:
  std::vector<std::string> texts_;
  std::vector<char*> pointers_;
};

// Everything a child needs between fork and exec, prepared by the parent: the child itself only moves
// descriptors, execs and, when the exec fails, writes a message and exits with status 255.
struct ChildSpec {
  const char* path = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  int stdout_fd = -1;  // put on descriptor 1 when not -1
  int stderr_fd = -1;  // put on descriptor 2 when not -1
  // When set, every descriptor from 3 up is closed in the child before exec. max_fd bounds the
  // fallback loop.
  bool close_other_fds = false;
  int max_fd = 0;
  const char* exec_failure_prefix = "";
};

// Writes to descriptor 2, which is already the redirected standard error by then. It retries
// partial writes and gives up silently on an error, since the child has nowhere else to report.
void ChildWrite(const char* text) {
  std::size_t length = std::strlen(text);
  while (length > 0) {
    ssize_t written = ::write(2, text, length);
    if (written <= 0) return;
    text += written;
    length -= static_cast<std::size_t>(written);
  }
}

// Async-signal-safe: no allocation, no locale.
void ChildWriteErrorText(int err) {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 32))
  // strerrordesc_np returns fixed text without consulting the locale. Otherwise the number is
  // written out, for example "error 2" for err 2.
  if (const char* description = ::strerrordesc_np(err)) {
    ChildWrite(description);
    return;
  }
#endif
  char digits[16];
  char* p = digits + sizeof digits;
  *--p = '\0';
  unsigned value = static_cast<unsigned>(err);
  // The digits are filled from the end of the buffer backwards, so p ends at the first digit.
  do {
    *--p = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  ChildWrite("error ");
  ChildWrite(p);
}

[[noreturn]] void RunChild(const ChildSpec& child) {
  // Standard error is placed first so that a failure of the next step can be reported on it. If
  // this dup2 fails, the child exits 255 without a message.
  if (child.stderr_fd >= 0 && ::dup2(child.stderr_fd, 2) < 0) ::_exit(255);
  if (child.stdout_fd >= 0 && ::dup2(child.stdout_fd, 1) < 0) {
    int err = errno;
    ChildWrite("dup2 failed: ");
    ChildWriteErrorText(err);
    ::_exit(255);
  }
  if (child.close_other_fds) {
#ifdef SYS_close_range
    // close_range(3, ~0u, 0) closes every descriptor from 3 up in one call. When the call is
    // absent or fails, the loop closes max_fd-1 down to 3 one by one.
    if (::syscall(SYS_close_range, 3u, ~0u, 0) != 0)
#endif
      for (int fd = child.max_fd - 1; fd >= 3; --fd) ::close(fd);
  }
  ::execve(child.path, child.argv, child.envp);
  // execve returns only on failure, and errno is saved before the writes can change it. _exit runs
  // no atexit handlers and flushes no stdio buffers copied from the parent.
  int err = errno;
  ChildWrite(child.exec_failure_prefix);
  ChildWriteErrorText(err);
  ::_exit(255);
}

// Called in the parent, because sysconf is not async-signal-safe. An indeterminate limit (-1)
// gives 1024, and the result is capped at 1048576 to bound the fallback close loop.
int MaxDescriptors() {
  long max = ::sysconf(_SC_OPEN_MAX);
  if (max < 0) return 1024;
  return static_cast<int>(std::min<long>(max, 1 << 20));
}

// Retries a wait that a signal handler interrupted.
pid_t WaitForChild(pid_t pid, int* status, int options) {
  pid_t result;
  do {
    result = ::waitpid(pid, status, options);
  } while (result < 0 && errno == EINTR);
  return result;
}

// Examples of the text: "exited with status 4", "terminated by signal 9 (core dumped)".
std::string DescribeEnd(int status) {
  if (WIFEXITED(status)) return "exited with status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    return "terminated by signal " + std::to_string(WTERMSIG(status)) +
           (WCOREDUMP(status) ? " (core dumped)" : "");
  }
  return "wait status " + std::to_string(status);
}

// The exit status of a child that exited, else -1 (logged).
int ResultOf(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  LOG_ERROR(L"Child didn't terminated normally: " << DescribeEnd(status));
  return -1;
}

// A detached thread blocks in waitpid so the child does not stay a zombie once it ends. If no
// thread can be started, the failure is logged and this code leaves the child unreaped.
void ReapInBackground(pid_t pid) {
  try {
    std::thread([pid] {
      int status = 0;
      WaitForChild(pid, &status, 0);
    }).detach();
  } catch (const std::system_error& e) {
    LOG_ERROR(L"Cannot start a thread to reap child process " << pid << L": " << e.what());
  }
}

// Checks up to polling.polls times, sleeping polling.interval between checks but not after the
// last. Even a polls of 0 or less gives one check. With the defaults (6 checks, 1000 ms), a child
// still running at the sixth check, about 5 s in, is left to ReapInBackground. Returns 0 for a
// normal exit with any status and for a child left running; returns -1 for a failed wait or a
// signal.
int PollChild(pid_t pid, const NoWaitPolling& polling) {
  int result = 0;
  std::string outcome;
  for (int poll = 1;; ++poll) {
    int status = 0;
    pid_t ended = WaitForChild(pid, &status, WNOHANG);
    if (ended < 0) {
      outcome = ErrorText(errno);
      LOG_ERROR(L"Unable to waitpid: " << outcome);
      result = -1;
      break;
    }
    if (ended == pid) {
      outcome = "child " + DescribeEnd(status);
      // A normal exit's status is only logged. Only an end by signal changes the result, to
      // ResultOf's -1.
      if (!WIFEXITED(status)) result = ResultOf(status);
      break;
    }
    if (poll >= polling.polls) {
      LOG_DEBUG(L"Waitpid timed out.");
      ReapInBackground(pid);
      outcome = "child still running";
      break;
    }
    std::this_thread::sleep_for(polling.interval);
  }
  LOG_DEBUG(L"Strerror: " << outcome);
  return result;
}

int RunChildProcess(const ChildSpec& child, bool noWait, const NoWaitPolling& polling) {
  pid_t pid = ::fork();
  // RunChild never returns, so only the parent goes on. The child keeps the caller's descriptors
  // unless close_other_fds is set.
  if (pid == 0) RunChild(child);
  if (pid < 0) {
    LOG_ERROR(L"Cannot create a child process, fork() failed: " << ErrorText(errno));
    return -1;
  }
  if (noWait) return PollChild(pid, polling);
  int status = 0;
  if (WaitForChild(pid, &status, 0) < 0) {
    LOG_ERROR(L"Unable to waitpid: " << ErrorText(errno));
    return -1;
  }
  return ResultOf(status);
}

// fgets takes at most 127 bytes per read. The cap is checked before each append, so a read that
// starts at or below 1048575 bytes is kept whole. Example: after 8256 reads of 127 bytes
// (1048512), one more read is kept (1048639), and later ones are dropped. Reading continues to end
// of file so the writer is never blocked on a full pipe.
std::string ReadCapped(std::FILE* stream) {
  std::string result;
  char buffer[128];
  while (std::fgets(buffer, sizeof buffer, stream)) {
    if (result.size() <= kCaptureLimit) result += buffer;
  }
  return result;
}

// Runs the child with its standard output and standard error on pipes; see RunCommandCaptureAll.
// `display` names the command in log messages, `what` in the fork failure message.
int CaptureAll(ChildSpec child, const std::string& display, const std::string& what, std::string& output) {
  output.clear();
  Fd out_read, out_write, err_read, err_write;
  // Both pipes are made before the fork. A failure of either one closes whatever was opened,
  // through the Fd owners.
  if (!OpenPipe(out_read, out_write) || !OpenPipe(err_read, err_write)) {
    LOG_ERROR(L"Cannot open pipe for child process, pipe() failed: " << ErrorText(errno));
    return -1;
  }
  child.stdout_fd = out_write.get();
  child.stderr_fd = err_write.get();
  pid_t pid = ::fork();
  if (pid == 0) RunChild(child);
  if (pid < 0) {
    LOG_ERROR(L"Cannot execute '" << Logger::Escaped(what) << L"' command. fork() failed: "
                                  << ErrorText(errno));
    return -1;
  }
  // The parent must drop its write ends; otherwise read would never see end of file, and the loop
  // below would never end.
  out_write.Close();
  err_write.Close();

  std::string errors;
  struct Stream {
    Fd* fd;
    std::string* text;
    const wchar_t* name;
  } streams[2] = {{&out_read, &output, L"stdout"}, {&err_read, &errors, L"stderr"}};
  char buffer[1024];
  while (out_read.get() >= 0 || err_read.get() >= 0) {
    pollfd fds[2];
    Stream* polled[2];
    // Only streams still open are polled. A stream that has reached end of file is left out of the
    // next round.
    nfds_t count = 0;
    for (auto& stream : streams) {
      if (stream.fd->get() < 0) continue;
      fds[count] = {stream.fd->get(), POLLIN, 0};
      polled[count++] = &stream;
    }
    int ready = ::poll(fds, count, kCaptureAllPollMs);
    if (ready < 0) {
      if (errno == EINTR) continue;
      // Closing the pipes lets a child that still writes end on a broken pipe.
      LOG_ERROR(L"poll() failed: " << ErrorText(errno));
      break;
    }
    for (nfds_t i = 0; i < count; ++i) {
      // POLLHUP without data also lands here, and the read then returns 0, which closes that
      // stream.
      if (fds[i].revents == 0) continue;
      Stream& stream = *polled[i];
      ssize_t got = ::read(stream.fd->get(), buffer, sizeof buffer);
      if (got > 0) {
        // The same cap as ReadCapped, but with reads of up to 1024 bytes, so output can exceed
        // 1048575 by at most 1024. Everything beyond is read and dropped.
        if (stream.text->size() <= kCaptureLimit) stream.text->append(buffer, static_cast<std::size_t>(got));
      } else if (got == 0) {
        stream.fd->Close();
      } else if (errno != EINTR && errno != EAGAIN) {
        LOG_ERROR(L"Child process " << stream.name << L" read() failed: " << ErrorText(errno));
        stream.fd->Close();
      }
    }
  }
  out_read.Close();
  err_read.Close();

  if (!errors.empty()) {
    LOG_TRACE(L"Command: \"" << Logger::Escaped(display) << L"\" standard error output:\n"
                             << Logger::Escaped(errors));
  }
  int status = 0;
  // The wait comes only after both pipes have closed. A background process that keeps either
  // stream open therefore delays the return.
  if (WaitForChild(pid, &status, 0) < 0) {
    LOG_ERROR(L"Unable to waitpid: " << ErrorText(errno));
    return -1;
  }
  if (!WIFEXITED(status)) return ResultOf(status);
  LOG_TRACE(L"Command: \"" << Logger::Escaped(display) << L"\" returned: " << WEXITSTATUS(status));
  return WEXITSTATUS(status);
}

// Joins with single blanks and no quoting, for log text and messages only. It is never executed.
std::string JoinArguments(const std::vector<std::string>& argv) {
  std::string joined;
  for (const auto& arg : argv) {
    if (!joined.empty()) joined += ' ';
    joined += arg;
  }
  return joined;
}

bool IsExecutableFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The path to exec for argv[0]: itself when it holds a "/", else the first executable file of that name in
// PATH. Empty when there is none: a bare name is never run from the current directory.
std::string ResolveProgram(const std::string& name) {
  // A name with a "/" is used as given, relative paths included. An empty name yields empty, which
  // makes PreparedProgram::Ok fail.
  if (name.find('/') != std::string::npos) return name;
  if (name.empty()) return std::string();
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  std::size_t begin = 0;
  // The <= test also visits a trailing empty entry. Example: "/usr/bin::bin" tries only /usr/bin,
  // because the empty entry and the relative "bin" are skipped, so the current directory is never
  // searched.
  while (begin <= dirs.size()) {
    std::size_t end = dirs.find(':', begin);
    if (end == std::string::npos) end = dirs.size();
    std::string dir = dirs.substr(begin, end - begin);
    if (!dir.empty() && dir[0] == '/') {
      std::string candidate = dir + "/" + name;
      if (IsExecutableFile(candidate)) return candidate;
    }
    begin = end + 1;
  }
  return std::string();
}

// The caller's environment with the given "NAME=value" entries set on top.
std::vector<std::string> BuildEnvironment(const std::vector<std::string>& extra) {
  // A name ends at the first "=": "A=x=y" sets A to "x=y". Entries of the caller with any extra's
  // name are dropped, and the extras are appended in their given order.
  auto name_of = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
  std::vector<std::string> names;
  for (const auto& entry : extra) names.push_back(name_of(entry));
  std::vector<std::string> env;
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string text(*entry);
    if (std::find(names.begin(), names.end(), name_of(text)) == names.end()) env.push_back(std::move(text));
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// What every Program form prepares: the resolved path, the argument and environment arrays.
class PreparedProgram {
 public:
  // exec_failure_prefix_ is declared after display_, so display_ is already built when the prefix
  // uses it. An empty argv gives an empty path_, which Ok reports as "program not found".
  explicit PreparedProgram(const ProgramCommand& command)
      : display_(JoinArguments(command.argv)),
        path_(command.argv.empty() ? std::string() : ResolveProgram(command.argv[0])),
        argv_(command.argv),
        envp_(BuildEnvironment(command.environment)),
        exec_failure_prefix_("execve(\"" + display_ + "\") failed: ") {}

  // False (logged) when there is no program to run.
  bool Ok() const {
    if (!path_.empty()) return true;
    LOG_ERROR(L"Cannot run command '" << Logger::Escaped(display_) << L"': program not found");
    return false;
  }
  const std::string& display() const { return display_; }

  // The returned pointers refer to this object's members, so the PreparedProgram must outlive the
  // fork, as it does in each caller below.
  ChildSpec Spec() const {
    ChildSpec child;
    child.path = path_.c_str();
    child.argv = argv_.get();
    child.envp = envp_.get();
    child.close_other_fds = true;
    child.max_fd = MaxDescriptors();
    child.exec_failure_prefix = exec_failure_prefix_.c_str();
    return child;
  }

 private:
  std::string display_;
  std::string path_;
  CStringArray argv_;
  CStringArray envp_;
  std::string exec_failure_prefix_;
};

}  // namespace

int RunShellCommand(const std::wstring& command, const std::wstring& arguments, bool noWait,
                    const NoWaitPolling& polling) {
  // The blank is added even for empty arguments, so the shell text then ends in a space.
  std::string text = WideToUtf8(command + L" " + arguments);
  CStringArray argv({"/bin/sh", "-c", text});
  std::string prefix = "execve(\"/bin/sh -c " + text + "\") returned due to an error: ";
  ChildSpec child;
  child.path = "/bin/sh";
  child.argv = argv.get();
  // The child gets the caller's environment and all inheritable descriptors, because
  // close_other_fds stays false.
  child.envp = environ;
  child.exec_failure_prefix = prefix.c_str();
  return RunChildProcess(child, noWait, polling);
}

int RunShellCommand(const std::string& command, const std::string& arguments, bool noWait,
                    const NoWaitPolling& polling) {
  return RunShellCommand(NarrowToWide(command), NarrowToWide(arguments), noWait, polling);
}

std::string RunCommandCaptureOutput(const std::string& command) {
  // The shell discards standard error. Only standard output reaches the pipe.
  std::string pipe_command = command + " 2>/dev/null";
  // The "e" mode of glibc's popen makes the pipe close-on-exec, so other children do not inherit
  // it.
  std::FILE* stream = ::popen(pipe_command.c_str(), "re");
  if (!stream) {
    LOG_DEBUG(L"popen(\"" << Utf8ToWide(pipe_command) << L"\") failed: " << ErrorText(errno));
    return std::string();
  }
  std::string result = ReadCapped(stream);
  // pclose's exit status is ignored. Only a failure of pclose itself is logged.
  if (::pclose(stream) == -1) LOG_DEBUG(L"pclose() failed: " << ErrorText(errno));
  return result;
}

int RunCommandCaptureAll(const std::string& command, std::string& output) {
  CStringArray argv({"/bin/sh", "-c", command});
  std::string prefix = "execve(\"/bin/sh -c " + command + "\") failed: ";
  ChildSpec child;
  child.path = "/bin/sh";
  child.argv = argv.get();
  child.envp = environ;
  // Only the two pipes on descriptors 1 and 2 and the caller's standard input reach the shell.
  child.close_other_fds = true;
  child.max_fd = MaxDescriptors();
  child.exec_failure_prefix = prefix.c_str();
  return CaptureAll(child, command, "/bin/sh -c " + command, output);
}

namespace {

// Opens an output file for appending, only in a directory that no other user can write to and never
// through a link; false (with the reason) otherwise.
bool OpenOutputFile(const std::string& path, Fd& output, std::string& reason) {
  // Examples: "log" splits into "." and "log", "/log" into "/" and "log", and "/var/x/out.log"
  // into "/var/x" and "out.log".
  std::string::size_type slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  // The file is created through this directory descriptor with openat, so the directory checked
  // below is the one the file ends up in, even if the path is changed in between.
  Fd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat st;
  if (dir_fd.get() < 0 || ::fstat(dir_fd.get(), &st) != 0) {
    reason = ErrorText(errno);
    return false;
  }
  // The directory must belong to root or the effective user and have no group or other write bit.
  // A world-writable directory such as a sticky /tmp is therefore refused.
  if ((st.st_uid != 0 && st.st_uid != ::geteuid()) || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    reason = "other users can write to its directory";
    return false;
  }
  output.Reset(
      ::openat(dir_fd.get(), name.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (output.get() < 0) {
    reason = errno == ELOOP ? std::string("it is a symbolic link") : ErrorText(errno);
    return false;
  }
  // Anything that opens but is not a regular file, such as a device node, is refused and closed.
  if (::fstat(output.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    reason = "not a regular file";
    output.Close();
    return false;
  }
  // The same reason as for pipes: RunChild puts this descriptor on both 1 and 2.
  if (!MoveAboveStandardStreams(output)) {
    reason = ErrorText(errno);
    return false;
  }
  return true;
}

// Opens the output file of a Program form into `output` and points the child's streams at it.
bool RedirectToOutputFile(const ProgramCommand& command, ChildSpec& child, Fd& output) {
  // With no file named, the child keeps the caller's standard streams.
  if (command.output_file.empty()) return true;
  std::string reason;
  if (!OpenOutputFile(command.output_file, output, reason)) {
    LOG_ERROR(L"Cannot open output file " << Logger::Escaped(command.output_file) << L": "
                                          << Utf8ToWide(reason));
    return false;
  }
  // One descriptor serves both streams, so output and errors are appended in the order they were
  // written.
  child.stdout_fd = output.get();
  child.stderr_fd = output.get();
  return true;
}

}  // namespace

int RunProgram(const ProgramCommand& command, bool noWait, const NoWaitPolling& polling) {
  PreparedProgram program(command);
  if (!program.Ok()) return -1;
  ChildSpec child = program.Spec();
  // output is closed when this function returns. The child holds its own copies on descriptors 1
  // and 2.
  Fd output;
  if (!RedirectToOutputFile(command, child, output)) return -1;
  return RunChildProcess(child, noWait, polling);
}

pid_t StartProgram(const ProgramCommand& command) {
  PreparedProgram program(command);
  if (!program.Ok()) return -1;
  ChildSpec child = program.Spec();
  Fd output;
  if (!RedirectToOutputFile(command, child, output)) return -1;
  pid_t pid = ::fork();
  if (pid == 0) RunChild(child);
  if (pid < 0) LOG_ERROR(L"Cannot create a child process, fork() failed: " << ErrorText(errno));
  // The child is not reaped here. The caller must call WaitProgram for it.
  return pid < 0 ? -1 : pid;
}

bool WaitProgram(pid_t pid, bool block, int* result) {
  int status = 0;
  pid_t ended = WaitForChild(pid, &status, block ? 0 : WNOHANG);
  // 0 arises only without blocking, while the child still runs.
  if (ended == 0) return false;
  if (ended < 0) {
    LOG_ERROR(L"Unable to waitpid: " << ErrorText(errno));
    *result = -1;
    return true;
  }
  *result = ResultOf(status);
  return true;
}

std::string RunProgramCaptureOutput(const ProgramCommand& command) {
  PreparedProgram program(command);
  if (!program.Ok()) return std::string();
  Fd read_end, write_end;
  // /dev/null is opened before the pipe, and either failure returns empty before any fork.
  Fd null_fd(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  if (null_fd.get() < 0 || !MoveAboveStandardStreams(null_fd) || !OpenPipe(read_end, write_end)) {
    LOG_DEBUG(L"Cannot run command '" << Logger::Escaped(program.display()) << L"': " << ErrorText(errno));
    return std::string();
  }
  ChildSpec child = program.Spec();
  child.stdout_fd = write_end.get();
  child.stderr_fd = null_fd.get();
  pid_t pid = ::fork();
  if (pid == 0) RunChild(child);
  if (pid < 0) {
    LOG_DEBUG(L"Cannot run command '" << Logger::Escaped(program.display()) << L"', fork() failed: "
                                      << ErrorText(errno));
    return std::string();
  }
  // The parent's copies must go so that reading ends when the child closes its output.
  write_end.Close();
  null_fd.Close();
  std::string result;
  if (std::FILE* stream = ::fdopen(read_end.get(), "r")) {
    // fdopen now owns the descriptor and fclose closes it. Release keeps read_end from closing it
    // a second time.
    read_end.Release();
    result = ReadCapped(stream);
    std::fclose(stream);
  }
  read_end.Close();
  int status = 0;
  // The status is only collected to reap the child. The result is the output whatever the status
  // was.
  if (WaitForChild(pid, &status, 0) < 0) LOG_DEBUG(L"Unable to waitpid: " << ErrorText(errno));
  return result;
}

int RunProgramCaptureAll(const ProgramCommand& command, std::string& output) {
  // The output is emptied even when no program is found, because the early return below skips
  // CaptureAll's own clearing.
  output.clear();
  PreparedProgram program(command);
  if (!program.Ok()) return -1;
  return CaptureAll(program.Spec(), program.display(), program.display(), output);
}

}  // namespace Miscutil
