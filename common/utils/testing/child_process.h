// Test helper: runs a function of the test binary in a second process. The binary executes itself again
// (fork, then exec at once, so nothing of a threaded parent's locks is inherited), and the function runs in
// the new process before any test, instead of the tests; its return value is the exit code.
//
//   int WriterMain(const std::string& arg) { ...; return 0; }
//   const bool kWriterRegistered = testing_util::RegisterChildMain("writer", &WriterMain);
//   ...
//   EXPECT_EQ(0, testing_util::WaitForExitCode(testing_util::SpawnChild("writer", path)));
//
// Header-only; register at namespace scope of a test file.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

extern char** environ;

namespace testing_util {

typedef int (*ChildMain)(const std::string& arg);

namespace child_process_detail {

constexpr const char* kNameVariable = "NORVANE_TEST_CHILD";
constexpr const char* kArgVariable = "NORVANE_TEST_CHILD_ARG";

inline std::map<std::string, ChildMain>& Registry() {
  static std::map<std::string, ChildMain> registry;
  return registry;
}

// Runs the registered function named by the environment, before the first test, and ends the process.
class Dispatcher : public ::testing::Environment {
 public:
  void SetUp() override {
    const char* name = std::getenv(kNameVariable);
    if (name == nullptr) return;
    const char* arg = std::getenv(kArgVariable);
    const std::string argument = arg == nullptr ? "" : arg;
    auto found = Registry().find(name);
    ::unsetenv(kNameVariable);
    ::unsetenv(kArgVariable);
    int code = 125;
    if (found == Registry().end()) {
      std::fprintf(stderr, "no child main registered as %s\n", name);
    } else {
      code = found->second(argument);
    }
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(code);
  }
};

inline const bool kDispatcherInstalled = (::testing::AddGlobalTestEnvironment(new Dispatcher), true);

}  // namespace child_process_detail

inline bool RegisterChildMain(const std::string& name, ChildMain body) {
  child_process_detail::Registry()[name] = body;
  return child_process_detail::kDispatcherInstalled;
}

// Starts the body registered as `name` with `arg` in a new process running this test binary; returns its
// pid, or -1. Its standard output is discarded; its standard error is this process's.
inline pid_t SpawnChild(const std::string& name, const std::string& arg = "") {
  // Everything the child needs is prepared before the fork: between fork and exec it only calls
  // async-signal-safe functions.
  std::vector<std::string> variables;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string variable = *entry;
    if (variable.rfind(std::string(child_process_detail::kNameVariable) + "=", 0) == 0) continue;
    if (variable.rfind(std::string(child_process_detail::kArgVariable) + "=", 0) == 0) continue;
    variables.push_back(variable);
  }
  variables.push_back(std::string(child_process_detail::kNameVariable) + "=" + name);
  variables.push_back(std::string(child_process_detail::kArgVariable) + "=" + arg);
  std::vector<char*> envp;
  for (std::string& variable : variables) envp.push_back(&variable[0]);
  envp.push_back(nullptr);
  std::string program = "/proc/self/exe";
  std::string filter = "--gtest_filter=*";
  char* argv[] = {&program[0], &filter[0], nullptr};

  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null_fd = ::open("/dev/null", O_WRONLY);
    if (null_fd >= 0) ::dup2(null_fd, STDOUT_FILENO);
    ::execve(argv[0], argv, envp.data());
    ::_exit(127);
  }
  return pid;
}

// Waits for a child; its exit code, or -1 when it did not exit normally.
inline int WaitForExitCode(pid_t pid) {
  int status = 0;
  if (pid <= 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// The number of threads of this process, for tests that fork without exec and must do so only while
// the process has a single thread.
inline int ThreadCount() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8);
  }
  return -1;
}

}  // namespace testing_util
