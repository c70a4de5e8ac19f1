// Both directory monitors with their descriptors numbered past 1024, as in an agent that raised its limit of
// open descriptors and follows many files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <boost/filesystem/operations.hpp>
#include <vector>

#include "common/flatlog/posix/directory_monitor.h"
#include "common/flatlog/posix/directory_monitor_ex.h"
#include "common/flatlog/posix/monitor_test_util.h"
#include "common/utils/testing/temp_dir.h"

namespace fs = boost::filesystem;
using namespace std::chrono_literals;
using monitor_test::Append;
using monitor_test::W;

namespace {

// While LowDescriptorsTaken lives, new descriptors are numbered from 1100, past the 1024 that a
// select set holds.
constexpr int kFirstHigh = 1100;

// Takes every free descriptor below kFirstHigh, so that the next ones are numbered from there; gives them
// back and restores the limit when it goes.
class LowDescriptorsTaken {
 public:
  LowDescriptorsTaken() {
    // The soft limit must reach 1200 (kFirstHigh + 100) for descriptors above 1100 to open; with a
    // lower hard limit, ok() stays false and the test is skipped.
    if (::getrlimit(RLIMIT_NOFILE, &saved_) != 0 || saved_.rlim_max < kFirstHigh + 100) return;
    rlimit raised = saved_;
    if (raised.rlim_cur < kFirstHigh + 100) raised.rlim_cur = kFirstHigh + 100;
    if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) return;
    // From here on, the destructor restores the saved limits, even when filling the low numbers
    // fails.
    restore_ = true;
    for (;;) {
      // Each open gets the lowest free number, so the loop fills every gap below 1100; the first
      // descriptor at or above it is closed at once and ends the loop.
      const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      // Running out of descriptors leaves ok() false; the descriptors already taken are still
      // closed by the destructor.
      if (fd < 0) return;
      if (fd >= kFirstHigh) {
        ::close(fd);
        break;
      }
      taken_.push_back(fd);
    }
    ok_ = true;
  }
  ~LowDescriptorsTaken() {
    Release();
    if (restore_) ::setrlimit(RLIMIT_NOFILE, &saved_);
  }
  // Frees the low numbers for the test's own files, while the monitors keep their high
  // descriptors.
  void Release() {
    for (int fd : taken_) ::close(fd);
    taken_.clear();
  }
  bool ok() const { return ok_; }

 private:
  rlimit saved_{};
  bool restore_ = false;
  bool ok_ = false;
  std::vector<int> taken_;
};

// The sum 1 + 2 + 4 + 32 of the monitors' event flags.
constexpr int kWatchedEvents = 39;  // create, delete, modify, move

TEST(DirectoryMonitorDescriptorsTest, BothMonitorsReportChangesThroughDescriptorsPast1024) {
  testing_util::TempDir tmp;
  const fs::path plain = tmp / "plain";
  const fs::path wildcard = tmp / "wildcard";
  fs::create_directories(plain);
  fs::create_directories(wildcard);
  monitor_test::Received<DirectoryMonitor::Notification> plain_received;
  monitor_test::Received<DirectoryMonitorEx::Notification> wildcard_received;
  {
    LowDescriptorsTaken low;
    if (!low.ok()) GTEST_SKIP() << "the hard limit of open descriptors is too low";
    // Built, watched and started while only high numbers are free, so both inotify descriptors and
    // the pipes made by Start are numbered 1100 or above.
    DirectoryMonitor monitor(kWatchedEvents, 20ms);
    DirectoryMonitorEx monitor_ex(20ms);
    monitor.AddDirectory(W(plain), plain_received.Callback(), nullptr, false);
    monitor_ex.Watch(wildcard, wildcard_received.Callback(), kWatchedEvents, nullptr);
    monitor.Start();
    monitor_ex.Start();
    low.Release();

    Append(plain / "a.log", "one\n");
    Append(wildcard / "b.log", "one\n");
    EXPECT_TRUE(plain_received.WaitFor(DirectoryMonitor::Notification::kCreated, {W(plain / "a.log")}));
    EXPECT_TRUE(
        wildcard_received.WaitFor(DirectoryMonitorEx::Notification::kCreated, {W(wildcard / "b.log")}));
    // Stopped inside the block, before the LowDescriptorsTaken destructor restores the limit.
    monitor.Stop();
    monitor_ex.Stop();
  }
}

}  // namespace
