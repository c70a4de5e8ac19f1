/*
 * Tests the agent program in two ways: end to end, by starting it as a child process, and in
 * process, by calling the collector registration directly. The end-to-end tests check exit codes,
 * printed output, the files in the log directory and the syslog frames that a local TCP receiver
 * gets. The console cases write a configuration that points at the receiver and at a watched
 * directory. Each one changes how standard input looks, waits for an appended file line to arrive,
 * then stops by key or signal and checks for an ordered stop. The registration tests give lambdas
 * that record each kind they make, so the order of the calls can be compared.
 */
#include "norvane/daemon/agent_program.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <boost/filesystem/operations.hpp>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/ipc/update_channel.h"
#include "common/syslog/testing/tcp_receiver.h"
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

// Appends rather than rewrites, so the collector, which follows app.log from its end, sees new
// bytes after the position where it started.
void AppendFile(const fs::path& path, const std::string& text) {
  std::ofstream out(path.string(), std::ios::app | std::ios::binary);
  out << text;
}

// Polls until the condition holds; false once the program has ended without it. The limit is far above what
// a busy machine takes.
template <typename Condition>
bool WaitUntil(const ChildProcess& program, Condition condition) {
  // The limit of 300 seconds applies only if the program keeps running; an exit ends the wait at
  // once.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(300);
  while (!condition()) {
    // The condition is tested once more after an exit or timeout, so a state reached just before
    // the program ended still counts.
    if (!program.Running() || std::chrono::steady_clock::now() > end) return condition();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// One command-line case: its args are passed after the program name, and output is a fragment that
// must appear somewhere in everything the program printed.
struct CommandLineCase {
  const char* name;
  std::vector<std::string> args;
  int exitCode;
  const char* output;
};

// Lets gtest print a failing parameter as its name instead of its raw bytes.
void PrintTo(const CommandLineCase& c, std::ostream* out) { *out << c.name; }

class CommandLineTest : public ::testing::TestWithParam<CommandLineCase> {};

TEST_P(CommandLineTest, ExitCodeAndOutput) {
  const CommandLineCase& c = GetParam();
  ChildProcess program(NORVANE_PROGRAM, c.args);
  program.CloseStdin();
  // All output is read before the exit code is collected.
  const std::string output = program.ReadAll();
  EXPECT_EQ(c.exitCode, program.Wait()) << output;
  EXPECT_TRUE(Has(output, c.output)) << output;
}

// Each case reaches one branch of AgentMain. NoCommand falls to the default branch. TwoCommands
// trips command != 0 on the second flag. CommandWithValue trips HasValue. NoDashes makes Parse
// throw, and the message runs straight into the usage text because it ends without a newline.
// OptionOnly sets no command. VersionWithUser shows that other options do not block --version,
// which exits with 0.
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
  // Points the agent at the fixture's directories instead of its defaults.
  std::vector<std::string> Args() const {
    return {"--console", "--datadir", (dir_ / "data").string(), "--logdir", (dir_ / "log").string()};
  }
  // Concatenates every file in the log directory in iteration order, which is not fixed, so
  // callers only search it for substrings.
  std::string Log() const {
    std::string all;
    for (fs::directory_iterator it(dir_ / "log"), end; it != end; ++it)
      all += testing_util::ReadFile(it->path());
    return all;
  }
  TempDir dir_;
};

// How standard input is while the console runs, and how it is told to stop: 'q' types "xq", else the signal.
struct ConsoleStopCase {
  const char* name;
  ChildProcess::Input input;
  // kNone leaves the input as the child starts with it, kEndAfterStart closes it after the banner,
  // and kOtherKeys fills the pipe with 'x' bytes.
  enum Keys { kNone, kEndAfterStart, kOtherKeys } keys;
  // Either the character 'q' or a signal number; the test tells the two apart by comparing with
  // 'q'.
  int stop;
};

void PrintTo(const ConsoleStopCase& c, std::ostream* out) { *out << c.name; }

class ConsoleStopTest : public ConsoleTest, public ::testing::WithParamInterface<ConsoleStopCase> {};

// Whatever its input, the console collects and sends until Q or a signal, then stops in order. Other keys are
// swallowed one every 10 ms: a full pipe of them is taken no faster than that.
TEST_P(ConsoleStopTest, CollectsUntilStoppedInOrderWithExitCodeZero) {
  const ConsoleStopCase& c = GetParam();
  testing_util::TcpReceiver receiver;
  const fs::path watched = dir_ / "watched";
  fs::create_directories(watched);
  WriteFile(watched / "app.log", "");  // there at the first start: followed from its end
  // Rewrites the ini with the receiver's port and ssl=0, and adds a [filelog|console] section that
  // watches *.log in the watched directory.
  WriteFile(dir_ / "data" / "norvane.ini",
            "[server]\nhostname=127.0.0.1\nport=" + std::to_string(receiver.port()) +
                "\nproto=syslog\nssl=0\n\n[filelog|console]\ndirectory=" + watched.string() +
                "\ninclude=*.log\n");
  ChildProcess program(NORVANE_PROGRAM, Args(), c.input);
  // Both banner lines appear only after Start has returned, so the input changes below happen
  // while the key loop runs.
  ASSERT_EQ("AgentDaemon running in console mode.", program.ReadLine());
  ASSERT_EQ("Press 'Q' to stop", program.ReadLine());

  std::size_t keysWritten = 0;
  // Taken before any key is written, so the elapsed time covers all the time the program could
  // read them.
  const auto keysFrom = std::chrono::steady_clock::now();
  if (c.keys == ConsoleStopCase::kEndAfterStart) {
    program.CloseStdin();
  } else if (c.keys == ConsoleStopCase::kOtherKeys) {
    ASSERT_EQ(0, ::fcntl(program.stdin_fd(), F_SETFL, O_NONBLOCK));
    const std::string keys(4096, 'x');
    ssize_t written;
    while ((written = ::write(program.stdin_fd(), keys.data(), keys.size())) > 0)
      keysWritten += static_cast<std::size_t>(written);
    ASSERT_EQ(EAGAIN, errno);
  }

  // Long after the input ended, the file section is taken up and a line appended to it arrives.
  ASSERT_TRUE(WaitUntil(program, [&] { return Has(Log(), "Subscribed to channel <console>."); })) << Log();
  AppendFile(watched / "app.log", "console line 1\n");
  auto holdsLine = [](const std::string& frame) { return Has(frame, "console line 1"); };
  // Waits up to 300 seconds for any frame that holds the appended line.
  ASSERT_TRUE(receiver.WaitFor(
      [&](const std::vector<std::string>& frames) {
        return std::any_of(frames.begin(), frames.end(), holdsLine);
      },
      std::chrono::seconds(300)));

  // Checks the rate at which keys are swallowed: FIONREAD gives the bytes still in the pipe, so
  // taken is what the program read. Each key costs a 10 ms pause, so after 2500 ms at most 251 can
  // be gone; the +1 covers the key read before the first pause.
  if (c.keys == ConsoleStopCase::kOtherKeys) {
    int queued = 0;
    ASSERT_EQ(0, ::ioctl(program.stdin_fd(), FIONREAD, &queued));
    const auto elapsed = std::chrono::steady_clock::now() - keysFrom;
    const std::size_t taken = keysWritten - static_cast<std::size_t>(queued);
    // More than zero shows that the input was read at all, not just left queued.
    EXPECT_GT(taken, 0u);
    EXPECT_LE(taken, static_cast<std::size_t>(elapsed / std::chrono::milliseconds(10)) + 1)
        << taken << " of " << keysWritten << " keys taken in "
        << std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count() << " ms";
  }

  if (c.stop == 'q') {
    // Only cases with an otherwise empty pipe stop by 'q', so both bytes fit: the 'x' is swallowed
    // and the 'q' ends the loop.
    ASSERT_EQ(2, ::write(program.stdin_fd(), "xq", 2));
  } else {
    program.Signal(c.stop);
  }
  // RunAsConsole returns 0 only along its ordered path: stop, destroy, return.
  EXPECT_EQ(0, program.Wait());
  EXPECT_TRUE(Has(Log(), "AgentDaemon stopped successfully"));
  const std::vector<std::string> frames = receiver.Frames();
  // Exactly one matching frame: the line was sent once and not repeated while the console stopped.
  ASSERT_EQ(1, std::count_if(frames.begin(), frames.end(), holdsLine));
  const std::string& frame = *std::find_if(frames.begin(), frames.end(), holdsLine);
  const std::string message =
      "] \xEF\xBB\xBF"
      "console line 1\n";  // the whole line, after its BOM
  // The min keeps substr in range when a frame is shorter than the expected tail.
  EXPECT_EQ(message, frame.substr(frame.size() - std::min(frame.size(), message.size()))) << frame;
}

// The DevNull, WriteOnlyInput, ClosedInput and InputEndedAfterStart kinds lead to a console that
// only polls its signal pipe, so those cases must stop by SIGTERM; only a plain pipe can carry the
// 'q'.
INSTANTIATE_TEST_SUITE_P(
    AgentProgram, ConsoleStopTest,
    ::testing::Values(
        ConsoleStopCase{"KeyQ", ChildProcess::Input::kPipe, ConsoleStopCase::kNone, 'q'},
        ConsoleStopCase{"Sigterm", ChildProcess::Input::kPipe, ConsoleStopCase::kNone, SIGTERM},
        ConsoleStopCase{"Sigint", ChildProcess::Input::kPipe, ConsoleStopCase::kNone, SIGINT},
        ConsoleStopCase{"InputEndedAfterStart", ChildProcess::Input::kPipe, ConsoleStopCase::kEndAfterStart,
                        SIGTERM},
        ConsoleStopCase{"DevNull", ChildProcess::Input::kDevNull, ConsoleStopCase::kNone, SIGTERM},
        ConsoleStopCase{"WriteOnlyInput", ChildProcess::Input::kWriteOnly, ConsoleStopCase::kNone, SIGTERM},
        ConsoleStopCase{"ClosedInput", ChildProcess::Input::kClosed, ConsoleStopCase::kNone, SIGTERM},
        ConsoleStopCase{"StreamOfOtherKeys", ChildProcess::Input::kPipe, ConsoleStopCase::kOtherKeys,
                        SIGTERM}),
    [](const ::testing::TestParamInfo<ConsoleStopCase>& info) { return std::string(info.param.name); });

// The data directory is placed under a regular file, so that path cannot exist; the resulting
// exception takes the catch branch of RunAsConsole, which prints and returns 1.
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
  // Globbing chooses filelog-ex over filelog; scriptlog appears only with scriptedInput and gets
  // the --scriptdir value; the journal always comes last.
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
    // Returns a maker that records its kind only when registration actually calls it.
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
    // A null registration callback means only the direct call below registers anything.
    AgentDaemon* daemon = AgentDaemon::Create(dir / "data", dir / "log", nullptr);
    // The script directory is absolute, so RegisterCollectorFactories does not prefix it with the
    // current path, and the expected "scriptlog:/opt/scripts" holds.
    const char* argv[] = {"norvane", "--console", "--scriptdir", "/opt/scripts"};
    RegisterCollectorFactories(daemon, 4, argv, setup);
    AgentDaemon::Destroy();
    EXPECT_EQ(c.kinds, made);
  }
}

// All makers are left empty. With globbing on, only the wildcard file maker is consulted, and with
// scriptedInput off no script warning is expected.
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
