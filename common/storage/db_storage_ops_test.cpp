// The store's operations on events, bookmarks, configuration and properties, and its durability.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/filesystem.hpp>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/storage/db_storage.h"
#include "common/storage/storage_test_util.h"
#include "common/utils/testing/child_process.h"
#include "common/utils/testing/log_capture.h"
#include "common/utils/testing/temp_dir.h"

namespace fs = boost::filesystem;
using namespace storage_test;
using testing_util::LogCapture;
using testing_util::TempDir;

namespace {

class DbStorageOpsTest : public ::testing::Test {
 protected:
  fs::path Db() const { return dir_ / "norvane.db"; }
  std::unique_ptr<DbStorage> Open() {
    DbStorage::Options options;
    options.clock = clock_.Fn();
    options.tick = std::chrono::hours(1);  // commits come from the writers alone
    auto store = std::make_unique<DbStorage>(Db(), options);
    store->Init();
    return store;
  }
  TempDir dir_;
  FakeClock clock_;
};

TEST_F(DbStorageOpsTest, EventsRoundTripInIdOrderWithinBudget) {
  auto store = Open();
  Event::List events;
  for (int i = 1; i <= 5; ++i) events.push_back(MakeEvent("event " + std::to_string(i)));
  EXPECT_EQ(5u, store->AddEvents(events, kKey, Bookmark("5")).stored);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(EventId(i + 1), events[i]->GetId());

  Event::List read;
  store->GetEvents(0, 0, read);  // a budget of 0 still yields one event
  ASSERT_EQ(1u, read.size());
  EXPECT_EQ("event 1", read[0]->GetText());

  const std::uint64_t each = read[0]->GetSizeEstimate();
  read.clear();
  store->GetEvents(1, 2 * each + 1, read);  // the event that exhausts the budget is included
  ASSERT_EQ(3u, read.size());
  EXPECT_EQ(EventId(4), read[2]->GetId());

  read.clear();
  store->GetEvents(5, 1 << 20, read);
  EXPECT_TRUE(read.empty());

  store->RemoveEvents(3);
  store->GetEvents(0, 1 << 20, read);
  ASSERT_EQ(2u, read.size());
  EXPECT_EQ(EventId(4), read[0]->GetId());
  EventId min = 0, max = 0;
  store->GetEventIdRange(min, max);
  EXPECT_EQ(4u, min);
  EXPECT_EQ(5u, max);

  // Ids start again at 1 after every event was removed before a restart.
  store->RemoveEvents(5);
  store.reset();
  store = Open();
  Event::List more = {MakeEvent("again")};
  store->AddEvents(more, kKey, Bookmark("6"));
  EXPECT_EQ(1u, more[0]->GetId());
}

TEST_F(DbStorageOpsTest, EventWithIdIsRefusedAndItsBookmarkNotStored) {
  auto store = Open();
  Event::Ptr stored = MakeEvent("stored");
  Event::Ptr numbered = MakeEvent("numbered");
  numbered->SetId(42);
  try {
    store->AddEvents({stored, numbered}, kKey, Bookmark("2"));
    FAIL();
  } catch (const DbError& e) {
    EXPECT_STREQ("Event already has Id.", e.what());
  }
  EXPECT_EQ(1u, stored->GetId());
  EXPECT_EQ("", store->GetBookmark(kKey));
  EXPECT_THROW(store->AddEvent(numbered, kKey, Bookmark("3")), DbError);

  // An empty batch moves the bookmark alone.
  EXPECT_EQ(0u, store->AddEvents({}, kKey, Bookmark("4")).stored);
  EXPECT_EQ("4", store->GetBookmark(kKey));
  EXPECT_EQ(1u, store->AddEvent(MakeEvent("single"), kKey, Bookmark("5")).stored);
  EXPECT_EQ("5", store->GetBookmark(kKey));
}

// A field whose value cannot be written (a time past the date library's last year) costs its event that
// field, never the batch or the store: the event is stored without it, a
// lost "timestamp" becomes the time of storing, and the events around it are stored as they are.
TEST_F(DbStorageOpsTest, FieldThatCannotBeWrittenIsLeftOutOfItsEventAlone) {
  namespace pt = boost::posix_time;
  const pt::ptime last(boost::gregorian::date(9999, 12, 31),
                       pt::hours(23) + pt::minutes(59) + pt::seconds(59));
  const pt::ptime before = pt::microsec_clock::universal_time();
  Event::Ptr hostile = MakeEvent("hostile");
  hostile->SetAttribute("timestamp", Event::Attribute(Value(last + pt::hours(1))));
  hostile->SetAttribute("later", Event::Attribute(Value(last + pt::seconds(1))));
  hostile->SetAttribute("last", Event::Attribute(Value(last)));
  hostile->SetAttribute("a", Event::Attribute(Value(std::int64_t{7})));
  Event::Ptr plain = MakeEvent("after");
  plain->SetAttribute("b", Event::Attribute(Value("kept")));

  auto store = Open();
  testing_util::DebugLevel unlimited;  // the error is rate-limited
  LogCapture log;
  EXPECT_EQ(3u, store->AddEvents({MakeEvent("before"), hostile, plain}, kKey, Bookmark("3")).stored);
  EXPECT_TRUE(log.Contains("An event cannot be stored with all of its fields"));
  EXPECT_TRUE(log.Contains("it is stored without the fields 'later', 'timestamp'."));
  EXPECT_EQ("3", store->GetBookmark(kKey));

  Event::List read;
  store->GetEvents(0, 1 << 20, read);
  ASSERT_EQ(3u, read.size());
  EXPECT_EQ("before", read[0]->GetText());
  EXPECT_EQ("after", read[2]->GetText());
  EXPECT_EQ("kept", read[2]->GetAttribute("b").content.AsString());
  const Event& stored = *read[1];
  EXPECT_EQ("hostile", stored.GetText());
  std::vector<std::string> names;
  for (const auto& field : stored.GetAttributes()) names.push_back(field.first);
  EXPECT_EQ((std::vector<std::string>{"a", "last", "timestamp"}), names);
  EXPECT_EQ(last, stored.GetAttribute("last").content.ToTime());
  const pt::ptime now = stored.GetAttribute("timestamp").content.ToTime();
  EXPECT_LE(before, now);
  EXPECT_LE(now, pt::microsec_clock::universal_time());
}

TEST_F(DbStorageOpsTest, UnreadableRowIsDroppedCountedAndSkipped) {
  {
    auto store = Open();
    store->AddEvents({MakeEvent("a"), MakeEvent("b"), MakeEvent("c"), MakeEvent("d")}, kKey, Bookmark("4"));
  }
  ASSERT_EQ(
      "",
      Sqlite(Db(),
             "UPDATE events SET data = x'23FF' WHERE id = 2; UPDATE events SET data = NULL WHERE id = 4;"));
  auto store = Open();
  LogCapture log;
  Event::List read;
  EventId last = 0;
  EXPECT_EQ(2u, store->GetEvents(0, 1 << 20, read, &last));
  ASSERT_EQ(2u, read.size());
  EXPECT_EQ("a", read[0]->GetText());
  EXPECT_EQ("c", read[1]->GetText());
  EXPECT_EQ(4u, last);
  EXPECT_EQ(1u, log.Count("Stored event 2 ("));
  // The rows are gone: a second reader neither meets nor counts them again.
  read.clear();
  EXPECT_EQ(0u, store->GetEvents(0, 1 << 20, read));
  EXPECT_EQ(2u, read.size());
  store.reset();
  EXPECT_EQ("1\n3\n", Sqlite(Db(), "SELECT id FROM events ORDER BY id"));
}

TEST_F(DbStorageOpsTest, Bookmarks) {
  auto store = Open();
  const EventBookmarkKey a{"filelog", "sec", "a"};
  store->StoreBookmark(a, EventBookmark{"filelog", "sec", "a", "1"});
  store->StoreBookmark(a, EventBookmark{"filelog", "sec", "a", "2"});
  EXPECT_EQ("2", store->GetBookmark(a));
  // A move to a new source id rewrites the row, key columns included.
  store->StoreBookmark(a, EventBookmark{"filelog", "sec", "b", "3"});
  EXPECT_EQ("", store->GetBookmark(a));
  EXPECT_EQ("3", store->GetBookmark(EventBookmarkKey{"filelog", "sec", "b"}));
  store->StoreBookmark(EventBookmarkKey{"journaldlog", "j", "x"},
                       EventBookmark{"journaldlog", "j", "x", "c"});
  store->StoreBookmark(EventBookmarkKey{"filelog", "other", "b"},
                       EventBookmark{"filelog", "other", "b", "o"});

  std::vector<EventBookmark> section = store->GetBookmarks("filelog", "sec");
  ASSERT_EQ(1u, section.size());
  EXPECT_EQ("b", section[0].sourceId);
  EXPECT_EQ(2u, store->GetBookmarksBySource("filelog", "b").size());

  store->RemoveBookmarksIf([](const EventBookmark& b) { return b.collectorId == "filelog"; });
  EXPECT_TRUE(store->GetBookmarksBySource("filelog", "b").empty());
  EXPECT_EQ("c", store->GetBookmark(EventBookmarkKey{"journaldlog", "j", "x"}));
  EXPECT_THROW(store->RemoveBookmarksIf(std::function<bool(const EventBookmark&)>()), std::bad_function_call);

  store->RemoveBookmarks({EventBookmark{"journaldlog", "j", "x", "ignored"}});
  EXPECT_EQ("", store->GetBookmark(EventBookmarkKey{"journaldlog", "j", "x"}));
  store.reset();
  EXPECT_EQ("0\n", Sqlite(Db(), "SELECT COUNT(*) FROM bookmarks"));
}

TEST_F(DbStorageOpsTest, DuplicateBookmarkRowsAreHandledOneAtATime) {
  { Open(); }
  ASSERT_EQ("", Sqlite(Db(),
                       "INSERT INTO bookmarks VALUES ('filelog','section','source','x');"
                       "INSERT INTO bookmarks VALUES ('filelog','section','source','y');"));
  auto store = Open();
  store->StoreBookmark(kKey, Bookmark("z"));
  std::vector<EventBookmark> rows = store->GetBookmarks("filelog", "section");
  ASSERT_EQ(2u, rows.size());
  EXPECT_TRUE(rows[0].value == "z" || rows[1].value == "z");
  // A move to a new source id takes one of the rows along, the other stays under the old key.
  store->StoreBookmark(kKey, EventBookmark{"filelog", "section", "moved", "m"});
  EXPECT_EQ("m", store->GetBookmark(EventBookmarkKey{"filelog", "section", "moved"}));
  EXPECT_EQ(1u, store->GetBookmarksBySource("filelog", "source").size());
  store->RemoveBookmark(kKey);
  EXPECT_EQ(1u, store->GetBookmarks("filelog", "section").size());
  store.reset();
  EXPECT_EQ("moved|m\n", Sqlite(Db(), "SELECT sourceid, value FROM bookmarks"));
}

TEST_F(DbStorageOpsTest, ConfigurationAndProperties) {
  auto store = Open();
  UTF8String hash = "unchanged", text = "unchanged";
  EXPECT_FALSE(store->LoadConfig(hash, text));
  EXPECT_EQ("unchanged", hash);
  store->SaveConfig("h1", "[server]\nhostname=a\n");
  store->SaveConfig("h2", "[server]\nhostname='b'; DROP TABLE config;--\n");
  EXPECT_TRUE(store->LoadConfig(hash, text));
  EXPECT_EQ("h2", hash);
  EXPECT_EQ("[server]\nhostname='b'; DROP TABLE config;--\n", text);

  store->SetProperty(L"uid", L"\u00e9-1");
  store->SetProperty(L"BadPackages", L"x");
  EXPECT_EQ(L"\u00e9-1", store->GetProperty(L"uid"));
  store->SetProperty(L"BadPackages", L"");
  EXPECT_EQ(L"", store->GetProperty(L"BadPackages"));
  store.reset();
  EXPECT_EQ("1\n", Sqlite(Db(), "SELECT COUNT(*) FROM config"));
  EXPECT_EQ("uid\n", Sqlite(Db(), "SELECT id FROM properties"));

  store = Open();
  store->DeleteConfig();
  EXPECT_FALSE(store->LoadConfig(hash, text));
}

// Runs in a process of its own (arg: "<directory> <descriptor>"): stores batches with their bookmark,
// moving its clock so that every fourth write commits, then reports through the descriptor and waits to
// be killed.
int StoreUntilKilledMain(const std::string& arg) {
  const std::string dir = arg.substr(0, arg.find(' '));
  const int ready = std::atoi(arg.c_str() + arg.find(' ') + 1);
  FakeClock clock;
  DbStorage::Options options;
  options.clock = clock.Fn();
  options.tick = std::chrono::hours(1);
  DbStorage store(fs::path(dir) / "norvane.db", options);
  store.Init();
  for (int batch = 0; batch < 23; ++batch) {
    clock.AdvanceMs(300);
    Event::List events = {MakeEvent("e" + std::to_string(2 * batch + 1)),
                          MakeEvent("e" + std::to_string(2 * batch + 2))};
    if (store.AddEvents(events, kKey, Bookmark(std::to_string(2 * batch + 2))).stored != 2) return 2;
  }
  if (write(ready, "x", 1) != 1) return 3;
  for (;;) pause();
}
const bool kStoreUntilKilledRegistered =
    testing_util::RegisterChildMain("store-until-killed", &StoreUntilKilledMain);

// A writer killed without warning leaves events and bookmark of the same commit.
TEST_F(DbStorageOpsTest, KilledWriterLeavesEventsAndBookmarkTogether) {
  int ready[2];
  ASSERT_EQ(0, pipe(ready));
  const pid_t child =
      testing_util::SpawnChild("store-until-killed", dir_.str() + " " + std::to_string(ready[1]));
  ASSERT_GT(child, 0);
  close(ready[1]);
  char c;
  ASSERT_EQ(1, read(ready[0], &c, 1));
  close(ready[0]);
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status));

  auto store = Open();
  Event::List events;
  store->GetEvents(0, 1 << 24, events);
  const std::string bookmark = store->GetBookmark(kKey);
  ASSERT_FALSE(events.empty());
  // Committed at batches 4, 8, ..., 20: 40 events; the last three batches were never committed.
  EXPECT_EQ(40u, events.size());
  EXPECT_EQ(std::to_string(events.size()), bookmark);
  EXPECT_EQ("e" + bookmark, events.back()->GetText());
}

TEST_F(DbStorageOpsTest, WritesCommitAtMostOncePerSecondAndOnClose) {
  const auto size = [&] { return fs::file_size(Db()); };
  auto store = Open();
  const std::uintmax_t initial = size();
  const std::string big(200000, 'x');
  clock_.AdvanceMs(500);
  store->AddEvent(MakeEvent(big), kKey, Bookmark("1"));
  EXPECT_EQ(initial, size());  // pending
  clock_.AdvanceMs(600);
  store->AddEvent(MakeEvent(big), kKey, Bookmark("2"));
  const std::uintmax_t committed = size();
  EXPECT_GT(committed, initial + 2 * big.size());
  store->AddEvent(MakeEvent(big), kKey, Bookmark("3"));
  EXPECT_EQ(committed, size());
  store.reset();  // closing commits
  EXPECT_EQ("3\n", Sqlite(Db(), "SELECT value FROM bookmarks"));
  EXPECT_EQ("3\n", Sqlite(Db(), "SELECT COUNT(*) FROM events"));
}

// Within the second, the writes kept for their commit are committed once their events reach 1 MiB.
TEST_F(DbStorageOpsTest, EventsOfAMebibyteCommitWithinTheSecond) {
  auto store = Open();
  clock_.AdvanceMs(500);
  const std::string part(200000, 'x');
  const auto committed = [&] { return Sqlite(CrashCopy(Db(), "crash.db"), "SELECT COUNT(*) FROM events"); };
  for (int i = 1; i <= 5; ++i) store->AddEvent(MakeEvent(part), kKey, Bookmark(std::to_string(i)));
  EXPECT_EQ("0\n", committed());  // 5 blobs of just over 200,000 bytes: less than 1,048,576
  store->AddEvent(MakeEvent(part), kKey, Bookmark("6"));
  EXPECT_EQ("6\n", committed());
  store->AddEvent(MakeEvent(part), kKey, Bookmark("7"));
  EXPECT_EQ("6\n", committed());
}

// Runs in a process of its own: fills the disk (a file size limit) and checks what the store does until the
// limit is lifted. Returns 0 when all went as expected.
int FillTheDiskMain(const std::string& dir) {
  signal(SIGXFSZ, SIG_IGN);
  FakeClock clock;
  DbStorage::Options options;
  options.clock = clock.Fn();
  options.tick = std::chrono::hours(1);
  const fs::path db = fs::path(dir) / "norvane.db";
  DbStorage store(db, options);
  store.Init();
  clock.AdvanceMs(2000);
  if (store.AddEvents({MakeEvent("before")}, kKey, Bookmark("1")).stored != 1) return 10;  // committed
  rlimit limit{static_cast<rlim_t>(fs::file_size(db) + 8192), RLIM_INFINITY};
  if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 11;

  // The batch enters the transaction; its commit fails, and it is kept for the next one.
  clock.AdvanceMs(2000);
  if (store.AddEvents({MakeEvent(std::string(50000, 'k'))}, kKey, Bookmark("kept")).stored != 1) return 12;
  if (!store.IsFull()) return 13;
  // The next batch is refused as a whole: no id, and the bookmark stays.
  clock.AdvanceMs(2000);
  Event::List refused = {MakeEvent("refused"), MakeEvent(std::string(50000, 'r'))};
  const DbStorage::AddResult result = store.AddEvents(refused, kKey, Bookmark("refused"));
  if (!result.refused || result.stored != 0 || refused[0]->GetId() != 0 || refused[1]->GetId() != 0)
    return 14;
  if (store.GetBookmark(kKey) != "kept") return 15;
  // Every other write is kept without failing its caller.
  store.StoreBookmark({"filelog", "section", "other"}, EventBookmark{"filelog", "section", "other", "o"});
  store.SetProperty(L"uid", L"u-1");
  store.SaveConfig("hash", "text");
  store.RemoveEvents(1);
  // Within the retry interval the store stays full; a retry while the disk is still full finds it full.
  clock.AdvanceMs(6000);
  if (!store.IsFull()) return 16;
  if (!store.AddEvents(refused, kKey, Bookmark("refused")).refused) return 17;

  limit.rlim_cur = RLIM_INFINITY;
  setrlimit(RLIMIT_FSIZE, &limit);
  clock.AdvanceMs(6000);
  if (store.IsFull()) return 18;
  if (store.AddEvents(refused, kKey, Bookmark("refused")).stored != 2) return 19;
  return 0;
}
const bool kFillTheDiskRegistered = testing_util::RegisterChildMain("fill-the-disk", &FillTheDiskMain);

// A full disk pauses the store without failing its callers, refuses new events as a whole and loses
// none of the writes it took.
TEST_F(DbStorageOpsTest, FullDiskRefusesNewEventsAndKeepsEveryWriteItTook) {
  ASSERT_EQ(0, testing_util::WaitForExitCode(testing_util::SpawnChild("fill-the-disk", dir_.str())));
  EXPECT_EQ("2\n3\n4\n", Sqlite(Db(), "SELECT id FROM events ORDER BY id"));
  EXPECT_EQ("other|o\nsource|refused\n",
            Sqlite(Db(), "SELECT sourceid, value FROM bookmarks ORDER BY sourceid"));
  EXPECT_EQ("uid|u-1\n", Sqlite(Db(), "SELECT id, value FROM properties"));
  EXPECT_EQ("hash|text\n", Sqlite(Db(), "SELECT confighash, configtext FROM config"));
  EXPECT_EQ("ok\n", Sqlite(Db(), "PRAGMA integrity_check"));
}

}  // namespace
