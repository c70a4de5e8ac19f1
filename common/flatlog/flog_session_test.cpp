/*
 * Tests the session's NotificationList on its own, with no session, monitor or pool. Each test
 * queues notifications built by Make, adds deletions through AddDeleted with a FileNameFilter and
 * an EventStats, and drains the queue front to back to compare kinds and current names. The cases
 * cover three things: modifications that fold into one, deletions that fold away earlier
 * notifications of their file, and the per-path mention counts kept as notifications enter and
 * leave. A last test reads the process-wide missed-files counter.
 */
#include "common/flatlog/flog_session.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/core/event_stats.h"
#include "common/utils/file_name_filter.h"
#include "common/utils/perf_counters.h"

namespace {

typedef FLogCollectorEx::Session::NotificationList NotificationList;
typedef DirectoryMonitorEx::Notification Notification;

const std::uint32_t kCreated = Notification::kCreated;
const std::uint32_t kDeleted = Notification::kDeleted;
const std::uint32_t kModified = Notification::kModified;
const std::uint32_t kMoved = Notification::kMoved;

// The names run from a file's earlier name to its later one, as the rename cases show.
Notification Make(std::uint32_t kind, std::vector<std::wstring> names) {
  return Notification(std::move(names), kind, 0, -1);
}

// Takes notifications until the list is empty, recording each one's kind and last name, so a
// folded rename shows under the name it now stands for.
std::vector<std::pair<std::uint32_t, std::wstring>> Drain(NotificationList& list) {
  std::vector<std::pair<std::uint32_t, std::wstring>> out;
  Notification taken;
  while (list.TryPopFront(taken)) out.emplace_back(taken.kind, taken.names.back());
  return out;
}

// Eleven modifications of a.log leave one, since a modification is dropped while one of its file
// is queued. The creation of a.log is not a modification and stays behind b.log.
TEST(NotificationListTest, ModificationsOfOneFileFoldIntoOne) {
  NotificationList list;
  for (int i = 0; i < 10; ++i) list.PushBack(Make(kModified, {L"/l/a.log"}));
  // Pushing at the front is folded the same way as pushing at the back.
  list.PushFront(Make(kModified, {L"/l/a.log"}));
  list.PushBack(Make(kModified, {L"/l/b.log"}));
  list.PushBack(Make(kCreated, {L"/l/a.log"}));
  EXPECT_EQ((std::vector<std::pair<std::uint32_t, std::wstring>>{
                {kModified, L"/l/a.log"}, {kModified, L"/l/b.log"}, {kCreated, L"/l/a.log"}}),
            Drain(list));
  // Once taken, a modification may be queued again.
  list.PushBack(Make(kModified, {L"/l/a.log"}));
  // TryPopFront unindexed the taken modification, so this one is queued rather than dropped.
  EXPECT_EQ(1u, list.Size());
}

// queued is pushed at the back in order, include is the filter's pattern, and missed is the
// expected stats.dropped.
struct DeletionCase {
  const char* name;
  std::vector<Notification> queued;
  std::wstring deleted;
  const wchar_t* include;
  std::vector<std::pair<std::uint32_t, std::wstring>> expected;
  int missed;
};

TEST(NotificationListTest, DeletionFoldsTheFilesQueuedNotifications) {
  const std::vector<DeletionCase> cases = {
      {"nothing queued", {}, L"/l/a.log", L"*.log", {{kDeleted, L"/l/a.log"}}, 0},
      {"other files untouched",
       {Make(kModified, {L"/l/b.log"})},
       L"/l/a.log",
       L"*.log",
       {{kModified, L"/l/b.log"}, {kDeleted, L"/l/a.log"}},
       0},
      {"created and deleted before anything read it",
       {Make(kCreated, {L"/l/a.log"})},
       L"/l/a.log",
       L"*.log",
       {},
       1},
      {"rename folded back to the earlier name",
       {Make(kModified, {L"/l/a.log"}), Make(kModified, {L"/l/c.log"}),
        Make(kMoved, {L"/l/a.log", L"/l/b.log"})},
       L"/l/b.log",
       L"*.log",
       {{kDeleted, L"/l/a.log"}, {kModified, L"/l/c.log"}},
       1},
      {"an older file of the name stays",
       {Make(kModified, {L"/l/a.log"}), Make(kMoved, {L"/l/a.log", L"/l/a.log.1"})},
       L"/l/a.log",
       L"*.log",
       {{kModified, L"/l/a.log"}, {kMoved, L"/l/a.log.1"}, {kDeleted, L"/l/a.log"}},
       0},
      // The filter judges the file name, not the whole path.
      {"counted by file name",
       {Make(kModified, {L"/var/log/x.log"})},
       L"/var/log/x.log",
       L"x*",
       {{kDeleted, L"/var/log/x.log"}},
       1},
      {"not counted outside the filter",
       {Make(kModified, {L"/l/a.txt"})},
       L"/l/a.txt",
       L"*.log",
       {{kDeleted, L"/l/a.txt"}},
       0},
  };
  for (const DeletionCase& c : cases) {
    SCOPED_TRACE(c.name);
    NotificationList list;
    for (const Notification& n : c.queued) list.PushBack(n);
    // Each case gets fresh stats and a fresh list, so its missed count stands alone.
    EventStats stats(60000, 5000);
    const FileNameFilter filter(c.include, L"");
    // In the rename case, a, c and the move a to b are queued. Deleting b removes the move and
    // follows it back to a, whose modification also goes; the deletion is queued as a and counted
    // once. In the older-file case, nothing queued is removed and nothing is counted.
    list.AddDeleted(Make(kDeleted, {c.deleted}), filter, &stats);
    EXPECT_EQ(c.expected, Drain(list));
    EXPECT_EQ(static_cast<std::uint64_t>(c.missed), stats.dropped.load());
  }
}

// A deletion walks the queue only when a queued notification names its path, which the list counts per
// path as notifications come and go: the count must follow every way a notification enters or leaves.
TEST(NotificationListTest, DeletionFindsTheQueuedNotificationsLeftAfterOthersWent) {
  struct Step {
    char op;  // 'b' queue at the back, 'f' at the front, 'p' take the first, 'd' queue a deletion
    Notification notification;
  };
  struct SequenceCase {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::pair<std::uint32_t, std::wstring>> expected;
    int missed;
  };
  // Placeholder for steps that take a notification and need none.
  const Notification none;
  // In the first case the count for a goes from two to one at the pop, so the remaining creation
  // is still found and folded away. In the last case the count falls to zero, so the second
  // deletion is queued plainly.
  const std::vector<SequenceCase> cases = {
      {"one of two creations of the name taken",
       {{'b', Make(kCreated, {L"/l/a.log"})},
        {'b', Make(kCreated, {L"/l/a.log"})},
        {'p', none},
        {'d', Make(kDeleted, {L"/l/a.log"})}},
       {},
       1},
      {"the rename stays after the old name's modification was taken",
       {{'f', Make(kModified, {L"/l/a.log"})},
        {'b', Make(kMoved, {L"/l/a.log", L"/l/b.log"})},
        {'p', none},
        {'d', Make(kDeleted, {L"/l/b.log"})}},
       {{kDeleted, L"/l/a.log"}},
       1},
      {"the deletion left by a fold is known under the earlier name",
       {{'b', Make(kModified, {L"/l/a.log"})},
        {'b', Make(kMoved, {L"/l/a.log", L"/l/b.log"})},
        {'d', Make(kDeleted, {L"/l/b.log"})},
        {'b', Make(kModified, {L"/l/c.log"})},
        {'d', Make(kDeleted, {L"/l/a.log"})}},
       {{kDeleted, L"/l/a.log"}, {kModified, L"/l/c.log"}},
       2},
      {"a folded modification is forgotten",
       {{'b', Make(kModified, {L"/l/a.log"})},
        {'d', Make(kDeleted, {L"/l/a.log"})},
        {'p', none},
        {'b', Make(kModified, {L"/l/b.log"})},
        {'d', Make(kDeleted, {L"/l/a.log"})}},
       {{kModified, L"/l/b.log"}, {kDeleted, L"/l/a.log"}},
       1},
  };
  for (const SequenceCase& c : cases) {
    SCOPED_TRACE(c.name);
    NotificationList list;
    EventStats stats(60000, 5000);
    const FileNameFilter filter(L"*.log", L"");
    Notification taken;
    for (const Step& step : c.steps) {
      if (step.op == 'b') list.PushBack(step.notification);
      if (step.op == 'f') list.PushFront(step.notification);
      if (step.op == 'p') {
        // A failed ASSERT returns from the whole test, not only from this case.
        ASSERT_TRUE(list.TryPopFront(taken));
      }
      if (step.op == 'd') list.AddDeleted(step.notification, filter, &stats);
    }
    EXPECT_EQ(c.expected, Drain(list));
    EXPECT_EQ(static_cast<std::uint64_t>(c.missed), stats.dropped.load());
  }
}

// The cumulative figure of the process-wide missed-files counter (it exists once a miss was counted).
std::uint64_t MissedFiles() {
  PerfCounter* counter = PerfMon::FindCounter("FileLog: Missed Files");
  if (counter == nullptr) return 0;
  const std::string line = counter->FormatLine();
  // Parses the last space-separated field of the formatted line as the cumulative figure.
  return std::stoull(line.substr(line.find_last_of(' ') + 1));
}

TEST(NotificationListTest, MissedFilesAreCountedProcessWide) {
  // Taking the figure first keeps the test apart from misses counted by earlier tests in the
  // process.
  const std::uint64_t before = MissedFiles();
  NotificationList list;
  const FileNameFilter filter(L"*", L"");
  list.PushBack(Make(kCreated, {L"/l/a.log"}));
  // No stats are given, yet the process-wide counter still counts the miss. The created and then
  // deleted file leaves nothing queued.
  list.AddDeleted(Make(kDeleted, {L"/l/a.log"}), filter, nullptr);
  EXPECT_EQ(before + 1, MissedFiles());
  EXPECT_TRUE(list.Empty());
}

}  // namespace
