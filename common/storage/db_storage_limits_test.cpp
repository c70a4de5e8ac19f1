// The store's size limits, its size states and its maintenance thread.
#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <chrono>
#include <random>
#include <thread>

#include "common/storage/db_storage.h"
#include "common/storage/storage_test_util.h"
#include "common/utils/logger.h"
#include "common/utils/testing/log_capture.h"
#include "common/utils/testing/temp_dir.h"

namespace fs = boost::filesystem;
using namespace storage_test;
using testing_util::LogCapture;
using testing_util::TempDir;

namespace {

constexpr std::uint64_t KiB = 1024;
constexpr std::uint64_t MiB = 1024 * KiB;

TEST(DbStorageLimitsTest, ConfiguredMaximumRangeAndThresholds) {
  TempDir dir;
  DbStorage store(dir / "norvane.db");
  store.Init();
  EXPECT_EQ(157286400u, store.GetMaxSize());  // in force until configured

  struct Case {
    std::uint64_t configured;
    bool accepted;
    std::uint64_t max, nearlyFull, resume;
  } cases[] = {
      {157286400, true, 153092096, 136314880, 115343360},
      {16777216, true, 12582912, 0, 0},
      {20 * MiB, true, 16 * MiB, 0, 0},
      {40 * MiB, true, 36 * MiB, 20 * MiB, 0},
      {41 * MiB, true, 37 * MiB, 21 * MiB, 1 * MiB},
      {17179869184ULL, true, 17179869184ULL - 4 * MiB, 17179869184ULL - 20 * MiB, 17179869184ULL - 40 * MiB},
      {16777215, false, 0, 0, 0},
      {17179869185ULL, false, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.configured);
    const DbStorage::Limits before = store.GetLimits();
    const std::uint64_t maxBefore = store.GetMaxSize();
    LogCapture log;
    EXPECT_EQ(c.accepted, store.SetMaxSize(c.configured, false));
    const DbStorage::Limits after = store.GetLimits();
    if (c.accepted) {
      EXPECT_EQ(c.configured, store.GetMaxSize());
      EXPECT_EQ(c.max, after.maxSize);
      EXPECT_EQ(c.nearlyFull, after.nearlyFullSize);
      EXPECT_EQ(c.resume, after.resumeSize);
    } else {
      EXPECT_EQ(maxBefore, store.GetMaxSize());
      EXPECT_EQ(before.maxSize, after.maxSize);
      EXPECT_TRUE(
          log.Contains("Max disk storage size value (" + std::to_string(c.configured) +
                       ") is out of range (16777216, 17179869184).  Storage max size set to default value (" +
                       std::to_string(maxBefore) + ")."));
    }
  }
}

// Thresholds shrunk a thousandfold: hard maximum M = configured - 64 KiB, N = M - 128 KiB, R = M - 256 KiB.
class DbStorageSizeStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    DbStorage::Options options;
    options.clock = clock_.Fn();
    options.tick = std::chrono::hours(1);
    options.minConfiguredSize = 256 * KiB;
    options.hardMargin = 64 * KiB;
    options.nearlyFullMargin = 128 * KiB;
    options.resumeMargin = 256 * KiB;
    store_ = std::make_unique<DbStorage>(dir_ / "norvane.db", options);
    store_->Init();
    ASSERT_TRUE(store_->SetMaxSize(832 * KiB, false));  // M = 768 KiB, N = 640 KiB, R = 512 KiB
  }
  // Every write commits, so the sizes the store sees are those of the file.
  bool Add() {
    clock_.AdvanceMs(2000);
    static std::mt19937 random(7);
    std::string text(16000, ' ');
    for (char& c : text) c = static_cast<char>('a' + random() % 26);
    ++added_;
    return store_->AddEvent(MakeEvent(text), kKey, Bookmark(std::to_string(added_))).stored == 1;
  }
  void RemoveFirst(int count) {
    clock_.AdvanceMs(2000);
    EventId min = 0, max = 0;
    store_->GetEventIdRange(min, max);
    store_->RemoveEvents(min + count - 1);
  }
  TempDir dir_;
  FakeClock clock_;
  std::unique_ptr<DbStorage> store_;
  int added_ = 0;
  static constexpr const char* kNearlyFull = "Event storage is nearly full, the current size is ";
  static constexpr const char* kExceeded = "Event storage exceeded hard maximum size of 768 KB";
  static constexpr const char* kReturned = "Event storage returned below maximum size of 640 KB";
  static constexpr const char* kFreeSpace = "Event storage has free space, the current size is ";
};

TEST_F(DbStorageSizeStateTest, FillDropRecover) {
  LogCapture log;
  // free -> full: collection pauses but events are still stored.
  while (!store_->IsFull()) ASSERT_TRUE(Add());
  EXPECT_EQ(1u, log.Count(kNearlyFull));
  EXPECT_TRUE(log.Contains(" KB.\t\t"));
  EXPECT_EQ(0u, log.Count(kExceeded));
  EXPECT_TRUE(Add());

  // full -> dropping: events are refused, the bookmark still moves on, the warning comes once.
  while (Add()) {
  }
  EXPECT_EQ(1u, log.Count(kExceeded));
  EXPECT_FALSE(Add());
  EXPECT_EQ(1u, log.Count(kExceeded));
  EXPECT_EQ(std::to_string(added_), store_->GetBookmark(kKey));
  EXPECT_TRUE(store_->IsFull());

  // dropping -> between N and M: no longer dropping, still full, silently. (One event takes four pages,
  // and a write may add a leaf page: two events are sure to bring the size back below M.)
  RemoveFirst(2);
  EXPECT_TRUE(store_->IsFull());
  EXPECT_TRUE(Add());
  EXPECT_EQ(0u, log.Count(kReturned));
  while (Add()) {
  }

  // dropping -> between R and N: the returned-below message.
  RemoveFirst(12);
  EXPECT_FALSE(store_->IsFull());
  EXPECT_EQ(1u, log.Count(kReturned));
  EXPECT_EQ(0u, log.Count(kFreeSpace));

  // full -> between R and N: free, silently.
  while (!store_->IsFull()) ASSERT_TRUE(Add());
  RemoveFirst(4);
  EXPECT_FALSE(store_->IsFull());
  EXPECT_EQ(0u, log.Count(kFreeSpace));

  // full -> at most R: the free-space message.
  while (!store_->IsFull()) ASSERT_TRUE(Add());
  EventId min = 0, max = 0;
  store_->GetEventIdRange(min, max);
  clock_.AdvanceMs(2000);
  store_->RemoveEvents(max);
  EXPECT_FALSE(store_->IsFull());
  EXPECT_EQ(1u, log.Count(kFreeSpace));
  EXPECT_EQ(1u, log.Count(kReturned));
}

// Maintenance with a 1 ms tick; the test moves the clock and waits for what the thread does.
class DbStorageMaintenanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    DbStorage::Options options;
    options.clock = clock_.Fn();
    options.tick = std::chrono::milliseconds(1);
    store_ = std::make_unique<DbStorage>(Db(), options);
    store_->Init();
  }
  void TearDown() override { Logger::SetLevel(0); }
  fs::path Db() const { return dir_ / "norvane.db"; }
  template <typename Condition>
  static bool WaitFor(Condition condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!condition()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }
  TempDir dir_;
  FakeClock clock_;
  std::unique_ptr<DbStorage> store_;
};

TEST_F(DbStorageMaintenanceTest, CommitsPendingChangesOnceIdle) {
  const std::uintmax_t initial = fs::file_size(Db());
  clock_.AdvanceMs(500);
  store_->AddEvent(MakeEvent(std::string(100000, 'x')), kKey, Bookmark("1"));
  EXPECT_EQ(initial, fs::file_size(Db()));
  clock_.AdvanceMs(150);
  EXPECT_TRUE(WaitFor([&] { return fs::file_size(Db()) > initial + 80000; }));
}

TEST_F(DbStorageMaintenanceTest, VacuumsFreePagesOfAnIdleStore) {
  Logger::SetLevel(1);
  LogCapture log;
  for (int i = 0; i < 20; ++i) store_->AddEvent(MakeEvent(std::string(100000, 'v')), kKey, Bookmark("1"));
  clock_.AdvanceMs(2000);
  store_->RemoveEvents(20);  // commits: the pages are free but the file keeps its size
  const std::uintmax_t full = fs::file_size(Db());
  EXPECT_GT(full, 2000000u);
  clock_.AdvanceMs(5500);  // idle for more than five seconds
  EXPECT_TRUE(WaitFor([&] { return log.Contains("Vacuuming finished"); }));
  EXPECT_LT(fs::file_size(Db()), 100000u);
  EXPECT_TRUE(log.Contains("Vacuuming started"));
  store_.reset();
  EXPECT_EQ("ok\n", Sqlite(Db(), "PRAGMA integrity_check"));
}

}  // namespace
