#include "common/flatlog/copy_trunc_facilitator.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "common/utils/file_name_filter.h"

namespace {

using namespace std::chrono_literals;
using Notification = DirectoryMonitorEx::Notification;

// What reached the session's handler, in order. The limits of its waits only guard against a hang.
class Received {
 public:
  void Add(Notification n) {
    std::lock_guard<std::mutex> lock(mutex_);
    items_.emplace_back(n.names.empty() ? L"" : n.names[0], n.kind);
    inodes_.push_back(n.inode);
    times_.push_back(std::chrono::steady_clock::now());
    changed_.notify_all();
  }
  bool WaitFor(const std::wstring& path, std::chrono::milliseconds deadline = 120s) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, deadline, [&] {
      for (const auto& item : items_) {
        if (item.first == path) return true;
      }
      return false;
    });
  }
  bool WaitForCount(std::size_t count, std::chrono::milliseconds deadline = 120s) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, deadline, [&] { return items_.size() >= count; });
  }
  std::vector<std::pair<std::wstring, std::uint32_t>> Items() {
    std::lock_guard<std::mutex> lock(mutex_);
    return items_;
  }
  // The file each item noted.
  std::vector<std::uint64_t> Inodes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return inodes_;
  }
  // When each item arrived.
  std::vector<std::chrono::steady_clock::time_point> Times() {
    std::lock_guard<std::mutex> lock(mutex_);
    return times_;
  }

 private:
  std::mutex mutex_;  // guards items_
  std::condition_variable changed_;
  std::vector<std::pair<std::wstring, std::uint32_t>> items_;
  std::vector<std::uint64_t> inodes_;
  std::vector<std::chrono::steady_clock::time_point> times_;
};

Notification Make(const std::wstring& path, std::uint32_t kind) { return Notification({path}, kind, 0, 1); }

using Items = std::vector<std::pair<std::wstring, std::uint32_t>>;

class CopyTruncFacilitatorTest : public ::testing::Test {
 protected:
  // Long enough that nothing is released by time while a test looks at what was forwarded at once.
  std::unique_ptr<CopyTruncFacilitator> Make(std::chrono::nanoseconds hold = 60s) {
    return Make(received_, hold);
  }
  std::unique_ptr<CopyTruncFacilitator> Make(Received& received, std::chrono::nanoseconds hold) {
    return std::make_unique<CopyTruncFacilitator>([&received](Notification n) { received.Add(std::move(n)); },
                                                  filter_, hold);
  }

  FileNameFilter filter_{L"*.log*", L"*.gz"};
  Received received_;
};

// Runs round(hold, within) with a hold of `first`, then four times longer each time, until a round came
// within its hold. A round looks at what was forwarded before its hold ran out; a thread paused that long
// (a loaded machine) misses that moment, and the round then sets within to false before it checks anything
// and proves nothing.
template <class Round>
void RunWithinHold(std::chrono::milliseconds first, Round round) {
  for (auto hold = first; hold <= 60s; hold *= 4) {
    bool within = true;
    round(hold, within);
    if (within || ::testing::Test::HasFatalFailure()) return;
  }
  FAIL() << "no round came within its hold";
}

}  // namespace

TEST_F(CopyTruncFacilitatorTest, CreatedFileIsHeldThenReleased) {
  RunWithinHold(50ms, [this](std::chrono::milliseconds hold, bool& within) {
    Received received;
    auto facilitator = Make(received, hold);
    const auto start = std::chrono::steady_clock::now();
    facilitator->OnNotification(::Make(L"/d/old.gz", Notification::kCreated));  // rejected by the filter
    facilitator->OnNotification(::Make(L"/d/a.log", Notification::kCreated));
    facilitator->OnNotification(::Make(L"/d/a.log", Notification::kCreated));  // still held: dropped
    facilitator->OnNotification(
        ::Make(L"/d/a.log", Notification::kModified));  // the held file itself: dropped
    const Items at_once = received.Items();
    within = std::chrono::steady_clock::now() - start < hold;
    if (!within) return;
    EXPECT_TRUE(at_once.empty());
    ASSERT_TRUE(received.WaitFor(L"/d/a.log"));
    EXPECT_GE(std::chrono::steady_clock::now() - start, hold);
    // A later file released through the same single thread shows that nothing else was pending.
    facilitator->OnNotification(::Make(L"/d/z.log", Notification::kCreated));
    ASSERT_TRUE(received.WaitFor(L"/d/z.log"));
    EXPECT_EQ((Items{{L"/d/a.log", Notification::kCreated}, {L"/d/z.log", Notification::kCreated}}),
              received.Items());
  });
}

TEST_F(CopyTruncFacilitatorTest, FilesCreatedTogetherAreHeldSideBySide) {
  // At the production hold: each file its own 400 ms from its report, all of them released together
  // (one after another they would take 20 s).
  constexpr int kFiles = 50;
  auto facilitator = Make(CopyTruncFacilitator::kHoldTime);
  std::vector<std::chrono::steady_clock::time_point> reported;
  for (int i = 0; i < kFiles; ++i) {
    reported.push_back(std::chrono::steady_clock::now());
    facilitator->OnNotification(::Make(L"/d/f" + std::to_wstring(i) + L".log", Notification::kCreated));
  }
  for (int i = 0; i < kFiles; ++i) {
    ASSERT_TRUE(received_.WaitFor(L"/d/f" + std::to_wstring(i) + L".log")) << i;
  }
  const Items items = received_.Items();
  const auto times = received_.Times();
  ASSERT_EQ(static_cast<std::size_t>(kFiles), items.size());
  for (int i = 0; i < kFiles; ++i) {
    EXPECT_EQ(L"/d/f" + std::to_wstring(i) + L".log", items[i].first);
    EXPECT_GE(times[i] - reported[i], CopyTruncFacilitator::kHoldTime) << i;
  }
  EXPECT_LT(times.back() - reported.front(), 10s);
}

TEST_F(CopyTruncFacilitatorTest, ModifiedLiveFileReleasesTheCopyFirst) {
  RunWithinHold(300ms, [this](std::chrono::milliseconds hold, bool& within) {
    Received received;
    auto facilitator = Make(received, hold);
    const auto start = std::chrono::steady_clock::now();
    facilitator->OnNotification(::Make(L"/d/app.log.1", Notification::kCreated));
    facilitator->OnNotification(::Make(L"/d/app.log", Notification::kModified));
    const Items at_once = received.Items();
    within = std::chrono::steady_clock::now() - start < hold;
    if (!within) return;
    EXPECT_EQ((Items{{L"/d/app.log.1", Notification::kCopied}, {L"/d/app.log", Notification::kModified}}),
              at_once);
    // Its delayed release finds it handed on and forwards nothing more.
    facilitator->OnNotification(::Make(L"/d/z.log", Notification::kCreated));
    ASSERT_TRUE(received.WaitFor(L"/d/z.log"));
    EXPECT_EQ(3u, received.Items().size());
  });
}

TEST_F(CopyTruncFacilitatorTest, LongerNameIsNotACopy) {
  auto facilitator = Make();
  facilitator->OnNotification(::Make(L"/d/app.log2", Notification::kCreated));
  facilitator->OnNotification(::Make(L"/d/app.log", Notification::kModified));
  EXPECT_EQ((Items{{L"/d/app.log", Notification::kModified}}), received_.Items());
}

TEST_F(CopyTruncFacilitatorTest, DeletionOrMoveReleasesTheHeldFileFirst) {
  auto facilitator = Make();
  facilitator->OnNotification(::Make(L"/d/a.log", Notification::kCreated));
  facilitator->OnNotification(::Make(L"/d/a.log", Notification::kDeleted));
  facilitator->OnNotification(::Make(L"/d/b.log", Notification::kCreated));
  facilitator->OnNotification(Notification({L"/d/b.log", L"/d/c.log"}, Notification::kMoved, 0, 1));
  EXPECT_EQ((Items{{L"/d/a.log", Notification::kCreated},
                   {L"/d/a.log", Notification::kDeleted},
                   {L"/d/b.log", Notification::kCreated},
                   {L"/d/b.log", Notification::kMoved}}),
            received_.Items());
  // app.log.1 was handed on by its deletion: a modification of app.log goes on alone.
  facilitator->OnNotification(::Make(L"/d/app.log.1", Notification::kCreated));
  facilitator->OnNotification(::Make(L"/d/app.log.1", Notification::kDeleted));
  facilitator->OnNotification(::Make(L"/d/app.log", Notification::kModified));
  const Items all = received_.Items();
  ASSERT_EQ(7u, all.size());
  EXPECT_EQ((Items{{L"/d/app.log.1", Notification::kCreated},
                   {L"/d/app.log.1", Notification::kDeleted},
                   {L"/d/app.log", Notification::kModified}}),
            Items(all.begin() + 4, all.end()));
}

// logrotate's `create` after a writer made the name again while the rotation ran: the writer's file is
// handed on by its move out of the name, and the file created next under the name is held in its turn, for
// its own hold from its report, with the file it noted. The session knows that file only by that note once
// it has left the name (renamed by the next rotation before the session looked).
TEST_F(CopyTruncFacilitatorTest, NameCreatedAgainAfterItsFileWentIsHeldInItsTurn) {
  RunWithinHold(300ms, [this](std::chrono::milliseconds hold, bool& within) {
    Received received;
    auto facilitator = Make(received, hold);
    const auto start = std::chrono::steady_clock::now();
    Notification writers = ::Make(L"/d/app.log", Notification::kCreated);
    writers.inode = 1;
    facilitator->OnNotification(std::move(writers));
    Notification moved({L"/d/app.log", L"/d/app.log-backup"}, Notification::kMoved, 0, 1);
    moved.inode = 1;
    facilitator->OnNotification(std::move(moved));
    ASSERT_EQ(2u, received.Items().size());
    // Apart from the first file's report, so that the first file's timer would come clearly too early.
    std::this_thread::sleep_for(hold / 2);
    Notification created = ::Make(L"/d/app.log", Notification::kCreated);
    created.inode = 2;
    const auto reported = std::chrono::steady_clock::now();
    facilitator->OnNotification(std::move(created));
    const bool before_first_timer = std::chrono::steady_clock::now() - start < hold;
    facilitator->OnNotification(::Make(L"/d/app.log", Notification::kModified));  // held itself: dropped
    const std::size_t at_once = received.Items().size();
    within = before_first_timer && std::chrono::steady_clock::now() - reported < hold;
    if (!within) return;
    EXPECT_EQ(2u, at_once);
    ASSERT_TRUE(received.WaitForCount(3));
    EXPECT_GE(received.Times()[2] - reported, hold);
    EXPECT_EQ((Items{{L"/d/app.log", Notification::kCreated},
                     {L"/d/app.log", Notification::kMoved},
                     {L"/d/app.log", Notification::kCreated}}),
              received.Items());
    EXPECT_EQ((std::vector<std::uint64_t>{1, 1, 2}), received.Inodes());
  });
}

TEST_F(CopyTruncFacilitatorTest, OtherKindsPassThroughUnfiltered) {
  auto facilitator = Make();
  facilitator->OnNotification(::Make(L"/d/sub", Notification::kCreated | Notification::kDirectory));
  facilitator->OnNotification(::Make(L"/d/x.gz", Notification::kDeleted));
  facilitator->OnNotification(::Make(L"/d", Notification::kWatchLost));
  facilitator->OnNotification(::Make(L"/d/x.txt", Notification::kModified));  // rejected by the filter
  EXPECT_EQ((Items{{L"/d/sub", Notification::kCreated | Notification::kDirectory},
                   {L"/d/x.gz", Notification::kDeleted},
                   {L"/d", Notification::kWatchLost}}),
            received_.Items());
}

TEST_F(CopyTruncFacilitatorTest, DestructionDropsHeldFiles) {
  auto facilitator = Make();
  facilitator->OnNotification(::Make(L"/d/a.log", Notification::kCreated));
  facilitator.reset();  // must not wait for the hold time
  EXPECT_TRUE(received_.Items().empty());
}
