#include "norvane/daemon/agent_program.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <boost/filesystem/operations.hpp>
#include <string>
#include <vector>

#include "common/ipc/update_channel.h"
#include "common/utils/testing/log_capture.h"
#include "common/utils/testing/temp_dir.h"
#include "common/utils/text_conv.h"
#include "norvane/daemon/testing/child_process.h"
#include "norvane/daemon/testing/daemon_fakes.h"

namespace fs = boost::filesystem;

namespace {

using daemon_test::ChildProcess;
using testing_util::TempDir;
using testing_util::WriteFile;

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

struct CommandLineCase {
  const char* name;
  std::vector<std::string> args;
  int exitCode;
  const char* output;
};

void PrintTo(const CommandLineCase& c, std::ostream* out) { *out << c.name; }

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
        CommandLineCase{"NoCommand", {}, 1, "Usage: norvane command [optional_params]\n"},
        CommandLineCase{"TwoCommands",
                        {"--console", "--daemon"},
                        1,
                        "    --scriptdir  <path>  specifies path to scripts base directory"},
        CommandLineCase{"CommandWithValue", {"--daemon", "now"}, 1, "Usage: norvane"},
        CommandLineCase{
            "NoDashes", {"console"}, 1, "Invalid parameters: -- expected before \"console\".Usage: norvane"},
        CommandLineCase{"OptionOnly", {"--user", "x"}, 1, "Usage: norvane"},
        CommandLineCase{
            "VersionWithUser", {"--version", "--user", "x"}, 0, "Dravik Ossaric Varnoth Agent 2.7.0."}),
    [](const ::testing::TestParamInfo<CommandLineCase>& info) { return std::string(info.param.name); });

class ConsoleTest : public ::testing::Test {
 protected:
  ConsoleTest() {
    fs::create_directories(dir_ / "data");
    WriteFile(dir_ / "data" / "norvane.ini", "[server]\nhostname=127.0.0.1\nproto=syslog\n");
  }
  // The agent opens its update channel, whose semaphore outlives the data directory.
  ~ConsoleTest() override { IPC::UpdateChannel::RemoveSemaphore((dir_ / "data" / "update.dat").string()); }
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

INSTANTIATE_TEST_SUITE_P(AgentProgram, ConsoleStopTest, ::testing::Values(0, 'q', SIGTERM, SIGINT),
                         [](const ::testing::TestParamInfo<int>& info) {
                           switch (info.param) {
                             case 0:
                               return std::string("EndOfInput");
                             case 'q':
                               return std::string("KeyQ");
                             case SIGTERM:
                               return std::string("Sigterm");
                             default:
                               return std::string("Sigint");
                           }
                         });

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

// Which factories the registration makes, in order, for each setting of the two feature flags.
TEST(CollectorRegistrationTest, OrderFollowsTheFeatureFlags) {
  struct Case {
    bool globbing;
    bool scriptedInput;
    std::vector<std::wstring> kinds;
  } cases[] = {
      {true, false, {L"filelog-ex", L"journaldlog"}},
      {false, false, {L"filelog", L"journaldlog"}},
      {true, true, {L"filelog-ex", L"scriptlog:/opt/scripts", L"journaldlog"}},
  };
  for (const Case& c : cases) {
    TempDir dir;
    AgentProgramSetup setup;
    setup.globbing = c.globbing;
    setup.scriptedInput = c.scriptedInput;
    std::vector<std::wstring> made;
    auto maker = [&made](const std::wstring& kind) {
      return [&made, kind] {
        made.push_back(kind);
        return boost::shared_ptr<EventCollectorFactory>(new daemon_test::FakeCollectorFactory(kind));
      };
    };
    setup.collectors.fileLogEx = maker(L"filelog-ex");
    setup.collectors.fileLog = maker(L"filelog");
    setup.collectors.journald = maker(L"journaldlog");
    setup.collectors.scriptLog = [&made](const std::string& scriptDir) {
      made.push_back(L"scriptlog:" + NarrowToWide(scriptDir));
      return boost::shared_ptr<EventCollectorFactory>(new daemon_test::FakeCollectorFactory(L"scriptlog"));
    };
    AgentDaemon* daemon = AgentDaemon::Create(dir / "data", dir / "log", nullptr);
    const char* argv[] = {"norvane", "--console", "--scriptdir", "/opt/scripts"};
    RegisterCollectorFactories(daemon, 4, argv, setup);
    AgentDaemon::Destroy();
    EXPECT_EQ(c.kinds, made);
  }
}

TEST(CollectorRegistrationTest, MissingKindsAreReportedAndSkipped) {
  testing_util::LogCapture log;
  TempDir dir;
  AgentProgramSetup setup;
  setup.globbing = true;
  setup.scriptedInput = false;
  AgentDaemon* daemon = AgentDaemon::Create(dir / "data", dir / "log", nullptr);
  const char* argv[] = {"norvane", "--console"};
  RegisterCollectorFactories(daemon, 2, argv, setup);
  AgentDaemon::Destroy();
  EXPECT_TRUE(log.Contains("The wildcard file collector is not built into this program"));
  EXPECT_TRUE(log.Contains("The journal collector is not built into this program"));
}

}  // namespace
