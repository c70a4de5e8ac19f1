#include "common/flatlog/flog_collector_ex.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/filesystem/operations.hpp>
#include <chrono>
#include <ctime>
#include <fstream>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "common/core/config.h"
#include "common/flatlog/file_bookmark.h"
#include "common/flatlog/flog_descriptors.h"
#include "common/flatlog/flog_event.h"
#include "common/flatlog/flog_file_place.h"
#include "common/flatlog/flog_session.h"
#include "common/flatlog/flog_test_descriptors.h"
#include "common/flatlog/flog_test_destination.h"
#include "common/flatlog/flog_thread_pool.h"
#include "common/flatlog/posix/directory_monitor_ex.h"
#include "common/flatlog/posix/monitor_test_util.h"
#include "common/parsers/event_assembler.h"
#include "common/utils/testing/log_capture.h"
#include "common/utils/testing/temp_dir.h"
#include "common/utils/text_conv.h"

extern char** environ;

namespace {

namespace fs = boost::filesystem;
using flatlog_testing::TestDestination;
using flatlog_testing::WaitFor;

void Append(const fs::path& path, const std::string& text) {
  std::ofstream(path.string(), std::ios::binary | std::ios::app) << text;
}

std::string Lines(int from, int to, const std::string& prefix = "line ") {
  std::string text;
  for (int i = from; i < to; ++i) text += prefix + std::to_string(i) + "\n";
  return text;
}

std::vector<std::string> LineList(int from, int to, const std::string& prefix = "line ") {
  std::vector<std::string> lines;
  for (int i = from; i < to; ++i) lines.push_back(prefix + std::to_string(i));
  return lines;
}

// Runs a program to its end; its exit status.
int RunProgram(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  if (posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class FLogCollectorExTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(logs_);
    destination_.reset(new TestDestination(dir_ / "store.db"));
  }
  void TearDown() override {
    collector_.reset();
    destination_.reset();
  }

  std::string Section(const std::string& directory, const std::string& include = "*.log",
                      const std::string& more = "") const {
    return "[filelog|app]\ndirectory=" + directory + "\ninclude=" + include + "\n" + more;
  }

  void StartCollector(const std::string& ini) {
    collector_.reset(new FLogCollectorEx(dir_.path()));
    const Config config{UTF8String(ini)};
    collector_->RemoveUnusedBookmarks(config, destination_->storage.get());
    collector_->ConfigureAndStart(config, destination_->Factory(), destination_->queue.get());
  }

  // Stops the collector and opens the store again, as an agent restart does.
  void Restart() {
    collector_.reset();
    destination_.reset();
    destination_.reset(new TestDestination(dir_ / "store.db"));
  }

  bool WaitForCount(std::size_t count) {
    return WaitFor([&] { return destination_->Texts().size() >= count; });
  }

  // A section of logs_ and of the directory "other", which a start fails to scan once it is gone.
  std::string ScanFailureSection() const { return Section(logs_.string() + ";" + (dir_ / "other").string()); }

  // Five lines of logs_/app.log delivered under ScanFailureSection(), then a restart while the file is away
  // (as app.log.away) and "other" cannot be read: its bookmark must survive that start.
  void StartWithTheFileAwayWhileAScanFails() {
    const fs::path log = logs_ / "app.log";
    Append(log, "");
    fs::create_directories(dir_ / "other");
    StartCollector(ScanFailureSection());
    Append(log, Lines(0, 5));
    ASSERT_TRUE(WaitForCount(5));
    Restart();
    fs::rename(log, dir_ / "app.log.away");
    fs::remove(dir_ / "other");
    StartCollector(ScanFailureSection());
  }

  testing_util::TempDir dir_;
  fs::path logs_ = dir_ / "logs";
  std::unique_ptr<TestDestination> destination_;
  EventCollector::Ptr collector_;
};

TEST_F(FLogCollectorExTest, AppendedLinesBecomeStoredEventsWithTheirFile) {
  const fs::path log = logs_ / "app.log";
  Append(log, Lines(0, 3, "old "));
  StartCollector(Section(logs_.string()));
  Append(log, Lines(0, 50));
  ASSERT_TRUE(WaitForCount(50));
  EXPECT_EQ(LineList(0, 50), destination_->Texts());
  const Event::Ptr first = destination_->Events().front();
  EXPECT_EQ(FLogEvent::kTypeId, first->GetTypeId());
  EXPECT_EQ(log.string(), first->GetAttribute(kFieldFilePath).content.AsString());
  // A file that comes into view later is read from its start.
  Append(logs_ / "new.log", Lines(0, 5, "new "));
  ASSERT_TRUE(WaitForCount(55));
  // The channel's settings are kept for the next start.
  const UTF8String settings =
      destination_->storage->GetBookmark(EventBookmarkKey{"filelog", "app", "SESSION"});
  EXPECT_EQ(0u, settings.find("[filelog|app]")) << settings;
}

// Under a descriptor limit that leaves the followed files fewer descriptors than files, the shortage is
// reported once; it ends when the last file that waited gets its descriptor, also one renamed while it
// waited, and a later shortage is reported again.
TEST_F(FLogCollectorExTest, AShortageEndsWhenTheLastWaitingFileIsOpenAndTheNextIsReportedAgain) {
  // Under a limit of 128 the followed files hold at most 64 descriptors.
  flatlog_testing::LoweredDescriptorLimit limit(128);
  const std::chrono::seconds kLongWait(30);
  ASSERT_TRUE(limit.lowered());
  // The report is the process's: a shortage an earlier test of this process left ends first.
  ASSERT_TRUE(WaitFor(
      [] {
        FLogDescriptors::Process().Report();
        return !FLogDescriptors::Process().shortage_reported();
      },
      FLogDescriptors::kQuietTime + kLongWait));
  testing_util::LogCapture log;
  const std::string shortage = "Too many open files: the limit of open file descriptors is 128 ";
  const std::string over = "Every log file that waited for a file descriptor is open.";
  StartCollector(Section(logs_.string()));
  const auto add_files = [&](int from, int to) {
    for (int n = from; n < to; ++n)
      Append(logs_ / ("f" + std::to_string(n) + ".log"), Lines(n, n + 1, "file "));
  };
  add_files(100, 170);
  ASSERT_TRUE(
      WaitFor([&] { return log.Count(shortage) == 1 && destination_->Texts().size() >= 64; }, kLongWait));
  std::set<std::string> read;
  for (const Event::Ptr& event : destination_->Events())
    read.insert(event->GetAttribute(kFieldFilePath).content.AsString());
  std::vector<fs::path> followed, waiting;
  for (int n = 100; n < 170; ++n) {
    const fs::path path = logs_ / ("f" + std::to_string(n) + ".log");
    (read.count(path.string()) != 0 ? followed : waiting).push_back(path);
  }
  ASSERT_LE(10u, followed.size());
  // A waiting file renamed: it was counted under its old name.
  if (!waiting.empty()) fs::rename(waiting.front(), logs_ / "renamed.log");

  // Ten followed files deleted: their descriptors go to the files that wait.
  for (std::size_t i = 0; i < 10; ++i) fs::remove(followed[i]);
  // The end is told once no file has waited for the quiet time, at the next step of a session.
  ASSERT_TRUE(WaitFor([&] { return log.Contains(over); }, FLogDescriptors::kQuietTime + kLongWait));
  // Each file is read before it stops waiting: the end comes after the last of them.
  EXPECT_EQ(70u, destination_->Texts().size());
  EXPECT_EQ(1u, log.Count(shortage));

  // More new files than the share holds even once every idle file gave its descriptor up: a new shortage,
  // reported.
  add_files(200, 280);
  EXPECT_TRUE(WaitFor([&] { return log.Count(shortage) == 2; }, kLongWait));
}

TEST_F(FLogCollectorExTest, RestartResumesExactlyAndTruncationWhileStoppedStartsOver) {
  const fs::path log = logs_ / "app.log";
  const fs::path other = logs_ / "other.log";
  Append(log, "");
  Append(other, "");
  StartCollector(Section(logs_.string()));
  Append(log, Lines(0, 40));
  Append(other, Lines(0, 10, "other "));
  ASSERT_TRUE(WaitForCount(50));

  Restart();
  Append(log, Lines(40, 70));
  // Rewritten while stopped with shorter content: read from its start.
  std::ofstream(other.string(), std::ios::trunc) << Lines(0, 3, "fresh ");
  StartCollector(Section(logs_.string()));
  ASSERT_TRUE(WaitForCount(83));
  std::multiset<std::string> texts;
  for (const std::string& text : destination_->Texts()) texts.insert(text);
  for (const std::string& line : LineList(0, 70)) EXPECT_EQ(1u, texts.count(line)) << line;
  for (const std::string& line : LineList(0, 3, "fresh ")) EXPECT_EQ(1u, texts.count(line)) << line;
  EXPECT_EQ(83u, texts.size());
}

// A file that begins with a compressor's signature is not read, whatever its name, and that is said once; a
// file whose first bytes are only the beginning of a signature waits for more, and its lines arrive whole.
TEST_F(FLogCollectorExTest, ArchivesAreNotReadAndTextIsReadWhateverItsFirstBytes) {
  testing_util::DebugLevel debug;
  testing_util::LogCapture log;
  const fs::path archive = logs_ / "app.1.log";
  StartCollector(Section(logs_.string()));
  // Created in this order, each is handled after the one before.
  Append(archive, std::string("\x1F\x8B\x08\x00\x00\x00\x00\x00\x00\x03", 10) + "binary\nbytes\n");
  Append(logs_ / "paren.log", "(");
  Append(logs_ / "marker.log", "marker 1\n");
  ASSERT_TRUE(WaitForCount(1));
  Append(archive, "more binary\n");
  Append(logs_ / "paren.log", "line one)\n(line two)\n");
  Append(logs_ / "marker.log", "marker 2\n");
  ASSERT_TRUE(WaitForCount(4));
  const std::vector<std::string> texts = destination_->Texts();
  EXPECT_EQ((std::multiset<std::string>{"marker 1", "(line one)", "(line two)", "marker 2"}),
            std::multiset<std::string>(texts.begin(), texts.end()));
  EXPECT_EQ(
      1u, log.Count("'" + archive.string() + "' begins with the signature of gzip and is not read as text."));
}

// A file truncated and written again and again (a copy-and-truncate rotation whose copies are out of view)
// keeps the rows of its last few contents, for copies that a restart may find, and no more.
TEST_F(FLogCollectorExTest, AFileTruncatedAgainAndAgainKeepsTheRowsOfItsLastContents) {
  const fs::path log = logs_ / "app.log";
  Append(log, "");
  StartCollector(Section(logs_.string()));
  const std::size_t truncations = ReplacedContentRows::kKept + 4;
  for (std::size_t i = 0; i <= truncations; ++i) {
    if (i > 0) fs::resize_file(log, 0);
    Append(log, Lines(0, 5, "content " + std::to_string(i) + " line "));
    ASSERT_TRUE(WaitForCount(5 * (i + 1)));
  }
  EXPECT_EQ(5 * (truncations + 1), destination_->Texts().size());
  // The settings row, the file's own and those of its last contents.
  EXPECT_EQ(2 + ReplacedContentRows::kKept, destination_->storage->GetBookmarks("filelog", "app").size());
}

TEST_F(FLogCollectorExTest, ANewFileUnderAnOldNameIsReadFromItsStart) {
  const fs::path log = logs_ / "app.log";
  Append(log, "");
  StartCollector(Section(logs_.string()));
  Append(log, Lines(0, 20, "first "));
  ASSERT_TRUE(WaitForCount(20));
  Restart();
  // Deleted and created again (the inode may well be reused) with more data than was read before.
  fs::remove(log);
  Append(log, Lines(0, 40, "second "));
  StartCollector(Section(logs_.string()));
  ASSERT_TRUE(WaitForCount(60));
  std::vector<std::string> texts = destination_->Texts();
  EXPECT_EQ(LineList(0, 40, "second "), std::vector<std::string>(texts.begin() + 20, texts.end()));

  // The same while running: content rewritten in place is recognised by its fingerprint, also when the
  // file did not get shorter.
  std::ofstream(log.string(), std::ios::trunc) << Lines(0, 41, "third ");
  ASSERT_TRUE(WaitForCount(101));
  texts = destination_->Texts();
  EXPECT_EQ(LineList(0, 41, "third "), std::vector<std::string>(texts.begin() + 60, texts.end()));
}

// Lines written in two write() calls 20 ms apart to an empty followed file: each arrives whole, the first
// too, whose first read is from the file's start. At the production wait for the rest of a line (200 ms); a
// line whose halves the test could not write within 150 ms of each other proves nothing, and the round is
// played again with another file.
TEST_F(FLogCollectorExTest, LinesWrittenInTwoPartsToAnEmptyFileArriveWhole) {
  // Known to the collector, empty, once it has started.
  for (int round = 0; round < 3; ++round) Append(logs_ / ("a" + std::to_string(round) + ".log"), "");
  StartCollector(Section(logs_.string()));
  const auto texts_of = [this](const fs::path& file) {
    std::vector<std::string> texts;
    for (const Event::Ptr& event : destination_->Events()) {
      if (event->GetAttribute(kFieldFilePath).content.AsString() == file.string())
        texts.push_back(event->GetText());
    }
    return texts;
  };
  bool conclusive = false;
  for (int round = 0; round < 3 && !conclusive; ++round) {
    const fs::path log = logs_ / ("a" + std::to_string(round) + ".log");
    const int fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_LE(0, fd);
    conclusive = true;
    std::vector<std::string> expected;
    for (int seq = 0; seq < 3; ++seq) {
      const std::string first = "line " + std::to_string(seq) + " first-half ";
      const std::string second = "second-half end\n";
      const auto began = std::chrono::steady_clock::now();
      ASSERT_EQ(static_cast<ssize_t>(first.size()), ::write(fd, first.data(), first.size()));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      ASSERT_EQ(static_cast<ssize_t>(second.size()), ::write(fd, second.data(), second.size()));
      if (std::chrono::steady_clock::now() - began >= std::chrono::milliseconds(150)) conclusive = false;
      expected.push_back(first + second.substr(0, second.size() - 1));
      std::this_thread::sleep_for(std::chrono::milliseconds(400));
    }
    ::close(fd);
    ASSERT_TRUE(WaitFor([&] { return texts_of(log).size() >= expected.size(); }));
    if (conclusive) {
      EXPECT_EQ(expected, texts_of(log));
    }
  }
  EXPECT_TRUE(conclusive);
}

// Written over from byte 0 without truncation, with longer and different lines: the size never shrinks,
// only the content at the read position tells that the file was rewritten.
TEST_F(FLogCollectorExTest, RewriteInPlaceWithoutTruncationIsReadOnce) {
  const fs::path log = logs_ / "app.log";
  Append(log, "");
  StartCollector(Section(logs_.string()));
  Append(log, Lines(0, 40, "first "));
  ASSERT_TRUE(WaitFor([&] { return destination_->Texts().size() >= 40; }, std::chrono::seconds(60)));
  // One write, so that no pass sees half of the new content over the old.
  const std::string rewrite = Lines(0, 60, "second and longer ");
  const int fd = ::open(log.c_str(), O_WRONLY);
  ASSERT_LE(0, fd);
  ASSERT_EQ(static_cast<ssize_t>(rewrite.size()), ::pwrite(fd, rewrite.data(), rewrite.size(), 0));
  ::close(fd);
  ASSERT_TRUE(WaitFor([&] { return destination_->Texts().size() >= 100; }, std::chrono::seconds(60)));
  std::vector<std::string> expected = LineList(0, 40, "first ");
  for (const std::string& line : LineList(0, 60, "second and longer ")) expected.push_back(line);
  EXPECT_EQ(expected, destination_->Texts());
}

// New files that resemble the followed file without being copies of what was read are read whole: a
// rotated name whose content parts from the followed file's before the read position, and a copy under a
// name that only extends the followed one (not a rotated name).
TEST_F(FLogCollectorExTest, NewFilesThatAreNoCopiesOfWhatWasReadAreReadWhole) {
  const fs::path log = logs_ / "app.log";
  Append(log, "");
  StartCollector(Section(logs_.string(), "app.log*"));
  // Longer than the head and the anchor of the read position together, so that they are apart.
  Append(log, Lines(0, 60, "shared line "));
  ASSERT_TRUE(WaitFor([&] { return destination_->Texts().size() >= 60; }, std::chrono::seconds(60)));

  // Same first 30 lines (more than the head), then other lines, and longer than the read position.
  const fs::path rotated = logs_ / "app.log.1";
  const std::string fake = Lines(0, 30, "shared line ") + Lines(0, 50, "own line ");
  ASSERT_LT(fs::file_size(log), fake.size());
  Append(rotated, fake);
  ASSERT_TRUE(WaitFor([&] { return destination_->Texts().size() >= 140; }, std::chrono::seconds(60)));
  std::vector<std::string> texts = destination_->Texts();
  std::vector<std::string> expected = LineList(0, 30, "shared line ");
  for (const std::string& line : LineList(0, 50, "own line ")) expected.push_back(line);
  EXPECT_EQ(expected, std::vector<std::string>(texts.begin() + 60, texts.end()));

  fs::copy_file(log, logs_ / "app.log2");
  ASSERT_TRUE(WaitFor([&] { return destination_->Texts().size() >= 200; }, std::chrono::seconds(60)));
  texts = destination_->Texts();
  EXPECT_EQ(LineList(0, 60, "shared line "), std::vector<std::string>(texts.begin() + 140, texts.end()));
}

// Copy and truncation while the writer goes on: the copy first holds what its original had read, the
// original reads on and, idle while files wait for descriptors, gives its descriptor up; only then does the
// copy grow, by lines the original read already. The copy skips them, comparing itself with its original
// opened by name.
TEST_F(FLogCollectorExTest, ACopyThatGrowsAfterItsOriginalGaveItsDescriptorUpSkipsWhatTheOriginalRead) {
  // Under a limit of 128 the followed files hold at most 64 descriptors.
  flatlog_testing::LoweredDescriptorLimit limit(128);
  ASSERT_TRUE(limit.lowered());
  testing_util::DebugLevel debug;
  testing_util::LogCapture log;
  const fs::path original = logs_ / "app.log";
  const fs::path copy = logs_ / "app.log.1";
  StartCollector(Section(logs_.string(), "*.log*"));
  Append(original, Lines(0, 10));
  ASSERT_TRUE(WaitForCount(10));
  Append(copy, Lines(0, 10));
  ASSERT_TRUE(WaitFor([&] {
    return log.Contains("is a copy of a followed file; reading it from byte " +
                        std::to_string(fs::file_size(original)));
  }));

  // Its pass finds the original unchanged for an hour: the first to give its descriptor up.
  destination_->gate.Pause();
  Append(original, Lines(10, 20));
  fs::last_write_time(original, std::time(nullptr) - 3600);
  destination_->gate.Resume();
  ASSERT_TRUE(WaitForCount(20));
  // One file more than the descriptors.
  for (int n = 0; n < 63; ++n) Append(logs_ / ("f" + std::to_string(n) + ".log"), Lines(n, n + 1, "file "));
  ASSERT_TRUE(WaitFor(
      [&] {
        return destination_->Texts().size() == 83 &&
               flatlog_testing::OpenFilesIn(logs_).count(fs::canonical(original).string()) == 0;
      },
      std::chrono::seconds(30)));

  Append(copy, Lines(10, 15));
  const std::uintmax_t grown = fs::file_size(copy);
  // Bookmarks are "A;B;P": P the position, in hexadecimal.
  ASSERT_TRUE(WaitFor([&] {
    for (const EventBookmark& row : destination_->storage->GetBookmarks("filelog", "app")) {
      const std::size_t last = row.sourceId.rfind(';');
      if (last != std::string::npos && std::stoull(row.sourceId.substr(last + 1), nullptr, 16) == grown)
        return true;
    }
    return false;
  }));
  std::vector<std::string> lines;
  for (const std::string& text : destination_->Texts()) {
    if (text.rfind("line ", 0) == 0) lines.push_back(text);
  }
  EXPECT_EQ(LineList(0, 20), lines);
}

// A copy-and-truncate rotation whose copy ends before the reader's position in the truncated file: the
// reader read lines written between the copy and the truncation, which only the live file held. Everything
// the copy holds was read, whether it comes into view after the truncation or before: it is not read, now
// or after a restart.
TEST_F(FLogCollectorExTest, ACopyEndingBeforeTheReadingOfItsContentEndedIsNotReadAgain) {
  testing_util::DebugLevel debug;
  testing_util::LogCapture log_capture;
  const fs::path log = logs_ / "app.log";
  const fs::path made = logs_ / "copy.tmp";  // outside the filter
  const fs::path copy = logs_ / "app.log.1";
  for (const bool before_truncation : {false, true}) {
    SCOPED_TRACE(before_truncation ? "in view before the truncation" : "in view after the truncation");
    Append(log, "");
    StartCollector(Section(logs_.string(), "app.log*"));
    Append(log, Lines(0, 60));
    ASSERT_TRUE(WaitForCount(60));
    fs::copy_file(log, made);
    Append(log, Lines(60, 70));  // lost by the truncation, read before it
    ASSERT_TRUE(WaitForCount(70));
    if (before_truncation) fs::rename(made, copy);
    // Handled after the copy's notifications.
    Append(log, Lines(70, 71));
    ASSERT_TRUE(WaitForCount(71));
    fs::resize_file(log, 0);
    Append(log, Lines(71, 75));
    ASSERT_TRUE(WaitForCount(75));
    if (!before_truncation) fs::rename(made, copy);
    Append(log, Lines(75, 76));
    ASSERT_TRUE(WaitForCount(76));
    Restart();
    StartCollector(Section(logs_.string(), "app.log*"));
    Append(log, Lines(76, 77));
    ASSERT_TRUE(WaitForCount(77));
    std::multiset<std::string> texts;
    for (const std::string& text : destination_->Texts()) texts.insert(text);
    std::vector<std::string> not_once;
    for (const std::string& line : LineList(0, 77)) {
      if (texts.count(line) != 1) not_once.push_back(line + " x" + std::to_string(texts.count(line)));
    }
    EXPECT_EQ(std::vector<std::string>(), not_once);
    EXPECT_EQ(77u, texts.size());
    if (::testing::Test::HasFailure()) {
      for (const auto& line : log_capture.Lines()) std::cerr << line.message << "\n";
      return;
    }
    Restart();
    fs::remove(dir_ / "store.db");
    destination_.reset(new TestDestination(dir_ / "store.db"));
    fs::remove_all(logs_);
    fs::create_directories(logs_);
  }
}

// A copy-and-truncate rotation noticed while the copy is still empty: the copy is taken for a copy of what
// the reader had read then, and the reader reads on in the live file, past where the copy will end, before
// the file is truncated. Once the copy is finished, all it holds was read, whether the reader has found the
// truncation before the copy is looked at or not: none of it is read again.
TEST_F(FLogCollectorExTest, ACopyNoticedBeforeTheReaderReadOnIsReadOnlyPastWhatTheReaderRead) {
  testing_util::DebugLevel debug;
  testing_util::LogCapture log_capture;
  const fs::path log = logs_ / "app.log";
  const fs::path copy = logs_ / "app.log.1";
  const std::string suspended = "Collection of new events from files is suspended.";
  for (const bool truncation_found_first : {false, true}) {
    SCOPED_TRACE(truncation_found_first ? "truncation found before the copy is looked at"
                                        : "copy looked at before the truncation is found");
    Append(log, "");
    StartCollector(Section(logs_.string(), "app.log*"));
    Append(log, Lines(0, 60));
    ASSERT_TRUE(WaitForCount(60));
    const std::uintmax_t noticed_at = fs::file_size(log);
    // The copy comes into view, empty, before the lines that follow are read.
    Append(copy, "");
    Append(log, Lines(60, 70));
    ASSERT_TRUE(WaitForCount(70));
    // Finished, the copy holds lines 0-64: lines 65-69 were written between the copy and the truncation.
    destination_->gate.Pause();
    const std::size_t blocked = log_capture.Count(suspended);
    if (truncation_found_first) {
      fs::resize_file(log, 0);
      Append(log, Lines(70, 75));
      ASSERT_TRUE(WaitFor([&] { return log_capture.Count(suspended) > blocked; }));
      Append(copy, Lines(0, 65));
    } else {
      Append(copy, Lines(0, 65));
      ASSERT_TRUE(WaitFor([&] { return log_capture.Count(suspended) > blocked; }));
      fs::resize_file(log, 0);
      Append(log, Lines(70, 75));
    }
    destination_->gate.Resume();
    ASSERT_TRUE(WaitForCount(75));
    // Handled after everything the rotation left queued.
    Append(log, Lines(75, 76));
    ASSERT_TRUE(WaitForCount(76));
    collector_.reset();
    EXPECT_TRUE(log_capture.Contains("'" + copy.string() +
                                     "' is a copy of a followed file; reading it from byte " +
                                     std::to_string(noticed_at)));
    std::multiset<std::string> texts;
    for (const std::string& text : destination_->Texts()) texts.insert(text);
    std::vector<std::string> not_once;
    for (const std::string& line : LineList(0, 76)) {
      if (texts.count(line) != 1) not_once.push_back(line + " x" + std::to_string(texts.count(line)));
    }
    EXPECT_EQ(std::vector<std::string>(), not_once);
    EXPECT_EQ(76u, texts.size());
    if (::testing::Test::HasFailure()) {
      for (const auto& line : log_capture.Lines()) std::cerr << line.message << "\n";
      return;
    }
    log_capture.Clear();
    Restart();
    fs::remove(dir_ / "store.db");
    destination_.reset(new TestDestination(dir_ / "store.db"));
    fs::remove_all(logs_);
    fs::create_directories(logs_);
  }
}

// A copy made while the agent was stopped of a file that stays at its name (logrotate's copy): both hold what
// was read up to the file's stored row, whichever of them the start looks at first (the older first), and
// each keeps a row of its own for the next start. What was written while the agent was stopped is read once,
// from the copy or the file; what the copy alone holds past that row is read, and so is what the file alone
// holds past the copy's end.
TEST_F(FLogCollectorExTest, ACopyMadeWhileStoppedBesideItsFileResumesFromTheFilesRow) {
  const fs::path log = logs_ / "app.log";
  const fs::path copy = logs_ / "app.log.1";
  const struct {
    bool copy_first;
    int while_stopped;  // lines appended to the file before the copy was made
    int in_copy_only;   // lines appended to the copy alone
    int in_file_only;   // lines appended to the file after the copy was made
  } cases[] = {{false, 0, 0, 0}, {false, 0, 2, 0}, {true, 0, 2, 0}, {false, 3, 0, 0},
               {true, 3, 0, 0},  {false, 3, 0, 2}, {true, 3, 0, 2}, {true, 3, 2, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.copy_first ? "copy" : "file") + " looked at first, " +
                 std::to_string(c.while_stopped) + " lines written while stopped, " +
                 std::to_string(c.in_copy_only) + " in the copy alone, " + std::to_string(c.in_file_only) +
                 " in the file alone");
    const int read = 60;
    const int copied = read + c.while_stopped;
    const int end = copied + c.in_copy_only + c.in_file_only;
    const auto arrived = [&](int count) {
      return WaitFor([&] {
        std::set<std::string> texts;
        for (const std::string& text : destination_->Texts()) texts.insert(text);
        for (const std::string& line : LineList(0, count)) {
          if (texts.count(line) == 0) return false;
        }
        return true;
      });
    };
    Append(log, "");
    StartCollector(Section(logs_.string(), "app.log*"));
    Append(log, Lines(0, read));
    ASSERT_TRUE(WaitForCount(read));
    Restart();
    Append(log, Lines(read, copied));
    fs::copy_file(log, copy);
    Append(copy, Lines(copied, copied + c.in_copy_only));
    Append(log, Lines(copied + c.in_copy_only, end));
    const std::time_t now = std::time(nullptr);
    fs::last_write_time(c.copy_first ? copy : log, now - 10);
    fs::last_write_time(c.copy_first ? log : copy, now);
    StartCollector(Section(logs_.string(), "app.log*"));
    Append(log, Lines(end, end + 1));
    ASSERT_TRUE(arrived(end + 1));
    // The next start finds each file by its own row.
    Restart();
    StartCollector(Section(logs_.string(), "app.log*"));
    Append(log, Lines(end + 1, end + 2));
    ASSERT_TRUE(arrived(end + 2));
    collector_.reset();
    std::multiset<std::string> texts;
    for (const std::string& text : destination_->Texts()) texts.insert(text);
    std::vector<std::string> not_once;
    for (const std::string& line : LineList(0, end + 2)) {
      if (texts.count(line) != 1) not_once.push_back(line + " x" + std::to_string(texts.count(line)));
    }
    EXPECT_EQ(std::vector<std::string>(), not_once);
    EXPECT_EQ(static_cast<std::size_t>(end + 2), texts.size());
    Restart();
    fs::remove(dir_ / "store.db");
    destination_.reset(new TestDestination(dir_ / "store.db"));
    fs::remove_all(logs_);
    fs::create_directories(logs_);
  }
}

// A followed file replaced under its name (an edited copy renamed over it, or written after it was
// deleted) reads on where the reading of the file it replaced ended only when it holds what was read: a
// file shorter than that, or with other bytes before that position, is read from its start.
TEST_F(FLogCollectorExTest, FileReplacedUnderItsNameReadsOnOnlyWhenItHoldsWhatWasRead) {
  StartCollector(Section(logs_.string()));
  struct Case {
    const char* what;
    int kept;      // the old lines the new file begins with
    bool changed;  // its last old line differs
    bool renamed;  // renamed over the old file, else written under the name after it was deleted
    bool resumes;  // only the new line is read
  } cases[] = {
      {"edited copy renamed over it", 10, false, true, true},
      {"edited copy written after its deletion", 10, false, false, true},
      {"shorter copy", 6, false, true, false},
      {"copy with another last line", 10, true, true, false},
  };
  std::vector<std::string> expected;
  int number = 0;
  const auto stored = [this](const std::string& text) {
    const std::vector<std::string> texts = destination_->Texts();
    return std::find(texts.begin(), texts.end(), text) != texts.end();
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string prefix = "case " + std::to_string(++number) + " of the replaced files, line ";
    const fs::path log = logs_ / (std::to_string(number) + ".log");
    Append(log, Lines(1, 11, prefix));
    const std::vector<std::string> old = LineList(1, 11, prefix);
    expected.insert(expected.end(), old.begin(), old.end());
    ASSERT_TRUE(WaitFor([&] { return stored(prefix + "10"); }));

    std::vector<std::string> lines = LineList(1, c.kept + 1, prefix);
    if (c.changed) lines.back() += " changed";
    lines.push_back(prefix + "new");
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    const fs::path target = c.renamed ? logs_ / (std::to_string(number) + ".new") : log;
    if (!c.renamed) fs::remove(log);
    Append(target, text);
    if (c.renamed) fs::rename(target, log);
    if (c.resumes) {
      expected.push_back(prefix + "new");
    } else {
      expected.insert(expected.end(), lines.begin(), lines.end());
    }
    ASSERT_TRUE(WaitFor([&] { return stored(prefix + "new"); }));
  }
  collector_.reset();
  EXPECT_EQ(expected, destination_->Texts());
}

// The destination's sink, running a hook before it stores the first batch that holds a given text, and
// refusing that batch when asked to.
class HookedSink : public flatlog_testing::StoreSink {
 public:
  using StoreSink::StoreSink;

  void BeforeStoring(std::string text, std::function<void()> hook, bool refuse = false) {
    std::lock_guard<std::mutex> lock(mutex_);
    text_ = std::move(text);
    hook_ = std::move(hook);
    refuse_ = refuse;
  }

  bool AddEvents(std::list<Event::Ptr>& events, const EventBookmarkKey& key,
                 const EventBookmark& bookmark) override {
    std::function<void()> hook;
    bool refuse = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (const Event::Ptr& event : events) {
        if (hook_ && event->GetText() == text_) {
          hook.swap(hook_);
          refuse = refuse_;
        }
      }
    }
    if (hook) hook();
    return !refuse && StoreSink::AddEvents(events, key, bookmark);
  }

 private:
  std::mutex mutex_;
  std::string text_;
  std::function<void()> hook_;
  bool refuse_ = false;
};

// A followed file replaced by an edited copy of itself renamed over it while its last lines are read, their
// batch refused as the destination's gate closes: the copy is read on from where the reading of the file it
// replaced ends, once it has ended, and not from its start. A file renamed away at that moment is read on
// under its new name, and the new file under its old name from its start.
TEST_F(FLogCollectorExTest, EditedCopyWaitsUntilTheFileItReplacedIsReadToItsEnd) {
  testing_util::DebugLevel debug;
  const auto sink = std::make_shared<HookedSink>(*destination_->queue, *destination_->storage,
                                                 destination_->gate, *destination_->stats);
  destination_->sink = sink;
  StartCollector(Section(logs_.string()));
  const struct {
    const char* what;
    bool replaced;  // by an edited copy renamed over it, else renamed away and a new file made under its name
  } cases[] = {{"edited copy renamed over it", true}, {"renamed away", false}};
  int number = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing_util::LogCapture log;
    const std::string prefix = "case " + std::to_string(++number) + " line ";
    const fs::path file = logs_ / (std::to_string(number) + ".log");
    const fs::path edited = logs_ / (std::to_string(number) + ".new");
    const auto stored = [this](const std::string& text) {
      const std::vector<std::string> texts = destination_->Texts();
      return std::find(texts.begin(), texts.end(), text) != texts.end();
    };
    Append(file, Lines(1, 21, prefix));
    ASSERT_TRUE(WaitFor([&] { return stored(prefix + "20"); }));
    Append(edited, c.replaced ? Lines(1, 27, prefix) : Lines(26, 27, prefix));
    sink->BeforeStoring(
        prefix + "21",
        [&] {
          destination_->gate.Pause();
          if (!c.replaced) fs::rename(file, logs_ / (std::to_string(number) + ".log.1"));
          fs::rename(edited, file);
        },
        /*refuse=*/true);
    Append(file, Lines(21, 26, prefix));
    ASSERT_TRUE(WaitFor([&] { return log.Contains("Collection of new events from files is suspended."); }));
    destination_->gate.Resume();
    ASSERT_TRUE(WaitFor([&] { return stored(prefix + "26"); }));
    // Handled after everything the replacement left queued.
    Append(file, Lines(27, 28, prefix));
    ASSERT_TRUE(WaitFor([&] { return stored(prefix + "27") && stored(prefix + "25"); }));
  }
  collector_.reset();
  std::vector<std::string> expected;
  for (int n = 1; n <= number; ++n) {
    const std::vector<std::string> lines = LineList(1, 28, "case " + std::to_string(n) + " line ");
    expected.insert(expected.end(), lines.begin(), lines.end());
  }
  std::vector<std::string> texts = destination_->Texts();
  std::sort(expected.begin(), expected.end());
  std::sort(texts.begin(), texts.end());
  EXPECT_EQ(expected, texts);
}

// The destination's sink, refusing the first batches that hold a given text.
class RepeatedRefusalSink : public flatlog_testing::StoreSink {
 public:
  using StoreSink::StoreSink;

  void Refuse(std::string text, int times) {
    std::lock_guard<std::mutex> lock(mutex_);
    text_ = std::move(text);
    times_ = times;
  }

  bool AddEvents(std::list<Event::Ptr>& events, const EventBookmarkKey& key,
                 const EventBookmark& bookmark) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (const Event::Ptr& event : events) {
        if (times_ > 0 && event->GetText() == text_) {
          --times_;
          return false;
        }
      }
    }
    return StoreSink::AddEvents(events, key, bookmark);
  }

 private:
  std::mutex mutex_;
  std::string text_;
  int times_ = 0;
};

// An edited copy renamed over a followed file whose last lines are still unread, their batch refused
// again and again while both the file's change and the rename are handled: the copy is looked at again by
// itself once the file it replaced is read to its end, so that its own last line arrives without another
// change of the copy, and nothing is read twice.
TEST_F(FLogCollectorExTest, EditedCopyIsReadOnceTheFileItReplacedEndsWithoutAnotherChange) {
  testing_util::DebugLevel debug;
  const auto sink = std::make_shared<RepeatedRefusalSink>(*destination_->queue, *destination_->storage,
                                                          destination_->gate, *destination_->stats);
  destination_->sink = sink;
  StartCollector(Section(logs_.string()));
  const fs::path file = logs_ / "app.log";
  const fs::path edited = logs_ / "app.new";
  const fs::path other = logs_ / "other.log";
  const auto stored = [this](const std::string& text) {
    const std::vector<std::string> texts = destination_->Texts();
    return std::find(texts.begin(), texts.end(), text) != texts.end();
  };
  testing_util::LogCapture log;
  Append(file, Lines(1, 21));
  ASSERT_TRUE(WaitFor([&] { return stored("line 20"); }));
  Append(edited, Lines(1, 27));

  // The session's step waits in a pass over another file while the followed file gets its last lines and
  // the edited copy is renamed over it: both changes are handled with those lines unread.
  destination_->gate.Pause();
  Append(other, "other line\n");
  ASSERT_TRUE(WaitFor([&] { return log.Contains("Collection of new events from files is suspended."); }));
  Append(file, Lines(21, 26));
  fs::rename(edited, file);
  // Refused each time the replaced file is read to its end while the change and the rename are handled.
  sink->Refuse("line 21", 4);
  destination_->gate.Resume();

  EXPECT_TRUE(WaitFor([&] { return stored("line 26"); }));
  collector_.reset();
  std::vector<std::string> expected = LineList(1, 27);
  expected.push_back("other line");
  std::vector<std::string> texts = destination_->Texts();
  std::sort(expected.begin(), expected.end());
  std::sort(texts.begin(), texts.end());
  EXPECT_EQ(expected, texts);
}

// A followed file that a rename replaces (each step of a numbered rotation) is read to its end through its
// descriptor, then let go with its bookmark: descriptors and bookmarks stay flat over the rotations.
TEST_F(FLogCollectorExTest, AFileReplacedByARenameIsReadToItsEndAndLetGo) {
  const fs::path log = logs_ / "app.log";
  const fs::path rotated = logs_ / "app.log.1";
  StartCollector(Section(logs_.string(), "app.log*"));
  std::multiset<std::string> expected;
  const auto append = [&](const fs::path& path, int round, const std::string& what) {
    const std::string prefix = "round " + std::to_string(round) + " " + what + " ";
    Append(path, Lines(0, 5, prefix));
    for (const std::string& line : LineList(0, 5, prefix)) expected.insert(line);
  };
  const int kRotations = 5;
  for (int round = 0; round < kRotations; ++round) {
    append(log, round, "live");
    ASSERT_TRUE(WaitForCount(expected.size()));
    // Written just before the rename: read whether or not a pass read it first.
    if (round != 0) append(rotated, round, "tail of the replaced file");
    fs::rename(log, rotated);
  }
  append(log, kRotations, "live");
  ASSERT_TRUE(WaitForCount(expected.size()));
  const auto file_bookmarks = [&] {
    std::size_t count = 0;
    for (const EventBookmark& row : destination_->storage->GetBookmarks("filelog", "app"))
      count += row.sourceId != "SESSION";
    return count;
  };
  const auto deleted_held = [&] {
    std::size_t count = 0;
    for (const std::string& path : flatlog_testing::OpenFilesIn(logs_))
      count += path.find(" (deleted)") != std::string::npos;
    return count;
  };
  EXPECT_TRUE(WaitFor([&] { return deleted_held() == 0 && file_bookmarks() == 2; }))
      << deleted_held() << " deleted files held, " << file_bookmarks() << " file bookmarks";
  const std::vector<std::string> texts = destination_->Texts();
  EXPECT_EQ(expected, std::multiset<std::string>(texts.begin(), texts.end()));
}

TEST_F(FLogCollectorExTest, FilesLeavingViewAreReadToTheirEndFirst) {
  const fs::path renamed = logs_ / "renamed.log";
  const fs::path deleted = logs_ / "deleted.log";
  Append(renamed, "");
  Append(deleted, "");
  StartCollector(Section(logs_.string()));
  Append(renamed, Lines(0, 5, "r "));
  ASSERT_TRUE(WaitForCount(5));
  // Written and moved out of the filter at once, before a pass could read the new lines.
  Append(renamed, Lines(5, 10, "r "));
  fs::rename(renamed, logs_ / "renamed.log.old");
  {
    // Deleted while a writer still holds it open.
    std::ofstream writer(deleted.string(), std::ios::app);
    writer << Lines(0, 8, "d ") << std::flush;
    fs::remove(deleted);
    ASSERT_TRUE(WaitForCount(18));
  }
  std::multiset<std::string> texts;
  for (const std::string& text : destination_->Texts()) texts.insert(text);
  for (const std::string& line : LineList(0, 10, "r ")) EXPECT_EQ(1u, texts.count(line)) << line;
  for (const std::string& line : LineList(0, 8, "d ")) EXPECT_EQ(1u, texts.count(line)) << line;
  // Neither leaves a file bookmark behind once dropped.
  EXPECT_TRUE(WaitFor([&] {
    for (const EventBookmark& row : destination_->storage->GetBookmarks("filelog", "app")) {
      if (row.sourceId != "SESSION") return false;
    }
    return true;
  }));
}

TEST_F(FLogCollectorExTest, FilesRenamedOutOfViewAreReadWhatEverHappenedBefore) {
  StartCollector(Section(logs_.string()));
  const fs::path log = logs_ / "app.log";
  // Created and rotated away (create mode) before any pass could read it: the next file took its name.
  Append(log, Lines(0, 10, "a "));
  fs::rename(log, logs_ / "app.log.1");
  Append(log, Lines(0, 3, "b "));
  ASSERT_TRUE(WaitForCount(13));

  // A writer that keeps the rotated file open goes on writing to it after it was read to its end.
  {
    std::ofstream writer(log.string(), std::ios::app);
    fs::rename(log, logs_ / "app.log.2");
    writer << Lines(3, 6, "b ") << std::flush;
    ASSERT_TRUE(WaitForCount(16));
    writer << Lines(6, 9, "b ") << std::flush;
    ASSERT_TRUE(WaitForCount(19));
  }
  std::multiset<std::string> texts;
  for (const std::string& text : destination_->Texts()) texts.insert(text);
  for (const std::string& line : LineList(0, 10, "a ")) EXPECT_EQ(1u, texts.count(line)) << line;
  for (const std::string& line : LineList(0, 9, "b ")) EXPECT_EQ(1u, texts.count(line)) << line;
  // Once the file has been quiet for a while, its source and bookmark go.
  EXPECT_TRUE(WaitFor([&] {
    for (const EventBookmark& row : destination_->storage->GetBookmarks("filelog", "app")) {
      if (row.sourceId != "SESSION") return false;
    }
    return true;
  }));
}

// A file rotated out of view (create mode) whose creation is handled after the rotation: its source is made
// under the name the rotation gave it, and reads it whole. When the rotation itself is handled late, after
// the file was quiet for the linger time and renamed again, the file must not be taken for a new one and
// read again from its start. The session is driven by hand, notification by notification, as a slow agent
// meets them.
TEST_F(FLogCollectorExTest, ARotationHandledAfterTheRotatedFileWasQuietDoesNotReadItAgain) {
  const Config config{UTF8String(Section(logs_.string()))};
  const FLogConfig::Tree section = ApplyFileCommonDefaults(
      L"app", config.GetTree().get_child(L"filelog").get_child(L"app"), MergeFileCommonSections({}));
  EventAssemblerFactory assemblers;
  DirectoryMonitorEx monitor;  // never started: the test hands the notifications over itself
  FLogThreadPool pool(1);      // never started: the test runs the collection task itself
  FLogCollectorEx::Session session(L"app", section, assemblers.CreateAssembler(section, L"filelog|app"),
                                   monitor, pool, destination_->sink, dir_.path());
  session.Start();
  typedef DirectoryMonitorEx::Notification Notification;
  const auto noted = [](Notification notification, const fs::path& file) {
    struct stat info;
    EXPECT_EQ(0, ::stat(file.c_str(), &info));
    notification.device = info.st_dev;
    notification.inode = info.st_ino;
    return notification;
  };
  const fs::path log = logs_ / "app.log";
  const fs::path first = logs_ / "app.log.1";
  Append(log, Lines(0, 10));
  fs::rename(log, first);
  const std::wstring log_name = Utf8ToWide(log.string());
  // The creation was held back and comes with the rename, both naming the file they were about.
  session.OnNotification(noted(Notification({log_name}, Notification::kCreated, 0, -1), first));
  const Notification moved =
      noted(Notification({log_name, Utf8ToWide(first.string())}, Notification::kMoved, 0, -1), first);
  session.ProcessNotifications();
  ASSERT_EQ(10u, destination_->Texts().size());
  session.OnNotification(moved);
  // The next rotation moves the file on, and the rename waits until the file has been quiet long enough.
  fs::rename(first, logs_ / "app.log.2");
  std::this_thread::sleep_until(std::chrono::steady_clock::now() + kOutOfViewQuiet);
  session.ProcessNotifications();
  std::vector<std::string> texts = destination_->Texts();
  std::sort(texts.begin(), texts.end());
  EXPECT_EQ(LineList(0, 10), texts);
  // Quiet, the file is let go with its bookmark once the notifications queued before are handled.
  session.ProcessNotifications();
  for (const EventBookmark& row : destination_->storage->GetBookmarks("filelog", "app")) {
    EXPECT_EQ("SESSION", row.sourceId);
  }
}

// A pool whose workers never start: the test runs the collection task the session posts itself.
class HandDrivenPool : public FLogThreadPool {
 public:
  HandDrivenPool() : FLogThreadPool(1) {}

  // Runs the posted task until none is posted: the queued notifications are handled to the last, those
  // queued while they are handled too.
  void RunPosted() {
    for (;;) {
      std::unique_ptr<Task> task;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        task = std::move(posted_);
      }
      if (!task) return;
      task->function();
    }
  }

 protected:
  void PostTask(std::unique_ptr<Task>& task) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!posted_) posted_ = std::move(task);
  }

 private:
  std::mutex mutex_;  // guards posted_
  std::unique_ptr<Task> posted_;
};

// A session of the section driven by hand, each notification queued by the test: its monitor never starts
// and its timers are stopped once it has started.
struct HandDrivenSession {
  typedef DirectoryMonitorEx::Notification Notification;

  HandDrivenSession(const std::string& ini, std::shared_ptr<EventCollector::EventSink> sink,
                    const fs::path& base) {
    const Config config{UTF8String(ini)};
    const FLogConfig::Tree section = ApplyFileCommonDefaults(
        L"app", config.GetTree().get_child(L"filelog").get_child(L"app"), MergeFileCommonSections({}));
    session.reset(new FLogCollectorEx::Session(L"app", section,
                                               assemblers.CreateAssembler(section, L"filelog|app"), monitor,
                                               pool, std::move(sink), base));
    session->Start();
    session->StopTimers();
  }

  // Queues a notification of the kind about the paths; given a file, naming it (device and inode) as the
  // monitor notes the file a creation or a rename is about.
  void Notify(std::uint32_t kind, const std::vector<fs::path>& paths, const fs::path& noted = fs::path()) {
    std::vector<std::wstring> names;
    for (const fs::path& path : paths) names.push_back(Utf8ToWide(path.string()));
    Notification notification(names, kind, 0, -1);
    if (!noted.empty()) {
      struct stat info;
      EXPECT_EQ(0, ::stat(noted.c_str(), &info)) << noted;
      notification.device = info.st_dev;
      notification.inode = info.st_ino;
    }
    session->OnNotification(std::move(notification));
  }

  EventAssemblerFactory assemblers;
  DirectoryMonitorEx monitor;
  HandDrivenPool pool;
  std::unique_ptr<FLogCollectorEx::Session> session;
};

std::size_t FileBookmarks(const TestDestination& destination) {
  std::size_t count = 0;
  for (const EventBookmark& row : destination.storage->GetBookmarks("filelog", "app"))
    count += row.sourceId != "SESSION";
  return count;
}

// A file rotated out of view (create mode) whose creation is handled after the rotation is read whole under
// its new name. After the linger time a look at it finds it quiet while its rename, which came late, is
// queued behind: the file is let go only once the rename is handled, which then finds it still followed, so
// that its lines arrive once.
TEST_F(FLogCollectorExTest, AQuietFileIsLetGoOnlyAfterTheRenameQueuedBeforeItWasFoundQuiet) {
  typedef DirectoryMonitorEx::Notification Notification;
  HandDrivenSession driven(Section(logs_.string()), destination_->sink, dir_.path());
  const fs::path log = logs_ / "app.log";
  const fs::path rotated = logs_ / "app.log.1";
  Append(log, Lines(0, 10));
  fs::rename(log, rotated);
  driven.Notify(Notification::kCreated, {log}, rotated);
  driven.pool.RunPosted();
  ASSERT_EQ(LineList(0, 10), destination_->Texts());
  // Quiet for the linger time, the file is looked at (its modification, as a rescan queues it).
  std::this_thread::sleep_until(std::chrono::steady_clock::now() + kOutOfViewQuiet);
  driven.Notify(Notification::kModified, {rotated});
  driven.Notify(Notification::kMoved, {log, rotated}, rotated);
  driven.pool.RunPosted();
  EXPECT_EQ(LineList(0, 10), destination_->Texts());
  EXPECT_EQ(0u, FileBookmarks(*destination_));
}

// A followed file rotated out of view, found quiet after the linger time, gets more lines before its end is
// handled (queued behind a new file): the end reads them, and the file goes once it is quiet again.
TEST_F(FLogCollectorExTest, LinesWrittenToAQuietFileBeforeItIsLetGoAreRead) {
  typedef DirectoryMonitorEx::Notification Notification;
  const auto sink = std::make_shared<HookedSink>(*destination_->queue, *destination_->storage,
                                                 destination_->gate, *destination_->stats);
  HandDrivenSession driven(Section(logs_.string()), sink, dir_.path());
  const fs::path log = logs_ / "app.log";
  const fs::path rotated = logs_ / "app.log.1";
  const fs::path other = logs_ / "other.log";
  Append(log, Lines(0, 10));
  driven.Notify(Notification::kCreated, {log}, log);
  fs::rename(log, rotated);
  driven.Notify(Notification::kMoved, {log, rotated}, rotated);
  driven.pool.RunPosted();
  ASSERT_EQ(LineList(0, 10), destination_->Texts());
  // Quiet for the linger time, the file is looked at; its writer appends more as the new file queued behind
  // is read.
  std::this_thread::sleep_until(std::chrono::steady_clock::now() + kOutOfViewQuiet);
  driven.Notify(Notification::kModified, {rotated});
  sink->BeforeStoring("other 0", [&] { Append(rotated, Lines(10, 15)); });
  Append(other, Lines(0, 1, "other "));
  driven.Notify(Notification::kCreated, {other});
  driven.pool.RunPosted();
  std::vector<std::string> expected = LineList(0, 10);
  expected.push_back("other 0");
  for (const std::string& line : LineList(10, 15)) expected.push_back(line);
  EXPECT_EQ(expected, destination_->Texts());
  EXPECT_EQ(2u, FileBookmarks(*destination_));
  // Not grown since, it goes with its bookmark at the next look.
  std::this_thread::sleep_until(std::chrono::steady_clock::now() + kOutOfViewQuiet);
  driven.Notify(Notification::kModified, {rotated});
  driven.pool.RunPosted();
  EXPECT_EQ(expected, destination_->Texts());
  EXPECT_EQ(1u, FileBookmarks(*destination_));
}

// Moved out of the watched directory (logrotate's olddir) while its writer holds it open: what the writer
// appends through its descriptor is read, then the file is let go with its bookmark.
TEST_F(FLogCollectorExTest, AFileMovedOutOfTheDirectoryIsReadToItsEndThenLetGo) {
  const fs::path log = logs_ / "app.log";
  const fs::path old = dir_ / "old";
  fs::create_directories(old);
  Append(log, "");
  StartCollector(Section(logs_.string()));
  const int fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_LE(0, fd);
  const auto write = [fd](const std::string& text) {
    return ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  };
  ASSERT_TRUE(write(Lines(0, 10)));
  ASSERT_TRUE(WaitForCount(10));
  fs::rename(log, old / "app.log.1");
  const bool written = write(Lines(10, 15));
  ::close(fd);
  ASSERT_TRUE(written);
  Append(log, Lines(0, 5, "new "));
  WaitForCount(20);
  std::vector<std::string> expected = LineList(0, 15);
  for (const std::string& line : LineList(0, 5, "new ")) expected.push_back(line);
  std::sort(expected.begin(), expected.end());
  std::vector<std::string> texts = destination_->Texts();
  std::sort(texts.begin(), texts.end());
  EXPECT_EQ(expected, texts);
  // Once quiet, no descriptor on it, and only the bookmark of the new app.log.
  const auto file_bookmarks = [&] {
    std::size_t count = 0;
    for (const EventBookmark& row : destination_->storage->GetBookmarks("filelog", "app"))
      count += row.sourceId != "SESSION";
    return count;
  };
  EXPECT_TRUE(WaitFor([&] { return flatlog_testing::OpenFilesIn(old).empty() && file_bookmarks() == 1; }))
      << flatlog_testing::OpenFilesIn(old).size() << " files held, " << file_bookmarks() << " file bookmarks";
}

// Deleted while its writer holds it open (at once, or renamed and then deleted as logrotate's rotate 0
// does): what the writer appends through its descriptor is read as long as it goes on growing, then the
// file is let go with its bookmark.
TEST_F(FLogCollectorExTest, AFileDeletedWhileWrittenIsReadOnUntilQuietThenLetGo) {
  StartCollector(Section(logs_.string(), "*.log*"));
  std::size_t delivered = 0;
  for (const bool renamed_first : {false, true}) {
    SCOPED_TRACE(renamed_first ? "renamed, then deleted" : "deleted");
    const std::string prefix = renamed_first ? "b " : "a ";
    const fs::path log = logs_ / (renamed_first ? "b.log" : "a.log");
    const int fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_LE(0, fd);
    const auto write = [fd](const std::string& text) {
      return ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    };
    ASSERT_TRUE(write(Lines(0, 10, prefix)));
    delivered += 10;
    ASSERT_TRUE(WaitForCount(delivered));
    if (renamed_first) {
      // As logrotate's rotate 0 does; the writer's new file takes the name.
      fs::rename(log, logs_ / "b.log.1");
      Append(log, Lines(0, 2, "new "));
      fs::remove(logs_ / "b.log.1");
      delivered += 2;
    } else {
      fs::remove(log);
    }
    ASSERT_TRUE(write(Lines(10, 15, prefix)));
    delivered += 5;
    ASSERT_TRUE(WaitForCount(delivered));
    // Written once the deletion was seen and the file read up to then.
    const bool written = write(Lines(15, 20, prefix));
    ::close(fd);
    ASSERT_TRUE(written);
    delivered += 5;
    EXPECT_TRUE(WaitForCount(delivered));
  }
  std::vector<std::string> expected = LineList(0, 20, "a ");
  for (const std::string& line : LineList(0, 20, "b ")) expected.push_back(line);
  expected.insert(expected.end(), {"new 0", "new 1"});
  std::sort(expected.begin(), expected.end());
  std::vector<std::string> texts = destination_->Texts();
  std::sort(texts.begin(), texts.end());
  EXPECT_EQ(expected, texts);
  // Once quiet, no descriptor on the deleted files, and no bookmark but that of the new b.log.
  const auto file_bookmarks = [&] {
    std::size_t count = 0;
    for (const EventBookmark& row : destination_->storage->GetBookmarks("filelog", "app"))
      count += row.sourceId != "SESSION";
    return count;
  };
  EXPECT_TRUE(WaitFor([&] {
    return flatlog_testing::OpenFilesIn(logs_).size() == 1 && file_bookmarks() == 1;
  })) << flatlog_testing::OpenFilesIn(logs_).size()
      << " files held, " << file_bookmarks() << " file bookmarks";
}

// Moved out of the watched directory while read and still followed when the agent stops: the next start
// reads it on from where its reading stopped, where it was last seen; a file there with other content is
// not taken for it.
TEST_F(FLogCollectorExTest, AFileMovedOutOfViewIsReadOnAfterARestartWhereItWasLastSeen) {
  const fs::path log = logs_ / "app.log";
  const fs::path old = dir_ / "old";
  fs::create_directories(old);
  Append(log, "");
  StartCollector(Section(logs_.string()));
  const int fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_LE(0, fd);
  const auto write = [fd](const std::string& text) {
    return ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  };
  ASSERT_TRUE(write(Lines(0, 10)));
  ASSERT_TRUE(WaitForCount(10));
  fs::rename(log, old / "app.log.1");
  ASSERT_TRUE(write(Lines(10, 15)));
  ASSERT_TRUE(WaitForCount(15));
  Restart();
  const bool written = write(Lines(15, 20));
  ::close(fd);
  ASSERT_TRUE(written);
  StartCollector(Section(logs_.string()));
  EXPECT_TRUE(WaitForCount(20));
  std::vector<std::string> texts = destination_->Texts();
  std::sort(texts.begin(), texts.end());
  std::vector<std::string> expected = LineList(0, 20);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(expected, texts);
  EXPECT_TRUE(WaitFor([&] { return flatlog_testing::OpenFilesIn(old).empty(); }));
}

TEST_F(FLogCollectorExTest, ClosedGateStopsReadingWithoutMarkingAnythingRead) {
  const fs::path log = logs_ / "app.log";
  Append(log, "");
  StartCollector(Section(logs_.string()));
  destination_->gate.Pause();
  Append(log, Lines(0, 100));
  // Nothing can signal that nothing happened: give the collector time to misbehave.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_TRUE(destination_->Texts().empty());
  destination_->gate.Resume();
  ASSERT_TRUE(WaitForCount(100));
  EXPECT_EQ(LineList(0, 100), destination_->Texts());
}

TEST_F(FLogCollectorExTest, DirectoryAppearingUnderAWildcardIsFollowed) {
  fs::create_directories(logs_ / "one" / "app");
  Append(logs_ / "one" / "app" / "a.log", "");
  StartCollector(Section((logs_ / "*" / "app").string()));
  Append(logs_ / "one" / "app" / "a.log", Lines(0, 3, "one "));
  ASSERT_TRUE(WaitForCount(3));
  fs::create_directories(logs_ / "two" / "app");
  // The directory exists before the file is written; give its watch a chance, then write.
  Append(logs_ / "two" / "app" / "b.log", Lines(0, 4, "two "));
  ASSERT_TRUE(WaitForCount(7));
  Append(logs_ / "two" / "app" / "b.log", Lines(4, 6, "two "));
  ASSERT_TRUE(WaitForCount(9));
  std::multiset<std::string> texts;
  for (const std::string& text : destination_->Texts()) texts.insert(text);
  for (const std::string& line : LineList(0, 6, "two ")) EXPECT_EQ(1u, texts.count(line)) << line;
  // A file beside the pattern is not followed.
  fs::create_directories(logs_ / "two" / "other");
  Append(logs_ / "two" / "other" / "c.log", "stray\n");
  Append(logs_ / "one" / "app" / "a.log", Lines(3, 4, "one "));
  ASSERT_TRUE(WaitForCount(10));
  EXPECT_EQ(0u, texts.count("stray"));
}

TEST_F(FLogCollectorExTest, BookmarksOfRemovedSectionsGoAndBadSectionsAreSkipped) {
  const fs::path log = logs_ / "app.log";
  Append(log, "");
  StartCollector(Section(logs_.string()) + "[filelog|broken]\ndirectory=\n");
  EXPECT_EQ(1u, static_cast<FLogCollectorEx&>(*collector_).SessionCount());
  Append(log, Lines(0, 2));
  ASSERT_TRUE(WaitForCount(2));
  collector_.reset();
  StartCollector("[filelog|app]\ndirectory=" + logs_.string() + "\nenabled=no\n");
  EXPECT_EQ(0u, static_cast<FLogCollectorEx&>(*collector_).SessionCount());
  EXPECT_TRUE(destination_->storage->GetBookmarks("filelog", "app").empty());
}

TEST_F(FLogCollectorExTest, ScanFailureKeepsTheBookmarksOfFilesNotFound) {
  const fs::path log = logs_ / "app.log";
  const std::string ini = ScanFailureSection();
  ASSERT_NO_FATAL_FAILURE(StartWithTheFileAwayWhileAScanFails());
  const auto file_rows = [&] {
    std::size_t rows = 0;
    for (const EventBookmark& row : destination_->storage->GetBookmarks("filelog", "app")) {
      rows += row.sourceId != "SESSION";
    }
    return rows;
  };
  EXPECT_EQ(1u, file_rows());
  // Back, with more lines: it resumes from its bookmark.
  Restart();
  fs::create_directories(dir_ / "other");
  fs::rename(dir_ / "app.log.away", log);
  Append(log, Lines(5, 8));
  StartCollector(ini);
  ASSERT_TRUE(WaitForCount(8));
  EXPECT_EQ(LineList(0, 8), destination_->Texts());
}

// A bookmark no file claimed at start is kept for the session: a file that comes into view later holding
// what it was made of is read on from it.
TEST_F(FLogCollectorExTest, AFileBackInViewAfterAScanFailureResumesFromItsKeptBookmark) {
  const fs::path log = logs_ / "app.log";
  ASSERT_NO_FATAL_FAILURE(StartWithTheFileAwayWhileAScanFails());
  fs::rename(dir_ / "app.log.away", log);
  Append(log, Lines(5, 8));
  ASSERT_TRUE(WaitForCount(8));
  Append(log, Lines(8, 9));
  ASSERT_TRUE(WaitForCount(9));
  EXPECT_EQ(LineList(0, 9), destination_->Texts());
}

// Continuous writing of numbered lines under real logrotate; the writer opens the file for every line, as
// a program that logs through short-lived handles does.
class LogrotateTest : public FLogCollectorExTest, public ::testing::WithParamInterface<const char*> {
 protected:
  // Every numbered line found in the files of the directory.
  std::multiset<int> LinesOnDisk() const {
    std::multiset<int> lines;
    for (const auto& entry : fs::directory_iterator(logs_)) {
      std::ifstream in(entry.path().string());
      std::string line;
      while (std::getline(in, line)) {
        if (!line.empty()) lines.insert(std::stoi(line));
      }
    }
    return lines;
  }
};

TEST_P(LogrotateTest, NoLineIsLostOrRepeatedOverTwentyRotations) {
  const std::string mode = GetParam();
  const fs::path log = logs_ / "app.log";
  Append(log, "");
  const fs::path conf = dir_ / "logrotate.conf";
  std::ofstream(conf.string()) << log.string() << " {\n  rotate 100\n  " << mode
                               << "\n  missingok\n  nocompress\n}\n";
  StartCollector(Section(logs_.string(), "app.log*"));

  const int kLines = 2000;
  const std::string script =
      "import os, sys, time\n"
      "for i in range(" +
      std::to_string(kLines) +
      "):\n"
      // Between logrotate's rename and its create the file is missing; creating it there would make
      // logrotate fail. The writer waits for logrotate's new file instead.
      "    while True:\n"
      "        try: fd = os.open(sys.argv[1], os.O_WRONLY | os.O_APPEND); break\n"
      "        except FileNotFoundError: time.sleep(0.001)\n"
      "    os.write(fd, b'%06d\\n' % i)\n"
      "    os.close(fd)\n"
      "    if i % 10 == 9: time.sleep(0.01)\n";
  pid_t writer;
  const std::string log_path = log.string();
  const char* argv[] = {"/usr/bin/python3", "-c", script.c_str(), log_path.c_str(), nullptr};
  ASSERT_EQ(0, posix_spawn(&writer, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ));
  int rotations = 0;
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    int status;
    const bool running = waitpid(writer, &status, WNOHANG) == 0;
    if (!running && rotations >= 20) break;
    if (!running) {
      // The writer was quicker than the rotations: rotate over the lines written so far and go on.
      writer = -1;
    }
    ASSERT_EQ(0, RunProgram({"/usr/sbin/logrotate", "-f", "-s", (dir_ / "state").string(), conf.string()}));
    ++rotations;
    if (writer < 0 && rotations >= 20) break;
  }
  ASSERT_GE(rotations, 20);

  const std::multiset<int> on_disk = LinesOnDisk();
  const bool complete = WaitFor(
      [&] {
        std::set<int> got;
        for (const std::string& text : destination_->Texts()) got.insert(std::stoi(text));
        for (int line : on_disk) {
          if (got.count(line) == 0) return false;
        }
        return true;
      },
      std::chrono::milliseconds(15000));
  std::map<int, int> counts;
  for (const std::string& text : destination_->Texts()) ++counts[std::stoi(text)];
  std::vector<int> repeated, missing;
  for (const auto& count : counts) {
    if (count.second > 1) repeated.push_back(count.first);
  }
  for (int line : on_disk) {
    if (counts.count(line) == 0) missing.push_back(line);
  }
  EXPECT_TRUE(complete);
  EXPECT_TRUE(repeated.empty()) << repeated.size() << " repeated, first "
                                << (repeated.empty() ? -1 : repeated.front());
  EXPECT_TRUE(missing.empty()) << missing.size() << " missing, first "
                               << (missing.empty() ? -1 : missing.front());
  if (mode == "create") {
    // Nothing is lost by a rename: every line written is on disk and collected.
    EXPECT_EQ(static_cast<std::size_t>(kLines), counts.size());
  } else {
    // copytruncate itself drops what is written between its copy and its truncation; what is collected is
    // all that reached the disk and nothing else.
    for (const auto& count : counts) EXPECT_LT(count.first, kLines);
    RecordProperty("lines_lost_by_copytruncate", kLines - static_cast<int>(on_disk.size()));
  }
}

INSTANTIATE_TEST_SUITE_P(Create, LogrotateTest, ::testing::Values("create"));
INSTANTIATE_TEST_SUITE_P(CopyTruncate, LogrotateTest, ::testing::Values("copytruncate"));

// Changes lost to an overflow of the kernel's event queue lose no line: after the overflow every followed
// file is read to its end, a file rotated out of view included, and files created meanwhile are read whole.
TEST_F(FLogCollectorExTest, QueueOverflowLosesNoLine) {
  const long limit = monitor_test::QueueLimit();
  if (limit <= 0 || limit > (1L << 20)) GTEST_SKIP() << "inotify queue limit " << limit;
  const fs::path log = logs_ / "app.log";
  const fs::path other = logs_ / "other.log";
  Append(log, "");
  Append(other, "");
  StartCollector(Section(logs_.string()));
  Append(log, Lines(0, 10));
  Append(other, Lines(0, 10, "other "));
  ASSERT_TRUE(WaitForCount(20));

  // Made before the monitor is held: while it is, nothing may allocate.
  monitor_test::EventFlood flood(logs_);
  const std::string rotated = (logs_ / "app.log.1").string();
  const std::string created = (logs_ / "new.log").string();
  const std::string app_lines = Lines(10, 20), new_app_lines = Lines(20, 30);
  const std::string other_lines = Lines(10, 20, "other "), new_lines = Lines(0, 10, "new ");
  monitor_test::MonitorPause pause;
  ASSERT_GT(pause.Hold(), 0);
  const bool flooded = flood.Run(limit);
  // Lost: lines appended, a rotation out of view with lines after it, a new file.
  const bool written =
      monitor_test::AppendRaw(log.string(), app_lines) &&
      monitor_test::AppendRaw(other.string(), other_lines) && ::rename(log.c_str(), rotated.c_str()) == 0 &&
      monitor_test::AppendRaw(log.string(), new_app_lines) && monitor_test::AppendRaw(created, new_lines);
  pause.Release();
  ASSERT_TRUE(flooded);
  ASSERT_TRUE(written);

  std::vector<std::string> expected = LineList(0, 30);
  for (const std::string& line : LineList(0, 20, "other ")) expected.push_back(line);
  for (const std::string& line : LineList(0, 10, "new ")) expected.push_back(line);
  std::sort(expected.begin(), expected.end());
  const auto sorted = [&] {
    std::vector<std::string> texts = destination_->Texts();
    std::sort(texts.begin(), texts.end());
    return texts;
  };
  WaitFor([&] { return destination_->Texts().size() >= expected.size(); });
  EXPECT_EQ(expected, sorted());
}

// A file moved out of the directory, with lines written after the move, while the changes were lost to an
// overflow: it is read to its end all the same.
TEST_F(FLogCollectorExTest, QueueOverflowLosesNoLineOfAFileMovedOutOfTheDirectory) {
  const long limit = monitor_test::QueueLimit();
  if (limit <= 0 || limit > (1L << 20)) GTEST_SKIP() << "inotify queue limit " << limit;
  const fs::path log = logs_ / "app.log";
  fs::create_directories(dir_ / "old");
  Append(log, "");
  StartCollector(Section(logs_.string()));
  Append(log, Lines(0, 10));
  ASSERT_TRUE(WaitForCount(10));

  // Made before the monitor is held: while it is, nothing may allocate.
  monitor_test::EventFlood flood(logs_);
  const std::string moved = (dir_ / "old" / "app.log.1").string();
  const std::string lines = Lines(10, 20);
  const int fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_LE(0, fd);
  monitor_test::MonitorPause pause;
  ASSERT_GT(pause.Hold(), 0);
  const bool flooded = flood.Run(limit);
  const bool written = ::rename(log.c_str(), moved.c_str()) == 0 &&
                       ::write(fd, lines.data(), lines.size()) == static_cast<ssize_t>(lines.size());
  pause.Release();
  ::close(fd);
  ASSERT_TRUE(flooded);
  ASSERT_TRUE(written);
  WaitFor([&] { return destination_->Texts().size() >= 20; });
  std::vector<std::string> texts = destination_->Texts();
  std::sort(texts.begin(), texts.end());
  std::vector<std::string> expected = LineList(0, 20);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(expected, texts);
}

}  // namespace
