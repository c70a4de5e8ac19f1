/*
 * Tests how DbConnection opens, creates and locks SQLite files, how its errors are classed, and
 * how DbQuery binds, reads and reports failures. The fixture gives every test a fresh TempDir and
 * a path in it that only the test itself fills. DbQueryTest also creates the file and an empty
 * keyed table before each test. To tell the error classes apart, the tests catch DbAccessError
 * ahead of DbError, so landing in the DbError handler means the error was not put in the access
 * class.
 */
#include "common/storage/db_connection.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <sstream>
#include <string>
#include <utility>

#include "common/utils/perf_counters.h"
#include "common/utils/testing/log_capture.h"
#include "common/utils/testing/temp_dir.h"

namespace fs = boost::filesystem;
using testing_util::LogCapture;
using testing_util::TempDir;

namespace {

// One value passed to every connection built here; the cache-cap test passes the same number
// explicitly beside its cap.
constexpr std::uint64_t kJournalLimit = 4194304;

class DbConnectionTest : public ::testing::Test {
 protected:
  fs::path Path() const { return dir_ / "test.db"; }
  TempDir dir_;
};

// Open, unlike Create, must not make a missing file. It fails with SQLITE_CANTOPEN in the general
// class, not the access class, and must leave no file behind.
TEST_F(DbConnectionTest, OpenMissingFileFailsWithoutCreatingIt) {
  DbConnection conn(kJournalLimit);
  try {
    conn.Open(Path());
    FAIL() << "no exception";
  } catch (const DbAccessError&) {
    FAIL() << "wrong exception class";
  } catch (const DbError& e) {
    EXPECT_EQ(SQLITE_CANTOPEN, e.code());
    // Comparing find() with 0 checks a prefix only: the path and the numeric code come first, and
    // SQLite's own text after them is not fixed.
    EXPECT_EQ(0u,
              std::string(e.what()).find("Can't open database file " + Path().string() + ", error (14): "))
        << e.what();
  }
  EXPECT_FALSE(conn.IsOpen());
  EXPECT_FALSE(fs::exists(Path()));
}

// The inner scope destroys the first connection before `again` opens the file, since a connection
// still holding it would lock the second one out.
TEST_F(DbConnectionTest, CreateSetsIncrementalVacuumAndSurvivesReopen) {
  {
    DbConnection conn(kJournalLimit);
    conn.Create(Path());
    conn.Begin();
    conn.Exec("CREATE TABLE t (v)");
    conn.Commit();
    // A freshly created and committed file has pages but no free ones, so the free-space size is
    // exactly 0.
    EXPECT_GT(conn.GetDbSize(), 0);
    EXPECT_EQ(0, conn.GetFreeSpaceSize());
    conn.Close();
    EXPECT_FALSE(conn.IsOpen());
    // Close and Open on the same object show that a closed connection can be reused.
    conn.Open(Path());
    EXPECT_EQ(2, conn.ExecScalarInt64("PRAGMA auto_vacuum").value());  // 2 = incremental
  }
  DbConnection again(kJournalLimit);
  again.Open(Path());
  EXPECT_EQ(0, again.ExecScalarInt64("SELECT COUNT(*) FROM t").value());
}

// Each size reading is one sample of an internal counter, which the internal statistics show.
TEST_F(DbConnectionTest, SizeReadingsAreTimedByInternalCounters) {
  DbConnection conn(kJournalLimit);
  conn.Create(Path());
  // Resetting first drops samples left by earlier tests, so the counts are exact: two GetDbSize
  // calls give 2 and one GetFreeSpaceSize call gives 1.
  PerfMon::ResetCounters(true);
  conn.GetDbSize();
  conn.GetDbSize();
  conn.GetFreeSpaceSize();
  for (const auto& expected :
       {std::make_pair("DbConnection::GetDbSize", 2), {"DbConnection::GetFreeSpaceSize", 1}}) {
    PerfCounter* counter = PerfMon::FindCounter(expected.first);
    ASSERT_NE(nullptr, counter) << expected.first;
    EXPECT_TRUE(counter->IsInternal()) << expected.first;
    // The name, then the number of samples since the last report.
    const std::string line = counter->FormatLine();
    std::istringstream fields(line);
    std::string name, samples;
    fields >> name >> samples;
    EXPECT_EQ(std::to_string(expected.second), samples) << line;
  }
  // Both counters must appear in the report that is fetched after the loop.
  const std::string report = PerfMon::GetReport(true);
  EXPECT_NE(std::string::npos, report.find("DbConnection::GetDbSize")) << report;
  EXPECT_NE(std::string::npos, report.find("DbConnection::GetFreeSpaceSize")) << report;
}

// While `first` holds the file, the second Open is refused with the access class and the text
// "database is locked", and `second` stays closed.
TEST_F(DbConnectionTest, SecondConnectionIsLockedOut) {
  DbConnection first(kJournalLimit);
  first.Create(Path());
  DbConnection second(kJournalLimit);
  try {
    second.Open(Path());
    FAIL() << "second connection opened a locked file";
  } catch (const DbAccessError& e) {
    EXPECT_STREQ("database is locked", e.what());
  }
  EXPECT_FALSE(second.IsOpen());
  // The first connection is unaffected.
  first.Exec("CREATE TABLE t (v)");
}

TEST_F(DbConnectionTest, ReadOnlyFileIsAccessError) {
  { DbConnection(kJournalLimit).Create(Path()); }
  ASSERT_EQ(0, chmod(Path().c_str(), 0444));
  // The root user can write despite mode 0444, so the refusal could not be observed and the test
  // is skipped.
  if (access(Path().c_str(), W_OK) == 0) GTEST_SKIP() << "running as root: permissions do not apply";
  DbConnection conn(kJournalLimit);
  try {
    conn.Open(Path());
    FAIL() << "no exception";
  } catch (const DbAccessError& e) {
    EXPECT_STREQ("Database file is readonly.", e.what());
  }
}

TEST_F(DbConnectionTest, GarbageFileIsCorruptionNotAccessError) {
  // 4096 bytes of 'x' are not a SQLite file. The result is SQLITE_NOTADB, which counts as
  // corruption, in the general class rather than the access class.
  testing_util::WriteFile(Path(), std::string(4096, 'x'));
  LogCapture log;
  DbConnection conn(kJournalLimit);
  try {
    conn.Open(Path());
    FAIL() << "no exception";
  } catch (const DbAccessError&) {
    FAIL() << "wrong exception class";
  } catch (const DbError& e) {
    EXPECT_EQ(SQLITE_NOTADB, e.code());
    EXPECT_TRUE(IsCorruptionCode(e.code()));
  }
  EXPECT_TRUE(log.Contains("Cannot execute query PRAGMA locking_mode = EXCLUSIVE;"));
  EXPECT_FALSE(conn.IsOpen());
}

// Only PERM, BUSY, READONLY and AUTH give the access class; only CORRUPT and NOTADB count as
// corruption. CANTOPEN, IOERR, FULL and NOMEM are neither, and every thrown error keeps the code
// it was given.
TEST(DbErrorTest, CodesChooseTheClass) {
  struct Case {
    int code;
    bool access;
    bool corrupt;
  } cases[] = {
      {SQLITE_PERM, true, false},   {SQLITE_BUSY, true, false},      {SQLITE_READONLY, true, false},
      {SQLITE_AUTH, true, false},   {SQLITE_IOERR, false, false},    {SQLITE_FULL, false, false},
      {SQLITE_NOMEM, false, false}, {SQLITE_CANTOPEN, false, false}, {SQLITE_CORRUPT, false, true},
      {SQLITE_NOTADB, false, true}, {SQLITE_ERROR, false, false},
  };
  for (const Case& c : cases) {
    bool access = false;
    try {
      ThrowDbErrorByCode(c.code, "m");
    } catch (const DbAccessError& e) {
      access = true;
      EXPECT_EQ(c.code, e.code());
    } catch (const DbError& e) {
      EXPECT_EQ(c.code, e.code());
    }
    EXPECT_EQ(c.access, access) << c.code;
    EXPECT_EQ(c.corrupt, IsCorruptionCode(c.code)) << c.code;
  }
}

// The base's dir_ is built before conn_ and destroyed after it, so Path() is valid in SetUp and
// the connection closes before its directory goes.
class DbQueryTest : public DbConnectionTest {
 protected:
  void SetUp() override {
    conn_.Create(Path());
    conn_.Exec("CREATE TABLE t (k INTEGER PRIMARY KEY, v)");
  }
  DbConnection conn_{kJournalLimit};
};

// One prepared insert is reused for four rows: Reset must come before each new set of bindings, or
// the next Step would not run again.
TEST_F(DbQueryTest, BindAndReadBackEveryKind) {
  DbQuery insert(conn_.handle(), "INSERT INTO t VALUES (?1, ?2)");
  std::vector<unsigned char> blob = {0, 1, 2, 255};
  std::vector<unsigned char> empty;
  insert.Bind(1, std::int64_t(1));
  insert.Bind(2, std::string("it's; DROP TABLE t;--"));  // bound, never part of the SQL
  EXPECT_EQ(DbQuery::kDone, insert.Step());
  insert.Reset();
  insert.Bind(1, std::int64_t(2));
  insert.Bind(2, std::wstring(L"gr\u00fc\u00df \U0001F600"));
  insert.Step();
  insert.Reset();
  insert.Bind(1, std::int64_t(3));
  insert.Bind(2, blob);
  insert.Step();
  insert.Reset();
  insert.Bind(1, std::int64_t(4));
  insert.Bind(2, empty);
  insert.Step();
  insert.Reset();

  DbQuery select(conn_.handle(), "SELECT v FROM t WHERE k=?1");
  // The lambda resets before binding, so the select can be aimed at any row in turn.
  auto row = [&](std::int64_t k) {
    select.Reset();
    select.Bind(1, k);
    EXPECT_EQ(DbQuery::kRow, select.Step());
  };
  row(1);
  EXPECT_EQ("it's; DROP TABLE t;--", select.GetColumnString(0));
  row(2);
  EXPECT_EQ(L"gr\u00fc\u00df \U0001F600", select.GetColumnWString(0));
  row(3);
  // The vector starts as {9, 9} to show that GetColumnBlob replaces the contents rather than
  // appending to them.
  std::vector<unsigned char> read = {9, 9};
  select.GetColumnBlob(0, read);
  EXPECT_EQ(blob, read);
  EXPECT_EQ(Value(Value::Binary(blob.begin(), blob.end())), select.GetColumn(0));
  // An empty blob reads back as an empty Value, an empty string and a cleared vector.
  row(4);
  EXPECT_TRUE(select.GetColumn(0).IsEmpty());
  EXPECT_EQ("", select.GetColumnString(0));
  select.GetColumnBlob(0, read);
  EXPECT_TRUE(read.empty());
}

TEST_F(DbQueryTest, InvalidUtf8IsSkippedWhenReadWide) {
  DbQuery insert(conn_.handle(), "INSERT INTO t VALUES (1, ?1)");
  // The bytes hold a stray continuation byte, an overlong two-byte form and a three-byte sequence
  // cut short. Each is dropped, so only "abc" survives the wide read.
  insert.Bind(1, std::string("a\x80"
                             "b\xC0\xAF"
                             "c\xE2\x82"));
  insert.Step();
  DbQuery select(conn_.handle(), "SELECT v FROM t");
  select.Step();
  EXPECT_EQ(L"abc", select.GetColumnWString(0));
}

// A syntax error fails at prepare time with code 1. A second insert of key 1 fails at Step with
// SQLITE_CONSTRAINT, code 19. Binding index 5 fails in Bind itself.
TEST_F(DbQueryTest, ErrorsCarryTheirMessages) {
  try {
    DbQuery bad(conn_.handle(), "SELEC nothing");
    FAIL();
  } catch (const DbError& e) {
    EXPECT_EQ(0u, std::string(e.what()).find("Error preparing query, error code=1, message: ")) << e.what();
  }
  DbQuery insert(conn_.handle(), "INSERT INTO t VALUES (?1, 1)");
  insert.Bind(1, std::int64_t(1));
  insert.Step();
  insert.Reset();
  insert.Bind(1, std::int64_t(1));
  try {
    insert.Step();
    FAIL();
  } catch (const DbError& e) {
    EXPECT_EQ(SQLITE_CONSTRAINT, e.code());
    EXPECT_EQ(0u, std::string(e.what()).find("Error executing query, error code=19, message: ")) << e.what();
  }
  // The statement is reset after the failed Step before it is bound again.
  insert.Reset();
  try {
    insert.Bind(5, std::int64_t(1));
    FAIL();
  } catch (const DbError& e) {
    EXPECT_EQ(0u, std::string(e.what()).find("Could not bind column 5, error: ")) << e.what();
  }

  DbQuery unprepared;
  // Finalizing an unprepared statement twice must not throw; only Step reports that the statement
  // is not prepared.
  unprepared.Finalize();
  unprepared.Finalize();
  EXPECT_THROW(
      {
        try {
          unprepared.Step();
        } catch (const DbError& e) {
          EXPECT_STREQ("Statement is not prepared. Use Init()", e.what());
          // The error is rethrown so that EXPECT_THROW still sees it after the message has been
          // checked.
          throw;
        }
      },
      DbError);
  // Moving leaves the source unprepared and the target usable.
  DbQuery moved = std::move(insert);
  EXPECT_FALSE(insert.IsPrepared());
  EXPECT_TRUE(moved.IsPrepared());
}

TEST_F(DbQueryTest, ExecScalarInt64) {
  conn_.Exec("INSERT INTO t VALUES (1, '42'); INSERT INTO t VALUES (2, 'x7'); INSERT INTO t VALUES (3, 2.5)");
  EXPECT_EQ(3, conn_.ExecScalarInt64("SELECT MAX(k) FROM t").value());
  // Text '42' converts to 42, but 'x7', the real 2.5, a two-column result, no row, a statement
  // without rows and a NULL all give an empty optional, not 0.
  EXPECT_EQ(42, conn_.ExecScalarInt64("SELECT v FROM t WHERE k=1").value());
  EXPECT_FALSE(conn_.ExecScalarInt64("SELECT v FROM t WHERE k=2"));
  EXPECT_FALSE(conn_.ExecScalarInt64("SELECT v FROM t WHERE k=3"));
  EXPECT_FALSE(conn_.ExecScalarInt64("SELECT k, v FROM t"));
  // ExecScalar keeps the column's own type ("42" stays text, 2.5 stays real) and gives an empty
  // Value for a two-column result.
  EXPECT_TRUE(conn_.ExecScalar("SELECT k, v FROM t").IsEmpty());
  EXPECT_EQ(Value(2.5), conn_.ExecScalar("SELECT v FROM t WHERE k=3"));
  EXPECT_EQ(Value("42"), conn_.ExecScalar("SELECT v FROM t WHERE k=1"));
  EXPECT_FALSE(conn_.ExecScalarInt64("SELECT v FROM t WHERE k=99"));
  EXPECT_FALSE(conn_.ExecScalarInt64("DELETE FROM t WHERE k=3"));
  EXPECT_FALSE(conn_.ExecScalarInt64("SELECT MAX(k) FROM t WHERE k > 10"));  // NULL
}

// Bytes become pages rounded up and then clamped. One byte rises to the floor of 2048 pages,
// page*5000+1 bytes gives 5001 pages, and page*200000 bytes is capped at 102400. The transaction
// stays open across each call.
TEST_F(DbQueryTest, CacheSizeIsClampedAndOnlyChangedWhenDifferent) {
  conn_.Begin();
  const std::int64_t page = conn_.GetPageSize();
  struct Case {
    std::uint64_t bytes;
    std::int64_t pages;
  } cases[] = {
      {1, 2048},
      {static_cast<std::uint64_t>(page) * 5000 + 1, 5001},
      {static_cast<std::uint64_t>(page) * 200000, 102400},
  };
  for (const Case& c : cases) {
    conn_.SetCacheSize(c.bytes);
    EXPECT_EQ(c.pages, conn_.ExecScalarInt64("PRAGMA cache_size").value()) << c.bytes;
    EXPECT_TRUE(conn_.InTransaction());
  }
  // SQLite's negative form (kibibytes) that equals the wanted pages is left alone.
  conn_.Exec("COMMIT; PRAGMA cache_size = -" + std::to_string(2048 * page / 1024) + "; BEGIN;");
  LogCapture log;
  conn_.SetCacheSize(1);
  EXPECT_FALSE(log.Contains("Setting SQLite cache_size"));
  EXPECT_LT(conn_.ExecScalarInt64("PRAGMA cache_size").value(), 0);
}

// The connection's cap overrides the 2048-page floor. With 4096-byte pages a cap of 2097152 bytes
// allows 512 pages, a cap of 100 pages allows 100, and a cap of one page still gives 64. A cap
// above the wanted size leaves 3000 pages.
TEST(DbConnectionCacheTest, CacheSizeIsCappedByTheConnectionsLimit) {
  TempDir dir;
  const std::int64_t page = 4096;
  struct Case {
    std::uint64_t cap;
    std::uint64_t bytes;
    std::int64_t pages;
  } cases[] = {
      {2097152, 1, 512},               // the cap lowers the least of 2048 pages
      {2097152, page * 5000ULL, 512},  // and anything above it
      {100 * page, 1, 100},
      {page, 1, 64},                           // never below 64 pages
      {page * 4000ULL, page * 3000ULL, 3000},  // below the cap: as without one
  };
  for (const Case& c : cases) {
    DbConnection conn(4194304, c.cap);
    conn.Create(dir.path() / ("cap" + std::to_string(c.cap) + "-" + std::to_string(c.bytes) + ".db"));
    ASSERT_EQ(page, conn.GetPageSize());
    conn.Begin();
    conn.SetCacheSize(c.bytes);
    EXPECT_EQ(c.pages, conn.ExecScalarInt64("PRAGMA cache_size").value()) << c.cap << " " << c.bytes;
  }
}

TEST_F(DbQueryTest, IntegrityCheckReportsFirstProblemRow) {
  EXPECT_TRUE(conn_.CheckIntegrity());
  // conn_ must be closed first, because its hold on the file would lock the raw handle out.
  conn_.Close();
  // Damage the table's root page so the check finds faults without SQLite refusing the file.
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_open(Path().c_str(), &db));
    sqlite3_exec(db, "CREATE TABLE big (v); CREATE INDEX big_v ON big(v);", nullptr, nullptr, nullptr);
    sqlite3_exec(db,
                 "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c WHERE x<2000) "
                 "INSERT INTO big SELECT hex(randomblob(40)) FROM c;",
                 nullptr, nullptr, nullptr);
    // Pointing index big_v at another b-tree leaves the schema readable, so Open still succeeds,
    // while the integrity check finds that the index entries do not match.
    sqlite3_exec(db, "PRAGMA writable_schema=ON; UPDATE sqlite_master SET rootpage=2 WHERE name='big_v';",
                 nullptr, nullptr, nullptr);
    sqlite3_close(db);
  }
  conn_.Open(Path());
  LogCapture log;
  EXPECT_FALSE(conn_.CheckIntegrity());
  // On failure, the first captured log line is printed to show what was logged instead.
  EXPECT_TRUE(log.Contains("Database integrity check failed: "))
      << (log.Lines().empty() ? "" : log.Lines()[0].message);
}

}  // namespace
