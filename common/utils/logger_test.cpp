#include "common/utils/logger.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <boost/algorithm/string/split.hpp>
#include <boost/filesystem.hpp>
#include <ctime>
#include <regex>
#include <vector>

#include "common/utils/testing/child_process.h"
#include "common/utils/testing/log_capture.h"
#include "common/utils/testing/os_user.h"
#include "common/utils/testing/temp_dir.h"
#include "common/utils/text_conv.h"
#include "common/utils/zipping_collector.h"

namespace fs = boost::filesystem;
using testing_util::ReadFile;
using testing_util::TempDir;

namespace {

std::vector<std::string> LogFiles(const fs::path& dir) {
  std::vector<std::string> names;
  for (fs::directory_iterator it(dir), end; it != end; ++it) names.push_back(it->path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Run as the owner of a log directory: "<uid>:<gid>|<log dir>|<target>|<action>". "links" plants links to
// the target under the names of the next log files of "prog" for today, "own-link" a link to the target
// where root's own directory "prog" goes, "own-dir" a directory of the user's there, and "swap" moves that
// directory aside and puts a link to the target in its place.
int PlantInLogDirMain(const std::string& arg) {
  std::vector<std::string> parts;
  boost::split(parts, arg, [](char c) { return c == '|'; });
  if (parts.size() != 4 || !testing_util::BecomeUser(parts[0])) return 2;
  const fs::path dir = parts[1];
  const std::string& target = parts[2];
  const std::string& action = parts[3];
  boost::system::error_code ec;
  if (action == "links") {
    char today[16];
    std::time_t now = std::time(nullptr);
    std::strftime(today, sizeof(today), "%Y-%m-%d", std::localtime(&now));
    for (int counter = 0; counter < 10; ++counter) {
      fs::create_symlink(target,
                         dir / ("prog_" + std::string(today) + "_0" + std::to_string(counter) + ".log"), ec);
      if (ec) return 3;
    }
  } else if (action == "own-link") {
    fs::create_symlink(target, dir / "prog", ec);
  } else if (action == "own-dir") {
    fs::create_directory(dir / "prog", ec);
  } else if (action == "swap") {
    fs::rename(dir / "prog", dir / "prog.old", ec);
    if (!ec) fs::create_symlink(target, dir / "prog", ec);
  }
  return ec ? 3 : 0;
}
const bool kPlantRegistered = testing_util::RegisterChildMain("plant-in-log-dir", &PlantInLogDirMain);

// A log directory that belongs to a local user, as the agent's does, beside a file and a directory of
// root's that the user aims at.
class ForeignLogDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    if (!user_.created()) GTEST_SKIP() << "useradd is not available";
    ::chmod(dir_.path().c_str(), 0755);
    fs::create_directories(log_dir());
    fs::create_directories(elsewhere());
    ASSERT_EQ(0, ::chown(log_dir().c_str(), user_.uid(), user_.gid()));
  }
  void TearDown() override { Logger::Shutdown(); }

  fs::path log_dir() const { return dir_ / "log"; }
  fs::path victim() const { return dir_ / "victim"; }
  fs::path elsewhere() const { return dir_ / "elsewhere"; }
  void Plant(const fs::path& target, const std::string& action) {
    ASSERT_EQ(0, testing_util::WaitForExitCode(testing_util::SpawnChild(
                     "plant-in-log-dir",
                     user_.ids() + "|" + log_dir().string() + "|" + target.string() + "|" + action)));
  }

  TempDir dir_;
  testing_util::OsUser user_{"nvlog"};
};

TEST_F(ForeignLogDirTest, RootWritesOnlyIntoItsOwnDirectoryWhateverTheUserPlantsOrSwaps) {
  Plant(victim(), "links");
  Logger::Init(log_dir().string(), L"prog");
  LOG_TRACE(L"first");
  EXPECT_FALSE(fs::exists(victim()));
  EXPECT_EQ(0u, Logger::GetFileDir().find("/proc/self/fd/"));
  struct stat st;
  ASSERT_EQ(0, ::lstat((log_dir() / "prog").c_str(), &st));
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(0u, st.st_uid);
  EXPECT_EQ(0755u, st.st_mode & 07777);

  // The user replaces root's directory with a link before the next file is opened.
  Plant(elsewhere(), "swap");
  LOG_TRACE(std::wstring(Logger::kRotationSize, L'x'));
  LOG_TRACE(L"after");
  Logger::Shutdown();
  EXPECT_TRUE(fs::is_empty(elsewhere()));
  EXPECT_FALSE(fs::exists(victim()));
  auto files = LogFiles(log_dir() / "prog.old");
  ASSERT_EQ(3u, files.size());
  EXPECT_NE(std::string::npos, ReadFile(log_dir() / "prog.old" / files[0]).find("first"));
  EXPECT_NE(std::string::npos, ReadFile(log_dir() / "prog.old" / files[2]).find("after"));
}

TEST_F(ForeignLogDirTest, ALinkOrAUsersDirectoryInPlaceOfRootsOwnIsRefused) {
  for (const char* action : {"own-link", "own-dir"}) {
    SCOPED_TRACE(action);
    fs::remove(log_dir() / "prog");
    Plant(elsewhere(), action);
    EXPECT_THROW(Logger::Init(log_dir().string(), L"prog"), std::runtime_error);
    LOG_TRACE(L"nowhere");
    Logger::Shutdown();
    EXPECT_TRUE(fs::is_empty(elsewhere()));
  }
}

TEST(LoggerEscapeTest, NoOutsideTextStartsALineOfItsOwn) {
  struct Case {
    std::string input;
    std::string expected;
  } cases[] = {
      {"plain text /var/lib/x.deb", "plain text /var/lib/x.deb"},
      {"a\nb\r\tc", "a\\nb\\r\\tc"},
      {std::string("nul\0end", 7), "nul\\x00end"},
      {"\x1b[31m\x7f", "\\x1B[31m\\x7F"},
      {"caf\xC3\xA9 \xE2\x82\xAC back\\slash", "caf\xC3\xA9 \xE2\x82\xAC back\\slash"},
      {"\xC2\x85 \xE2\x80\xA8 \xE2\x80\xA9", "\\u0085 \\u2028 \\u2029"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.expected, WideToUtf8(Logger::Escaped(c.input))) << c.input;
}

class LoggerFileTest : public ::testing::Test {
 protected:
  void TearDown() override {
    Logger::Shutdown();
    Logger::SetLevel(0);
  }
  TempDir dir_;
};

}  // namespace

TEST(LogLocationTest, Columns) {
  struct Case {
    const char* path;
    int line;
    const char* expected;
  } cases[] = {
      {"../common/utils/Logger.cpp", 209, "Logger:209         | "},
      {"noslashnodot", 7, "noslashnodot:7     | "},
      {"/x/abcdefghijklmnopqrs.cpp", 1234, "abcdefghijklmn:1234| "},  // 19-letter stem
      {"a/b.c.d", -5, "b:-5               | "},
      {"dir/name.tar.gz", 1, "name:1             | "},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.expected, LogLocation(c.path, c.line)) << c.path;
    EXPECT_EQ(21u, LogLocation(c.path, c.line).size());
  }
}

TEST_F(LoggerFileTest, LineLayoutInRealFile) {
  Logger::Init(dir_.str(), L"prog");
  Logger::SetLevel(0);
  LOG_TRACE(L"hello " << 42 << " narrow " << std::wstring(L"w\u00e9"));
  LOG_DEBUG(L"not shown at level 0");
  LOG_DEBG2(L"not shown either");
  NORVANE_LOG_IMPL(6, L"odd level");
  LOG_ERROR(L"multi\nline");
  Logger::Shutdown();

  auto files = LogFiles(dir_.path());
  ASSERT_EQ(1u, files.size());
  EXPECT_TRUE(std::regex_match(files[0], std::regex(R"(prog_\d{4}-\d{2}-\d{2}_00\.log)"))) << files[0];
  std::string content = ReadFile(dir_ / files[0]);
  const std::string prefix = R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{6} 0x[0-9a-f]{16} )";
  std::regex line1(prefix + R"(<trace> logger_test:\d+\s*\| hello 42 narrow w\xC3\xA9\n)");
  std::regex line2(prefix + R"(<6> logger_test:\d+\s*\| odd level\n)");
  std::regex line3(prefix + R"(<error> logger_test:\d+\s*\| multi\nline\n)");
  std::smatch m;
  std::istringstream in(content);
  std::string l1, l2, l3a, l3b, rest;
  std::getline(in, l1);
  std::getline(in, l2);
  std::getline(in, l3a);
  std::getline(in, l3b);
  EXPECT_TRUE(std::regex_match(l1 + "\n", line1)) << l1;
  EXPECT_TRUE(std::regex_match(l2 + "\n", line2)) << l2;
  EXPECT_TRUE(std::regex_match(l3a + "\n" + l3b + "\n", line3)) << l3a;
  EXPECT_FALSE(std::getline(in, rest));
  // The message column is fixed for five-letter level names.
  EXPECT_EQ('h', l1[Logger::kMessageColumn]);
}

TEST_F(LoggerFileTest, DebugLevelGatesLowLevels) {
  testing_util::LogCapture capture;
  for (unsigned level : {0u, 1u, 2u}) {
    Logger::SetLevel(level);
    LOG_DEBUG(L"d1 at " << level);
    LOG_DEBG2(L"d0 at " << level);
  }
  EXPECT_FALSE(capture.Contains("d1 at 0"));
  EXPECT_TRUE(capture.Contains("d1 at 1"));
  EXPECT_TRUE(capture.Contains("d1 at 2"));
  EXPECT_FALSE(capture.Contains("d0 at 0"));
  EXPECT_FALSE(capture.Contains("d0 at 1"));
  EXPECT_TRUE(capture.Contains("d0 at 2"));
}

TEST_F(LoggerFileTest, CounterContinuesAfterExistingFiles) {
  testing_util::WriteFile(dir_ / "prog_2020-01-01_04.log", "old\n");
  testing_util::WriteFile(dir_ / "prog_2021-05-06_07.log", "old\n");
  testing_util::WriteFile(dir_ / "other_2021-05-06_09.log", "old\n");
  Logger::Init(dir_.str(), L"prog");
  LOG_TRACE(L"first");
  Logger::Shutdown();
  auto files = LogFiles(dir_.path());
  ASSERT_EQ(4u, files.size());
  int found = 0;
  for (const auto& f : files) {
    if (std::regex_match(f, std::regex(R"(prog_\d{4}-\d{2}-\d{2}_08\.log)"))) ++found;
  }
  EXPECT_EQ(1, found);
}

void WriteHeader(std::ostream& os) { os << "header line\n"; }

TEST_F(LoggerFileTest, RotatesAtSizeLimitAndHandlerWritesHeader) {
  Logger::Init(dir_.str(), L"prog");
  Logger::SetFileOpenHandler(&WriteHeader);
  LOG_TRACE(L"small");
  std::wstring big(Logger::kRotationSize, L'x');
  LOG_TRACE(big);
  LOG_TRACE(L"after");
  Logger::Shutdown();

  auto files = LogFiles(dir_.path());
  ASSERT_EQ(3u, files.size());
  std::string f0 = ReadFile(dir_ / files[0]);
  std::string f1 = ReadFile(dir_ / files[1]);
  std::string f2 = ReadFile(dir_ / files[2]);
  EXPECT_EQ(0u, f0.find("header line\n"));
  EXPECT_NE(std::string::npos, f0.find("small"));
  EXPECT_GT(f1.size(), Logger::kRotationSize);
  EXPECT_EQ(std::string::npos, f1.find("after"));
  EXPECT_NE(std::string::npos, f2.find("after"));
  EXPECT_EQ(0u, f2.find("header line\n"));
}

// A file is closed when the next line, without its line feed, would bring it to 10 MiB: a line that fills it
// to exactly 10 MiB with its line feed stays in it, one byte more and the line opens the next file.
TEST_F(LoggerFileTest, TheLineThatFillsTheFileToTheLimitStaysInIt) {
  for (std::uintmax_t over : {0u, 1u}) {
    TempDir dir;
    Logger::Init(dir.str(), L"prog");
    auto log = [](const std::wstring& text) { LOG_TRACE(text); };
    log(L"x");
    const std::uintmax_t first = fs::file_size(dir / LogFiles(dir.path()).at(0));
    const std::uintmax_t prefix = first - 2;  // the first line is the prefix, "x" and a line feed
    log(std::wstring(Logger::kRotationSize - 1 - first - prefix + over, L'y'));
    log(L"z");
    Logger::Shutdown();

    auto files = LogFiles(dir.path());
    ASSERT_EQ(over ? 3u : 2u, files.size()) << over;
    std::string filled = ReadFile(dir / files[over]);
    EXPECT_EQ(over ? Logger::kRotationSize - first + 1 : Logger::kRotationSize, filled.size()) << over;
    EXPECT_EQ("y\n", filled.substr(filled.size() - 2)) << over;
    std::string last = ReadFile(dir / files.back());
    EXPECT_EQ(prefix + 2, last.size()) << over;
    EXPECT_EQ("z\n", last.substr(last.size() - 2)) << over;
  }
}

// What another program (logrotate) may do to the open log file, and the file the log then goes on in.
TEST_F(LoggerFileTest, ARemovedOrRenamedFileIsLeftAndANewOneOpenedAtTheNextCheck) {
  struct Case {
    const char* label;
    void (*act)(const fs::path& file);
    // The names in the directory afterwards, from the file the log began in; "" where it is gone.
    const char* first_name_after;
  } cases[] = {
      {"removed", [](const fs::path& file) { fs::remove(file); }, ""},
      {"renamed", [](const fs::path& file) { fs::rename(file, file.string() + ".1"); }, ".1"},
      {"renamed and created anew (logrotate's create)",
       [](const fs::path& file) {
         fs::rename(file, file.string() + ".1");
         testing_util::WriteFile(file, "");
       },
       ".1"},
  };
  // The same with the agent's zipping collector: the file that another program took over is neither zipped
  // nor removed, and nothing else is.
  for (const Case& c : cases) {
    for (bool zipping : {false, true}) {
      SCOPED_TRACE(std::string(c.label) + (zipping ? ", zipping collector" : ""));
      TempDir dir;
      std::atomic<std::int64_t> now{0};
      Logger::FileCheck check;
      check.clock = [&now] { return now.load(); };
      Logger::Init(dir.str(), L"prog", zipping ? &Logger::MakeZippingCollector : Logger::CollectorFactory(),
                   check);
      Logger::SetFileOpenHandler(&WriteHeader);
      LOG_TRACE(L"first");
      const auto started = LogFiles(dir.path());
      ASSERT_EQ(1u, started.size());
      const fs::path first = dir / started[0];
      c.act(first);

      // Looked at no more often than the interval: until then the open file takes the lines.
      now += check.interval.count() - 1;
      LOG_TRACE(L"within the interval");
      now += 1;
      LOG_TRACE(L"after the interval");
      now += check.interval.count();
      LOG_TRACE(L"later");  // the new file is not taken for a moved one
      Logger::Shutdown();

      const auto files = LogFiles(dir.path());
      const std::string first_after = first.filename().string() + c.first_name_after;
      std::string moved;
      std::vector<std::string> others;
      for (const auto& name : files) {
        if (name == first_after && *c.first_name_after != '\0') {
          moved = ReadFile(dir / name);
        } else if (name != first.filename().string()) {
          others.push_back(name);
        }
      }
      if (*c.first_name_after != '\0') {
        EXPECT_NE(std::string::npos, moved.find("first"));
        EXPECT_NE(std::string::npos, moved.find("within the interval"));
        EXPECT_EQ(std::string::npos, moved.find("after the interval"));
      }
      ASSERT_EQ(1u, others.size()) << testing::PrintToString(files);
      const std::string next = ReadFile(dir / others[0]);
      EXPECT_TRUE(std::regex_match(others[0], std::regex(R"(prog_\d{4}-\d{2}-\d{2}_01\.log)"))) << others[0];
      EXPECT_EQ(0u, next.find("header line\n"));
      const std::string warning = "<warng> logger:";
      EXPECT_NE(std::string::npos, next.find(warning)) << next;
      EXPECT_NE(std::string::npos,
                next.find("\"" + first.string() + "\" was removed or renamed by another program"))
          << next;
      EXPECT_LT(next.find(warning), next.find("after the interval"));
      EXPECT_NE(std::string::npos, next.find("later"));
      EXPECT_EQ(std::string::npos, next.find("within the interval"));
      // The file that logrotate created stays as it made it.
      if (std::string(c.label).find("create") != std::string::npos) {
        EXPECT_EQ("", ReadFile(first));
      }
    }
  }
}

// The log is appended: a file truncated under it (logrotate's copytruncate) goes on from its new end,
// without a hole of NUL bytes where the old lines were.
TEST_F(LoggerFileTest, ATruncatedFileGoesOnFromItsNewEnd) {
  Logger::Init(dir_.str(), L"prog");
  LOG_TRACE(std::wstring(5000, L'a'));
  const auto files = LogFiles(dir_.path());
  ASSERT_EQ(1u, files.size());
  const fs::path file = dir_ / files[0];
  ASSERT_EQ(0, ::truncate(file.c_str(), 0));
  LOG_TRACE(L"after the copy");
  Logger::Shutdown();
  const std::string content = ReadFile(file);
  EXPECT_EQ(std::string::npos, content.find('\0'));
  EXPECT_EQ(0u, content.find_first_of("0123456789"));  // begins with the time stamp of the new line
  EXPECT_NE(std::string::npos, content.find("after the copy"));
  EXPECT_LT(content.size(), 200u);
}

// A log directory that is gone is not made again behind the operator's back (nor can it be by a user
// who may not write its parent): the lines go on into the open file.
TEST_F(LoggerFileTest, ARemovedDirectoryKeepsTheOpenFile) {
  const fs::path logs = dir_ / "logs";
  std::atomic<std::int64_t> now{0};
  Logger::FileCheck check;
  check.clock = [&now] { return now.load(); };
  Logger::Init(logs.string(), L"prog", Logger::CollectorFactory(), check);
  LOG_TRACE(L"first");
  fs::remove_all(logs);
  now += check.interval.count();
  LOG_TRACE(L"into the removed file");
  Logger::Shutdown();
  EXPECT_FALSE(fs::exists(logs));
}

TEST(LogRateLimiterTest, WindowSequence) {
  Logger::SetLevel(0);
  const std::int64_t s = 1000000000LL;
  const std::int64_t t0 = 100 * s;
  LogRateLimiter limiter(t0);
  const std::wstring notice = L" \t[Suppressing further messages like this]";
  struct Step {
    std::int64_t at;
    bool logged;
    std::wstring suffix;
  } steps[] = {
      {t0 + 0, true, L""},
      {t0 + s / 2, true, notice},
      {t0 + s, false, L""},
      {t0 + 31 * s, true, L" \t[1 messages like this suppressed since last output]"},
      {t0 + 36 * s, false, L""},
      {t0 + 61 * s + 1, true, L" \t[1 messages like this suppressed since last output]"},
      // A whole window passes without an occurrence: back to normal.
      {t0 + 200 * s, true, L""},
      {t0 + 201 * s, true, notice},
  };
  for (const auto& step : steps) {
    std::wstring suffix;
    EXPECT_EQ(step.logged, limiter.CheckAt(step.at, suffix)) << (step.at - t0) / s;
    EXPECT_EQ(step.suffix, suffix) << (step.at - t0) / s;
  }
}

TEST(LogRateLimiterTest, DeadlineIsInsideWindowAndDebugBypasses) {
  const std::int64_t s = 1000000000LL;
  LogRateLimiter limiter(0);
  std::wstring suffix;
  Logger::SetLevel(0);
  EXPECT_TRUE(limiter.CheckAt(1, suffix));
  EXPECT_TRUE(limiter.CheckAt(2, suffix));
  suffix.clear();
  EXPECT_FALSE(limiter.CheckAt(30 * s, suffix));  // exactly at the deadline
  Logger::SetLevel(1);
  for (int i = 0; i < 5; ++i) {
    EXPECT_TRUE(limiter.CheckAt(30 * s, suffix));
    EXPECT_TRUE(suffix.empty());
  }
  Logger::SetLevel(0);
}

TEST(LogRateLimiterTest, TwoOccurrencesFarApartBothPlain) {
  Logger::SetLevel(0);
  const std::int64_t s = 1000000000LL;
  LogRateLimiter limiter(0);
  std::wstring suffix;
  EXPECT_TRUE(limiter.CheckAt(31 * s, suffix));
  EXPECT_TRUE(limiter.CheckAt(62 * s, suffix));
  EXPECT_TRUE(suffix.empty());
}

TEST(LogRateLimiterTest, RateLimitedStatementAttachesSuffix) {
  Logger::SetLevel(0);
  testing_util::LogCapture capture;
  for (int i = 0; i < 5; ++i) LOG_WARNG_RL(L"repeating " << i);
  auto lines = capture.Lines();
  ASSERT_EQ(2u, lines.size());
  EXPECT_EQ("repeating 0", lines[0].message);
  EXPECT_EQ("", lines[0].suffix);
  EXPECT_EQ(" \t[Suppressing further messages like this]", lines[1].suffix);
}

TEST(LoggerConsoleTest, NothingReachesTheConsoleWithoutAFileSink) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  LOG_ERROR(L"before any sink");
  TempDir dir;
  Logger::Init(dir.str(), L"prog");
  Logger::Shutdown();
  LOG_ERROR(L"after shutdown");
  EXPECT_EQ("", testing::internal::GetCapturedStdout());
  EXPECT_EQ("", testing::internal::GetCapturedStderr());
}
