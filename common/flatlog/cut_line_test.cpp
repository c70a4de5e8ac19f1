// Lines that their writer cuts between two writes, in both file collectors: they arrive whole and once,
// also when a copy-and-truncate rotation comes between the parts, and a line that stays cut still arrives.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <boost/filesystem/operations.hpp>
#include <chrono>
#include <fstream>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "common/core/config.h"
#include "common/core/log_extractor.h"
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
// The test names print the parameters: by name, the same in every build.
void PrintTo(const Collector& collector, std::ostream* os) { *os << collector.name; }

// A section "app" following the directory `logs_` (include=app.log*), with one of the two collectors.
class CutLineFixture : public ::testing::Test {
 protected:
  virtual bool Globbing() const = 0;

  void SetUp() override {
    RegisterFLogEvent();
    fs::create_directories(logs_);
    destination_.reset(new TestDestination(dir_ / "store.db"));
  }
  void TearDown() override { Stop(); }

  void Start(const std::string& settings = "") {
    const Config config{
        UTF8String("[filelog|app]\ndirectory=" + logs_.string() + "\ninclude=app.log*\n" + settings)};
    if (Globbing()) {
      collector_.reset(new FLogCollectorEx(dir_.path()));
    } else {
      collector_ = FLogCollectorFactory().Create();
    }
    collector_->RemoveUnusedBookmarks(config, destination_->storage.get());
    collector_->ConfigureAndStart(config, destination_->Factory(), destination_->queue.get());
  }

  void Stop() {
    if (collector_) collector_->StopIfStarted();
    collector_.reset();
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

  // Lines 0 to `lines` of app.log read, and the file copied to app.log.1, which is taken for its copy.
  void ReadThenCopy(int lines, testing_util::LogCapture& capture) {
    const fs::path log = logs_ / "app.log";
    Append(log, "");
    Start();
    Append(log, Lines(0, lines));
    ASSERT_TRUE(WaitForCount(static_cast<std::size_t>(lines)));
    fs::copy_file(log, logs_ / "app.log.1");
    ASSERT_TRUE(WaitFor([&] { return capture.Contains("app.log.1' is a copy of"); }));
  }

  bool WaitForCount(std::size_t count) {
    return WaitFor([&] { return destination_->Texts().size() >= count; });
  }

  testing_util::TempDir dir_;
  fs::path logs_ = dir_ / "logs";
  std::unique_ptr<TestDestination> destination_;
  EventCollector::Ptr collector_;
};

class CutLineTest : public CutLineFixture, public ::testing::WithParamInterface<Collector> {
 protected:
  bool Globbing() const override { return GetParam().globbing; }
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

// Many files of the section end inside a line at once, while another file is written: no pass waits for
// the rest of a line (the section's other files would wait behind it), neither the one that meets a cut line
// nor the one that delivers it as it stands, in files followed before and in new ones. Every line arrives
// whole and once.
TEST_P(CutLineTest, FilesEndingInsideALineAreNotWaitedFor) {
  const int kFiles = 40;
  const auto file = [this](const std::string& kind, int i) {
    return logs_ / ("app.log." + kind + std::to_string(i));
  };
  const auto cut = [](const std::string& kind, int i) { return "cut line of " + kind + std::to_string(i); };
  const std::uint64_t waits = LogExtractor::WaitsMade();
  Append(logs_ / "app.log", "");
  Start();
  std::vector<std::string> expected;
  for (int i = 0; i < kFiles; ++i) {
    Append(file("old", i), Lines(i, i + 1));
    expected.push_back(LineList(i, i + 1).front());
  }
  ASSERT_TRUE(WaitForCount(expected.size()));

  int busy = 1000;
  const auto write_busy = [&] {
    for (int i = 0; i < 5; ++i, ++busy) {
      Append(logs_ / "app.log", Lines(busy, busy + 1));
      expected.push_back(LineList(busy, busy + 1).front());
    }
  };
  write_busy();
  for (int i = 0; i < kFiles; ++i) {
    Append(file("old", i), cut("old", i));
    expected.push_back(cut("old", i));
  }
  write_busy();
  for (int i = 0; i < kFiles; ++i) {
    Append(file("new", i), Lines(2000 + i, 2001 + i) + cut("new", i));
    expected.push_back(LineList(2000 + i, 2001 + i).front());
    expected.push_back(cut("new", i));
  }
  write_busy();
  ASSERT_TRUE(WaitForCount(expected.size()));
  Stop();
  std::vector<std::string> texts = destination_->Texts();
  std::sort(texts.begin(), texts.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(expected, texts);
  EXPECT_EQ(0u, LogExtractor::WaitsMade() - waits);
}

// Cut lines held in the shapes their writers make, in both collectors: a file's second cut line, after its
// first arrived whole; a line that grows in parts, each within the hold's time of the last but over more
// than that in all; an entry longer than one piece, with a marker other than a line start, whose held rest
// is read again before its end arrives; cut lines in two files at once. Each line arrives whole and once,
// a line that stays cut as it stands once the hold's time has passed.
//
// A pass may also come late: the store is full (its gate paused, as on a slow or backed-up host), so that
// passes wait at its start and look at the hold's time only once the gate opens. A file may leave the view
// and come back while the pass that reads it to its end waits there.
enum class Act {
  kAppend,      // the text to the file
  kMove,        // the file to the name in the text
  kPause,       // the gate
  kPassAtGate,  // waits until a pass waits at the paused gate
  kResume,      // the gate
};
struct HoldStep {
  const char* file;
  std::string text;
  std::size_t stored;        // done once this many texts are stored
  std::chrono::seconds gap;  // and this long after that
  Act act = Act::kAppend;
};
struct HoldCase {
  const char* name;
  std::string settings;
  std::vector<HoldStep> steps;
  std::vector<std::string> expected;
};

void PrintTo(const HoldCase& c, std::ostream* os) { *os << c.name; }

const std::string kLongEntry = "2026-12-13T10:00:00Z host app: long " + std::string(20000, 'x');

const HoldCase kHoldCases[] = {
    {"SecondCutLine",
     "",
     {{"app.log", Lines(0, 3) + "first cut", 0, std::chrono::seconds(0)},
      {"app.log", " rest\n" + Lines(3, 4) + "second cut", 3, std::chrono::seconds(0)}},
     {LineList(0, 1)[0], LineList(1, 2)[0], LineList(2, 3)[0], "first cut rest", LineList(3, 4)[0],
      "second cut"}},
    {"GrowingLine",
     "",
     {{"app.log", Lines(0, 1) + "part1", 0, std::chrono::seconds(0)},
      {"app.log", " part2", 1, std::chrono::seconds(3)},
      {"app.log", " rest\n" + Lines(1, 2), 1, std::chrono::seconds(3)}},
     {LineList(0, 1)[0], "part1 part2 rest", LineList(1, 2)[0]}},
    // The line written to the other file is read after the pass over the growth written before it.
    {"LongEntryWithAMarker",
     "event_marker=^2026-\n",
     {{"app.log", Lines(0, 1) + kLongEntry, 0, std::chrono::seconds(0)},
      {"app.log", " more", 2, std::chrono::seconds(0)},
      {"app.log.2", Lines(1, 2), 2, std::chrono::seconds(0)},
      {"app.log", " end\n" + Lines(2, 3), 3, std::chrono::seconds(0)}},
     {LineList(0, 1)[0], kLongEntry.substr(0, LogExtractor::kMaxEntryChars), LineList(1, 2)[0],
      kLongEntry.substr(LogExtractor::kMaxEntryChars) + " more end", LineList(2, 3)[0]}},
    {"TwoFiles",
     "",
     {{"app.log", Lines(0, 1) + "cut in one", 0, std::chrono::seconds(0)},
      {"app.log.2", Lines(1, 2) + "cut in two", 0, std::chrono::seconds(0)}},
     {LineList(0, 1)[0], "cut in one", LineList(1, 2)[0], "cut in two"}},
    // The line grew while the store was full: the pass that comes once the hold's time is over finds it
    // longer than it was held and holds it again, for its rest. A line written to the other file, read
    // after that pass, tells that it is over.
    {"GrowingLineMetByALatePass",
     "",
     {{"app.log", Lines(0, 1) + "part1", 0, std::chrono::seconds(0)},
      {nullptr, "", 1, std::chrono::seconds(0), Act::kPause},
      {"app.log", " part2", 1, std::chrono::seconds(0)},
      {nullptr, "", 1, CutLineHold::kHold, Act::kPassAtGate},
      {nullptr, "", 1, std::chrono::seconds(0), Act::kResume},
      {"app.log.2", Lines(1, 2), 1, std::chrono::seconds(0)},
      {"app.log", " rest\n", 2, std::chrono::seconds(0)}},
     {LineList(0, 1)[0], LineList(1, 2)[0], "part1 part2 rest"}},
    // Held after the whole lines read before it in the same pass, and unchanged: the first pass that
    // comes once the hold's time is over, late, delivers it as it stands; what is written after it is a
    // line of its own.
    {"LineLeftCutMetByALatePass",
     "",
     {{"app.log", Lines(0, 3) + "cut", 0, std::chrono::seconds(0)},
      {nullptr, "", 3, std::chrono::seconds(0), Act::kPause},
      {nullptr, "", 3, CutLineHold::kHold, Act::kPassAtGate},
      {nullptr, "", 3, std::chrono::seconds(0), Act::kResume},
      {"app.log.2", Lines(3, 4), 3, std::chrono::seconds(0)},
      {"app.log", "rest\n", 4, std::chrono::seconds(0)}},
     {LineList(0, 1)[0], LineList(1, 2)[0], LineList(2, 3)[0], "cut", LineList(3, 4)[0], "rest"}},
    // Moved out of view and back while the pass that reads it to its end waits at the gate: followed as
    // before, its cut lines held again.
    {"FileBackInView",
     "",
     {{"app.log", Lines(0, 1), 0, std::chrono::seconds(0)},
      {nullptr, "", 1, std::chrono::seconds(0), Act::kPause},
      {"app.log", "moved.log", 1, std::chrono::seconds(0), Act::kMove},
      {nullptr, "", 1, std::chrono::seconds(0), Act::kPassAtGate},
      {"moved.log", "app.log", 1, std::chrono::seconds(0), Act::kMove},
      {nullptr, "", 1, std::chrono::seconds(0), Act::kResume},
      {"app.log", Lines(1, 2), 1, std::chrono::seconds(0)},
      {"app.log", "part1", 2, std::chrono::seconds(0)},
      {"app.log.2", Lines(2, 3), 2, std::chrono::seconds(0)},
      {"app.log", " rest\n", 3, std::chrono::seconds(0)}},
     {LineList(0, 1)[0], LineList(1, 2)[0], LineList(2, 3)[0], "part1 rest"}},
};

class CutLineHoldTest : public CutLineFixture,
                        public ::testing::WithParamInterface<std::tuple<Collector, HoldCase>> {
 protected:
  bool Globbing() const override { return std::get<0>(GetParam()).globbing; }
};

INSTANTIATE_TEST_SUITE_P(Shapes, CutLineHoldTest,
                         ::testing::Combine(::testing::ValuesIn(kCollectors),
                                            ::testing::ValuesIn(kHoldCases)),
                         [](const ::testing::TestParamInfo<std::tuple<Collector, HoldCase>>& info) {
                           return std::string(std::get<1>(info.param).name) +
                                  (std::get<0>(info.param).globbing ? "Globbing" : "OneDirectory");
                         });

TEST_P(CutLineHoldTest, EachLineArrivesWholeAndOnce) {
  const HoldCase& c = std::get<1>(GetParam());
  // What a pass says when it waits at the paused gate.
  const std::string kSuspended = "Collection of new events from files is suspended.";
  testing_util::DebugLevel debug;
  testing_util::LogCapture capture;
  // A writer held up beyond the hold's time between two parts of its line (a busy machine) has its line
  // sent in parts, as it should be: the case starts over in a new directory.
  for (int attempt = 1;; ++attempt) {
    SCOPED_TRACE("attempt " + std::to_string(attempt));
    for (const HoldStep& step : c.steps) {
      if (step.act == Act::kAppend) Append(logs_ / step.file, "");
    }
    Start(c.settings);
    bool in_time = true;
    // The last write, or the opening of the gate, which lets the passes that waited look at the line.
    auto last_write = std::chrono::steady_clock::now();
    std::size_t waited_at_gate = 0;
    for (const HoldStep& step : c.steps) {
      ASSERT_TRUE(WaitForCount(step.stored));
      std::this_thread::sleep_for(step.gap);
      const auto begun = std::chrono::steady_clock::now();
      switch (step.act) {
        case Act::kAppend:
          Append(logs_ / step.file, step.text);
          if (std::chrono::steady_clock::now() - last_write >= CutLineHold::kHold) in_time = false;
          last_write = begun;
          break;
        case Act::kMove:
          fs::rename(logs_ / step.file, logs_ / step.text);
          break;
        case Act::kPause:
          waited_at_gate = capture.Count(kSuspended);
          destination_->gate.Pause();
          break;
        case Act::kPassAtGate:
          ASSERT_TRUE(WaitFor([&] { return capture.Count(kSuspended) > waited_at_gate; }));
          break;
        case Act::kResume:
          destination_->gate.Resume();
          last_write = begun;
          break;
      }
    }
    ASSERT_TRUE(WaitForCount(c.expected.size())) << ::testing::PrintToString(destination_->Texts());
    Stop();
    std::vector<std::string> texts = destination_->Texts();
    if (in_time || attempt == 3) {
      std::sort(texts.begin(), texts.end());
      std::vector<std::string> expected = c.expected;
      std::sort(expected.begin(), expected.end());
      EXPECT_EQ(expected, texts);
      return;
    }
    logs_ = dir_ / ("logs-" + std::to_string(attempt));
    fs::create_directories(logs_);
    destination_.reset(new TestDestination(dir_ / ("store-" + std::to_string(attempt) + ".db")));
  }
}

// A copy of the first content has been read to its end, past all that the followed file holds once it was
// truncated and written again; the new content begins like the old one, but none of it has been read: the
// reading of the followed file starts at its first byte.
TEST_P(CutLineTest, ACopyOfTheLastContentPlacesNothingInTheNextThatBeginsAlike) {
  testing_util::DebugLevel debug;
  testing_util::LogCapture capture;
  const fs::path log = logs_ / "app.log";
  ASSERT_NO_FATAL_FAILURE(ReadThenCopy(5, capture));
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
  ASSERT_NO_FATAL_FAILURE(ReadThenCopy(10, capture));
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
