#include "common/utils/zipping_collector.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/filesystem.hpp>
#include <boost/regex.hpp>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/utils/logger.h"
#include "common/utils/testing/log_capture.h"
#include "common/utils/testing/temp_dir.h"
#include "common/utils/testing/test_env.h"
#include "common/utils/text_conv.h"
#include "common/utils/zip_archive.h"

namespace fs = boost::filesystem;
namespace pt = boost::posix_time;
using Logger::ZippingCollector;
using testing_util::ReadFile;
using testing_util::RunCommandOutput;
using testing_util::ScopedTimeZone;
using testing_util::TempDir;
using testing_util::WriteFile;

namespace {

void ExpectCollectedArchiveUnzips(const fs::path& archive) {
  int status = -1;
  std::string out = RunCommandOutput("unzip -t '" + archive.string() + "' 2>&1", &status);
  EXPECT_EQ(0, status) << out;
}

// name|size|local date and time of the one entry, as Python's zipfile reads them.
std::string PythonEntry(const fs::path& archive) {
  const char* python = fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
  int status = -1;
  std::string out =
      RunCommandOutput(std::string(python) +
                           " -c \"import sys, zipfile\n"
                           "z = zipfile.ZipFile(sys.argv[1])\n"
                           "assert z.testzip() is None\n"
                           "for i in z.infolist(): print('%s|%d|%04d-%02d-%02d %02d:%02d:%02d' % "
                           "((i.filename, i.file_size) + i.date_time))\" '" +
                           archive.string() + "' 2>&1",
                       &status);
  EXPECT_EQ(0, status) << out;
  return out;
}

// The entries of an archive: name and content.
std::vector<std::pair<std::string, std::string>> ReadArchive(const fs::path& archive) {
  std::vector<std::pair<std::string, std::string>> entries;
  ZipReader reader(archive);
  for (ZipFileReader file = reader.GoToFirstFile(); file; file = reader.GoToNextFile()) {
    std::string content;
    char buf[65536];
    std::size_t n;
    while ((n = file.Read(buf, sizeof(buf))) > 0) content.append(buf, n);
    entries.emplace_back(WideToUtf8(file.name()), content);
  }
  return entries;
}

std::set<std::string> Names(const fs::path& dir) {
  std::set<std::string> names;
  for (fs::directory_iterator it(dir), end; it != end; ++it) names.insert(it->path().filename().string());
  return names;
}

void SetTime(const fs::path& path, std::time_t t) { fs::last_write_time(path, t); }

// A sparse file of the given size: large archives cost no disk.
void MakeSparse(const fs::path& path, std::uintmax_t size, std::time_t mtime) {
  WriteFile(path, "");
  fs::resize_file(path, size);
  SetTime(path, mtime);
}

// The collector leaves files alone once the logger has been shut down, which an earlier test of the
// process may have done: each test starts the logger (in a directory of its own), as the agent runs it.
class ZippingCollectorTest : public ::testing::Test {
 protected:
  void SetUp() override { Logger::Init(log_dir_.str(), L"zipping-test"); }
  void TearDown() override { Logger::Shutdown(); }

 private:
  TempDir log_dir_;
};

}  // namespace

TEST_F(ZippingCollectorTest, RotatedFileIsZippedThenDeleted) {
  ScopedTimeZone tz("XYZ-02:00");
  TempDir dir;
  testing_util::LogCapture capture;
  ZippingCollector collector(dir.str(), "prog");
  const std::time_t mtime = 1700000001;  // 2023-11-14 22:13:21 UTC
  for (std::size_t size : {std::size_t{0}, std::size_t{65536}, std::size_t{300001}}) {
    SCOPED_TRACE(size);
    const std::string name = "prog_a&b\"c_" + std::to_string(size) + ".log";
    std::string content;
    for (std::size_t i = 0; content.size() < size; ++i) content += "line " + std::to_string(i * 7919) + "\n";
    content.resize(size);
    WriteFile(dir / name, content);
    SetTime(dir / name, mtime);

    collector.store_file(dir / "." / "x" / ".." / name);

    const fs::path archive = dir / (name + ".zip");
    EXPECT_FALSE(fs::exists(dir / name));
    ASSERT_TRUE(fs::exists(archive));
    ExpectCollectedArchiveUnzips(archive);
    EXPECT_EQ(name + "|" + std::to_string(size) + "|2023-11-15 00:13:20\n", PythonEntry(archive));
    const auto entries = ReadArchive(archive);
    ASSERT_EQ(1u, entries.size());
    EXPECT_TRUE(content == entries[0].second);
    EXPECT_TRUE(capture.Contains("Compressing rotated log file: \"" + dir.str() + "/prog_a&&b&\"c_" +
                                 std::to_string(size) + ".log\"..."));
  }
  EXPECT_EQ(3u, capture.Count("Done compressing the log file."));
}

// A full disk (or any zip error) leaves the log file as it was and no archive behind.
TEST_F(ZippingCollectorTest, FailedArchiveKeepsTheLogFile) {
  TempDir dir;
  testing_util::LogCapture capture;
  ZippingCollector collector(dir.str(), "prog");
  std::string content;
  for (int i = 0; i < 20000; ++i) content += "event " + std::to_string(i * 2654435761u) + "\n";
  WriteFile(dir / "prog_00.log", content);
  fs::create_symlink("/dev/full", dir / "prog_00.log.zip.tmp");  // the archive lands on a full device

  collector.store_file(dir / "prog_00.log");

  EXPECT_EQ(std::set<std::string>{"prog_00.log"}, Names(dir.path()));
  EXPECT_TRUE(content == ReadFile(dir / "prog_00.log"));
  EXPECT_TRUE(capture.Contains("Unable to compress the log file or remove old/unneeded files: "));
  EXPECT_FALSE(capture.Contains("Done compressing"));

  // Once space is back, the next attempt succeeds.
  collector.store_file(dir / "prog_00.log");
  EXPECT_EQ(std::set<std::string>{"prog_00.log.zip"}, Names(dir.path()));
}

TEST_F(ZippingCollectorTest, ArchiveOfTheSameNameIsKept) {
  TempDir dir;
  ZippingCollector collector(dir.str(), "prog");
  WriteFile(dir / "prog_00.log", "first run\n");
  collector.store_file(dir / "prog_00.log");
  WriteFile(dir / "prog_00.log", "second run\n");
  collector.store_file(dir / "prog_00.log");
  EXPECT_EQ((std::set<std::string>{"prog_00.log.zip", "prog_00-1.log.zip"}), Names(dir.path()));
  EXPECT_EQ("first run\n", ReadArchive(dir / "prog_00.log.zip").at(0).second);
  EXPECT_EQ("second run\n", ReadArchive(dir / "prog_00-1.log.zip").at(0).second);
}

TEST_F(ZippingCollectorTest, NotRegularOrUnreadableFilesAreLeftAlone) {
  TempDir dir;
  testing_util::LogCapture capture;
  ZippingCollector collector(dir.str(), "prog");
  fs::create_directory(dir / "prog_dir.log");
  collector.ZipLogFile(dir / "prog_dir.log");
  EXPECT_TRUE(capture.Contains(" was not a regular file."));

  WriteFile(dir / "prog_locked.log", "secret\n");
  fs::permissions(dir / "prog_locked.log", fs::no_perms);
  if (!std::ifstream((dir / "prog_locked.log").string())) {  // root reads anything
    collector.ZipLogFile(dir / "prog_locked.log");
    EXPECT_TRUE(capture.Contains("Cannot open file: \"" + (dir / "prog_locked.log").string() +
                                 "\". Permission denied"));
  }
  fs::permissions(dir / "prog_locked.log", fs::owner_all);
  EXPECT_TRUE(fs::exists(dir / "prog_locked.log"));
  EXPECT_EQ((std::set<std::string>{"prog_dir.log", "prog_locked.log"}), Names(dir.path()));
}

TEST_F(ZippingCollectorTest, CapDeletesOldestArchivesAboveTheLimit) {
  const std::uintmax_t kMiB = 1048576;
  const struct {
    std::uintmax_t newest_size;
    std::set<std::string> kept;
  } cases[] = {
      // 15 + 15 + 10 MiB: exactly the limit, all kept.
      {10 * kMiB, {"prog_1.log.zip", "prog_2.log.zip", "prog_3.log.zip"}},
      // One byte more: the oldest goes.
      {10 * kMiB + 1, {"prog_2.log.zip", "prog_3.log.zip"}},
      // The newest alone is over the limit: everything goes, the newest last.
      {41 * kMiB, {}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    MakeSparse(dir / "prog_2.log.zip", 15 * kMiB, 1600000200);
    MakeSparse(dir / "prog_1.log.zip", 15 * kMiB, 1600000100);
    MakeSparse(dir / "prog_3.log.zip", c.newest_size, 1600000300);
    MakeSparse(dir / "other_0.log.zip", 50 * kMiB, 1500000000);  // another program's
    WriteFile(dir / "prog_4.log", "not an archive");
    SetTime(dir / "prog_4.log", 1500000000);
    ZippingCollector(dir.str(), "prog").CapZippedLogs();

    std::set<std::string> expected = c.kept;
    expected.insert("other_0.log.zip");
    expected.insert("prog_4.log");
    EXPECT_EQ(expected, Names(dir.path())) << c.newest_size;
  }
}

TEST_F(ZippingCollectorTest, CapOrdersArchivesOfTheSameSecondByTheirFractions) {
  // Twenty 4 MiB archives written within one second, created in another order than their times: the ten
  // older ones go.
  const std::uintmax_t kMiB = 1048576;
  TempDir dir;
  std::set<std::string> newest;
  for (int i = 0; i < 20; ++i) {
    const int age_rank = (i * 7) % 20;  // 0 is the oldest
    const std::string name = "prog_" + std::to_string(i) + ".log.zip";
    MakeSparse(dir / name, 4 * kMiB, 1600000000);
    const struct timespec times[2] = {{1600000000, age_rank * 10000000L}, {1600000000, age_rank * 10000000L}};
    ASSERT_EQ(0, ::utimensat(AT_FDCWD, (dir / name).c_str(), times, 0));
    if (age_rank >= 10) newest.insert(name);
  }
  ZippingCollector(dir.str(), "prog").CapZippedLogs();
  EXPECT_EQ(newest, Names(dir.path()));
}

class ZippingLoggerTest : public ::testing::Test {
 protected:
  void TearDown() override { Logger::Shutdown(); }
  TempDir dir_;
};

// Files left by an earlier run are zipped at start, oldest first; numbering continues after them.
TEST_F(ZippingLoggerTest, LeftoversAreZippedAtStart) {
  WriteFile(dir_ / "prog_2024-01-01_03.log", "third\n");
  SetTime(dir_ / "prog_2024-01-01_03.log", 1600000300);
  WriteFile(dir_ / "prog_2024-01-01_01.log", "first\n");
  SetTime(dir_ / "prog_2024-01-01_01.log", 1600000100);
  WriteFile(dir_ / "prog_2024-01-01_02.log.zip.tmp", "unfinished archive");
  WriteFile(dir_ / "other_2024-01-01_09.log", "another program\n");

  Logger::Init(dir_.str(), L"prog", &Logger::MakeZippingCollector);
  LOG_TRACE(L"new run");
  Logger::Shutdown();

  std::set<std::string> names = Names(dir_.path());
  EXPECT_EQ(1u, names.count("prog_2024-01-01_01.log.zip"));
  EXPECT_EQ(1u, names.count("prog_2024-01-01_03.log.zip"));
  EXPECT_EQ(1u, names.count("other_2024-01-01_09.log"));
  ASSERT_EQ(4u, names.size());
  std::string current;
  for (const auto& n : names) {
    if (boost::regex_match(n, boost::regex(R"(prog_\d{4}-\d{2}-\d{2}_04\.log)"))) current = n;
  }
  ASSERT_FALSE(current.empty());
  EXPECT_NE(std::string::npos, ReadFile(dir_ / current).find("new run"));
  EXPECT_EQ("third\n", ReadArchive(dir_ / "prog_2024-01-01_03.log.zip").at(0).second);
}

// Only the names the logger gives its files are zipped at start: a file another program renamed stays for
// that program (logrotate's dateext with `extension .log` expires it by its name).
TEST_F(ZippingLoggerTest, OnlyTheLoggersOwnNamesAreZippedAtStart) {
  const struct {
    const char* name;
    bool zipped;
  } cases[] = {
      {"prog_2024-01-01_01.log", true},
      {"prog_2024-01-01_123.log", true},           // the counter outgrew its two digits
      {"prog_2024-01-01_02-20240102.log", false},  // logrotate's dateext, extension .log
      {"prog_2024-01-01_03-2024-01-02.log", false},
      {"prog_2024-01-01_5.log", false},
      {"prog_2024-01-01_.log", false},
      {"prog_2024-1-01_06.log", false},
      {"prog-old_2024-01-01_07.log", false},
      {"prog.log", false},
  };
  for (const auto& c : cases) WriteFile(dir_ / c.name, std::string(c.name) + "\n");

  Logger::Init(dir_.str(), L"prog", &Logger::MakeZippingCollector);
  Logger::Shutdown();

  const std::set<std::string> names = Names(dir_.path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string archive = std::string(c.name) + ".zip";
    EXPECT_EQ(c.zipped ? 0u : 1u, names.count(c.name));
    EXPECT_EQ(c.zipped ? 1u : 0u, names.count(archive));
    if (c.zipped && names.count(archive) == 1) {
      EXPECT_EQ(std::string(c.name) + "\n", ReadArchive(dir_ / archive).at(0).second);
    }
  }
}

// What the scan at start reports goes into the new log file.
TEST_F(ZippingLoggerTest, ScanErrorsAtStartAreLogged) {
  WriteFile(dir_ / "prog_2024-01-01_01.log", "left over\n");
  fs::create_symlink("/dev/full", dir_ / "prog_2024-01-01_01.log.zip.tmp");  // its archive cannot be written

  Logger::Init(dir_.str(), L"prog", &Logger::MakeZippingCollector);
  LOG_TRACE(L"new run");
  Logger::Shutdown();

  EXPECT_TRUE(fs::exists(dir_ / "prog_2024-01-01_01.log"));
  std::string current;
  for (const auto& n : Names(dir_.path())) {
    if (boost::regex_match(n, boost::regex(R"(prog_\d{4}-\d{2}-\d{2}_02\.log)"))) current = n;
  }
  ASSERT_FALSE(current.empty());
  const std::string text = ReadFile(dir_ / current);
  EXPECT_NE(std::string::npos, text.find("ZippingCollector::scan_for_files failed: ")) << text;
  EXPECT_NE(std::string::npos, text.find("new run"));
}

// Several threads log enough to rotate twice: every rotated file becomes a sound archive, no line is lost,
// the file open at shutdown stays unzipped and is zipped at the next start.
TEST_F(ZippingLoggerTest, RotationUnderLoadProducesZippedLogs) {
  Logger::Init(dir_.str(), L"prog", &Logger::MakeZippingCollector);
  const int kThreads = 4;
  const int kLines = 1400;
  const std::wstring padding(4000, L'p');
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) LOG_TRACE(L"load " << t << L" " << i << L" " << padding);
    });
  }
  for (auto& thread : threads) thread.join();
  Logger::Shutdown();

  std::vector<fs::path> archives;
  std::vector<fs::path> logs;
  for (fs::directory_iterator it(dir_.path()), end; it != end; ++it) {
    (it->path().extension() == ".zip" ? archives : logs).push_back(it->path());
  }
  ASSERT_GE(archives.size(), 2u);
  ASSERT_EQ(1u, logs.size());

  std::string all = ReadFile(logs[0]);
  for (const auto& archive : archives) {
    ExpectCollectedArchiveUnzips(archive);
    const auto entries = ReadArchive(archive);
    ASSERT_EQ(1u, entries.size());
    EXPECT_EQ(archive.stem().string(), entries[0].first);
    EXPECT_GE(entries[0].second.size(), Logger::kRotationSize - 5000);
    all += entries[0].second;
  }
  const boost::regex prefix(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{6} 0x[0-9a-f]{16} <\w+> .*)");
  std::istringstream lines(all);
  std::string line;
  int load_lines = 0;
  int collector_lines = 0;
  while (std::getline(lines, line)) {
    // Every line is whole: the collector's own lines, logged while the sink rotates, are never joined
    // to the line that caused the rotation.
    ASSERT_TRUE(boost::regex_match(line.substr(0, 120), prefix)) << line.substr(0, 200);
    if (line.find("| load ") != std::string::npos) {
      ASSERT_EQ(std::string::npos, line.find("| ", line.find("| load ") + 2)) << line.substr(0, 200);
      ++load_lines;
    } else {
      ++collector_lines;
    }
  }
  EXPECT_EQ(kThreads * kLines, load_lines);
  EXPECT_GE(collector_lines, 2);

  Logger::Init(dir_.str(), L"prog", &Logger::MakeZippingCollector);
  Logger::Shutdown();
  EXPECT_FALSE(fs::exists(logs[0]));
  EXPECT_TRUE(fs::exists(logs[0].string() + ".zip"));
}
