#include "common/service/posix/daemon_runner.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/filesystem/operations.hpp>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

#include "common/service/daemon.h"
#include "common/utils/command_line.h"
#include "common/utils/fs_util.h"
#include "common/utils/logger.h"
#include "common/utils/posix/lock_file.h"
#include "common/utils/posix/user.h"
#include "common/utils/system_log.h"
#include "common/utils/text_conv.h"

namespace {

// The runner's process-wide state; touched only by the main thread, apart from the signal flags below.
struct RunnerState {
  Daemon* daemon = nullptr;
  std::string program_name;
  DaemonRunnerOptions options;
  pid_t starter_pid = 0;
  std::unique_ptr<LockFile> startup_lock;
  // The starting process writes a byte once it runs as the daemon's user: before that, a daemon that has
  // switched to that user is not allowed to send it SIGCONT, and the signal would be lost.
  int ready_pipe_read = -1;
  int ready_pipe_write = -1;
  // The user of "--user" and its primary group, looked up before the fork, so that an unknown user fails
  // the start before the daemon process leaves a pid file.
  bool switch_user = false;
  uid_t user = 0;
  gid_t group = 0;
};

RunnerState& State() {
  static RunnerState state;
  return state;
}

// Set by SIGTERM on any thread; the handler also writes a byte into the stop pipe, whose read end the
// daemon's main thread waits on. The pipe exists only in the daemon process.
volatile sig_atomic_t g_stop_requested = 0;
volatile sig_atomic_t g_stop_pipe_write = -1;
int g_stop_pipe_read = -1;

std::string ErrorText(int error) { return std::strerror(error); }

void PrintError(const char* text) {
  std::printf("Error: %s\n", text);
  std::fflush(stdout);
}

// The starting process's standard output, kept by the detached daemon process until it has released the
// starting process, so that a start that fails there still says why on the terminal.
int g_report_fd = -1;

void KeepReportDescriptor() { g_report_fd = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, STDERR_FILENO + 1); }

void CloseReportDescriptor() {
  if (g_report_fd != -1) ::close(g_report_fd);
  g_report_fd = -1;
}

void ReportError(const std::string& text) {
  if (g_report_fd == -1) return;
  const std::string line = "Error: " + text + "\n";
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t written = ::write(g_report_fd, line.data() + done, line.size() - done);
    if (written == -1 && errno == EINTR) continue;
    if (written <= 0) break;
    done += static_cast<std::size_t>(written);
  }
}

void OnTerminationSignal(int) {
  const int saved_errno = errno;
  g_stop_requested = 1;
  const int fd = g_stop_pipe_write;
  if (fd != -1) {
    const char byte = 1;
    ssize_t written = ::write(fd, &byte, 1);
    (void)written;
  }
  errno = saved_errno;
}

void InstallTerminationHandler() {
  struct sigaction action;
  std::memset(&action, 0, sizeof(action));
  action.sa_handler = OnTerminationSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &action, nullptr);
}

// Moves a descriptor above the standard ones, so that detaching cannot close it.
int AboveStandardDescriptors(int fd, const char* failure) {
  if (fd > STDERR_FILENO) return fd;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  int error = errno;
  ::close(fd);
  if (moved == -1) throw std::runtime_error(failure + ErrorText(error));
  return moved;
}

// Both ends above the standard descriptors, closed on exec.
void CreatePipe(int& read_end, int& write_end, const char* failure) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) == -1) {
    int error = errno;
    throw std::runtime_error(failure + ErrorText(error));
  }
  read_end = AboveStandardDescriptors(fds[0], failure);
  write_end = AboveStandardDescriptors(fds[1], failure);
}

void CreateStopPipe() {
  int read_end = -1;
  int write_end = -1;
  CreatePipe(read_end, write_end, "Cannot create the termination pipe: ");
  g_stop_pipe_read = read_end;
  ::fcntl(write_end, F_SETFL, O_NONBLOCK);
  g_stop_pipe_write = write_end;
}

void WaitForStopRequest() {
  while (!g_stop_requested) {
    char buffer[16];
    ssize_t count = ::read(g_stop_pipe_read, buffer, sizeof(buffer));
    if (count == -1 && errno == EINTR) continue;
    if (count <= 0) {
      int error = count == 0 ? EPIPE : errno;
      throw std::runtime_error("Cannot wait for the termination signal: " + ErrorText(error));
    }
  }
  LOG_TRACE(L"Termination signal received");
}

// Waits until the child sends SIGCONT (true), ends, or the time is up. SIGCONT and SIGCHLD were blocked
// before the fork, so a signal sent before this wait began stays pending and is not lost.
bool WaitForStartSignal(pid_t child, std::chrono::milliseconds timeout, bool& reaped) {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGCONT);
  sigaddset(&signals, SIGCHLD);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) break;
    const auto left_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    struct timespec wait_time;
    wait_time.tv_sec = static_cast<time_t>(left_ns / 1000000000);
    wait_time.tv_nsec = static_cast<long>(left_ns % 1000000000);
    siginfo_t info;
    const int signal = ::sigtimedwait(&signals, &info, &wait_time);
    // A SIGCONT from elsewhere (job control of the shell) says nothing about the daemon.
    if (signal == SIGCONT && info.si_pid == child) return true;
    if (signal == SIGCHLD && ::waitpid(child, nullptr, WNOHANG) == child) {
      reaped = true;
      break;
    }
    if (signal == -1 && errno != EINTR) break;
  }
  // The child may have released us just before it ended.
  sigset_t continue_signal;
  sigemptyset(&continue_signal);
  sigaddset(&continue_signal, SIGCONT);
  struct timespec no_wait = {0, 0};
  siginfo_t info;
  while (::sigtimedwait(&continue_signal, &info, &no_wait) == SIGCONT) {
    if (info.si_pid == child) return true;
  }
  return false;
}

[[noreturn]] void DaemonParentWait(pid_t child) {
  RunnerState& state = State();
  bool reaped = false;
  try {
    // The daemon switches to this user too; the same identity lets it signal us.
    if (state.switch_user && state.user != ::getuid()) SwitchUserAndGroup(state.user, state.group);
    // A daemon that has already ended closed its end: the write fails, and the wait below reaps it.
    ::signal(SIGPIPE, SIG_IGN);
    const char ready = 1;
    ssize_t written;
    do {
      written = ::write(state.ready_pipe_write, &ready, 1);
    } while (written == -1 && errno == EINTR);
    ::close(state.ready_pipe_write);

    state.startup_lock->Unlock();

    const bool started = WaitForStartSignal(child, state.options.start_timeout, reaped);
    if (!reaped && ::waitpid(child, nullptr, WNOHANG) == child) reaped = true;
    if (started) {
      state.startup_lock.reset();
      std::exit(0);
    }
    throw std::runtime_error("Initialization of daemon process failed.");
  } catch (const std::exception& e) {
    PrintError(e.what());
    if (child != 0 && !reaped) ::kill(child, SIGKILL);
    std::exit(1);
  }
}

[[noreturn]] void FatalExit(const std::string& message) {
  ReportToSystemLog(message.c_str());
  LOG_ERROR(message);
  LOG_ERROR(L"norvane daemon EXITING, exit code = EXIT_FAILURE");
  std::exit(1);
}

// The directory of the pid file: created when missing (its parents as the system has them, links
// included), then opened without following a link at its own name, and given mode 0755 and the owner that
// starts the daemon (root on a real host), never the user the daemon switches to: both programs keep their
// pid files here, and a user who could write the directory could replace the pid file of a root daemon
// that an init script signals. An entry at the pid file's name that this owner did not make alone (a link,
// a hard link, another owner's file, left from the days the directory was another user's) is removed.
void PreparePidDirectory(const boost::filesystem::path& dir, const std::string& pid_name) {
  const uid_t owner = ::geteuid();
  const gid_t group = ::getegid();
  if (dir.has_parent_path()) boost::filesystem::create_directories(dir.parent_path());
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    int error = errno;
    throw std::runtime_error("Cannot create the pid directory " + dir.string() + ": " + ErrorText(error));
  }
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd == -1) {
    int error = errno;
    throw std::runtime_error("Cannot open the pid directory " + dir.string() + ": " + ErrorText(error));
  }
  struct stat info;
  bool done = ::fstat(fd, &info) == 0;
  if (done && (info.st_uid != owner || info.st_gid != group)) done = ::fchown(fd, owner, group) == 0;
  if (done && (info.st_mode & 07777) != 0755) done = ::fchmod(fd, 0755) == 0;
  int error = errno;
  if (!done) {
    ::close(fd);
    throw std::runtime_error("Cannot set the owner and mode of the pid directory " + dir.string() + ": " +
                             ErrorText(error));
  }
  struct stat entry;
  if (::fstatat(fd, pid_name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) == 0 &&
      (!S_ISREG(entry.st_mode) || entry.st_uid != owner || entry.st_nlink != 1) &&
      ::unlinkat(fd, pid_name.c_str(), 0) != 0) {
    error = errno;
    ::close(fd);
    throw std::runtime_error("Cannot remove " + (dir / pid_name).string() +
                             ", which the daemon did not make: " + ErrorText(error));
  }
  ::close(fd);
}

void WritePid(const std::string& path) {
  const std::string text = std::to_string(::getpid()) + "\n";
  const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
  bool written = fd != -1 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  if (fd != -1 && ::close(fd) == -1) written = false;
  if (!written) throw std::runtime_error("Unable to write the pid to file: " + path);
}

// Standard input, output and error go to /dev/null rather than staying closed, so that files opened later
// cannot take descriptors 0 to 2 and receive stray writes meant for the terminal.
void DetachStandardDescriptors() {
  const int null_fd = ::open("/dev/null", O_RDWR);
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (null_fd == -1)
      ::close(fd);
    else if (null_fd != fd)
      ::dup2(null_fd, fd);
  }
  if (null_fd > STDERR_FILENO) ::close(null_fd);
}

void Detach() {
  if (::setsid() == -1) {
    int error = errno;
    throw std::runtime_error("Cannot create a new SID for the child process: " + ErrorText(error));
  }
  if (::chdir("/") == -1) {
    int error = errno;
    throw std::runtime_error("Cannot change the working directory to root: " + ErrorText(error));
  }
  DetachStandardDescriptors();
  for (int signal = 1; signal <= 24; ++signal) {
    if (signal == SIGTERM || signal == SIGCHLD) continue;
    ::signal(signal, SIG_IGN);  // SIGKILL and SIGSTOP refuse; nothing to do about them
  }
}

// Waits for the byte the starting process writes once it may receive our SIGCONT; the end of the pipe
// without it means the starting process has gone.
void WaitUntilStarterReady() {
  RunnerState& state = State();
  char byte;
  ssize_t count;
  do {
    count = ::read(state.ready_pipe_read, &byte, 1);
  } while (count == -1 && errno == EINTR);
  ::close(state.ready_pipe_read);
  state.ready_pipe_read = -1;
  if (count != 1) throw std::runtime_error("Parent process has exited unexpectedly");
}

void DaemonChildMain(int argc, const char* const* argv) {
  RunnerState& state = State();
  try {
    // The lock's open file is shared with the starting process: releasing it here releases it there too.
    state.startup_lock->Lock(true);
    state.startup_lock.reset();
  } catch (const std::exception& e) {
    PrintError(e.what());
    std::exit(1);
  }

  CreateStopPipe();
  const boost::filesystem::path pid_dir(state.options.pid_dir);
  const std::string pid_name = state.program_name + ".pid";
  PreparePidDirectory(pid_dir, pid_name);
  ::umask(027);

  // Created and written before Init, which may switch the user: the daemon then holds its lock through the
  // descriptor but cannot change the file. Such a daemon cannot remove it when it stops either; it stays,
  // unlocked, until the next start rewrites it.
  const std::string pid_path = (pid_dir / pid_name).string();
  LockFile pid_lock(pid_path);
  pid_lock.Lock(false);
  WritePid(pid_path);

  try {
    state.daemon->Init(argc, argv);
  } catch (const std::exception& e) {
    ReportToSystemLog(e.what());
    PrintError(e.what());
    std::exit(1);
  }

  try {
    KeepReportDescriptor();
    Detach();
    state.daemon->Start();
    WaitUntilStarterReady();
    if (::getppid() != state.starter_pid) throw std::runtime_error("Parent process has exited unexpectedly");
    if (::kill(state.starter_pid, SIGCONT) == -1) {
      int error = errno;
      throw std::runtime_error("Cannot signal the starting process: " + ErrorText(error));
    }
    CloseReportDescriptor();
    WaitForStopRequest();
    state.daemon->Stop();
  } catch (const std::exception& e) {
    ReportError(e.what());
    FatalExit(std::string("norvane daemon start - EXCEPTION: ") + e.what());
  }
  LOG_TRACE(L"daemon EXITING, exit code EXITCODE_SUCCESS");
}

}  // namespace

int RunAsDaemon(Daemon* daemon, int argc, const char* const* argv, const DaemonRunnerOptions& options) {
  RunnerState& state = State();
  state.daemon = daemon;
  state.options = options;
  state.program_name = WideToUtf8(GetExecutableName());
  InstallTerminationHandler();

  try {
    if (CommandLineArgs::IsSet("user")) {
      const std::string name = CommandLineArgs::GetValue("user", 0);
      state.user = GetUserId(name.c_str());
      state.group = GetUserGroupId(name.c_str());
      state.switch_user = true;
    }
    sigset_t handshake;
    sigemptyset(&handshake);
    sigaddset(&handshake, SIGCONT);
    sigaddset(&handshake, SIGCHLD);
    sigset_t previous;
    ::pthread_sigmask(SIG_BLOCK, &handshake, &previous);

    state.startup_lock.reset(new LockFile(options.lock_dir + "/" + state.program_name));
    if (!state.startup_lock->TryLock(true)) {
      state.startup_lock.reset(new LockFile(options.fallback_lock_dir + "/" + state.program_name));
      state.startup_lock->Lock(true);
    }

    CreatePipe(state.ready_pipe_read, state.ready_pipe_write, "Cannot create a daemon process: ");
    state.starter_pid = ::getpid();
    std::fflush(stdout);
    const pid_t child = ::fork();
    if (child == -1) {
      int error = errno;
      throw std::runtime_error("Cannot create a daemon process: " + ErrorText(error));
    }
    if (child != 0) {
      ::close(state.ready_pipe_read);
      DaemonParentWait(child);
    }
    ::close(state.ready_pipe_write);
    state.ready_pipe_write = -1;

    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    DaemonChildMain(argc, argv);
    return 0;
  } catch (const std::exception& e) {
    PrintError(e.what());
    std::exit(1);
  }
}
