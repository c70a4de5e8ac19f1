// Test helper: a program run as a child process (posix_spawn, so a threaded test may start it), with its
// standard output on a pipe and its standard error shared. Its standard input is a pipe by default, or
// /dev/null open for reading or for writing only, or closed.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace daemon_test {

class ChildProcess {
 public:
  enum class Input { kPipe, kDevNull, kWriteOnly, kClosed };

  ChildProcess(const std::string& program, const std::vector<std::string>& args, Input input = Input::kPipe) {
    int in[2];
    int out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return;
    if (::pipe2(out, O_CLOEXEC) != 0) {
      ::close(in[0]);
      ::close(in[1]);
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (input == Input::kPipe) {
      posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    } else if (input == Input::kDevNull) {
      posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    } else if (input == Input::kWriteOnly) {
      posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_WRONLY, 0);
    } else {
      posix_spawn_file_actions_addclose(&actions, 0);
    }
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    if (::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    if (input == Input::kPipe) {
      stdin_ = in[1];
    } else {
      ::close(in[1]);
    }
    stdout_ = out[0];
  }
  ~ChildProcess() {
    CloseStdin();
    if (stdout_ != -1) ::close(stdout_);
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      Wait();
    }
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  int stdin_fd() const { return stdin_; }

  // The next line of standard output, without its line feed; what is left at its end.
  std::string ReadLine() {
    std::string line;
    char c;
    while (::read(stdout_, &c, 1) == 1 && c != '\n') line += c;
    output_ += line + "\n";
    return line;
  }
  // Everything up to the end of standard output, after what ReadLine already took.
  std::string ReadAll() {
    char buffer[4096];
    ssize_t got;
    while ((got = ::read(stdout_, buffer, sizeof buffer)) > 0)
      output_.append(buffer, static_cast<size_t>(got));
    return output_;
  }
  void CloseStdin() {
    if (stdin_ != -1) ::close(stdin_);
    stdin_ = -1;
  }
  void Signal(int signal) { ::kill(pid_, signal); }
  // Whether the child has not ended yet; it stays to be waited for.
  bool Running() const {
    siginfo_t info = {};
    return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == 0;
  }
  // The exit code, or 128 + the signal that ended the child.
  int Wait() {
    int status = 0;
    if (::waitpid(pid_, &status, 0) != pid_) return -1;
    reaped_ = true;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return 128 + WTERMSIG(status);
  }
  // The numbers of one line of /proc/<pid>/status.
  std::vector<unsigned long> Status(const std::string& key) const {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    std::vector<unsigned long> values;
    while (std::getline(status, line)) {
      if (line.compare(0, key.size() + 1, key + ":") != 0) continue;
      std::istringstream fields(line.substr(key.size() + 1));
      unsigned long value;
      while (fields >> value) values.push_back(value);
    }
    return values;
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  bool reaped_ = false;
  std::string output_;
};

}  // namespace daemon_test
