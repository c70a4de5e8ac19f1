/*
 * Drives DirectoryMonitorEx against a real temporary tree: each test registers paths through the
 * fixture, starts the worker, changes files with the shared helpers and waits until the expected
 * notification reaches the shared receiver. Tests cover plain, missing, deleted and wildcard
 * bases, rename pairing, argument errors, restart, retrying a lost watch and the rescan after a
 * queue overflow. Checks that something was not reported first wait for a later event, since
 * notifications arrive in event order.
 */
#include "common/flatlog/posix/directory_monitor_ex.h"

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <boost/filesystem/operations.hpp>
#include <stdexcept>

#include "common/flatlog/posix/monitor_test_util.h"
#include "common/utils/logger.h"
#include "common/utils/testing/log_capture.h"
#include "common/utils/testing/temp_dir.h"

namespace fs = boost::filesystem;
using namespace std::chrono_literals;
using monitor_test::Append;
using monitor_test::W;
using Notification = DirectoryMonitorEx::Notification;

namespace {

// 39 is kCreateEvents | kDeleteEvents | kModifyEvents | kMoveEvents, that is 1 + 2 + 4 + 32 from
// EventFlags.
constexpr int kFileEvents = 39;  // create, delete, modify, move
constexpr std::uint32_t kDir = Notification::kDirectory;

// Passes names ending in .log with at least one character before it: "a.log" (5 characters)
// passes, while ".log" alone and "b.log.1" do not.
bool EndsWithLog(const std::wstring& name) {
  return name.size() > 4 && name.compare(name.size() - 4, 4, L".log") == 0;
}

class DirectoryMonitorExTest : public ::testing::Test {
 protected:
  // A 20 ms retry interval instead of the default 1000 ms keeps the lost-watch test, which waits
  // on a retry, fast.
  DirectoryMonitorExTest() : monitor_(20ms) {}

  bool Wait(std::uint32_t kind, const std::vector<fs::path>& paths) {
    std::vector<std::wstring> names;
    for (const auto& p : paths) names.push_back(W(p));
    return received_.WaitFor(kind, names);
  }
  bool WaitAny(const fs::path& path) {
    return received_.WaitFor(
        [&](const Notification& n) { return !n.names.empty() && n.names.back() == W(path); });
  }
  // Counts notifications where any name contains the text as a substring, so a leading separator
  // as in "/aab" ties the match to the start of an element.
  std::size_t CountNaming(const std::wstring& text) {
    return received_.Count([&](const Notification& n) {
      for (const auto& name : n.names) {
        if (name.find(text) != std::wstring::npos) return true;
      }
      return false;
    });
  }
  void WatchPath(const fs::path& path, DirectoryMonitorEx::Filter filter = nullptr) {
    monitor_.Watch(path, received_.Callback(), kFileEvents, std::move(filter));
  }

  // Members are destroyed in reverse order, so monitor_ stops its worker before received_ and the
  // temporary directory go away, and no callback reaches a destroyed receiver.
  testing_util::TempDir tmp_;
  monitor_test::Received<Notification> received_;
  DirectoryMonitorEx monitor_;
};

}  // namespace

TEST_F(DirectoryMonitorExTest, ReportsCreateAppendRenameAndDelete) {
  const fs::path dir = tmp_ / "logs";
  const fs::path outside = tmp_ / "outside";
  fs::create_directories(dir);
  fs::create_directories(outside);
  // Registered with a trailing separator, yet the names still come out as dir/a.log.
  WatchPath(dir / "", EndsWithLog);
  monitor_.Start();

  Append(dir / "a.log", "one\n");
  ASSERT_TRUE(Wait(Notification::kCreated, {dir / "a.log"}));
  ASSERT_TRUE(Wait(Notification::kModified, {dir / "a.log"}));
  fs::rename(dir / "a.log", dir / "b.log");
  ASSERT_TRUE(Wait(Notification::kMoved, {dir / "a.log", dir / "b.log"}));
  // Rotated to a name the filter rejects: still delivered, or the unread tail would be lost.
  fs::rename(dir / "b.log", dir / "b.log.1");
  ASSERT_TRUE(Wait(Notification::kMoved, {dir / "b.log", dir / "b.log.1"}));
  // b.log.1 fails the filter and this is not a move, so its removal is filtered out; the test
  // waits on c.log instead.
  fs::remove(dir / "b.log.1");
  Append(dir / "c.log", "");
  fs::remove(dir / "c.log");
  ASSERT_TRUE(Wait(Notification::kDeleted, {dir / "c.log"}));
  // Out of the watched set and in from outside.
  Append(dir / "d.log", "");
  // Only the source half of this rename is in a watched directory, so it comes out as a deletion
  // rather than a move.
  fs::rename(dir / "d.log", outside / "d.log");
  ASSERT_TRUE(Wait(Notification::kDeleted, {dir / "d.log"}));
  Append(outside / "e.log", "");
  fs::rename(outside / "e.log", dir / "e.log");
  ASSERT_TRUE(Wait(Notification::kCreated, {dir / "e.log"}));
  // Names the filter rejects and subdirectories are not reported.
  Append(dir / "skip.txt", "");
  fs::create_directory(dir / "sub.log");
  Append(dir / "z.log", "");
  ASSERT_TRUE(Wait(Notification::kCreated, {dir / "z.log"}));
  EXPECT_EQ(0u, CountNaming(L"skip.txt"));
  EXPECT_EQ(0u, CountNaming(L"sub.log"));
}

TEST_F(DirectoryMonitorExTest, MissingBaseIsPickedUpWhenCreated) {
  testing_util::LogCapture log;
  const fs::path base = tmp_ / "a" / "b";
  // tmp_/a is missing too, so the watch falls back to a parent, and creating both levels at once
  // must still end with base reported.
  WatchPath(base);
  EXPECT_TRUE(log.Contains("Failed to watch path [" + base.string() +
                           "]. Will be trying to watch its furthest allowable parent."));
  monitor_.Start();
  fs::create_directories(base);
  ASSERT_TRUE(Wait(Notification::kCreated | kDir, {base}));
  Append(base / "x.log", "");
  ASSERT_TRUE(Wait(Notification::kCreated, {base / "x.log"}));
}

TEST_F(DirectoryMonitorExTest, BaseDeletedAndRecreatedIsWatchedAgain) {
  const fs::path base = tmp_ / "app";
  fs::create_directories(base);
  WatchPath(base);
  monitor_.Start();
  Append(base / "1.log", "");
  ASSERT_TRUE(Wait(Notification::kCreated, {base / "1.log"}));
  fs::remove_all(base);
  ASSERT_TRUE(Wait(Notification::kDeleted, {base}));
  fs::create_directory(base);
  ASSERT_TRUE(Wait(Notification::kCreated | kDir, {base}));
  Append(base / "2.log", "");
  ASSERT_TRUE(Wait(Notification::kCreated, {base / "2.log"}));
}

TEST_F(DirectoryMonitorExTest, WildcardBaseDeletedAndRecreated) {
  const fs::path base = tmp_ / "logs";
  fs::create_directories(base / "x");
  WatchPath(base / "*");
  monitor_.Start();
  fs::remove_all(base);
  ASSERT_TRUE(Wait(Notification::kDeleted | kDir, {base}));
  fs::create_directories(base);
  ASSERT_TRUE(Wait(Notification::kCreated | kDir, {base}));
  fs::create_directories(base / "y");
  ASSERT_TRUE(Wait(Notification::kCreated | kDir, {base / "y"}));
  Append(base / "y" / "f.log", "");
  ASSERT_TRUE(Wait(Notification::kCreated, {base / "y" / "f.log"}));
}

TEST_F(DirectoryMonitorExTest, WildcardLevelsAreFollowed) {
  const fs::path base = tmp_ / "logs";
  fs::create_directories(base / "a+b1" / "app");
  fs::create_directories(base / "aab" / "app");  // '+' is a plain character of the pattern
  WatchPath(base / "a+b*" / "app");
  monitor_.Start();

  Append(base / "a+b1" / "app" / "old.log", "");
  ASSERT_TRUE(Wait(Notification::kCreated, {base / "a+b1" / "app" / "old.log"}));

  // Each level is reported once it is watched.
  fs::create_directories(base / "a+b2");
  ASSERT_TRUE(Wait(Notification::kCreated | kDir, {base / "a+b2"}));
  fs::create_directories(base / "a+b2" / "app");
  ASSERT_TRUE(Wait(Notification::kCreated | kDir, {base / "a+b2" / "app"}));
  Append(base / "a+b2" / "app" / "new.log", "");
  ASSERT_TRUE(Wait(Notification::kCreated, {base / "a+b2" / "app" / "new.log"}));

  // A matching directory that goes away and comes back is followed again.
  fs::remove_all(base / "a+b2");
  ASSERT_TRUE(Wait(Notification::kDeleted | kDir, {base / "a+b2"}));
  // Drops earlier notifications so the waits below cannot be met by the a+b2 creation already
  // reported, and the count covers only what follows.
  received_.Clear();
  fs::create_directories(base / "a+b2");
  ASSERT_TRUE(Wait(Notification::kCreated | kDir, {base / "a+b2"}));
  fs::create_directories(base / "a+b2" / "app");
  ASSERT_TRUE(Wait(Notification::kCreated | kDir, {base / "a+b2" / "app"}));
  // aab and aab2 do not match a+b*, so these changes must not be reported; again.log, written
  // after them, is what the test waits for.
  Append(base / "aab" / "app" / "no.log", "");
  fs::create_directories(base / "aab2" / "app");
  Append(base / "a+b2" / "app" / "again.log", "");
  ASSERT_TRUE(Wait(Notification::kCreated, {base / "a+b2" / "app" / "again.log"}));
  EXPECT_EQ(0u, CountNaming(L"/aab"));
}

TEST_F(DirectoryMonitorExTest, PathsAreComparedElementByElement) {
  const fs::path base = tmp_ / "app";
  WatchPath(base);  // missing: watched through its parent
  monitor_.Start();
  // app2 starts with the characters of app but is another element, so neither it nor x.log may be
  // reported; base, created afterwards, proves those events were handled.
  fs::create_directory(tmp_ / "app2");
  Append(tmp_ / "app2" / "x.log", "");
  fs::create_directory(base);
  ASSERT_TRUE(Wait(Notification::kCreated | kDir, {base}));
  EXPECT_EQ(0u, CountNaming(L"/app2"));
}

TEST_F(DirectoryMonitorExTest, RenamesArePaired) {
  const fs::path dir = tmp_ / "logs";
  fs::create_directories(dir);
  WatchPath(dir);
  monitor_.Start();
  for (int i = 0; i < 5; ++i) Append(dir / ("f" + std::to_string(i)), "");
  for (int i = 0; i < 5; ++i) fs::rename(dir / ("f" + std::to_string(i)), dir / ("g" + std::to_string(i)));
  // A renamed file and a new file under its old name: the move first.
  Append(dir / "f0", "");
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(
        Wait(Notification::kMoved, {dir / ("f" + std::to_string(i)), dir / ("g" + std::to_string(i))}));
  }
  Append(dir / "marker", "");  // events arrive in order: everything before it has arrived with it
  ASSERT_TRUE(Wait(Notification::kCreated, {dir / "marker"}));
  std::vector<Notification> items = received_.Items();
  // moved starts at items.size() as a not-found value; created keeps the last match, the second
  // creation of f0, and stays 0, failing the check, when there is none.
  std::size_t moved = items.size(), created = 0;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (items[i].kind == Notification::kMoved && items[i].names[0] == W(dir / "f0")) moved = i;
    if (items[i].kind == Notification::kCreated && items[i].names[0] == W(dir / "f0")) created = i;
  }
  // f0 was created twice; the second creation follows the move.
  ASSERT_LT(moved, items.size());
  EXPECT_GT(created, moved);
  // No deletion at all: every rename arrived as a pair rather than as a deletion and a creation.
  EXPECT_EQ(0u,
            received_.Count([](const Notification& n) { return n.BaseKind() == Notification::kDeleted; }));
  // The paired notification carries the mask of its IN_MOVED_TO half.
  EXPECT_EQ(IN_MOVED_TO, items[moved].mask);
}

TEST_F(DirectoryMonitorExTest, WatchErrors) {
  // Returns the message of the std::invalid_argument that Watch throws, or an empty string when it
  // does not throw.
  auto message = [&](const fs::path& path, DirectoryMonitorEx::Callback callback) -> std::string {
    try {
      monitor_.Watch(path, std::move(callback), kFileEvents, nullptr);
    } catch (const std::invalid_argument& e) {
      return e.what();
    }
    return "";
  };
  EXPECT_EQ("DirectoryMonitorEx::Watch(): An empty callback function has been passed in.",
            message(tmp_.path(), nullptr));
  // A wildcard in the first element leaves no fixed base, which counts as an empty path.
  EXPECT_EQ("DirectoryMonitorEx::Watch(): An empty path has been passed in.",
            message("*/x", received_.Callback()));
  EXPECT_EQ("DirectoryMonitorEx::Watch(): An empty path has been passed in.",
            message("", received_.Callback()));
  EXPECT_EQ(
      "DirectoryMonitorEx::CheckBasePathEligible(): The base path should be at least 2 level(s) deep: "
      "[/var].",
      message("/var/*.d", received_.Callback()));
  // A missing path directly below the root has no allowable parent to fall back on, so the watch
  // attempt fails.
  EXPECT_EQ("DirectoryMonitorEx::WatchRobustly(): Failed to watch the specified path; errno = 2",
            message("/norvane-missing-dir", received_.Callback()));
  EXPECT_NO_THROW(DirectoryMonitorEx::CheckBasePathEligible("/var/log"));
}

TEST_F(DirectoryMonitorExTest, RestartForgetsWatches) {
  const fs::path dir = tmp_ / "logs";
  fs::create_directories(dir);
  // Stop drops this watch, so the a.log written after the restart has nothing to report it.
  WatchPath(dir);
  monitor_.Start();
  monitor_.Stop();
  monitor_.Start();
  Append(dir / "a.log", "");
  // A registration after the restart works; b.log follows a.log, so once it arrives the absence of
  // a.log is settled.
  WatchPath(tmp_.path());
  Append(tmp_ / "b.log", "");
  ASSERT_TRUE(Wait(Notification::kCreated, {tmp_ / "b.log"}));
  EXPECT_EQ(0u, CountNaming(L"a.log"));
}

TEST_F(DirectoryMonitorExTest, LostWatchIsRetriedAndAsksForRescan) {
  // A path of three elements has no allowable parent of its own: once deleted, only retrying finds it.
  const testing_util::TempDir lost("/tmp");
  const fs::path& top = lost.path();
  WatchPath(top);
  monitor_.Start();
  fs::remove_all(top);
  ASSERT_TRUE(Wait(Notification::kDeleted, {top}));
  ASSERT_TRUE(Wait(Notification::kWatchLost, {top}));
  // The retry, every 20 ms here, finds the re-created directory and asks for a rescan naming top.
  fs::create_directories(top);
  ASSERT_TRUE(received_.WaitFor([&](const Notification& n) { return n.IsRescan() && n.names[0] == W(top); }));
  Append(top / "a.log", "");
  ASSERT_TRUE(Wait(Notification::kCreated, {top / "a.log"}));
}

TEST_F(DirectoryMonitorExTest, QueueOverflowLeadsToRescan) {
  const long limit = monitor_test::QueueLimit();
  // Skips when the limit read is not positive or exceeds 1 << 20 (1048576), keeping the flood
  // bounded.
  if (limit <= 0 || limit > (1L << 20)) GTEST_SKIP() << "inotify queue limit " << limit;
  // A local monitor, started only after the flood is queued; it is destroyed at the end of the
  // body, before the fixture's received_.
  DirectoryMonitorEx monitor(20ms);
  testing_util::LogCapture log;
  // Keeps the rate limiter out of the way: other overflows may have been logged moments ago.
  const unsigned level = Logger::GetLevel();
  Logger::SetLevel(1);
  const fs::path base = tmp_ / "logs";
  fs::create_directories(base / "d0");
  monitor.Watch(base / "*", received_.Callback(), kFileEvents, nullptr);
  // The kernel queues the events while no worker reads them: more than its limit overflow the queue.
  ASSERT_TRUE(monitor_test::EventFlood(base / "d0").Run(limit));
  // Directories created while events are lost are watched by the rescan.
  for (int i = 1; i < 8; ++i) fs::create_directory(base / ("d" + std::to_string(i)));
  // The worker starts only now, so its first read finds the overflowed queue.
  monitor.Start();
  ASSERT_TRUE(received_.WaitFor([](const Notification& n) { return n.IsRescan(); }));
  EXPECT_TRUE(log.Contains("overflowed"));
  Logger::SetLevel(level);
  Append(base / "d7" / "late.log", "");
  ASSERT_TRUE(Wait(Notification::kCreated, {base / "d7" / "late.log"}));
}
