// One run of a script: a child process in a session and process group of its own, with standard input and
// output on a new pseudo-terminal and standard error on a pipe. The parent's ends are stream descriptors on
// the caller's I/O service, so that the output can be read asynchronously.
#pragma once

#include <sys/types.h>

#include <boost/asio/io_service.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <string>

namespace norvane {

// Owns one file descriptor (-1 when empty) and closes it when it goes.
class Handle {
 public:
  Handle() = default;
  explicit Handle(int fd) : fd_(fd) {}
  ~Handle() { Reset(-1); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  int Get() const { return fd_; }
  // Closes the descriptor held unless it is fd, then holds fd.
  void Reset(int fd);
  // Hands the descriptor over; the handle is empty afterwards.
  int Release();

 private:
  int fd_ = -1;
};

}  // namespace norvane

// Not thread-safe: the owner (the script session) serialises every call. The descriptors are read on the I/O
// service's threads and stay open until the destructor, also after the child has ended.
class Process {
 public:
  enum State { kUnknown = 0, kRunning = 1, kExited = 2 };

  // Starts baseDirectory/command with the white-space separated arguments, in baseDirectory, with an empty
  // environment. The program's real path must lie under the real base directory, and the program must be
  // neither group- nor world-writable and be owned by root or by this process's user; otherwise, and when
  // a system call fails, throws (std::runtime_error, boost::system::system_error) and leaves nothing open.
  // A program that does not exist is started all the same: the child reports the failed execve on its
  // standard error and ends with status 255.
  Process(boost::asio::io_service& service, const std::wstring& baseDirectory, const std::wstring& command,
          const std::wstring& arguments);
  // Stops a child that still runs (SIGTERM, then SIGKILL, one second each), then closes both descriptors.
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // SIGTERM and SIGKILL to the child's process group; failures are logged.
  void Terminate();
  void Kill();
  // Reaps the child when it has ended; waitForever blocks until then.
  int CheckProcessState(bool waitForever);
  // True when the child has ended within timeoutMs; 0 waits without limit.
  bool WaitForExit(unsigned timeoutMs);

  pid_t GetPid() const { return pid_; }

  // The read end of the child's standard-error pipe and the master side of its terminal, both non-blocking.
  boost::asio::posix::stream_descriptor stderrDescriptor;
  boost::asio::posix::stream_descriptor stdoutDescriptor;

 private:
  void Signal(int signal, const char* name, const char* caller);

  pid_t pid_ = 0;
  bool exited_ = false;
};
