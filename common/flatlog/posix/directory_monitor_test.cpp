/*
 * Drives DirectoryMonitor, which takes wide-string directory paths and gets its event mask at
 * construction, against two directories that the fixture creates in a temporary tree. Each test
 * builds and starts its own monitor, changes files with the shared helpers and waits until a
 * receiver sees the expected notification. The tests cover creation, modification, renames within
 * and across directories, the filter, two registrations of one directory, argument errors, a
 * re-created directory, restart, Stop from a callback and the rescan after a queue overflow.
 */
#include "common/flatlog/posix/directory_monitor.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/filesystem/operations.hpp>
#include <stdexcept>

#include "common/flatlog/posix/monitor_test_util.h"
#include "common/utils/testing/log_capture.h"
#include "common/utils/testing/temp_dir.h"

namespace fs = boost::filesystem;
using namespace std::chrono_literals;
using monitor_test::Append;
using monitor_test::W;
using Notification = DirectoryMonitor::Notification;

namespace {

constexpr int kFileEvents = 39;  // create, delete, modify, move

// Each test's local monitor is destroyed at the end of the test body, while received_ and the
// directories still exist.
class DirectoryMonitorTest : public ::testing::Test {
 protected:
  DirectoryMonitorTest() : dir_(tmp_ / "logs"), other_(tmp_ / "other") {
    fs::create_directories(dir_);
    fs::create_directories(other_);
  }

  bool Wait(std::int32_t kind, const std::vector<fs::path>& paths) {
    std::vector<std::wstring> names;
    for (const auto& p : paths) names.push_back(W(p));
    return received_.WaitFor(kind, names);
  }

  testing_util::TempDir tmp_;
  fs::path dir_;
  fs::path other_;
  monitor_test::Received<Notification> received_;
};

}  // namespace

TEST_F(DirectoryMonitorTest, ReportsCreateAppendRenameAndDelete) {
  DirectoryMonitor monitor(kFileEvents, 20ms);
  // The trailing slash is checked below: no reported name may contain a doubled separator.
  monitor.AddDirectory(W(dir_) + L"/", received_.Callback(), nullptr, false);
  monitor.Start();

  Append(dir_ / "a.log", "one\n");
  ASSERT_TRUE(Wait(Notification::kCreated, {dir_ / "a.log"}));
  ASSERT_TRUE(Wait(Notification::kModified, {dir_ / "a.log"}));

  fs::rename(dir_ / "a.log", dir_ / "b.log");
  ASSERT_TRUE(Wait(Notification::kMoved, {dir_ / "a.log", dir_ / "b.log"}));

  // Renaming a file and creating one under the old name: the move comes first.
  Append(dir_ / "a.log", "");
  ASSERT_TRUE(Wait(Notification::kCreated, {dir_ / "a.log"}));

  fs::remove(dir_ / "b.log");
  ASSERT_TRUE(Wait(Notification::kDeleted, {dir_ / "b.log"}));

  // Moved out of the watched directory: a deletion, without waiting for further activity. Moved in: a
  // creation.
  fs::rename(dir_ / "a.log", other_ / "a.log");
  ASSERT_TRUE(Wait(Notification::kDeleted, {dir_ / "a.log"}));
  Append(other_ / "c.log", "x");
  fs::rename(other_ / "c.log", dir_ / "c.log");
  ASSERT_TRUE(Wait(Notification::kCreated, {dir_ / "c.log"}));

  // Subdirectories are not reported.
  fs::create_directory(dir_ / "sub");
  Append(dir_ / "marker", "");
  ASSERT_TRUE(Wait(Notification::kCreated, {dir_ / "marker"}));
  // Stopped first so that no notification is added while the checks read the list.
  monitor.Stop();

  std::vector<Notification> items = received_.Items();
  for (const Notification& n : items) {
    EXPECT_EQ(std::wstring::npos, n.names[0].find(L"//"));
    EXPECT_EQ(std::wstring::npos, n.names[0].find(L"sub"));
  }
  // Returns the first index whose kind and first name match, or items.size() when none does, so a
  // missing move makes the comparison below fail.
  auto index_of = [&](std::int32_t kind, const fs::path& path) {
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (items[i].kind == kind && items[i].names[0] == W(path)) return i;
    }
    return items.size();
  };
  // The kMoved whose first name is a.log is the a.log to b.log rename, which happened before c.log
  // was moved in.
  EXPECT_LT(index_of(Notification::kMoved, dir_ / "a.log"), index_of(Notification::kCreated, dir_ / "c.log"));
}

TEST_F(DirectoryMonitorTest, FilterPassesRenameWhenEitherNamePasses) {
  DirectoryMonitor monitor(kFileEvents, 20ms);
  auto filter = [](const std::wstring& name) {
    return name.size() > 4 && name.compare(name.size() - 4, 4, L".log") == 0;
  };
  monitor.AddDirectory(W(dir_), received_.Callback(), filter, true);
  monitor.Start();
  Append(dir_ / "a.txt", "");
  Append(dir_ / "a.log", "");
  ASSERT_TRUE(Wait(Notification::kCreated, {dir_ / "a.log"}));
  fs::rename(dir_ / "a.log", dir_ / "a.log.1");  // rotated out of the filter: the reader must learn of it
  ASSERT_TRUE(Wait(Notification::kMoved, {dir_ / "a.log", dir_ / "a.log.1"}));
  // a.txt was filtered out when created, yet this rename is delivered because its new name passes.
  fs::rename(dir_ / "a.txt", dir_ / "b.log");  // renamed into it
  ASSERT_TRUE(Wait(Notification::kMoved, {dir_ / "a.txt", dir_ / "b.log"}));
  // No notification but the move names a.txt, so its creation was filtered out.
  EXPECT_EQ(0u, received_.Count([](const Notification& n) {
    return n.names[0].find(L"a.txt") != std::wstring::npos && n.kind != Notification::kMoved;
  }));
}

TEST_F(DirectoryMonitorTest, MoveBetweenWatchedDirectoriesKeepsBothPaths) {
  DirectoryMonitor monitor(kFileEvents, 20ms);
  monitor_test::Received<Notification> from_other;
  monitor.AddDirectory(W(dir_), received_.Callback(), nullptr, false);
  monitor.AddDirectory(W(other_), from_other.Callback(), nullptr, false);
  monitor.Start();
  Append(other_ / "x.log", "");
  // The creation is seen before the rename, so what other_ reports afterwards comes only from the
  // move.
  ASSERT_TRUE(from_other.WaitFor(Notification::kCreated, {W(other_ / "x.log")}));
  fs::rename(other_ / "x.log", dir_ / "x.log");
  // The destination's callback gets one kMoved with both paths, while other_'s callback gets the
  // source half as a deletion.
  ASSERT_TRUE(Wait(Notification::kMoved, {other_ / "x.log", dir_ / "x.log"}));
  ASSERT_TRUE(from_other.WaitFor(Notification::kDeleted, {W(other_ / "x.log")}));
}

TEST_F(DirectoryMonitorTest, SameDirectoryTwiceReachesBothCallbacks) {
  // kAttributeEvents is added to the mask so that the permission change below is delivered, as
  // kModified.
  DirectoryMonitor monitor(kFileEvents | DirectoryMonitor::kAttributeEvents, 20ms);
  monitor_test::Received<Notification> second;
  monitor.AddDirectory(W(dir_), received_.Callback(), nullptr, false);
  monitor.AddDirectory(W(dir_), second.Callback(), nullptr, false);
  monitor.Start();
  Append(dir_ / "a.log", "");
  fs::permissions(dir_ / "a.log", fs::owner_read);
  ASSERT_TRUE(Wait(Notification::kModified, {dir_ / "a.log"}));  // the attribute change
  // Both registrations of the one directory get the same notification.
  ASSERT_TRUE(second.WaitFor(Notification::kModified, {W(dir_ / "a.log")}));
}

TEST_F(DirectoryMonitorTest, AddDirectoryErrors) {
  // Constructed with the mask only; none of the cases starts it.
  DirectoryMonitor monitor(kFileEvents);
  Append(tmp_ / "file", "");
  const struct {
    fs::path path;
    bool with_callback;
    std::string message;
  } cases[] = {
      {tmp_ / "missing", false, "DirectoryMonitor::AddDirectory(): Invalid directory path."},
      {tmp_ / "file", true, "DirectoryMonitor::AddDirectory(): Invalid directory path."},
      {dir_, false, "DirectoryMonitor::AddDirectory(): No event handler callback."},
  };
  // The first case has no callback yet fails on its path, so the path is checked before the
  // callback; a regular file also counts as an invalid directory path.
  for (const auto& c : cases) {
    try {
      monitor.AddDirectory(W(c.path), c.with_callback ? received_.Callback() : DirectoryMonitor::Callback(),
                           nullptr, false);
      // Reached only when AddDirectory did not throw.
      ADD_FAILURE() << c.path;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(c.message, e.what());
    }
  }
}

TEST_F(DirectoryMonitorTest, DeletedDirectoryIsWatchedAgainWhenRecreated) {
  DirectoryMonitor monitor(kFileEvents, 20ms);
  monitor.AddDirectory(W(dir_), received_.Callback(), nullptr, false);
  monitor.Start();
  Append(dir_ / "old.log", "");
  ASSERT_TRUE(Wait(Notification::kCreated, {dir_ / "old.log"}));
  fs::remove_all(dir_);
  // remove_all deletes old.log before the directory, and the wait is for that file's deletion.
  ASSERT_TRUE(Wait(Notification::kDeleted, {dir_ / "old.log"}));
  fs::create_directory(dir_);
  Append(dir_ / "new.log", "data");
  // Reported by the look at the re-created directory or by its own events, whichever comes first.
  ASSERT_TRUE(received_.WaitFor([&](const Notification& n) { return n.names[0] == W(dir_ / "new.log"); }));
  Append(dir_ / "later.log", "");
  // A later creation shows that the re-created directory is watched again.
  ASSERT_TRUE(Wait(Notification::kCreated, {dir_ / "later.log"}));
}

TEST_F(DirectoryMonitorTest, RestartForgetsDirectories) {
  DirectoryMonitor monitor(kFileEvents, 20ms);
  monitor.AddDirectory(W(dir_), received_.Callback(), nullptr, false);
  monitor.Start();
  // Stop forgets dir_, so the a.log below is not reported; b.log, written after it, settles that.
  monitor.Stop();
  monitor.Start();
  Append(dir_ / "a.log", "");
  monitor.AddDirectory(W(other_), received_.Callback(), nullptr, false);
  Append(other_ / "b.log", "");
  ASSERT_TRUE(Wait(Notification::kCreated, {other_ / "b.log"}));
  EXPECT_EQ(0u, received_.Count([&](const Notification& n) { return n.names[0] == W(dir_ / "a.log"); }));
}

TEST_F(DirectoryMonitorTest, StopFromCallbackIsRefusedAndLaterStopCompletes) {
  testing_util::LogCapture log;
  DirectoryMonitor monitor(kFileEvents, 20ms);
  monitor.AddDirectory(
      W(dir_),
      [&](Notification n) {
        received_.Add(n);
        // Calling Stop on the worker thread is refused with a log message; the second Stop below,
        // from the test thread, ends the worker.
        monitor.Stop();
      },
      nullptr, false);
  monitor.Start();
  Append(dir_ / "a.log", "");
  ASSERT_TRUE(received_.WaitFor([](const Notification&) { return true; }));
  monitor.Stop();
  EXPECT_TRUE(log.Contains("called from the monitor's own thread"));
}

TEST_F(DirectoryMonitorTest, QueueOverflowLeadsToRescan) {
  const long limit = monitor_test::QueueLimit();
  // Skips when the limit read is not positive or exceeds 1 << 20 (1048576), keeping the flood
  // bounded.
  if (limit <= 0 || limit > (1L << 20)) GTEST_SKIP() << "inotify queue limit " << limit;
  DirectoryMonitor monitor(kFileEvents, 20ms);
  testing_util::LogCapture log;
  // Keeps the rate limiter out of the way: other overflows may have been logged moments ago.
  const unsigned level = Logger::GetLevel();
  Logger::SetLevel(1);
  monitor.AddDirectory(W(dir_), received_.Callback(), nullptr, false);
  // The kernel queues the events while no worker reads them: more than its limit overflow the queue, and
  // the creation of the last file is lost.
  for (int i = 0; i < 8; ++i) Append(dir_ / ("f" + std::to_string(i)), "x");
  // Flooding only after f0 to f7 exist puts their creations ahead of the overflow, so each is
  // still delivered as kCreated.
  ASSERT_TRUE(monitor_test::EventFlood(dir_).Run(limit));
  Append(dir_ / "last", "x");
  // The worker starts only now, so it reads the overflowed queue.
  monitor.Start();
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(Wait(Notification::kCreated, {dir_ / ("f" + std::to_string(i))})) << i;
  }
  // The rescan reports the directory itself first, then the last file, whose creation was lost, as modified.
  ASSERT_TRUE(Wait(Notification::kModified, {dir_}));
  ASSERT_TRUE(Wait(Notification::kModified, {dir_ / "last"}));
  // last must appear only through the rescan, never as a creation.
  EXPECT_EQ(0u, received_.Count([&](const Notification& n) {
    return n.kind == Notification::kCreated && n.names[0] == W(dir_ / "last");
  }));
  EXPECT_TRUE(log.Contains("overflowed"));
  Logger::SetLevel(level);
}
