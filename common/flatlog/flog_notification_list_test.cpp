// The notification queue of a one-directory file session: one queued modification per file, and deletions
// that take back the work still queued for their file.
#include "common/flatlog/flog_notification_list.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "common/core/event_stats.h"
#include "common/utils/file_name_filter.h"
#include "common/utils/logger.h"
#include "common/utils/perf_counters.h"
#include "common/utils/testing/log_capture.h"

namespace {

using Notification = DirectoryMonitor::Notification;

using testing_util::DebugLevel;

Notification Make(int kind, std::vector<std::wstring> names) {
  return Notification(std::move(names), kind, 1);
}

// "c:a" created a, "m:a" modified, "d:a" deleted, "v:a>b" moved a to b.
Notification Parse(const std::wstring& text) {
  // Takes the tag from the first character and the name from index 2 on. Any tag other than c, m
  // or d is a move split at the first '>', so "v:/d/a>/d/b" gives the names {/d/a, /d/b}.
  const wchar_t tag = text[0];
  const std::wstring rest = text.substr(2);
  switch (tag) {
    case L'c':
      return Make(Notification::kCreated, {rest});
    case L'm':
      return Make(Notification::kModified, {rest});
    case L'd':
      return Make(Notification::kDeleted, {rest});
    default: {
      const std::size_t arrow = rest.find(L'>');
      return Make(Notification::kMoved, {rest.substr(0, arrow), rest.substr(arrow + 1)});
    }
  }
}

std::wstring Format(const Notification& n) {
  // Indexed by the notification's kind, so Format gives back the text Parse read only if each
  // kind's value is the index of its letter here.
  const wchar_t tags[] = L"0cXdmv";
  std::wstring text(1, tags[n.kind]);
  text += L":" + n.names[0];
  if (n.names.size() > 1) text += L">" + n.names[1];
  return text;
}

// Pops from the front until the list is empty, which empties the list's indexes too.
std::vector<std::wstring> Drain(FLogNotificationList& list) {
  std::vector<std::wstring> out;
  Notification n;
  while (list.TryPopFront(n)) out.push_back(Format(n));
  return out;
}

// The report line of the missed-files counter, empty before its first use.
std::string MissedFiles() {
  // FindCounter finds the counter only once FLogMissedFilesCounter has been called. Comparing the
  // lines before and after shows an increment without depending on other tests' counts.
  PerfCounter* counter = PerfMon::FindCounter("FileLog: Missed Files");
  return counter != nullptr ? counter->FormatLine() : std::string();
}

TEST(FLogNotificationListTest, OneQueuedModificationPerFile) {
  FLogNotificationList list;
  list.PushBack(Parse(L"m:/d/a"));
  list.PushBack(Parse(L"m:/d/a"));
  list.PushBack(Parse(L"m:/d/b"));
  list.PushFront(Parse(L"m:/d/b"));  // a modification of b waits further back
  // The second m:/d/a and the front-pushed m:/d/b are both dropped, leaving one modification per
  // file.
  EXPECT_EQ(2u, list.Size());
  EXPECT_EQ(L"m:/d/a", Format(list.PopFront()));
  list.PushBack(Parse(L"m:/d/a"));  // taken out: queued again
  EXPECT_EQ((std::vector<std::wstring>{L"m:/d/b", L"m:/d/a"}), Drain(list));
  list.PushBack(Parse(L"c:/d/a"));
  list.PushBack(Parse(L"c:/d/a"));  // only modifications are merged
  EXPECT_EQ(2u, list.Size());
  EXPECT_EQ(L"c:/d/a", Format(list.PopBack()));
  EXPECT_EQ(L"c:/d/a", Format(list.PopBack()));
}

TEST(FLogNotificationListTest, PopOnEmptyQueueThrows) {
  FLogNotificationList list;
  Notification n;
  EXPECT_FALSE(list.TryPopFront(n));
  EXPECT_FALSE(list.TryPopBack(n));
  EXPECT_THROW(list.PopFront(), std::runtime_error);
  EXPECT_THROW(list.PopBack(), std::runtime_error);
}

struct DeletionCase {
  std::vector<std::wstring> queue;
  std::wstring deletion;
  std::vector<std::wstring> expected;
  // Whether the deletion removed queued work, and so counts as dropped and logs the warning.
  bool missed;
};

// The fourth case follows a move back: m:/d/b is removed, the move to /d/b is removed, and the
// deletion is renamed to /d/a. In the last case the walk stops at the creation, so the older
// m:/d/a stays and the deletion itself is dropped.
TEST(FLogNotificationListTest, DeletionTakesBackQueuedWork) {
  const DeletionCase cases[] = {
      {{}, L"d:/d/a", {L"d:/d/a"}, false},
      {{L"c:/d/a", L"m:/d/a"}, L"d:/d/a", {}, true},
      {{L"m:/d/a", L"m:/d/b"}, L"d:/d/a", {L"d:/d/a", L"m:/d/b"}, true},
      {{L"v:/d/a>/d/b", L"m:/d/b"}, L"d:/d/b", {L"d:/d/a"}, true},
      {{L"v:/d/b>/d/c"}, L"d:/d/b", {L"v:/d/b>/d/c", L"d:/d/b"}, false},
      {{L"m:/d/x"}, L"d:/d/a", {L"m:/d/x", L"d:/d/a"}, false},
      {{L"m:/d/a", L"c:/d/a", L"m:/d/x"}, L"d:/d/a", {L"m:/d/a", L"m:/d/x"}, true},
  };
  DebugLevel debug;
  // Include pattern * with no exclusion, so whether a file is reported missed depends only on
  // whether queued work was removed.
  const FileNameFilter filter(L"*", L"");
  for (const DeletionCase& c : cases) {
    SCOPED_TRACE(c.deletion + L" after " + std::to_wstring(c.queue.size()) + L" queued");
    testing_util::LogCapture log;
    FLogNotificationList list;
    EventStats stats(60000, 5000);
    for (const std::wstring& text : c.queue) list.PushBack(Parse(text));
    Notification deletion = Parse(c.deletion);
    list.PushDeletion(deletion, &filter, &stats);
    EXPECT_EQ(c.expected, Drain(list));
    EXPECT_EQ(c.missed ? 1u : 0u, stats.dropped.load());
    EXPECT_EQ(c.missed, log.Contains("Was unable to collect logs from /d/"));
    // The modification index follows the queue: a new modification of the file is queued again.
    list.PushBack(Parse(L"m:/d/a"));
    // A size of 1 shows modified_ lost /d/a when PushDeletion removed it or Drain popped it; a
    // stale entry would drop this push and leave 0.
    EXPECT_EQ(1u, list.Size());
  }
}

TEST(FLogNotificationListTest, MissedFileTestsTheFilterOnTheFullPath) {
  struct {
    const wchar_t* include;
    bool reported;
  } cases[] = {{L"app.log", false}, {L"*.log", true}};
  DebugLevel debug;
  for (const auto& c : cases) {
    testing_util::LogCapture log;
    const FileNameFilter filter(c.include, L"");
    FLogNotificationList list;
    EventStats stats(60000, 5000);
    // The counter is process-wide, so only a change across this case is checked.
    const std::string before = MissedFiles();
    list.PushBack(Parse(L"c:/var/log/app.log"));
    Notification deletion = Parse(L"d:/var/log/app.log");
    list.PushDeletion(deletion, &filter, &stats);
    // The creation and the deletion cancel each other: both are gone.
    EXPECT_TRUE(list.Empty());
    EXPECT_EQ(c.reported,
              log.Contains("Was unable to collect logs from /var/log/app.log before it was deleted."));
    EXPECT_EQ(c.reported ? 1u : 0u, stats.dropped.load());
    EXPECT_EQ(c.reported, before != MissedFiles());
  }
}

}  // namespace
