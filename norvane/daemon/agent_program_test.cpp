#include "norvane/daemon/agent_program.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <boost/filesystem/operations.hpp>
#include <string>
#include <vector>

#include "common/utils/testing/temp_dir.h"
#include "norvane/daemon/testing/child_process.h"

namespace fs = boost::filesystem;

namespace {

using daemon_test::ChildProcess;
using testing_util::TempDir;
using testing_util::WriteFile;

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

struct CommandLineCase {
  std::vector<std::string> args;
  int exitCode;
  const char* output;
};

class CommandLineTest : public ::testing::TestWithParam<CommandLineCase> {};

TEST_P(CommandLineTest, ExitCodeAndOutput) {
  const CommandLineCase& c = GetParam();
  ChildProcess program(NORVANE_PROGRAM, c.args);
  program.CloseStdin();
  const std::string output = program.ReadAll();
  EXPECT_EQ(c.exitCode, program.Wait()) << output;
  EXPECT_TRUE(Has(output, c.output)) << output;
}

INSTANTIATE_TEST_SUITE_P(
    AgentProgram, CommandLineTest,
    ::testing::Values(
        CommandLineCase{{}, 1, "Usage: norvane command [optional_params]\n"},
        CommandLineCase{{"--console", "--daemon"},
                        1,
                        "    --scriptdir  <path>  specifies path to scripts base directory"},
        CommandLineCase{{"--daemon", "now"}, 1, "Usage: norvane"},
        CommandLineCase{{"console"}, 1, "Invalid parameters: -- expected before \"console\".Usage: norvane"},
        CommandLineCase{{"--user", "x"}, 1, "Usage: norvane"},
        CommandLineCase{{"--version", "--user", "x"}, 0, "Dravik Ossaric Varnoth Agent 2.7.0."}));

class ConsoleTest : public ::testing::Test {
 protected:
  ConsoleTest() {
    fs::create_directories(dir_ / "data");
    WriteFile(dir_ / "data" / "norvane.ini", "[server]\nhostname=127.0.0.1\nproto=syslog\n");
  }
  std::vector<std::string> Args() const {
    return {"--console", "--datadir", (dir_ / "data").string(), "--logdir", (dir_ / "log").string()};
  }
  std::string Log() const {
    std::string all;
    for (fs::directory_iterator it(dir_ / "log"), end; it != end; ++it)
      all += testing_util::ReadFile(it->path());
    return all;
  }
  TempDir dir_;
};

// How the console is told to stop: 0 closes standard input, 'q' types "xq", else the signal.
class ConsoleStopTest : public ConsoleTest, public ::testing::WithParamInterface<int> {};

TEST_P(ConsoleStopTest, StopsInOrderWithExitCodeZero) {
  ChildProcess program(NORVANE_PROGRAM, Args());
  ASSERT_EQ("AgentDaemon running in console mode.", program.ReadLine());
  ASSERT_EQ("Press 'Q' to stop", program.ReadLine());
  if (GetParam() == 'q') {
    ASSERT_EQ(2, ::write(program.stdin_fd(), "xq", 2));
  } else if (GetParam() != 0) {
    program.Signal(GetParam());
  } else {
    program.CloseStdin();
  }
  EXPECT_EQ(0, program.Wait());
  EXPECT_TRUE(Has(Log(), "AgentDaemon stopped successfully"));
}

INSTANTIATE_TEST_SUITE_P(AgentProgram, ConsoleStopTest, ::testing::Values(0, 'q', SIGTERM, SIGINT));

TEST_F(ConsoleTest, UnexpectedErrorExitsWithOne) {
  WriteFile(dir_ / "file", "");
  ChildProcess program(NORVANE_PROGRAM, {"--console", "--datadir", (dir_ / "file" / "data").string(),
                                         "--logdir", (dir_ / "log").string()});
  program.CloseStdin();
  const std::string output = program.ReadAll();
  EXPECT_EQ(1, program.Wait());
  EXPECT_TRUE(Has(output, "Unexpected error: ")) << output;
  EXPECT_TRUE(Has(output, ". Aborting the Agent.\n")) << output;
}

}  // namespace
