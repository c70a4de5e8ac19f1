#include "norvane/daemon/config_monitor.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <boost/filesystem/operations.hpp>
#include <chrono>
#include <ostream>
#include <thread>

#include "common/utils/testing/log_capture.h"
#include "common/utils/testing/temp_dir.h"

namespace fs = boost::filesystem;

namespace {

using testing_util::TempDir;
using testing_util::WriteFile;

class ConfigMonitorTest : public ::testing::Test {
 protected:
  ConfigMonitorTest() { WriteFile(dir_ / "norvane.ini", "[server]\nhostname=a\n"); }

  // Waits until the callback count reaches `count`; the limit only keeps a test that fails from hanging.
  bool WaitForChanges(int count) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(300);
    while (changes_ < count) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }
  // Reported changes become settled within a few settle delays.
  void Settle() { std::this_thread::sleep_for(kDelay * 6); }

  // The edits below reach the file in one step, so that the monitor never sees it half written (emptied
  // but not yet filled), however long this thread is held up between two steps.

  // Writes `content` over an existing file in place (same inode) with one write and no truncation; the
  // content is not shorter than the file.
  static void Rewrite(const fs::path& path, const std::string& content) {
    ASSERT_GE(content.size(), fs::file_size(path)) << path;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_NE(-1, fd) << path;
    const ssize_t written = ::pwrite(fd, content.data(), content.size(), 0);
    ::close(fd);
    ASSERT_EQ(static_cast<ssize_t>(content.size()), written) << path;
  }
  // Makes `path` appear with its whole content: written under a name nothing watches, then renamed.
  void Create(const fs::path& path, const std::string& content) {
    WriteFile(dir_ / "staged", content);
    fs::rename(dir_ / "staged", path);
  }

  static constexpr std::chrono::milliseconds kDelay{20};
  TempDir dir_;
  std::atomic<int> changes_{0};
  ConfigMonitor monitor_{[this] { ++changes_; }, kDelay};
};

constexpr std::chrono::milliseconds ConfigMonitorTest::kDelay;

TEST_F(ConfigMonitorTest, SameSizeEditsWithinOneSecondAreEachReported) {
  monitor_.Start(dir_.str(), L"norvane.ini");
  Rewrite(dir_ / "norvane.ini", "[server]\nhostname=b\n");
  ASSERT_TRUE(WaitForChanges(1));
  Rewrite(dir_ / "norvane.ini", "[server]\nhostname=c\n");
  ASSERT_TRUE(WaitForChanges(2));
  Settle();
  EXPECT_EQ(2, changes_.load());
}

TEST_F(ConfigMonitorTest, RenameOntoTheFileDeletionAndModeChangeAreReported) {
  monitor_.Start(dir_.str(), L"norvane.ini");
  WriteFile(dir_ / "norvane.ini.tmp", "[server]\nhostname=renamed\n");
  fs::rename(dir_ / "norvane.ini.tmp", dir_ / "norvane.ini");
  ASSERT_TRUE(WaitForChanges(1));
  Settle();
  ASSERT_EQ(0, ::chmod((dir_ / "norvane.ini").c_str(), 0600));
  ASSERT_TRUE(WaitForChanges(2));
  Settle();
  fs::remove(dir_ / "norvane.ini");
  ASSERT_TRUE(WaitForChanges(3));
  Settle();
  EXPECT_EQ(3, changes_.load());
}

TEST_F(ConfigMonitorTest, OtherFilesOfTheDirectoryAreIgnored) {
  monitor_.Start(dir_.str(), L"norvane.ini");
  WriteFile(dir_ / "norvane-effective.ini", "x");
  WriteFile(dir_ / "other.ini", "y");
  fs::remove(dir_ / "other.ini");
  Settle();
  EXPECT_EQ(0, changes_.load());
}

TEST_F(ConfigMonitorTest, IncludedFileInAMissingDirectoryIsWatchedOnceItExists) {
  testing_util::LogCapture log;
  monitor_.Start(dir_.str(), L"norvane.ini");
  const std::wstring included = (dir_ / "conf.d" / "extra.ini").wstring();
  monitor_.AddFiles({included});
  EXPECT_TRUE(log.Contains("doesn't exist. Skipping."));
  EXPECT_EQ(1u, monitor_.GetWatchedFiles().size());

  fs::create_directory(dir_ / "conf.d");
  WriteFile(dir_ / "conf.d" / "extra.ini", "a=1\n");
  monitor_.AddFiles({included});
  monitor_.AddFiles({included});
  EXPECT_EQ(2u, monitor_.GetWatchedFiles().size());
  WriteFile(dir_ / "conf.d" / "extra.ini", "a=2\n");
  ASSERT_TRUE(WaitForChanges(1));
}

// A wildcard include stands for the files of its directory that it matches: one that appears, is edited or
// disappears is a change, other names are not. A pattern with "?" and no "*" is a wildcard too.
struct WildcardCase {
  const char* pattern;
  const char* matching;
  const char* other;
};

void PrintTo(const WildcardCase& c, std::ostream* out) { *out << c.pattern; }

class WildcardIncludeTest : public ConfigMonitorTest, public ::testing::WithParamInterface<WildcardCase> {};

TEST_P(WildcardIncludeTest, FilesMatchingThePatternAreFollowed) {
  const WildcardCase& c = GetParam();
  fs::create_directory(dir_ / "wild.d");
  monitor_.Start(dir_.str(), L"norvane.ini");
  monitor_.AddFiles({(dir_ / "wild.d" / c.pattern).wstring()});
  WriteFile(dir_ / "wild.d" / c.other, "x");
  Create(dir_ / "wild.d" / c.matching, "[filelog|a]\n");
  ASSERT_TRUE(WaitForChanges(1));
  Settle();
  Rewrite(dir_ / "wild.d" / c.matching, "[filelog|b]\n");
  ASSERT_TRUE(WaitForChanges(2));
  Settle();
  fs::remove(dir_ / "wild.d" / c.matching);
  ASSERT_TRUE(WaitForChanges(3));
  Settle();
  EXPECT_EQ(3, changes_.load());
}

INSTANTIATE_TEST_SUITE_P(Patterns, WildcardIncludeTest,
                         ::testing::Values(WildcardCase{"*.ini", "a.ini", "other.txt"},
                                           WildcardCase{"app?.ini", "app1.ini", "app12.ini"}));

// A configuration file that is a symbolic link is followed where it points: edits of the target in place
// and by replacement, along a chain of links in other directories.
TEST_F(ConfigMonitorTest, TargetsOfLinksAreFollowed) {
  fs::create_directories(dir_ / "etc");
  fs::create_directories(dir_ / "real");
  WriteFile(dir_ / "real" / "agent.ini", "[server]\nhostname=a\n");
  fs::create_symlink("../real/agent.ini", dir_ / "etc" / "agent.ini");
  fs::remove(dir_ / "norvane.ini");
  fs::create_symlink(dir_ / "etc" / "agent.ini", dir_ / "norvane.ini");
  monitor_.Start(dir_.str(), L"norvane.ini");

  Rewrite(dir_ / "real" / "agent.ini", "[server]\nhostname=in-place\n");
  ASSERT_TRUE(WaitForChanges(1));
  Settle();
  WriteFile(dir_ / "real" / "agent.ini.tmp", "[server]\nhostname=replaced\n");
  fs::rename(dir_ / "real" / "agent.ini.tmp", dir_ / "real" / "agent.ini");
  ASSERT_TRUE(WaitForChanges(2));
  Settle();
  EXPECT_EQ(2, changes_.load());
}

TEST_F(ConfigMonitorTest, StopIsPromptWhileAFileKeepsChanging) {
  ConfigMonitor slow([this] { ++changes_; }, std::chrono::seconds(30));
  slow.Start(dir_.str(), L"norvane.ini");
  WriteFile(dir_ / "norvane.ini", "[server]\nhostname=changing\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto begin = std::chrono::steady_clock::now();
  slow.Stop();
  // Far below the settle delay that a stop waiting it out would take.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(15));
  EXPECT_EQ(0, changes_.load());
  EXPECT_TRUE(slow.GetWatchedFiles().empty());
}

}  // namespace
