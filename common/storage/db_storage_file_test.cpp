// The store's file: creation, checks, recovery of damaged files and upgrades of older schemas.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/filesystem.hpp>
#include <set>

#include "common/storage/db_storage.h"
#include "common/storage/storage_test_util.h"
#include "common/utils/testing/log_capture.h"
#include "common/utils/testing/temp_dir.h"

namespace fs = boost::filesystem;
using namespace storage_test;
using testing_util::LogCapture;
using testing_util::ReadFile;
using testing_util::TempDir;
using testing_util::WriteFile;

namespace {

// The five tables of the current schema, with neither a version row nor the bookmarks index; the
// cases append a version row or other changes to build files of a chosen version or fault.
const char kTables[] =
    "CREATE TABLE versions (version INTEGER PRIMARY KEY ASC);"
    "CREATE TABLE events (id INTEGER PRIMARY KEY ASC, data BLOB);"
    "CREATE TABLE bookmarks (collectorid text, sectionid text, sourceid text, value text);"
    "CREATE TABLE config (confighash text PRIMARY KEY, configtext text);"
    "CREATE TABLE properties (id TEXT PRIMARY KEY, value text);";

// Each test runs in its own temporary directory; Db() is the store's path inside it.
class DbStorageFileTest : public ::testing::Test {
 protected:
  fs::path Db() const { return dir_ / "norvane.db"; }
  // Files in the directory other than the store itself.
  std::vector<std::string> Others() const {
    std::vector<std::string> names;
    for (fs::directory_iterator it(dir_.path()), end; it != end; ++it) {
      if (it->path() != Db()) names.push_back(it->path().filename().string());
    }
    // Sorting makes comparisons independent of the order in which the directory is listed.
    std::sort(names.begin(), names.end());
    return names;
  }
  // Checks a closed store with the command-line tool.
  static void ExpectValidStore(const fs::path& db) {
    // Runs in a separate process after the store is destroyed, so it sees only what was committed.
    // An auto_vacuum of 2 is SQLite's incremental mode; the index must list its three columns in
    // this order.
    EXPECT_EQ("ok\n", Sqlite(db, "PRAGMA integrity_check"));
    EXPECT_EQ("2\n", Sqlite(db, "PRAGMA auto_vacuum"));
    EXPECT_EQ("7\n", Sqlite(db, "SELECT version FROM versions"));
    EXPECT_EQ("bookmarks\nconfig\nevents\nproperties\nversions\n",
              Sqlite(db, "SELECT name FROM sqlite_master WHERE type='table' ORDER BY name"));
    EXPECT_EQ("collectorid\nsectionid\nsourceid\n",
              Sqlite(db, "SELECT name FROM pragma_index_info('bookmarks_colid_sectid_srcid')"));
  }
  TempDir dir_;
};

// A missing file is created with the full schema and leaves no other file in the directory.
TEST_F(DbStorageFileTest, FreshDirectoryGetsSchemaVersion7) {
  LogCapture log;
  {
    DbStorage store(Db());
    store.Init();
    // Both start at 1, so the zeros checked below must have been written by GetEventIdRange on the
    // empty store.
    EventId min = 1, max = 1;
    store.GetEventIdRange(min, max);
    EXPECT_EQ(0u, min);
    EXPECT_EQ(0u, max);
  }
  // The message is matched exactly as the store logs it.
  EXPECT_TRUE(log.Contains("Database file \"" + Db().string() + "\" doesn't exists."));
  EXPECT_TRUE(log.Contains("DbStorage maintenance thread interrupted."));
  ExpectValidStore(Db());
  EXPECT_TRUE(Others().empty());
}

// Nothing is committed explicitly, so the data must reach the file when the first store is
// destroyed.
TEST_F(DbStorageFileTest, ReopenKeepsData) {
  {
    DbStorage store(Db());
    store.Init();
    store.AddEvents({MakeEvent("one"), MakeEvent("two")}, kKey, Bookmark("2"));
  }
  DbStorage store(Db());
  store.Init();
  Event::List events;
  // A budget of 1 << 20 bytes (1 MiB) is large enough to return both events at once.
  store.GetEvents(0, 1 << 20, events);
  ASSERT_EQ(2u, events.size());
  EXPECT_EQ("two", events[1]->GetText());
  // Ids count from 1 on a new store, so the second event gets 2.
  EXPECT_EQ(2u, events[1]->GetId());
  EXPECT_EQ("2", store.GetBookmark(kKey));
}

// Every damaged file is renamed aside (never deleted) and replaced by an empty store.
TEST_F(DbStorageFileTest, DamagedFilesAreMovedAsideAndReplaced) {
  // A case with empty sql writes content as raw bytes; "empty file" leaves both empty, so a
  // zero-length file is written.
  struct Case {
    const char* name;
    std::string sql;      // builds the file with the command-line tool, or
    std::string content;  // raw bytes
    const char* log;      // expected in the log
    const char* suffix;   // of the file moved aside
  } cases[] = {
      {"garbage", "", std::string(8192, 'g'), "Database error: ", ".damaged-"},
      {"empty file", "", "", "Invalid database: the schema version cannot be read.", ".damaged-"},
      {"version 4", std::string(kTables) + "INSERT INTO versions VALUES (4);", "",
       "Invalid database version: 4. Current DB_VERSION is 7", ".damaged-"},
      {"empty versions table", kTables, "", "Invalid database: the schema version cannot be read.",
       ".damaged-"},
      {"unknown table", std::string(kTables) + "INSERT INTO versions VALUES (7); CREATE TABLE extra (x);", "",
       "Invalid database, found unknown table 'extra'.", ".damaged-"},
      {"missing table",
       "CREATE TABLE versions (version INTEGER PRIMARY KEY ASC); INSERT INTO versions VALUES (7);"
       "CREATE TABLE events (id INTEGER PRIMARY KEY ASC, data BLOB);"
       "CREATE TABLE bookmarks (collectorid text, sectionid text, sourceid text, value text);"
       "CREATE TABLE config (confighash text PRIMARY KEY, configtext text);",
       "", "Invalid database, table 'properties' missed.", ".damaged-"},
      {"newer version", std::string(kTables) + "INSERT INTO versions VALUES (8);", "",
       "Database version 8 is newer than this program supports (7)", ".newer-"},
  };
  // Each case gets its own directory, so that it holds only the one copy this case moves aside.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    fs::path db = dir / "norvane.db";
    if (!c.sql.empty()) {
      ASSERT_EQ("", Sqlite(db, c.sql));
    } else {
      WriteFile(db, c.content);
    }
    // Read before the store opens the file, so the copy moved aside can be compared byte for byte.
    const std::string original = ReadFile(db);
    LogCapture log;
    {
      DbStorage store(db);
      store.Init();
      store.SetProperty(L"uid", L"fresh");
    }
    EXPECT_TRUE(log.Contains(c.log));
    EXPECT_TRUE(log.Contains("was moved aside to"));
    EXPECT_EQ("fresh\n", Sqlite(db, "SELECT value FROM properties"));
    std::vector<fs::path> aside;
    for (fs::directory_iterator it(dir.path()), end; it != end; ++it) {
      if (it->path() != db) aside.push_back(it->path());
    }
    // Exactly one other file: the copy moved aside, with no journal or other companion left
    // behind.
    ASSERT_EQ(1u, aside.size());
    // A position of 0 means the name starts with the store's name and the case's suffix; the time
    // stamp after it is not checked.
    EXPECT_EQ(0u, aside[0].filename().string().find(std::string("norvane.db") + c.suffix)) << aside[0];
    // SQLite writes a header into an empty file when it locks it; anything else is kept as it was.
    if (!original.empty()) {
      EXPECT_TRUE(original == ReadFile(aside[0]));
    }
  }
}

TEST_F(DbStorageFileTest, FailedIntegrityCheckMovesFileAside) {
  // The version row and the five tables are those of a sound version-7 file. Pointing big_v's root
  // page at the events table makes the index disagree with the 2000 bookmark rows, which only an
  // integrity check reveals.
  ASSERT_EQ("",
            Sqlite(Db(), std::string(kTables) +
                             "INSERT INTO versions VALUES (7); CREATE INDEX big_v ON bookmarks(value);"
                             "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c WHERE x<2000) "
                             "INSERT INTO bookmarks SELECT 'c','s',x,hex(randomblob(40)) FROM c;"
                             "PRAGMA writable_schema=ON;"
                             "UPDATE sqlite_master SET rootpage=(SELECT rootpage FROM sqlite_master WHERE "
                             "name='events') WHERE name='big_v';"));
  LogCapture log;
  {
    DbStorage store(Db());
    store.Init();
  }
  EXPECT_TRUE(log.Contains("Database integrity check failed"));
  ASSERT_EQ(1u, Others().size());
  EXPECT_EQ(0u, Others()[0].find("norvane.db.damaged-"));
  ExpectValidStore(Db());
}

// A version of 3 is one the store does not know, so that file also goes aside, through the version
// check rather than a read error.
TEST_F(DbStorageFileTest, JournalGoesAsideWithItsFile) {
  struct Case {
    const char* name;
    bool garbage;  // else a sound file of an unknown version
  } cases[] = {{"garbage", true}, {"version 3", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    fs::path db = dir / "norvane.db";
    if (c.garbage) {
      WriteFile(db, std::string(4096, 'g'));
    } else {
      ASSERT_EQ("", Sqlite(db, std::string(kTables) + "INSERT INTO versions VALUES (3);"));
    }
    // Written after the store file, so that each case has a journal beside it before the store
    // opens.
    WriteFile(dir / "norvane.db-journal", "journal bytes");
    {
      DbStorage store(db);
      store.Init();
    }
    std::vector<std::string> names;
    for (fs::directory_iterator it(dir.path()), end; it != end; ++it)
      names.push_back(it->path().filename().string());
    std::sort(names.begin(), names.end());
    // After sorting, the store comes first, then the copy, then its journal, whose name is the
    // copy's name plus "-journal". The journal keeps its bytes.
    ASSERT_EQ(3u, names.size());
    EXPECT_EQ("norvane.db", names[0]);
    EXPECT_EQ(names[1] + "-journal", names[2]);
    EXPECT_EQ("journal bytes", ReadFile(dir / names[2]));
  }
  // A sound store that had a journal keeps no copy of it.
  WriteFile(dir_ / "norvane.db-journal", "");
  {
    // No store file exists in the fixture's directory yet, so this creates one beside the empty
    // journal.
    DbStorage store(Db());
    store.Init();
  }
  // Afterwards only the store remains: the journal is neither copied aside nor left behind.
  EXPECT_TRUE(Others().empty()) << Others().size();
}

// Failures that may pass leave the file where it is, untouched, for a later attempt.
TEST_F(DbStorageFileTest, TransientFailuresKeepTheFile) {
  {
    // The first store holds the file open; the capture starts after it, so that it records only
    // the second attempt.
    DbStorage first(Db());
    first.Init();
    first.SetProperty(L"uid", L"first");
    LogCapture log;
    try {
      DbStorage second(Db());
      FAIL() << "a second store opened a locked file";
    } catch (const DbAccessError& e) {
      EXPECT_STREQ("database is locked", e.what());
    }
    EXPECT_TRUE(log.Contains("Cannot initialize storage: database is locked"));
    // The failed attempt changes nothing in the first store.
    EXPECT_EQ(L"first", first.GetProperty(L"uid"));
  }
  // The first store's write reached the file when it was destroyed, and nothing was moved aside.
  EXPECT_EQ("first\n", Sqlite(Db(), "SELECT value FROM properties"));
  EXPECT_TRUE(Others().empty());

  // A path SQLite cannot open (here a directory) is reported, not replaced.
  fs::path dir = dir_ / "dir.db";
  fs::create_directory(dir);
  fs::path inner = dir / "keep";
  WriteFile(inner, "x");
  // The constructor throws DbError for a directory and leaves it and its contents in place.
  EXPECT_THROW(DbStorage store(dir), DbError);
  EXPECT_TRUE(fs::is_directory(dir));
  EXPECT_TRUE(fs::exists(inner));
}

// Version-6 blob of a plain event (type 1) with the fields "text" and "host".
std::string V6Blob(const std::string& text, const std::string& host) {
  // Each string is a marker byte, a single length byte and its bytes, so only strings shorter than
  // 256 bytes come out as given. The header and marker bytes are used as they stand; the host
  // field precedes the text field.
  auto str = [](const std::string& s) { return std::string(1, char(0x24)) + char(s.size()) + s; };
  return std::string("\x23\x01\x23\x02", 4) + str("host") + str(host) + str("text") + str(text);
}

// Upper-case hexadecimal, high nibble first: a byte 0x23 gives "23". This is the form a SQL blob
// literal x'...' needs.
std::string Hex(const std::string& bytes) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// The version-5 index covers only collectorid and the version-6 index all three columns;
// ExpectValidStore then requires the three-column index in both cases.
TEST_F(DbStorageFileTest, UpgradesVersion5And6) {
  struct Case {
    int version;
    const char* index;
  } cases[] = {
      {5, "CREATE INDEX bookmarks_colid_sectid_srcid ON bookmarks (collectorid);"},
      {6, "CREATE INDEX bookmarks_colid_sectid_srcid ON bookmarks (collectorid, sectionid, sourceid);"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    TempDir dir;
    fs::path db = dir / "norvane.db";
    // auto_vacuum has to be set before the first table is created, or SQLite keeps the file's
    // existing mode.
    ASSERT_EQ("", Sqlite(db, "PRAGMA auto_vacuum = INCREMENTAL;" + std::string(kTables) + c.index +
                                 "INSERT INTO versions VALUES (" + std::to_string(c.version) +
                                 ");"
                                 "INSERT INTO events VALUES (3, x'" +
                                 Hex(V6Blob("first", "h1")) +
                                 "');"
                                 "INSERT INTO events VALUES (9, x'" +
                                 Hex(V6Blob("second", "h2")) +
                                 "');"
                                 "INSERT INTO bookmarks VALUES ('filelog', 'section', 'source', '77');"));
    LogCapture log;
    {
      DbStorage store(db);
      store.Init();
      Event::List events;
      // Zero rows dropped: both old blobs are read after the upgrade.
      EXPECT_EQ(0u, store.GetEvents(0, 1 << 20, events));
      ASSERT_EQ(2u, events.size());
      EXPECT_EQ(3u, events[0]->GetId());
      EXPECT_EQ("first", events[0]->GetText());
      EXPECT_EQ(Value("h1"), events[0]->GetAttribute("host").content);
      EXPECT_EQ(9u, events[1]->GetId());
      EXPECT_EQ("second", events[1]->GetText());
      EXPECT_EQ("77", store.GetBookmark(kKey));
      EventId min = 0, max = 0;
      store.GetEventIdRange(min, max);
      // The largest id stays 9: the upgrade keeps the stored ids rather than renumbering them.
      EXPECT_EQ(9u, max);
    }
    EXPECT_TRUE(log.Contains("Database successfully upgraded to version 7"));
    ExpectValidStore(db);
    EXPECT_EQ("3\n9\n", Sqlite(db, "SELECT id FROM events ORDER BY id"));
  }
}

// An event the upgrade cannot read means the file is not what its version says (a store of the current
// layout restored with an old label, say): the file goes aside whole, as it was, and is never upgraded over
// lost events.
TEST_F(DbStorageFileTest, EventUnreadableInOldLayoutKeepsTheWholeFileAside) {
  struct Case {
    const char* name;
    int version;
    bool currentEvents;  // events written by this store, else version-6 blobs with one broken among them
    const char* log;
  } cases[] = {
      {"current layout labelled 6", 6, true, "Stored event 1 cannot be read in the version-6 layout: "},
      {"current layout labelled 5", 5, true, "Stored event 1 cannot be read in the version-6 layout: "},
      {"one broken blob, version 6", 6, false, "Stored event 4 cannot be read in the version-6 layout: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    fs::path db = dir / "norvane.db";
    if (c.currentEvents) {
      {
        DbStorage store(db);
        store.Init();
        Event::List events;
        // More than one chunk of the upgrade.
        for (int i = 0; i < 600; ++i) events.push_back(MakeEvent("event " + std::to_string(i)));
        ASSERT_EQ(600u, store.AddEvents(events, kKey, Bookmark("600")).stored);
      }
      // Only the version label changes, so the events remain in the current layout that the old
      // one cannot read.
      ASSERT_EQ("", Sqlite(db, "UPDATE versions SET version = " + std::to_string(c.version)));
    } else {
      ASSERT_EQ("", Sqlite(db, "PRAGMA auto_vacuum = INCREMENTAL;" + std::string(kTables) +
                                   "INSERT INTO versions VALUES (6);"
                                   "INSERT INTO events VALUES (3, x'" +
                                   Hex(V6Blob("first", "h1")) +
                                   "');"
                                   "INSERT INTO events VALUES (4, x'2301FF');"
                                   "INSERT INTO events VALUES (9, x'" +
                                   Hex(V6Blob("second", "h2")) + "');"));
    }
    // The version and the hex of every event, taken before and compared with the copy afterwards,
    // show that the copy moved aside is the file exactly as it was.
    const std::string content = "SELECT version FROM versions; SELECT id, hex(data) FROM events ORDER BY id;";
    const std::string before = Sqlite(db, content);
    LogCapture log;
    {
      DbStorage store(db);
      store.Init();
      EventId min = 1, max = 1;
      store.GetEventIdRange(min, max);
      // Starting max at 1 makes the 0 show that the replacement store holds no event.
      EXPECT_EQ(0u, max);
    }
    EXPECT_TRUE(log.Contains(c.log));
    EXPECT_TRUE(log.Contains("The database is not upgraded."));
    EXPECT_TRUE(log.Contains("was moved aside to"));
    // No upgrade, partial or whole, is reported before the file goes aside.
    EXPECT_FALSE(log.Contains("successfully upgraded"));
    ExpectValidStore(db);
    EXPECT_EQ("", Sqlite(db, "SELECT id FROM events"));
    std::vector<fs::path> aside;
    for (fs::directory_iterator it(dir.path()), end; it != end; ++it) {
      if (it->path() != db) aside.push_back(it->path());
    }
    ASSERT_EQ(1u, aside.size());
    EXPECT_EQ(0u, aside[0].filename().string().find("norvane.db.damaged-")) << aside[0];
    EXPECT_TRUE(before == Sqlite(aside[0], content));
    // The copy is itself a sound SQLite file: it went aside because of its contents, not because
    // of damage to the file.
    EXPECT_EQ("ok\n", Sqlite(aside[0], "PRAGMA integrity_check"));
  }
}

// Copies moved aside accumulate while a store keeps being found damaged: a new one keeps the three newest
// (itself included, whatever the clock says) and removes older ones with their journals. Names that are not
// such a copy of this store are never touched.
TEST_F(DbStorageFileTest, MovingAsideKeepsTheThreeNewestCopies) {
  // Each name differs from a copy of this store in one respect: a short time stamp, an extra
  // extension, a non-numeric counter, a journal without its copy, another reason, another base
  // name or another store.
  const std::vector<std::string> untouched = {
      "norvane.db.damaged-2019",
      "norvane.db.damaged-20190101T000000Z.txt",
      "norvane.db.damaged-20190101T000000Z-x",
      "norvane.db.damaged-20190101T000000Z-journal",
      "norvane.db.old-20190101T000000Z",
      "norvane.dbx.damaged-20190101T000000Z",
      "ouv_a.db.damaged-20190101T000000Z",
  };
  // Worked trace: in "same second, numbered" the new copy and four old ones make five. Three are
  // kept: the new copy, then -10 and -9 (counters compare as numbers, above the unnumbered name of
  // the same second). The unnumbered 2021 copy and the 2020 one go. In "dated after now" the new
  // copy is kept, although it is older than all three, and only 29990101 goes.
  struct Case {
    const char* name;
    std::vector<std::string> copies;   // present before
    std::vector<std::string> removed;  // of those, with their companion files
  } cases[] = {
      {"none", {}, {}},
      {"two", {"norvane.db.damaged-20200101T000000Z", "norvane.db.newer-20210101T000000Z"}, {}},
      {"three",
       {"norvane.db.damaged-20200101T000000Z", "norvane.db.newer-20210101T000000Z",
        "norvane.db.damaged-20210101T000000Z-2"},
       {"norvane.db.damaged-20200101T000000Z"}},
      {"same second, numbered",
       {"norvane.db.damaged-20210101T000000Z-10", "norvane.db.damaged-20210101T000000Z-9",
        "norvane.db.damaged-20210101T000000Z", "norvane.db.newer-20200101T000000Z"},
       {"norvane.db.damaged-20210101T000000Z", "norvane.db.newer-20200101T000000Z"}},
      {"dated after now",
       {"norvane.db.damaged-29990101T000000Z", "norvane.db.damaged-29990102T000000Z",
        "norvane.db.newer-29990103T000000Z"},
       {"norvane.db.damaged-29990101T000000Z"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    fs::path db = dir / "norvane.db";
    // Each file holds its own name as content.
    for (const std::string& name : untouched) WriteFile(dir / name, name);
    for (const std::string& name : c.copies) {
      WriteFile(dir / name, name);
      WriteFile(dir / (name + "-journal"), name);
      WriteFile(dir / (name + "-wal"), name);
    }
    // A garbage store file makes Init move it aside as damaged, which triggers the pruning.
    WriteFile(db, std::string(8192, 'g'));
    LogCapture log;
    {
      DbStorage store(db);
      store.Init();
    }
    std::set<std::string> expected(untouched.begin(), untouched.end());
    expected.insert("norvane.db");
    for (const std::string& name : c.copies) {
      if (std::find(c.removed.begin(), c.removed.end(), name) != c.removed.end()) {
        EXPECT_TRUE(log.Contains("Removing old copy \"" + (dir / name).string() + "\" of database file \"" +
                                 db.string() + "\": the 3 newest copies are kept."))
            << name;
        continue;
      }
      expected.insert({name, name + "-journal", name + "-wal"});
    }
    // Only the copies listed in removed are reported, each once.
    EXPECT_EQ(c.removed.size(), log.Count("Removing old copy "));
    std::set<std::string> present;
    std::string made;
    for (fs::directory_iterator it(dir.path()), end; it != end; ++it) {
      const std::string name = it->path().filename().string();
      // The copy made now is the first unlisted name with the damaged prefix. Every other name
      // must match the expected set exactly, so removed copies lose their -journal and -wal files
      // too, and no extra file appears.
      if (expected.count(name) == 0 && made.empty() && name.find("norvane.db.damaged-") == 0) {
        made = name;
        continue;
      }
      present.insert(name);
    }
    EXPECT_FALSE(made.empty());
    EXPECT_TRUE(expected == present) << ::testing::PrintToString(present);
  }
}

}  // namespace
