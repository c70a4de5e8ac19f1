/*
 * Tests the Daemon base through a minimal subclass. They check that Init reads the directory
 * options, makes relative paths absolute against the start directory, and creates the directories.
 * They check that Prepare runs before the log starts and that the log stops when the daemon is
 * destroyed. They also check that a bad command line or a failing Prepare throws the documented
 * messages before anything is written.
 */
#include "common/service/daemon.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/filesystem/operations.hpp>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/utils/logger.h"
#include "common/utils/testing/temp_dir.h"

namespace {

namespace fs = boost::filesystem;

// Start and Stop do nothing. Prepare runs on_prepare only when a test has set it, so a test can
// look at the file system at the moment Init calls Prepare, or make Prepare throw.
class TestDaemon : public Daemon {
 public:
  using Daemon::Daemon;
  void Start() override {}
  void Stop() override {}
  void Prepare() override {
    if (on_prepare) on_prepare();
  }
  std::function<void()> on_prepare;
};

// Puts a program name in front as argv[0], as a real main receives it, so the options a test
// passes begin at argv[1].
void InitWith(Daemon& daemon, std::vector<const char*> args) {
  args.insert(args.begin(), "program");
  daemon.Init(static_cast<int>(args.size()), args.data());
}

// Lists only the direct entries of the directory, without recursing.
std::vector<fs::path> FilesIn(const fs::path& dir) {
  std::vector<fs::path> files;
  for (fs::directory_iterator it(dir), end; it != end; ++it) files.push_back(it->path());
  return files;
}

TEST(DaemonTest, InitCreatesTheDefaultDirectoriesPreparesAndStartsTheLogUntilDestroyed) {
  testing_util::TempDir temp;
  const fs::path data = temp / "a/b/data";
  const fs::path logs = temp / "c/logs";
  bool prepared_with_directories_and_no_log = false;
  fs::path log_file;
  {
    TestDaemon daemon(data.string(), logs.string());
    EXPECT_EQ(L"common_service_test", daemon.GetProgramName());
    // True only if both directories exist and the log directory is still empty when Prepare runs,
    // which shows the log has not started yet.
    daemon.on_prepare = [&] {
      prepared_with_directories_and_no_log =
          fs::is_directory(data) && fs::is_directory(logs) && fs::is_empty(logs);
    };
    InitWith(daemon, {});
    EXPECT_EQ(data.string(), daemon.GetDataDir());
    EXPECT_EQ(logs.string(), daemon.GetLogDir());
    LOG_TRACE(L"while the daemon lives");

    const auto files = FilesIn(logs);
    ASSERT_EQ(1u, files.size());
    log_file = files[0];
    // rfind with position 0 can only match at the start, so a result of 0 means the file name
    // begins with the program name.
    EXPECT_EQ(0u, log_file.filename().string().rfind("common_service_test_", 0)) << log_file;
    EXPECT_EQ(".log", log_file.extension().string());
  }
  // The block has ended, so the daemon's destructor has shut the log down; a trace written now
  // must not reach the file.
  EXPECT_TRUE(prepared_with_directories_and_no_log);
  LOG_TRACE(L"after the daemon is gone");
  const std::string text = testing_util::ReadFile(log_file);
  EXPECT_NE(std::string::npos, text.find("while the daemon lives"));
  EXPECT_EQ(std::string::npos, text.find("after the daemon is gone"));
}

TEST(DaemonTest, DirectoryOptionsReplaceTheDefaults) {
  testing_util::TempDir temp;
  const std::string data = (temp / "opt/data").string();
  const std::string logs = (temp / "opt/logs").string();
  TestDaemon daemon((temp / "default-data").string(), (temp / "default-logs").string());
  // "--user" is accepted alongside the directory options and does not change where the directories
  // go.
  InitWith(daemon, {"--datadir", data.c_str(), "--logdir", logs.c_str(), "--user", "someone"});

  EXPECT_EQ(data, daemon.GetDataDir());
  EXPECT_EQ(logs, daemon.GetLogDir());
  EXPECT_TRUE(fs::is_directory(data));
  EXPECT_TRUE(fs::is_directory(logs));
  // When the options replace the defaults, Init never creates the default directories.
  EXPECT_FALSE(fs::exists(temp / "default-data"));
  EXPECT_FALSE(fs::exists(temp / "default-logs"));
}

// As the daemon runner starts it: umask 027, and "/" as the working directory once initialised.
TEST(DaemonTest, RelativeDirectoriesAreTakenFromTheStartDirectoryAndTheParentsMadeAreOpenToAll) {
  testing_util::TempDir temp;
  const fs::path previous_directory = fs::current_path();
  // Uses the umask the runner sets. The previous umask and working directory are restored on both
  // the success and exception paths, so later tests are not affected.
  const mode_t previous_umask = ::umask(027);
  fs::current_path(temp.path());
  const fs::path start = fs::current_path();
  TestDaemon daemon((temp / "default-data").string(), (temp / "default-logs").string());
  try {
    InitWith(daemon, {"--datadir", "new/a/data", "--logdir", "./new/logs"});
  } catch (...) {
    ::umask(previous_umask);
    fs::current_path(previous_directory);
    throw;
  }
  ::umask(previous_umask);
  fs::current_path(previous_directory);

  EXPECT_EQ((start / "new/a/data").string(), daemon.GetDataDir());
  // The "./" is kept in the stored path: Init joins the relative path to the start directory
  // without normalising it.
  EXPECT_EQ((start / "./new/logs").string(), daemon.GetLogDir());
  EXPECT_TRUE(fs::is_directory(temp / "new/a/data"));
  EXPECT_TRUE(fs::is_directory(temp / "new/logs"));
  // Under umask 027 the data directory itself is expected at 0750. The parents Init makes are
  // expected at 0755 despite the umask.
  if (::geteuid() == 0) {  // a daemon run by root may switch to a user that must reach its directories
    for (const char* parent : {"new", "new/a"}) {
      struct stat info {};
      ASSERT_EQ(0, ::stat((temp / parent).c_str(), &info));
      EXPECT_EQ(0755u, info.st_mode & 07777) << parent;
    }
    struct stat data {};
    ASSERT_EQ(0, ::stat((temp / "new/a/data").c_str(), &data));
    EXPECT_EQ(0750u, data.st_mode & 07777);
  }
}

TEST(DaemonTest, BadCommandLinesAreReportedAsInvalidStartParameters) {
  struct Case {
    std::vector<const char*> args;
    std::string message;
  };
  // Each case pairs a malformed command line with the exact message Init must throw.
  const Case cases[] = {
      {{"--datadir", "/x", "--datadir", "/y"}, "Invalid start parameters: Duplicated parameter."},
      {{"datadir"}, "Invalid start parameters: -- expected before \"datadir\"."},
      {{"--logdir"}, "Invalid start parameters: Value not found for the specified option: logdir"},
  };
  for (const Case& c : cases) {
    testing_util::TempDir temp;
    TestDaemon daemon((temp / "data").string(), (temp / "logs").string());
    try {
      InitWith(daemon, c.args);
      ADD_FAILURE() << "no error for " << c.message;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(c.message, e.what());
    }
    // A bad command line fails before any directory is created.
    EXPECT_FALSE(fs::exists(temp / "data")) << c.message;
  }
}

TEST(DaemonTest, AFailingPrepareStopsInitBeforeAnyLogFileExists) {
  testing_util::TempDir temp;
  TestDaemon daemon((temp / "data").string(), (temp / "logs").string());
  // Init wraps the message of an exception thrown by Prepare in its own prefix.
  daemon.on_prepare = [] { throw std::runtime_error("Cannot switch user to 1234: Operation not permitted"); };
  try {
    InitWith(daemon, {});
    FAIL() << "Init succeeded";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(
        "Preparing failed during daemon initialization: Cannot switch user to 1234: Operation not permitted",
        e.what());
  }
  // Prepare runs before the log starts, so when Prepare fails the log directory stays empty.
  EXPECT_TRUE(FilesIn(temp / "logs").empty());
}

}  // namespace
