/*
 * Tests the journaldlog collector against real journal files. Each test writes entries in journal
 * export format and converts them with systemd-journal-remote into a temporary directory, which
 * readers open through the system journal library with its open function replaced. A fixture wires
 * a DbStorage, an EventQueue and a shared PauseGate into one QueueSink that every section gets, so
 * events and stored cursors can be checked directly. Tests that need journal files skip when the
 * converter is absent, and waits poll the log, storage or queue for at most 30 seconds.
 */
#include "common/journaldlog/posix/journald_collector.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <boost/filesystem/operations.hpp>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include "common/core/config.h"
#include "common/core/event_stats.h"
#include "common/journaldlog/posix/journal_reader.h"
#include "common/storage/db_storage.h"
#include "common/storage/event_queue.h"
#include "common/utils/logger.h"
#include "common/utils/pause_gate.h"
#include "common/utils/posix/shell_command.h"
#include "common/utils/testing/log_capture.h"
#include "common/utils/testing/temp_dir.h"

namespace {

namespace fs = boost::filesystem;
using testing_util::TempDir;
using testing_util::WriteFile;

const char kJournalRemote[] = "/lib/systemd/systemd-journal-remote";

// The directory the tests' journals are opened from: the real library reads real journal files there.
std::string g_journal_dir;

// Ignores the requested flags and opens g_journal_dir instead. That directory is a global because
// a plain function pointer carries no context. The symbol is looked up once, on the first call.
int OpenDirectory(JournalHandle** journal, int) {
  using OpenFn = int (*)(JournalHandle**, const char*, int);
  static OpenFn open_directory =
      reinterpret_cast<OpenFn>(::dlsym(::dlopen("libsystemd.so.0", RTLD_NOW), "sd_journal_open_directory"));
  return open_directory(journal, g_journal_dir.c_str(), 0);
}

// Every function except open is the real library's, so entries, cursors and waits come from the
// library itself.
std::unique_ptr<JournalReader> OpenTestJournal(int flags) {
  JournalLibrary library;
  JournalFunctions functions = library.functions();
  functions.open = &OpenDirectory;
  return std::make_unique<JournalReader>(std::make_unique<JournalLibrary>(functions), flags);
}

// The same journal, but it gives no cursor for any entry.
int NoCursor(JournalHandle*, char** cursor) {
  *cursor = nullptr;
  // Fails every cursor request with a negative error code and a null cursor.
  return -EADDRNOTAVAIL;
}

// Without cursors, a seek to a stored cursor cannot be confirmed, so the session reads from the
// end, and no new position can ever be read.
std::unique_ptr<JournalReader> OpenJournalWithoutCursors(int flags) {
  JournalLibrary library;
  JournalFunctions functions = library.functions();
  functions.open = &OpenDirectory;
  functions.get_cursor = &NoCursor;
  return std::make_unique<JournalReader>(std::make_unique<JournalLibrary>(functions), flags);
}

// Polls every 10 ms and returns false after 30 seconds, so a hang becomes a failed assertion
// rather than a stuck test.
bool WaitFor(const std::function<bool()>& condition) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// A destination's sink reduced to its queue and store.
class QueueSink : public EventCollector::EventSink {
 public:
  QueueSink(EventQueue& queue, DbStorage& storage, PauseGate& gate)
      : queue_(queue), storage_(storage), gate_(gate) {}
  bool AddEvents(std::list<Event::Ptr>& events, const EventBookmarkKey& key,
                 const EventBookmark& bookmark) override {
    // Counts every offer, refused ones included. On refusal the list is left intact so the
    // collector offers the same events again; on acceptance it is emptied, as the collector
    // expects.
    ++batches;
    Event::List batch(events.begin(), events.end());
    if (!queue_.AddEvents(batch, key, bookmark)) return false;
    events.clear();
    return true;
  }
  void StoreBookmark(const EventBookmarkKey& key, const EventBookmark& bookmark) override {
    storage_.StoreBookmark(key, bookmark);
  }
  EventBookmarkValue GetBookmark(const EventBookmarkKey& key) const override {
    return storage_.GetBookmark(key);
  }
  std::vector<EventBookmark> GetBookmarks(const UTF8String& c, const UTF8String& s) const override {
    return storage_.GetBookmarks(c, s);
  }
  // These do nothing; the tests remove bookmarks only through DbStorage.
  void RemoveBookmark(const EventBookmarkKey&) override {}
  void RemoveBookmarks(const std::vector<EventBookmark>&) override {}
  PauseGate* GetPauseGate() override { return &gate_; }
  EventStats* GetEventStats() override { return nullptr; }
  bool IsEventAccepted(const Event::Ptr&) override { return true; }

  // Atomic because the worker thread increments it while the test reads it.
  std::atomic<int> batches{0};

 private:
  EventQueue& queue_;
  DbStorage& storage_;
  PauseGate& gate_;
};

class JournaldCollectorTest : public ::testing::Test {
 protected:
  JournaldCollectorTest() {
    // Each test gets its own journal directory and database; g_journal_dir is reset here for
    // OpenDirectory.
    g_journal_dir = (dir_ / "journal").string();
    fs::create_directories(g_journal_dir);
    storage_ = std::make_shared<DbStorage>(dir_ / "norvane.db");
    storage_->Init();
    // The queue and the sink share gate_, so pausing it in a test affects both.
    queue_ = std::make_unique<EventQueue>(storage_, std::make_shared<EventStats>(60000, 5000), &gate_);
    sink_ = std::make_shared<QueueSink>(*queue_, *storage_, gate_);
    // The session says where it positioned the journal at the debug level.
    Logger::SetLevel(1);
  }
  ~JournaldCollectorTest() override { Logger::SetLevel(0); }

  // Appends entries "message <first>" .. "message <first+count-1>" to the journal file.
  void AppendEntries(int first, int count, bool with_message = true) {
    std::string text;
    for (int i = first; i < first + count; ++i) {
      // Timestamps grow with i and all entries share one boot ID, so the entries stay in numeric
      // order. A blank line ends each entry in export format.
      text += "__REALTIME_TIMESTAMP=" + std::to_string(1700000000000000LL + i) +
              "\n__MONOTONIC_TIMESTAMP=" + std::to_string(1000 + i) +
              "\n_BOOT_ID=0123456789abcdef0123456789abcdef\n";
      // Without MESSAGE the collector reads the entry but makes no event from it.
      if (with_message) text += "MESSAGE=message " + std::to_string(i) + "\n";
      text += "PRIORITY=6\nSYSLOG_IDENTIFIER=test\n_HOSTNAME=h\n\n";
    }
    WriteFile(dir_ / "entries.export", text);
    Miscutil::ProgramCommand command;
    command.argv = {kJournalRemote, "--output=" + g_journal_dir + "/remote.journal", "--split-mode=none",
                    (dir_ / "entries.export").string()};
    std::string output;
    // ASSERT_EQ returns only from this helper, so the calling test goes on after a failed
    // conversion.
    ASSERT_EQ(0, Miscutil::RunProgramCaptureAll(command, output)) << output;
  }

  void Configure(JournaldCollector& collector, const std::string& sections) {
    WriteFile(dir_ / "norvane.ini", sections);
    Config config(dir_ / "norvane.ini");
    // Prunes bookmarks of absent or disabled sections before starting, and gives every section the
    // same sink_.
    collector.RemoveUnusedBookmarks(config, storage_.get());
    collector.ConfigureAndStart(
        config, [this](const std::wstring&) { return sink_; }, queue_.get());
  }

  // The texts of the events the queue holds, taken out.
  std::vector<std::string> Drain() {
    std::vector<std::string> texts;
    while (Event::Ptr event = queue_->GetEvent()) {
      texts.push_back(event->GetText());
      // Each event is removed by id right after it is read; the loop ends when GetEvent returns
      // null.
      queue_->RemoveOldEvents(event->GetId());
    }
    return texts;
  }

  std::vector<std::string> Expected(int first, int last) {
    std::vector<std::string> texts;
    // Inclusive: Expected(6, 1005) gives the 1000 texts "message 6" to "message 1005".
    for (int i = first; i <= last; ++i) texts.push_back("message " + std::to_string(i));
    return texts;
  }

  std::vector<std::string> WaitForEvents(std::size_t count) {
    std::vector<std::string> texts;
    WaitFor([&] {
      // Drain takes events out of the queue, so each poll's texts are kept here. On timeout the
      // shorter list is returned and the caller's comparison fails.
      for (auto& text : Drain()) texts.push_back(text);
      return texts.size() >= count;
    });
    return texts;
  }

  TempDir dir_;
  PauseGate gate_;
  std::shared_ptr<DbStorage> storage_;
  std::unique_ptr<EventQueue> queue_;
  std::shared_ptr<QueueSink> sink_;
  testing_util::LogCapture log_;
};

const char kSection[] = "[journaldlog|sys]\njournal_files = all\n";

TEST_F(JournaldCollectorTest, CollectsNewEntriesInBatchesAndResumesAtTheStoredCursor) {
  if (!fs::exists(kJournalRemote)) GTEST_SKIP() << "systemd-journal-remote is not installed";
  // These five entries exist before the first start and, with no stored cursor, are never
  // collected.
  AppendEntries(1, 5);
  {
    JournaldCollector collector(&OpenTestJournal);
    Configure(collector, kSection);
    // Without a stored cursor the session starts at the end: older entries are not collected.
    ASSERT_TRUE(WaitFor([&] { return log_.Contains("Source positioned to: "); }));
    AppendEntries(6, 1000);
    EXPECT_EQ(Expected(6, 1005), WaitForEvents(1000));
    // The 1000 entries exceed the batch limit of 512, so at least two batches are offered.
    EXPECT_GE(sink_->batches.load(), 2);
    collector.StopIfStarted();
  }
  // Written while the agent is down, then after the restart: all collected, none repeated.
  AppendEntries(1006, 20);
  JournaldCollector collector(&OpenTestJournal);
  Configure(collector, kSection);
  AppendEntries(1026, 10);
  // Exactly 1006 to 1035: the new collector resumes after the stored cursor of entry 1005, so
  // entries 6 to 1005 are not read again.
  EXPECT_EQ(Expected(1006, 1035), WaitForEvents(30));
  collector.StopIfStarted();
}

TEST_F(JournaldCollectorTest, EntriesWithoutAMessageStillMoveTheCursor) {
  if (!fs::exists(kJournalRemote)) GTEST_SKIP() << "systemd-journal-remote is not installed";
  AppendEntries(1, 1);
  JournaldCollector collector(&OpenTestJournal);
  Configure(collector, kSection);
  ASSERT_TRUE(WaitFor([&] { return log_.Contains("Source positioned to: "); }));
  // Read after positioning, so only the message-less entries below can change it.
  std::string before = storage_->GetBookmark({"journaldlog", "sys", ""});
  AppendEntries(2, 3, false);
  ASSERT_TRUE(WaitFor([&] { return storage_->GetBookmark({"journaldlog", "sys", ""}) != before; }));
  EXPECT_TRUE(Drain().empty());
  collector.StopIfStarted();
}

// New entries without a cursor: their events are stored with the stored position, and an empty position
// is never stored in its place, whether the entries make events or not.
TEST_F(JournaldCollectorTest, EntriesWithoutACursorKeepTheStoredPosition) {
  if (!fs::exists(kJournalRemote)) GTEST_SKIP() << "systemd-journal-remote is not installed";
  const EventBookmarkKey key{"journaldlog", "sys", ""};
  // The reader cannot confirm this stored position without cursors, so the session reads from the
  // end with an empty bookmark.
  storage_->StoreBookmark(key, EventBookmark{"journaldlog", "sys", "", "c3"});
  AppendEntries(1, 1);
  JournaldCollector collector(&OpenJournalWithoutCursors);
  Configure(collector, kSection);
  ASSERT_TRUE(WaitFor([&] { return log_.Contains("Source positioned to: "); }));
  AppendEntries(2, 3);
  EXPECT_EQ(Expected(2, 4), WaitForEvents(3));
  // The batch took AddEventsToQueue's empty-bookmark path, which reused the stored "c3".
  EXPECT_EQ("c3", storage_->GetBookmark(key));

  // The failure count is taken first, so the wait below proves that the message-less entries were
  // read.
  const std::size_t failures = log_.Count("sd_journal_get_cursor() failed");
  AppendEntries(5, 2, false);
  ASSERT_TRUE(WaitFor([&] { return log_.Count("sd_journal_get_cursor() failed") > failures; }));
  collector.StopIfStarted();
  EXPECT_TRUE(Drain().empty());
  // Those entries made no events and, without a cursor, stored nothing, so "c3" remains.
  EXPECT_EQ("c3", storage_->GetBookmark(key));
}

TEST_F(JournaldCollectorTest, SectionSettings) {
  struct Case {
    std::string section;
    std::string error;  // empty: accepted
    int flags;
    bool fetch_all;
    std::set<UTF8String> fields;
  } cases[] = {
      {"journal_files = system\n",
       "",
       JournalReader::kSystem,
       false,
       {"pri_severity", "pri_facility", "syslog_identifier"}},
      {"journal_files = System\n", "'journal_files' value is invalid.", 0, false, {}},
      {"fetch_fields = a\n", "'journal_files' key is unspecified or empty.", 0, false, {}},
      {"journal_files = user\nfetch_fields = Foo; BAR\n",
       "",
       JournalReader::kCurrentUser,
       false,
       {"foo", "", "bar"}},
      {"journal_files = all\nfetch_fields = a,*,b\n", "", JournalReader::kAll, true, {}},
  };
  // A case that throws is judged only by its message. A case that expects an error but does not
  // throw fails its first check.
  for (const Case& c : cases) {
    WriteFile(dir_ / "s.ini", "[journaldlog|s]\n" + c.section);
    Config config(dir_ / "s.ini");
    try {
      JournaldCollector::Settings settings(config, L"s");
      EXPECT_EQ("", c.error) << c.section;
      EXPECT_EQ(c.flags, settings.openFlags) << c.section;
      EXPECT_EQ(c.fetch_all, settings.fetchAll) << c.section;
      EXPECT_EQ(c.fields, settings.fetchFields) << c.section;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(c.error, e.what()) << c.section;
    }
  }
}

TEST_F(JournaldCollectorTest, ABadSectionOrAFailedStartLeavesTheOthersRunning) {
  if (!fs::exists(kJournalRemote)) GTEST_SKIP() << "systemd-journal-remote is not installed";
  AppendEntries(1, 1);
  // Only the first open fails, and it belongs to section first, which starts first.
  int opened = 0;
  JournaldCollector collector([&opened](int flags) -> std::unique_ptr<JournalReader> {
    if (++opened == 1) throw std::runtime_error("journal library missing");
    return OpenTestJournal(flags);
  });
  Configure(collector,
            "[journaldlog|first]\njournal_files = all\n[journaldlog|bad]\njournal_files = nope\n"
            "[journaldlog|second]\njournal_files = all\n");
  // first fails in Start and bad fails in Configure, yet second is still positioned and collects.
  EXPECT_TRUE(
      log_.Contains("Cannot start systemd journal collector \"first\", error: journal library missing"));
  EXPECT_TRUE(log_.Contains("Section [journaldlog|bad] is skipped: 'journal_files' value is invalid."));
  ASSERT_TRUE(WaitFor([&] { return log_.Contains("Source positioned to: "); }));
  AppendEntries(2, 3);
  EXPECT_EQ(Expected(2, 4), WaitForEvents(3));
  collector.StopIfStarted();
}

TEST_F(JournaldCollectorTest, ARemovedOrDisabledSectionLosesItsBookmark) {
  // gone is absent from the configuration, off is disabled and kept is enabled. No journal is
  // opened, so this test needs no converter.
  storage_->StoreBookmark({"journaldlog", "gone", ""}, {"journaldlog", "gone", "", "c1"});
  storage_->StoreBookmark({"journaldlog", "off", ""}, {"journaldlog", "off", "", "c2"});
  storage_->StoreBookmark({"journaldlog", "kept", ""}, {"journaldlog", "kept", "", "c3"});
  WriteFile(
      dir_ / "b.ini",
      "[journaldlog|off]\njournal_files = all\nenabled = no\n[journaldlog|kept]\njournal_files = all\n");
  JournaldCollector collector(&OpenTestJournal);
  collector.RemoveUnusedBookmarks(Config(dir_ / "b.ini"), storage_.get());
  EXPECT_EQ("", storage_->GetBookmark({"journaldlog", "gone", ""}));
  EXPECT_EQ("", storage_->GetBookmark({"journaldlog", "off", ""}));
  EXPECT_EQ("c3", storage_->GetBookmark({"journaldlog", "kept", ""}));
}

TEST_F(JournaldCollectorTest, StopEndsAWaitAtAClosedGate) {
  if (!fs::exists(kJournalRemote)) GTEST_SKIP() << "systemd-journal-remote is not installed";
  AppendEntries(1, 1);
  JournaldCollector collector(&OpenTestJournal);
  Configure(collector, kSection);
  ASSERT_TRUE(WaitFor([&] { return log_.Contains("Source positioned to: "); }));
  // With the gate closed before the entry arrives, the worker hands its batch over and then waits
  // at the gate.
  gate_.Pause();
  // One entry: the collector stops at the gate after each batch it added, and a slow machine may see
  // entries written together in two batches, the second left unread at the gate.
  AppendEntries(2, 1);
  ASSERT_TRUE(WaitFor([&] { return log_.Contains("Collection of new events from journal is suspended."); }));
  // Stop must end the worker's wait at the closed gate, or the join inside it would block here.
  collector.StopIfStarted();
  // The batch handed over before the wait is still in the queue.
  EXPECT_EQ(Expected(2, 2), Drain());
}

}  // namespace
