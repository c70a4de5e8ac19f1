#include "common/utils/logger.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <regex>
#include <vector>

#include "common/utils/testing/log_capture.h"
#include "common/utils/testing/temp_dir.h"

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
