// Lines that their writer cuts between two writes, in both file collectors: they arrive whole and once,
// also when a copy-and-truncate rotation comes between the parts, and a line that stays cut still arrives.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <boost/filesystem/operations.hpp>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "common/core/config.h"
#include "common/flatlog/cut_line_hold.h"
#include "common/flatlog/flog_collector.h"
#include "common/flatlog/flog_collector_ex.h"
#include "common/flatlog/flog_event.h"
#include "common/flatlog/flog_test_destination.h"
#include "common/utils/testing/log_capture.h"
#include "common/utils/testing/temp_dir.h"

namespace cut_line_testing {

namespace fs = boost::filesystem;
using flatlog_testing::TestDestination;
using flatlog_testing::WaitFor;

void Append(const fs::path& path, const std::string& text) {
  std::ofstream(path.string(), std::ios::binary | std::ios::app) << text;
}

std::string Lines(int from, int to) {
  std::string text;
  for (int i = from; i < to; ++i)
    text += "2026-12-13T10:00:00Z host app: seq-" + std::to_string(i) + " xxx\n";
  return text;
}

std::vector<std::string> LineList(int from, int to) {
  std::vector<std::string> lines;
  for (int i = from; i < to; ++i)
    lines.push_back("2026-12-13T10:00:00Z host app: seq-" + std::to_string(i) + " xxx");
  return lines;
}

struct Collector {
  const char* name;
  bool globbing;
};
const Collector kCollectors[] = {{"globbing", true}, {"one-directory", false}};

class CutLineTest : public ::testing::TestWithParam<Collector> {
 protected:
  void SetUp() override {
    RegisterFLogEvent();
    fs::create_directories(logs_);
    destination_.reset(new TestDestination(dir_ / "store.db"));
  }
  void TearDown() override {
    if (collector_) collector_->StopIfStarted();
    collector_.reset();
    destination_.reset();
  }

  void Start() {
    const Config config{UTF8String("[filelog|app]\ndirectory=" + logs_.string() + "\ninclude=app.log*\n")};
    if (GetParam().globbing) {
      collector_.reset(new FLogCollectorEx(dir_.path()));
    } else {
      collector_ = FLogCollectorFactory().Create();
    }
    collector_->RemoveUnusedBookmarks(config, destination_->storage.get());
    collector_->ConfigureAndStart(config, destination_->Factory(), destination_->queue.get());
  }

  // Ten whole lines and the first part of "seq-4669", read: the reading of the lines before the cut one
  // has ended when they are stored (they leave in one batch at the end of the pass), so that what the test
  // writes next comes after a pass that met the cut line.
  void StartWithACutLine(const fs::path& log) {
    Append(log, "");
    Start();
    Append(log, Lines(0, 10) + "2026-12-13T10:00:00Z host app: seq-4");
    ASSERT_TRUE(WaitForCount(10));
  }

  bool WaitForCount(std::size_t count) {
    return WaitFor([&] { return destination_->Texts().size() >= count; });
  }

  testing_util::TempDir dir_;
  const fs::path logs_ = dir_ / "logs";
  std::unique_ptr<TestDestination> destination_;
  EventCollector::Ptr collector_;
};

INSTANTIATE_TEST_SUITE_P(BothCollectors, CutLineTest, ::testing::ValuesIn(kCollectors),
                         [](const ::testing::TestParamInfo<Collector>& info) {
                           return std::string(info.param.globbing ? "Globbing" : "OneDirectory");
                         });

TEST_P(CutLineTest, ALineWhoseRestComesAfterAPassArrivesWhole) {
  const fs::path log = logs_ / "app.log";
  ASSERT_NO_FATAL_FAILURE(StartWithACutLine(log));
  Append(log, "669 xxx\n" + Lines(10, 12));
  ASSERT_TRUE(WaitForCount(13));
  std::vector<std::string> expected = LineList(0, 10);
  expected.push_back("2026-12-13T10:00:00Z host app: seq-4669 xxx");
  for (const std::string& line : LineList(10, 12)) expected.push_back(line);
  EXPECT_EQ(expected, destination_->Texts());
}

// copytruncate's order: the copy, made after the writer finished the line, holds it whole; the followed
// file is truncated and written again. The line comes whole from the copy, and nothing twice.
TEST_P(CutLineTest, ALineCutWhenItsFileIsCopiedAndTruncatedArrivesWholeFromTheCopy) {
  const fs::path log = logs_ / "app.log";
  ASSERT_NO_FATAL_FAILURE(StartWithACutLine(log));
  Append(log, "669 xxx\n");
  fs::copy_file(log, logs_ / "app.log.1");
  ASSERT_EQ(0, ::truncate(log.c_str(), 0));
  Append(log, Lines(10, 12));
  ASSERT_TRUE(WaitForCount(13));
  std::vector<std::string> texts = destination_->Texts();
  std::vector<std::string> expected = LineList(0, 12);
  expected.push_back("2026-12-13T10:00:00Z host app: seq-4669 xxx");
  std::sort(texts.begin(), texts.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(expected, texts);
}

// A last line without a line feed, in a file that no longer changes, arrives as it stands once it has
// been held for the hold's time; a file that leaves the view is read to its end at once, cut line included.
TEST_P(CutLineTest, ALineThatStaysCutArrivesAsItStandsOnce) {
  const fs::path log = logs_ / "app.log";
  Append(log, "");
  Start();
  const auto written = std::chrono::steady_clock::now();
  Append(log, Lines(0, 3) + "last line");
  ASSERT_TRUE(WaitForCount(4));
  EXPECT_GE(std::chrono::steady_clock::now() - written, CutLineHold::kHold);
  std::vector<std::string> expected = LineList(0, 3);
  expected.push_back("last line");
  EXPECT_EQ(expected, destination_->Texts());

  Append(log, "\n" + Lines(3, 5) + "cut when moved away");
  ASSERT_TRUE(WaitForCount(6));
  fs::rename(log, dir_ / "moved.log");
  ASSERT_TRUE(WaitForCount(7));
  for (const std::string& line : LineList(3, 5)) expected.push_back(line);
  expected.push_back("cut when moved away");
  EXPECT_EQ(expected, destination_->Texts());
}

// A copy of the first content has been read to its end, past all that the followed file holds once it was
// truncated and written again; the new content begins like the old one, but none of it has been read: the
// reading of the followed file starts at its first byte.
TEST_P(CutLineTest, ACopyOfTheLastContentPlacesNothingInTheNextThatBeginsAlike) {
  testing_util::DebugLevel debug;
  testing_util::LogCapture capture;
  const fs::path log = logs_ / "app.log";
  Append(log, "");
  Start();
  Append(log, Lines(0, 5));
  ASSERT_TRUE(WaitForCount(5));
  fs::copy_file(log, logs_ / "app.log.1");
  ASSERT_TRUE(WaitFor([&] { return capture.Contains("app.log.1' is a copy of"); }));
  // The followed file's next pass finds it truncated and holding the first bytes its first line shares
  // with the old content's first line.
  destination_->gate.Pause();
  ASSERT_EQ(0, ::truncate(log.c_str(), 0));
  Append(log, "2026-12-13T10:00:00Z host app: seq-");
  destination_->gate.Resume();
  ASSERT_TRUE(WaitFor([&] {
    return capture.Contains("app.log' was truncated or rewritten") ||
           capture.Contains("The content of '" + log.string() + "' before byte");
  }));
  Append(log, "9 xxx\n" + Lines(10, 11));
  ASSERT_TRUE(WaitForCount(7));
  std::vector<std::string> expected = LineList(0, 5);
  expected.push_back("2026-12-13T10:00:00Z host app: seq-9 xxx");
  expected.push_back(LineList(10, 11).front());
  EXPECT_EQ(expected, destination_->Texts());
}

// A program that writes the same first lines after each restart: its second content begins like the first
// one, which was read whole, and is copied and truncated after two of its lines were read. The copy holds
// the first content's bytes where that one's reading ended, but only what was read of its own content
// counts: it is read from the end of the two lines, and each of its other lines arrives once.
TEST_P(CutLineTest, ACopyOfAContentThatBeginsLikeTheLastReadOneReadsOnFromItsOwnContent) {
  testing_util::DebugLevel debug;
  testing_util::LogCapture capture;
  const fs::path log = logs_ / "app.log";
  Append(log, "");
  Start();
  Append(log, Lines(0, 10));
  ASSERT_TRUE(WaitForCount(10));
  fs::copy_file(log, logs_ / "app.log.1");
  ASSERT_TRUE(WaitFor([&] { return capture.Contains("app.log.1' is a copy of"); }));
  ASSERT_EQ(0, ::truncate(log.c_str(), 0));
  Append(log, Lines(0, 2));
  ASSERT_TRUE(WaitForCount(12));
  // The rest of the second content is written, copied and truncated away before the followed file is read
  // again.
  destination_->gate.Pause();
  Append(log, Lines(2, 10) + Lines(10, 12));
  fs::copy_file(log, logs_ / "app.log.2");
  ASSERT_EQ(0, ::truncate(log.c_str(), 0));
  destination_->gate.Resume();
  // The copy's last line comes after all the copy holds.
  const std::string last = LineList(11, 12).front();
  ASSERT_TRUE(WaitFor([&] {
    const std::vector<std::string> texts = destination_->Texts();
    return std::find(texts.begin(), texts.end(), last) != texts.end();
  }));
  std::vector<std::string> expected = LineList(0, 10);
  for (const std::string& line : LineList(0, 12)) expected.push_back(line);
  EXPECT_EQ(expected, destination_->Texts());
}

}  // namespace cut_line_testing
