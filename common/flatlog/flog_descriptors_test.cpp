/*
 * Exercises FLogDescriptors with fixed or adjustable limit functions and, for reporting, a clock
 * moved by hand. The tests cover the share left after the reserve, refusal of opens beyond it, the
 * order in which holders give descriptors up, how waiting files keep descriptors from other opens,
 * how many descriptors they lack, and the sequence of error, summaries and end line. Opens use a
 * real temporary file, and the tests that open descriptors close them all.
 */
#include "common/flatlog/flog_descriptors.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <limits>
#include <vector>

#include "common/utils/testing/log_capture.h"
#include "common/utils/testing/temp_dir.h"

namespace {

TEST(FLogDescriptorsTest, FollowedFilesLeaveAReserveOfTheLimit) {
  struct Case {
    std::uint64_t limit;
    std::uint64_t share;
  };
  // Worked shares: 64 and 100 lose half. 128 and 256 lose the minimum of 64. 1024 loses an eighth,
  // 128. 8192 and 65536 lose the cap of 256.
  const Case cases[] = {
      {0, 0},
      {64, 32},
      {100, 50},
      {128, 64},
      {256, 192},
      {1024, 896},
      {8192, 7936},
      {65536, 65280},
      {std::numeric_limits<std::uint64_t>::max(), std::numeric_limits<std::uint64_t>::max()},
  };
  for (const Case& c : cases) {
    FLogDescriptors descriptors([&c] { return c.limit; });
    EXPECT_EQ(c.share, descriptors.Share()) << c.limit;
  }
}

TEST(FLogDescriptorsTest, OpensNoMoreThanTheShareUntilADescriptorIsFreeOrTheLimitRises) {
  testing_util::TempDir dir;
  const std::string path = (dir / "app.log").string();
  testing_util::WriteFile(path, "line\n");
  // The lambda reads the atomic on each Share call, so raising it later takes effect on the next
  // Open.
  std::atomic<std::uint64_t> limit(128);
  FLogDescriptors descriptors([&limit] { return limit.load(); });

  std::vector<int> held;
  // A limit of 128 leaves a share of 64.
  for (int i = 0; i < 64; ++i) {
    held.push_back(descriptors.Open(path));
    ASSERT_GE(held.back(), 0);
  }
  EXPECT_EQ(64u, descriptors.held());
  errno = 0;
  EXPECT_EQ(-1, descriptors.Open(path));
  EXPECT_EQ(EMFILE, errno);
  EXPECT_TRUE(FLogDescriptors::IsShortage(errno));
  EXPECT_EQ(64u, descriptors.held());

  // Closing one descriptor frees exactly one slot.
  descriptors.Close(held.back());
  held.pop_back();
  held.push_back(descriptors.Open(path));
  EXPECT_GE(held.back(), 0);
  EXPECT_EQ(-1, descriptors.Open(path));

  // A limit of 256 gives a share of 192.
  limit = 256;
  held.push_back(descriptors.Open(path));
  EXPECT_GE(held.back(), 0);

  // A failed open gives its descriptor back to the share.
  errno = 0;
  EXPECT_EQ(-1, descriptors.Open((dir / "missing.log").string()));
  EXPECT_EQ(ENOENT, errno);
  // The 64 from before plus the one opened after the rise; the failed open is not counted.
  EXPECT_EQ(65u, descriptors.held());
  for (int fd : held) descriptors.Close(fd);
  EXPECT_EQ(0u, descriptors.held());
}

// A clock the test moves by hand.
struct FLogDescriptorsTestClock {
  // Starts an hour after the clock's epoch and moves only when a test adds to it.
  FLogDescriptors::Clock::time_point now{std::chrono::hours(1)};
  FLogDescriptors::ClockFunction Function() {
    return [this] { return now; };
  }
};

TEST(FLogDescriptorsTest, ReportsAShortageOnceThenSummariesUntilNoFileHasWaitedForTheQuietTime) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  testing_util::LogCapture log;
  FLogDescriptorsTestClock clock;
  FLogDescriptors descriptors([] { return std::uint64_t(1024); }, clock.Function());
  const char* const kError = "Too many open files: the limit of open file descriptors is 1024";
  const char* const kSummary = "Log files still wait for a file descriptor: ";
  const char* const kEnd = "Every log file that waited for a file descriptor is open.";
  int session_a = 0;
  int session_b = 0;

  descriptors.Report();
  EXPECT_EQ(0u, log.Count(kError));

  // The error counts the files that wait when the step that found them waiting reports.
  descriptors.Wait(&session_a, L"/logs/a.log");
  // Waiting twice for the same owner and path keeps one entry, while the same path from another
  // session is a separate entry: three in all.
  descriptors.Wait(&session_a, L"/logs/a.log");
  clock.now += milliseconds(999);
  descriptors.Wait(&session_b, L"/logs/a.log");
  descriptors.Wait(&session_b, L"/logs/b.log");
  EXPECT_EQ(3u, descriptors.waiting());
  clock.now += milliseconds(1);
  // One second after the first wait. The error logged here sets the start of the shortage.
  descriptors.Report();
  ASSERT_EQ(1u, log.Count(kError));
  EXPECT_TRUE(log.Contains("and 3 log files wait for a descriptor"));
  for (const auto& line : log.Lines()) {
    if (line.message.find(kError) != std::string::npos) {
      EXPECT_EQ(Logger::kError, line.level);
    }
  }

  // The same shortage: no second error while files wait, also when more come; a summary once per interval.
  clock.now += seconds(10);
  // session_a's a.log has waited since the start: 999 ms, then 1 ms, then 10 s.
  descriptors.Done(&session_a, L"/logs/a.log");  // waited 11 s
  descriptors.Wait(&session_a, L"/logs/c.log");
  // The error was logged one second in; this lands 1 ms short of a summary interval after it.
  clock.now += FLogDescriptors::kSummaryInterval - seconds(10) - milliseconds(1);
  descriptors.Report();
  EXPECT_EQ(0u, log.Count(kSummary));
  clock.now += milliseconds(1);
  descriptors.Report();
  // A second call at the same moment adds nothing.
  descriptors.Report();
  ASSERT_EQ(1u, log.Count(kSummary));
  // session_b's files have waited since 999 ms in, so 300.001 s, shown in whole seconds as 300.
  EXPECT_TRUE(
      log.Contains("3 wait now, the longest for 300 s; 1 waits ended since the last report, the "
                   "longest after 11 s."));
  for (const auto& line : log.Lines()) {
    if (line.message.find(kSummary) != std::string::npos) {
      EXPECT_EQ(Logger::kWarng, line.level);
    }
  }
  clock.now += FLogDescriptors::kSummaryInterval - milliseconds(1);
  descriptors.Report();
  EXPECT_EQ(1u, log.Count(kSummary));
  clock.now += milliseconds(1);
  descriptors.Report();
  EXPECT_EQ(2u, log.Count(kSummary));
  // No wait ended in the second interval, so both numbers are back to zero.
  EXPECT_TRUE(log.Contains("0 waits ended since the last report, the longest after 0 s."));

  // No file waits: the shortage ends once none has waited for the quiet time; a file that waits before is
  // part of it.
  descriptors.Forget(&session_b);
  descriptors.Done(&session_a, L"/logs/c.log");
  EXPECT_EQ(0u, descriptors.waiting());
  clock.now += FLogDescriptors::kQuietTime - milliseconds(1);
  descriptors.Report();
  EXPECT_EQ(0u, log.Count(kEnd));
  // d.log waits within the quiet time, so the shortage goes on. Its Done then restarts the quiet
  // time at 633 s less 1 ms.
  descriptors.Wait(&session_a, L"/logs/d.log");
  clock.now += seconds(2);
  descriptors.Report();
  descriptors.Done(&session_a, L"/logs/d.log");
  clock.now += FLogDescriptors::kQuietTime - milliseconds(1);
  descriptors.Report();
  EXPECT_EQ(0u, log.Count(kEnd));
  EXPECT_EQ(1u, log.Count(kError));
  clock.now += milliseconds(1);
  descriptors.Report();
  descriptors.Report();
  ASSERT_EQ(1u, log.Count(kEnd));
  // From the error at 1 s to the last wait's end at 633 s less 1 ms is 631.999 s, shown as 631.
  EXPECT_TRUE(log.Contains("The shortage lasted 631 s; the longest wait was 600 s."));

  // A new shortage is reported again.
  descriptors.Wait(&session_a, L"/logs/e.log");
  // reported_ was reset at the end line, so this wait starts a new shortage with a new error.
  descriptors.Report();
  EXPECT_EQ(2u, log.Count(kError));
  EXPECT_TRUE(log.Contains("and 1 log files wait for a descriptor"));
}

TEST(FLogDescriptorsTest, FilesTakeTurnsIdleOnesFirstThenThoseWhoseTurnIsOver) {
  using std::chrono::milliseconds;
  const FLogDescriptors::Clock::time_point now{std::chrono::hours(1)};
  const auto ago = [&now](milliseconds d) { return now - d; };
  const milliseconds idle = FLogDescriptors::kIdleTime;
  const milliseconds turn = FLogDescriptors::kTurn;
  struct Case {
    FLogDescriptors::Holder holder;
    bool may;
  };
  const Case cases[] = {
      {{ago(idle), ago(idle)}, true},                                       // 0: idle at the edge
      {{ago(idle - milliseconds(1)), ago(turn)}, true},                     // 1: turn over at the edge
      {{ago(idle - milliseconds(1)), ago(turn - milliseconds(1))}, false},  // 2: neither
      {{ago(idle * 3), ago(idle * 3)}, true},                               // 3: idle longest
      {{ago(milliseconds(0)), ago(turn * 4)}, true},                        // 4: written now, held longest
      {{ago(idle + milliseconds(1)), ago(turn * 9)}, true},                 // 5: idle, held long
      {{ago(milliseconds(10)), ago(turn + milliseconds(500))}, true},       // 6: turn over
  };
  std::vector<FLogDescriptors::Holder> holders;
  for (std::size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    EXPECT_EQ(cases[i].may, FLogDescriptors::MayGiveUp(cases[i].holder, now)) << i;
    holders.push_back(cases[i].holder);
  }
  // Idle cases 0, 3 and 5 sort by last change, oldest first: 3, 5, 0. Cases 1, 4 and 6 are not
  // idle but past their turn, and sort by opening time: 4, 6, 1. Case 5 is also past its turn but
  // counts as idle. Case 2 is neither and is left out.
  EXPECT_EQ((std::vector<std::size_t>{3, 5, 0, 4, 6, 1}), FLogDescriptors::TurnOrder(holders, now));
  // With no holders, the order is empty.
  EXPECT_TRUE(FLogDescriptors::TurnOrder({}, now).empty());
}

TEST(FLogDescriptorsTest, FilesThatDoNotWaitGetNoDescriptorTheWaitingFilesNeed) {
  testing_util::TempDir dir;
  const std::string path = (dir / "app.log").string();
  testing_util::WriteFile(path, "line\n");
  FLogDescriptors descriptors([] { return std::uint64_t(128); });  // a share of 64
  int session = 0;
  std::vector<int> held;
  for (int i = 0; i < 61; ++i) held.push_back(descriptors.Open(path));
  descriptors.Wait(&session, L"/logs/a.log");
  descriptors.Wait(&session, L"/logs/b.log");
  // Three free, two of them the waiting files': one for a file that does not wait.
  held.push_back(descriptors.Open(path));
  ASSERT_GE(held.back(), 0);
  errno = 0;
  // With 62 held and 2 waiting, the sum reaches the share of 64, so an open that does not wait is
  // refused.
  EXPECT_EQ(-1, descriptors.Open(path));
  EXPECT_EQ(EMFILE, errno);
  EXPECT_EQ(62u, descriptors.held());
  // The waiting files take the last two.
  held.push_back(descriptors.Open(path, true));
  ASSERT_GE(held.back(), 0);
  descriptors.Done(&session, L"/logs/a.log");
  held.push_back(descriptors.Open(path, true));
  ASSERT_GE(held.back(), 0);
  descriptors.Done(&session, L"/logs/b.log");
  // Opens for waiting files ignore the queue but not the share: 64 are held, so this one is
  // refused.
  EXPECT_EQ(-1, descriptors.Open(path, true));
  EXPECT_EQ(64u, descriptors.held());
  descriptors.Close(held.back());
  held.pop_back();
  // Nothing waits after the Done calls, so an open that does not wait takes the slot the close
  // freed.
  held.push_back(descriptors.Open(path));
  EXPECT_GE(held.back(), 0);
  for (int fd : held) descriptors.Close(fd);
}

TEST(FLogDescriptorsTest, WantedIsWhatTheWaitingFilesLackOfTheFreeDescriptors) {
  testing_util::TempDir dir;
  const std::string path = (dir / "app.log").string();
  testing_util::WriteFile(path, "line\n");
  FLogDescriptors descriptors([] { return std::uint64_t(128); });  // a share of 64
  int session = 0;
  std::vector<int> held;
  for (int i = 0; i < 62; ++i) held.push_back(descriptors.Open(path));
  EXPECT_EQ(0u, descriptors.Wanted());
  descriptors.Wait(&session, L"/logs/a.log");
  descriptors.Wait(&session, L"/logs/b.log");
  EXPECT_EQ(0u, descriptors.Wanted());  // two free for two
  descriptors.Wait(&session, L"/logs/c.log");
  EXPECT_EQ(1u, descriptors.Wanted());
  held.push_back(descriptors.Open(path, true));
  held.push_back(descriptors.Open(path, true));
  // Opening does not end a wait, so both files still count. With 64 held none is free, and all
  // three are wanted.
  EXPECT_EQ(3u, descriptors.Wanted());
  descriptors.Done(&session, L"/logs/a.log");
  EXPECT_EQ(2u, descriptors.Wanted());
  descriptors.Forget(&session);
  // Forget ends every remaining wait of the session.
  EXPECT_EQ(0u, descriptors.Wanted());
  for (int fd : held) descriptors.Close(fd);
}

}  // namespace
