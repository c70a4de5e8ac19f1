/*
 * Tests JournalReader against an in-memory journal instead of a loaded library. FakeFunctions
 * builds a function table whose capture-free lambdas read and change the FakeJournal that
 * g_journal points to, and OpenFake wraps that table in a JournalLibrary. Each fixture test points
 * g_journal at its own FakeJournal, arranges entries and return codes, then checks results and
 * captured log lines. Separate tests bind a real library that lacks the symbols and one that does
 * not exist. One test reads this machine's journal when libsystemd.so.0 is found.
 */
#include "common/journaldlog/posix/journal_reader.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <cerrno>
#include <cstring>
#include <fstream>

#include "common/utils/logger.h"
#include "common/utils/testing/log_capture.h"

namespace {

// An in-memory journal behind the library's function table: entries of NAME=value items, a position and
// cursors "c<index>".
struct FakeJournal {
  // Return codes the matching fake functions report; negative values mimic library errors as
  // -errno.
  int open_rc = 0;
  int next_rc = 0;  // a negative value makes every step fail
  int seek_tail_rc = 0;
  int realtime_rc = 0;
  int process_rc = 0;
  // Each entry is a list of raw "NAME=value" items handed out in order by enumerate_data.
  std::vector<std::vector<std::string>> entries;
  // Index of the current entry: -1 before the first Next, and equal to the entry count right after
  // seek_tail.
  int position = -1;
  // Next item enumerate_data returns for the current entry; restart_data resets it to 0.
  std::size_t item = 0;
  bool closed = false;
  int processed = 0;
  // Descriptor that get_fd returns for WaitForEntry's poll.
  int fd = -1;
};

// Function pointers cannot capture, so the fakes reach the fixture's journal through this global,
// set in SetUp and cleared in TearDown.
FakeJournal* g_journal = nullptr;

JournalFunctions FakeFunctions() {
  JournalFunctions f = JournalFunctions::Unbound();
  f.open = [](JournalHandle** journal, int) {
    *journal = reinterpret_cast<JournalHandle*>(g_journal);
    // Writes a non-null handle even when open_rc is negative, so the reader must clear it itself
    // on failure.
    return g_journal->open_rc;
  };
  f.close = [](JournalHandle*) { g_journal->closed = true; };
  f.next = [](JournalHandle*) {
    if (g_journal->next_rc < 0) return g_journal->next_rc;
    // At the last entry it returns 0 without moving, as the library does at the end of the
    // journal.
    if (g_journal->position + 1 >= static_cast<int>(g_journal->entries.size())) return 0;
    ++g_journal->position;
    return 1;
  };
  f.previous = [](JournalHandle*) {
    // From position 0 or -1 there is nothing before, so it reports 0 and stays put; on an empty
    // journal after seek_tail the position remains 0.
    if (g_journal->position <= 0) return 0;
    --g_journal->position;
    return 1;
  };
  f.seek_tail = [](JournalHandle*) {
    // One past the last entry, so the reader's following previous lands on the last one: with
    // three entries, 3 becomes 2.
    g_journal->position = static_cast<int>(g_journal->entries.size());
    return g_journal->seek_tail_rc;
  };
  f.seek_cursor = [](JournalHandle*, const char* cursor) {
    if (cursor[0] != 'c') return -EINVAL;
    // "c<n>" seeks one past entry n so that previous lands on n: "c0" sets 1, then previous makes
    // it 0.
    g_journal->position = std::atoi(cursor + 1) + 1;
    return 0;
  };
  f.get_cursor = [](JournalHandle*, char** cursor) {
    const int at = g_journal->position;
    // With no entry at the position, as on an empty journal, it reports -EADDRNOTAVAIL and writes
    // no cursor.
    if (at < 0 || at >= static_cast<int>(g_journal->entries.size())) return -EADDRNOTAVAIL;
    *cursor = strdup(("c" + std::to_string(at)).c_str());
    return 0;
  };
  f.restart_data = [](JournalHandle*) { g_journal->item = 0; };
  f.enumerate_data = [](JournalHandle*, const void** data, std::size_t* length) {
    // at() throws instead of reading outside the entries if no entry is current.
    const auto& items = g_journal->entries.at(g_journal->position);
    if (g_journal->item >= items.size()) return 0;
    const std::string& item = items[g_journal->item++];
    *data = item.data();
    *length = item.size();
    return 1;
  };
  // Every entry reports 1700000000123456 microseconds, even when realtime_rc signals failure.
  f.get_realtime_usec = [](JournalHandle*, std::uint64_t* usec) {
    *usec = 1700000000123456ull;
    return g_journal->realtime_rc;
  };
  f.get_fd = [](JournalHandle*) { return g_journal->fd; };
  f.get_events = [](JournalHandle*) { return static_cast<int>(POLLIN); };
  // Counts calls so a test can see that WaitForEntry processed a change.
  f.process = [](JournalHandle*) {
    ++g_journal->processed;
    return g_journal->process_rc;
  };
  return f;
}

// Flag 4 is kSystem; the reader puts it in its "created." log line, which
// CloseAndLifecycleMessages checks.
std::unique_ptr<JournalReader> OpenFake() {
  return std::unique_ptr<JournalReader>(
      new JournalReader(std::unique_ptr<JournalLibrary>(new JournalLibrary(FakeFunctions())), 4));
}

std::string ErrorOf(int error) { return std::strerror(error); }

class JournalReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_journal = &journal_;
    Logger::SetLevel(1);  // debug messages, no rate limiting
  }
  void TearDown() override {
    Logger::SetLevel(0);
    g_journal = nullptr;
  }
  FakeJournal journal_;
};

// Hits each ReadEntry rule at once: repeated MESSAGE and _HOSTNAME where the last wins, decimal
// PRIORITY and SYSLOG_FACILITY, repeated _PID where the first wins, an item without '=', and a
// TIMESTAMP item that claims "timestamp" first.
const std::vector<std::string> kRichEntry = {
    "MESSAGE=first",     "MESSAGE=hello", "_HOSTNAME=a", "_HOSTNAME=b", "PRIORITY=3",
    "SYSLOG_FACILITY=4", "_PID=42",       "_PID=43",     "NOEQUALS",    "_SYSTEMD_UNIT=ssh.service",
    "TIMESTAMP=custom",
};

TEST_F(JournalReaderTest, FieldSelection) {
  // Matches the fake realtime value of 1700000000123456 microseconds.
  const boost::posix_time::ptime entry_time =
      boost::posix_time::from_time_t(1700000000) + boost::posix_time::microseconds(123456);
  // In the first case fetch_all ignores the names and keeps every field, so "timestamp" holds
  // "custom". In the others the list filters, hostname is always present, and the realtime stamp
  // fills "timestamp".
  struct Case {
    bool fetch_all;
    std::set<UTF8String> names;
    std::map<std::string, Value> expected;
  } cases[] = {
      {true,
       {"ignored"},
       {{"hostname", Value("b")},
        {"pri_severity", Value(std::uint64_t(3))},
        {"pri_facility", Value(std::uint64_t(4))},
        {"_pid", Value("42")},
        {"_systemd_unit", Value("ssh.service")},
        {"timestamp", Value("custom")}}},
      {false,
       {"_pid", "pri_facility"},
       {{"hostname", Value("b")},
        {"pri_facility", Value(std::uint64_t(4))},
        {"_pid", Value("42")},
        {"timestamp", Value(entry_time)}}},
      {false, {}, {{"hostname", Value("b")}, {"timestamp", Value(entry_time)}}},
  };
  journal_.entries = {kRichEntry};
  for (const auto& c : cases) {
    testing_util::LogCapture capture;
    auto reader = OpenFake();
    reader->SetFetchFields(c.fetch_all, c.names);
    ASSERT_TRUE(reader->Next());
    std::string message;
    Event::AttributeMap fields;
    EXPECT_TRUE(reader->ReadEntry(message, fields));
    EXPECT_EQ("hello", message);
    std::map<std::string, Value> got;
    for (const auto& field : fields) {
      // ReadEntry builds attributes from values alone, so they carry no position or length in the
      // message.
      EXPECT_EQ(Event::kNoPosition, field.second.startPosition);
      EXPECT_EQ(0, field.second.length);
      got[field.first] = field.second.content;
    }
    EXPECT_EQ(c.expected.size(), got.size()) << c.fetch_all << c.names.size();
    for (const auto& want : c.expected) {
      ASSERT_EQ(1u, got.count(want.first)) << want.first;
      EXPECT_EQ(want.second, got[want.first]) << want.first;
    }
    // The item without '=' is logged and skipped in every case, whatever the selection.
    EXPECT_TRUE(
        capture.Contains("sd_journal_enumerate_data() returned a malformed field (has no '='): NOEQUALS"));
    // Rewinds the shared fake so the next case's reader again starts before the entry.
    journal_.position = -1;
  }
}

TEST_F(JournalReaderTest, PriorityAndFacilityValues) {
  // Each case isolates one item. An empty PRIORITY parses as 0 and a non-decimal value keeps its
  // own lower-cased name. A decimal facility survives only when "pri_facility" is listed or
  // fetch_all is set.
  struct Case {
    std::string item;
    bool fetch_all;
    std::set<UTF8String> names;
    std::string field;  // empty: no field expected
    Value value;
  } cases[] = {
      {"PRIORITY=", true, {}, "pri_severity", Value(std::uint64_t(0))},
      {"PRIORITY=5x", false, {"priority", "pri_severity"}, "priority", Value("5x")},
      {"SYSLOG_FACILITY=3", false, {"syslog_facility"}, "", Value()},
      {"SYSLOG_FACILITY=3", true, {}, "pri_facility", Value(std::uint64_t(3))},
      {"SYSLOG_FACILITY=kern", true, {}, "syslog_facility", Value("kern")},
  };
  for (const auto& c : cases) {
    journal_.entries = {{"MESSAGE=m", c.item}};
    journal_.position = -1;
    // Without a timestamp the map holds at most the one field each case checks.
    journal_.realtime_rc = -EIO;  // keeps the map to the field under test
    auto reader = OpenFake();
    reader->SetFetchFields(c.fetch_all, c.names);
    ASSERT_TRUE(reader->Next());
    std::string message;
    Event::AttributeMap fields;
    EXPECT_TRUE(reader->ReadEntry(message, fields)) << c.item;
    if (c.field.empty()) {
      EXPECT_TRUE(fields.empty()) << c.item;
    } else {
      ASSERT_EQ(1u, fields.size()) << c.item;
      EXPECT_EQ(c.field, fields.begin()->first) << c.item;
      EXPECT_EQ(c.value, fields.begin()->second.content) << c.item;
    }
  }
}

TEST_F(JournalReaderTest, EntryWithoutMessageIsSkipped) {
  // The first entry has no MESSAGE and the second an empty one, so both are skipped and only the
  // third is delivered.
  journal_.entries = {{"_HOSTNAME=h", "OTHER=x"}, {"MESSAGE=", "OTHER=y"}, {"MESSAGE=ok"}};
  testing_util::LogCapture capture;
  auto reader = OpenFake();
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(reader->Next());
    std::string message;
    Event::AttributeMap fields;
    EXPECT_FALSE(reader->ReadEntry(message, fields));
  }
  EXPECT_EQ(2u, capture.Count("Skipping journal entry without 'MESSAGE' field."));
  ASSERT_TRUE(reader->Next());
  std::string message;
  Event::AttributeMap fields;
  EXPECT_TRUE(reader->ReadEntry(message, fields));
  EXPECT_EQ("ok", message);
  EXPECT_FALSE(reader->Next());
}

TEST_F(JournalReaderTest, PositioningAndCursors) {
  journal_.entries = {{"MESSAGE=0"}, {"MESSAGE=1"}, {"MESSAGE=2"}};
  testing_util::LogCapture capture;
  auto reader = OpenFake();

  // "c0" seeks to position 1, and the reader's previous brings it back to entry 0.
  EXPECT_TRUE(reader->SeekBookmark("c0"));
  EXPECT_EQ("c0", reader->GetBookmark());
  ASSERT_TRUE(reader->Next());
  EXPECT_EQ("c1", reader->GetBookmark());

  EXPECT_FALSE(reader->SeekBookmark("bogus"));
  EXPECT_TRUE(
      capture.Contains("sd_journal_seek_cursor failed. Can't seek to cursor: bogus. " + ErrorOf(EINVAL)));

  // seek_tail sets position 3 and previous moves it to 2, the last entry, so the Next after it
  // reports the end.
  EXPECT_TRUE(reader->SeekTail());
  EXPECT_EQ("c2", reader->GetBookmark());
  EXPECT_FALSE(reader->Next());

  journal_.seek_tail_rc = -EIO;
  EXPECT_FALSE(reader->SeekTail());
  EXPECT_TRUE(capture.Contains("sd_journal_seek_tail failed. " + ErrorOf(EIO)));
}

TEST_F(JournalReaderTest, EmptyJournalAndFailingCalls) {
  testing_util::LogCapture capture;
  auto reader = OpenFake();
  // On an empty journal previous returns 0 and SeekTail still succeeds, but no entry exists for a
  // cursor.
  EXPECT_TRUE(reader->SeekTail());
  EXPECT_EQ("", reader->GetBookmark());
  EXPECT_TRUE(capture.Contains("sd_journal_get_cursor() failed: " + ErrorOf(EADDRNOTAVAIL)));

  journal_.next_rc = -EBADMSG;
  EXPECT_FALSE(reader->Next());
  EXPECT_TRUE(capture.Contains("sd_journal_next failed: " + ErrorOf(EBADMSG)));
}

TEST_F(JournalReaderTest, OpenFailureAndUnboundFunctionsThrow) {
  journal_.open_rc = -EACCES;
  try {
    OpenFake();
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ("sd_journal_open() failed: " + ErrorOf(EACCES), std::string(e.what()));
  }
  // A throwing constructor never reaches the destructor, so close is not called on the failed
  // handle.
  EXPECT_FALSE(journal_.closed);

  try {
    // With the unbound table the first call, open, throws and names its symbol.
    JournalReader reader(std::unique_ptr<JournalLibrary>(new JournalLibrary(JournalFunctions::Unbound())), 0);
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ("Function sd_journal_open is not linked.", std::string(e.what()));
  }
  JournalFunctions unbound = JournalFunctions::Unbound();
  EXPECT_THROW(unbound.seek_tail(nullptr), std::runtime_error);
}

TEST_F(JournalReaderTest, CloseAndLifecycleMessages) {
  testing_util::LogCapture capture;
  // The temporary reader is destroyed at the end of this statement, closing the fake journal.
  OpenFake();
  EXPECT_TRUE(journal_.closed);
  EXPECT_TRUE(capture.Contains(", 4) created."));
  EXPECT_TRUE(capture.Contains(") destroyed."));
}

TEST_F(JournalReaderTest, WaitProcessesAChange) {
  int fds[2];
  ASSERT_EQ(0, pipe(fds));
  // One byte in the pipe makes the read end readable, so poll returns at once and process runs.
  ASSERT_EQ(1, write(fds[1], "x", 1));
  journal_.fd = fds[0];
  journal_.process_rc = -EINVAL;
  testing_util::LogCapture capture;
  auto reader = OpenFake();
  reader->WaitForEntry();
  EXPECT_EQ(1, journal_.processed);
  EXPECT_TRUE(capture.Contains("sd_journal_process() failed: " + ErrorOf(EINVAL)));
  close(fds[0]);
  close(fds[1]);
}

TEST(JournalLibraryTest, BindingFailures) {
  try {
    // This library loads but lacks the journal symbols, so binding fails at the first one.
    JournalLibrary library("libz.so.1");
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(0u, std::string(e.what()).find("Cannot find function 'sd_journal_open' in shared library"))
        << e.what();
  }
  try {
    // A name that cannot be loaded fails before any symbol lookup.
    JournalLibrary library("libnorvane-no-such-journal.so.0");
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(0u, std::string(e.what()).find("Cannot load shared library")) << e.what();
  }
}

bool SystemdLibraryPresent() {
  // Finding the file in one of these usual library directories is taken as the library being
  // present; otherwise the system test is skipped.
  for (const char* dir : {"/lib/x86_64-linux-gnu/", "/usr/lib/x86_64-linux-gnu/", "/lib64/", "/usr/lib64/",
                          "/lib/", "/usr/lib/"}) {
    if (std::ifstream(std::string(dir) + JournalLibrary::kLibraryName)) return true;
  }
  return false;
}

// Against this machine's own journal through the real library.
TEST(JournalReaderSystemTest, ReadsTheLocalJournal) {
  if (!SystemdLibraryPresent()) GTEST_SKIP() << "libsystemd.so.0 is not installed";
  JournalReader reader(JournalReader::kLocalOnly);
  reader.SetFetchFields(false, {});
  ASSERT_TRUE(reader.SeekTail());
  const std::string tail = reader.GetBookmark();
  // An empty tail cursor means the journal has no entries, so the test only checks that Next finds
  // nothing.
  if (tail.empty()) {
    EXPECT_FALSE(reader.Next());
    GTEST_SKIP()
        << "the local journal holds no entries (no journald writes on this machine), so only opening "
           "and seeking an empty journal were checked";
  }
  // Seeking back to the tail's own cursor must reproduce that cursor.
  EXPECT_TRUE(reader.SeekBookmark(tail));
  EXPECT_EQ(tail, reader.GetBookmark());
  std::string message;
  Event::AttributeMap fields;
  // The last entry may lack a MESSAGE and be skipped; when it is read, the realtime stamp must
  // give a timestamp field.
  if (reader.ReadEntry(message, fields)) {
    EXPECT_FALSE(message.empty());
    EXPECT_EQ(1u, fields.count("timestamp"));
  }
}

}  // namespace
