#include "common/storage/db_storage.h"

#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/filesystem.hpp>
#include <cstring>
#include <ctime>
#include <istream>
#include <ostream>
#include <streambuf>

#include "common/core/stored_event_v6.h"
#include "common/utils/logger.h"
#include "common/utils/perf_counters.h"

namespace fs = boost::filesystem;

namespace {

constexpr std::int64_t kIdleForMaintenanceNs = 99999999;
constexpr std::int64_t kCommitIntervalNs = 999999999;
// The kept writes are committed once their events reach this many bytes, within the second too, so that
// a writer that fills the store faster than it is committed keeps the memory they take bounded.
constexpr std::int64_t kCommitKeptBytes = 1048576;
// The commits that make handed-out events durable and delivered ones gone follow the previous commit by
// at least this long, so that one commit serves every batch stored and acknowledged in between.
constexpr std::int64_t kQuickCommitGapNs = 10000000;
// A removal is committed at once, however soon after the previous commit, once this many delivered events
// wait for it: a crash sends at most these again.
constexpr std::uint64_t kRemovedEventsPerCommit = 1000;
constexpr std::int64_t kIdleForVacuumNs = 4999999999LL;
constexpr std::int64_t kVacuumMinFreeBytes = 262144;
constexpr std::size_t kUpgradeChunk = 256;
// The copies of a store moved aside that are kept; older ones are removed when another is made.
constexpr std::size_t kAsideCopiesKept = 3;

const char* const kExpectedTables[] = {"versions", "events", "bookmarks", "config", "properties"};

#define STORE_TIMER(signature)                                                    \
  static TimeCounter store_counter_(PerfMon::ShortFunctionName(signature), true); \
  TimeCounter::ScopedTimer store_timer_(store_counter_)

// Appends what is written to a byte vector. A batch's events are written through one sink and one stream
// into the vector it names, which takes a fresh buffer for each event.
class ByteSink : public std::streambuf {
 public:
  explicit ByteSink(std::vector<unsigned char>& bytes) : bytes_(&bytes) {}

 protected:
  int_type overflow(int_type c) override {
    if (c != traits_type::eof()) bytes_->push_back(static_cast<unsigned char>(c));
    return traits_type::not_eof(c);
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    bytes_->insert(bytes_->end(), s, s + n);
    return n;
  }

 private:
  std::vector<unsigned char>* bytes_;
};

// Removes the fields whose values cannot be serialized (a time that the date library cannot take apart)
// and returns their names. A "timestamp" removed so becomes the current time, as for an entry without a
// time of its own.
std::vector<UTF8String> RemoveUnserializableFields(Event& event) {
  std::vector<UTF8String> removed;
  // Each value is written where nothing is kept: only whether it throws counts.
  std::ostream discard(nullptr);
  Serializer writer(discard);
  for (const auto& field : event.GetAttributes()) {
    try {
      field.second.content.Serialize(writer);
    } catch (const std::exception&) {
      removed.push_back(field.first);
    }
  }
  for (const UTF8String& name : removed) event.RemoveAttribute(name);
  if (std::find(removed.begin(), removed.end(), kFieldTimestamp) != removed.end()) {
    event.SetAttribute(kFieldTimestamp,
                       Event::Attribute(Value(boost::posix_time::microsec_clock::universal_time())));
  }
  return removed;
}

// Reads a byte vector in place.
class ByteSource : public std::streambuf {
 public:
  explicit ByteSource(const std::vector<unsigned char>& bytes) {
    char* begin = const_cast<char*>(reinterpret_cast<const char*>(bytes.data()));
    setg(begin, begin, begin + bytes.size());
  }
};

bool IsWriteResourceError(int code) { return code == SQLITE_FULL || code == SQLITE_IOERR; }

void BindKey(DbQuery& stmt, int first, const UTF8String& collector, const UTF8String& section,
             const UTF8String& source) {
  stmt.Bind(first, collector);
  stmt.Bind(first + 1, section);
  stmt.Bind(first + 2, source);
}

void ResetQuietly(DbQuery& stmt) {
  try {
    if (stmt.IsPrepared()) stmt.Reset();
  } catch (const DbError&) {
  }
}

EventBookmark ReadBookmark(DbQuery& stmt) {
  return EventBookmark{stmt.GetColumnString(0), stmt.GetColumnString(1), stmt.GetColumnString(2),
                       stmt.GetColumnString(3)};
}

std::string TimeStamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof(buf), "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

// Where a copy moved aside sorts among the copies of its store: by its time stamp, then by the number that
// tells copies of the same second apart.
struct AsideOrder {
  std::string stamp;
  unsigned long number = 1;
  bool operator<(const AsideOrder& other) const {
    return stamp != other.stamp ? stamp < other.stamp : number < other.number;
  }
};

bool AllDigits(const std::string& text, std::size_t from, std::size_t count) {
  if (count == 0 || from + count > text.size()) return false;
  return std::all_of(text.begin() + from, text.begin() + from + count,
                     [](char c) { return c >= '0' && c <= '9'; });
}

// Reads the part of a file name that follows the store's own name in the name of a copy moved aside:
// ".damaged-" or ".newer-", the time stamp "YYYYMMDDTHHMMSSZ" and maybe "-<n>". False for anything else,
// the copies' journals included.
bool ParseAsideSuffix(const std::string& suffix, AsideOrder& order) {
  std::size_t at = 0;
  for (const char* kind : {".damaged-", ".newer-"}) {
    if (suffix.compare(0, std::strlen(kind), kind) == 0) at = std::strlen(kind);
  }
  if (at == 0) return false;
  const std::size_t stampLength = 16;
  if (suffix.size() < at + stampLength || !AllDigits(suffix, at, 8) || suffix[at + 8] != 'T' ||
      !AllDigits(suffix, at + 9, 6) || suffix[at + 15] != 'Z') {
    return false;
  }
  order.stamp = suffix.substr(at, stampLength);
  at += stampLength;
  if (at == suffix.size()) return true;
  if (suffix[at] != '-' || !AllDigits(suffix, at + 1, suffix.size() - at - 1) || suffix.size() - at > 9) {
    return false;
  }
  order.number = std::stoul(suffix.substr(at + 1));
  return true;
}

}  // namespace

// Takes the store's mutex as a caller that the maintenance thread must yield to; releasing stamps the
// access time.
class DbStorage::CountedLock {
 public:
  explicit CountedLock(DbStorage& store) : store_(store) {
    store_.lockRequests.fetch_add(1);
    store_.storeMutex.lock();
    store_.lockRequests.fetch_sub(1);
  }
  ~CountedLock() {
    store_.lastAccessTime.store(store_.Now());
    store_.storeMutex.unlock();
  }
  CountedLock(const CountedLock&) = delete;
  CountedLock& operator=(const CountedLock&) = delete;

 private:
  DbStorage& store_;
};

namespace {

// Runs the commit check when a writer leaves, also by an exception.
template <typename Store>
class CommitOnExit {
 public:
  explicit CommitOnExit(Store& store) : store_(store) {}
  ~CommitOnExit() { store_(); }

 private:
  Store& store_;
};

}  // namespace

#define COMMIT_ON_EXIT()                             \
  auto commit_check_ = [this] { CheckAndCommit(); }; \
  CommitOnExit<decltype(commit_check_)> commit_on_exit_(commit_check_)

// ---------------------------------------------------------------------------------------------------
// Life of the file

DbStorage::DbStorage(const fs::path& path, Options opts) : dbPath(path), options(std::move(opts)) {
  PreserveCompanions();
  try {
    OpenOrRecreate();
  } catch (...) {
    DropPreservedCompanions();
    throw;
  }
}

namespace {
const char* const kCompanionSuffixes[] = {"-journal", "-wal", "-shm"};
}  // namespace

// SQLite consumes (and deletes) a journal left by a crash while it opens the file. Until the file has been
// found sound, a hard link keeps the journal's content, so that a file moved aside keeps it too.
void DbStorage::PreserveCompanions() {
  for (const char* suffix : kCompanionSuffixes) {
    fs::path companion = dbPath.string() + suffix;
    boost::system::error_code ec;
    if (!fs::exists(companion, ec)) continue;
    fs::path keep = companion.string() + ".keep";
    fs::remove(keep, ec);
    fs::create_hard_link(companion, keep, ec);
    if (!ec) preservedCompanions.push_back(suffix);
  }
}

void DbStorage::DropPreservedCompanions() {
  for (const std::string& suffix : preservedCompanions) {
    boost::system::error_code ec;
    fs::remove(dbPath.string() + suffix + ".keep", ec);
  }
  preservedCompanions.clear();
}

std::int64_t DbStorage::Now() const {
  if (options.clock) return options.clock();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void DbStorage::OpenOrRecreate() {
  boost::system::error_code ec;
  fs::file_status status = fs::status(dbPath, ec);
  if (ec || !fs::exists(status)) {
    LOG_TRACE(L"Database file " << dbPath << L" doesn't exists.");
    CreateDb();
    return;
  }
  try {
    dbConnection.Open(dbPath);
  } catch (const DbAccessError& e) {
    LOG_ERROR(L"Cannot initialize storage: " << e.what());
    throw;
  } catch (const DbError& e) {
    if (!IsCorruptionCode(e.code())) {
      LOG_ERROR(L"Cannot initialize storage: " << e.what()
                                               << L". The file is kept; opening will be retried.");
      throw;
    }
    LOG_ERROR(L"Database error: " << e.what());
    Recreate(MoveAsideReason::kDamaged);
  }
}

void DbStorage::CreateDb() {
  STORE_TIMER("void DbStorage::CreateDb()");
  LOG_TRACE(L"Creating new database file " << dbPath);
  dbConnection.Create(dbPath);
  dbConnection.Exec(
      "PRAGMA auto_vacuum = INCREMENTAL;BEGIN TRANSACTION;CREATE TABLE versions (version INTEGER PRIMARY KEY "
      "ASC);INSERT INTO versions VALUES (" +
      std::to_string(kDbVersion) +
      ");CREATE TABLE events (id INTEGER PRIMARY KEY ASC, data BLOB);CREATE TABLE bookmarks (collectorid "
      "text, "
      "sectionid text, sourceid text, value text);CREATE INDEX bookmarks_colid_sectid_srcid ON bookmarks "
      "(collectorid, sectionid, sourceid);CREATE TABLE config (confighash text PRIMARY KEY, configtext "
      "text);CREATE TABLE properties (id TEXT PRIMARY KEY, value text);END TRANSACTION");
}

void DbStorage::Recreate(MoveAsideReason reason) {
  dbConnection.Close();
  MoveAside(reason);
  CreateDb();
}

// Renames the file (and its journal and WAL files, so that they stay a pair) with a time-stamped suffix,
// so that the events in it can still be recovered by hand.
void DbStorage::MoveAside(MoveAsideReason reason) {
  const std::string base =
      dbPath.string() + (reason == MoveAsideReason::kNewer ? ".newer-" : ".damaged-") + TimeStamp();
  fs::path target = base;
  for (int n = 2; fs::exists(target); ++n) target = base + "-" + std::to_string(n);

  boost::system::error_code ec;
  fs::rename(dbPath, target, ec);
  if (ec) {
    LOG_ERROR(L"Cannot move database file " << dbPath << L" aside: " << ec.message());
    throw DbError("Cannot move database file " + dbPath.string() + " aside: " + ec.message());
  }
  for (const char* suffix : kCompanionSuffixes) {
    fs::path companion = dbPath.string() + suffix;
    if (!fs::exists(companion, ec)) {
      if (std::find(preservedCompanions.begin(), preservedCompanions.end(), suffix) ==
          preservedCompanions.end()) {
        continue;
      }
      companion = companion.string() + ".keep";
    }
    fs::rename(companion, target.string() + suffix, ec);
    if (ec) LOG_ERROR(L"Cannot move file " << companion << L" aside: " << ec.message());
  }
  DropPreservedCompanions();
  LOG_ERROR(L"Database file " << dbPath << L" was moved aside to " << target
                              << L"; the events it holds can be recovered from there.");
  RemoveOldAsideCopies(target);
}

// A store that is damaged at every start would fill the disk with copies: only the newest few are kept. The
// copy just made is kept whatever its time stamp says, so that a clock set back cannot remove it at once.
void DbStorage::RemoveOldAsideCopies(const fs::path& kept) {
  const std::string storeName = dbPath.filename().string();
  const fs::path directory = dbPath.has_parent_path() ? dbPath.parent_path() : fs::path(".");
  std::vector<std::pair<AsideOrder, fs::path>> copies;
  boost::system::error_code ec;
  for (fs::directory_iterator it(directory, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    AsideOrder order;
    if (name == kept.filename().string() || name.compare(0, storeName.size(), storeName) != 0 ||
        !ParseAsideSuffix(name.substr(storeName.size()), order)) {
      continue;
    }
    copies.emplace_back(order, it->path());
  }
  if (ec) LOG_ERROR(L"Cannot list the copies of database file " << dbPath << L": " << ec.message());
  if (copies.size() < kAsideCopiesKept) return;
  std::sort(copies.begin(), copies.end(), [](const auto& a, const auto& b) { return b.first < a.first; });
  for (std::size_t i = kAsideCopiesKept - 1; i < copies.size(); ++i) {
    const fs::path& copy = copies[i].second;
    LOG_WARNG(L"Removing old copy " << copy << L" of database file " << dbPath << L": the "
                                    << kAsideCopiesKept << L" newest copies are kept.");
    std::vector<fs::path> files{copy};
    for (const char* suffix : kCompanionSuffixes) files.push_back(copy.string() + suffix);
    for (const fs::path& file : files) {
      boost::system::error_code removeError;
      if (!fs::remove(file, removeError) && removeError) {
        LOG_ERROR(L"Cannot delete file " << file << L": " << removeError.message());
      }
    }
  }
}

void DbStorage::Init() {
  std::lock_guard<std::mutex> lock(storeMutex);
  try {
    CheckVersionAndUpgrade();
  } catch (...) {
    DropPreservedCompanions();
    throw;
  }
  DropPreservedCompanions();
  dbConnection.Begin();
  SetLimits(options.defaultConfiguredSize - options.hardMargin, false);
  PrepareStatements();
  minEventId = static_cast<EventId>(dbConnection.ExecScalarInt64("SELECT MIN(id) FROM events").value_or(0));
  maxEventId = static_cast<EventId>(dbConnection.ExecScalarInt64("SELECT MAX(id) FROM events").value_or(0));
  LOG_TRACE(L"DbStorage stored event id's: min = " << minEventId << L", max = " << maxEventId);
  committedMaxEventId.store(maxEventId);
  StartMaintenance();
}

std::int64_t DbStorage::GetDbVersion() {
  try {
    std::optional<std::int64_t> version = dbConnection.ExecScalarInt64("SELECT MAX(version) FROM versions");
    return version.value_or(-1);
  } catch (const DbError& e) {
    // No versions table (an empty or foreign file); anything else is passed on.
    if (e.code() != SQLITE_ERROR) throw;
    LOG_ERROR(L"Database error: " << e.what());
    return -1;
  }
}

void DbStorage::CheckVersionAndUpgrade() {
  STORE_TIMER("void DbStorage::CheckVersionAndUpgrade()");
  try {
    std::int64_t version = GetDbVersion();
    if (version < 0) {
      LOG_ERROR(L"Invalid database: the schema version cannot be read.");
      Recreate(MoveAsideReason::kDamaged);
      return;
    }
    if (version > kDbVersion) {
      LOG_ERROR(L"Database version " << version << L" is newer than this program supports (" << kDbVersion
                                     << L"). The file is kept aside and a new database is created.");
      Recreate(MoveAsideReason::kNewer);
      return;
    }
    if (version < 5) {
      LOG_ERROR(L"Invalid database version: " << version << L". Current DB_VERSION is " << kDbVersion);
      Recreate(MoveAsideReason::kDamaged);
      return;
    }
    // The file is checked before an upgrade touches it.
    if (!CheckDb() || (version != kDbVersion && !UpgradeDb(version))) Recreate(MoveAsideReason::kDamaged);
  } catch (const DbAccessError& e) {
    LOG_ERROR(L"Cannot initialize storage: " << e.what());
    throw;
  } catch (const DbError& e) {
    if (!IsCorruptionCode(e.code())) {
      LOG_ERROR(L"Cannot initialize storage: " << e.what()
                                               << L". The file is kept; opening will be retried.");
      throw;
    }
    LOG_ERROR(L"Database error: " << e.what());
    Recreate(MoveAsideReason::kDamaged);
  }
}

bool DbStorage::UpgradeDb(std::int64_t version) {
  STORE_TIMER("bool DbStorage::UpgradeDb(int64_t)");
  LOG_TRACE(L"The database version is " << version << L". Need upgrade to version " << kDbVersion);
  dbConnection.Begin();
  try {
    if (version == 5) {
      dbConnection.ExecScalar("DROP INDEX IF EXISTS bookmarks_colid_sectid_srcid;");
      dbConnection.ExecScalar(
          "CREATE INDEX bookmarks_colid_sectid_srcid ON bookmarks (collectorid, sectionid, sourceid);");
    } else if (version != 6) {
      LOG_ERROR(L"Upgrade from the DB version " << version << L" is not supported.");
      dbConnection.Rollback();
      return false;
    }
    // Rows are read in chunks and rewritten after each chunk, so no row changes under an open cursor.
    DbQuery select(dbConnection.handle(), "SELECT id, data FROM events WHERE id>?1 ORDER BY id ASC LIMIT ?2");
    DbQuery update(dbConnection.handle(), "UPDATE events SET data = ?1 WHERE id = ?2");
    std::int64_t last = std::numeric_limits<std::int64_t>::min();
    std::vector<std::pair<std::int64_t, std::vector<unsigned char>>> chunk;
    do {
      chunk.clear();
      select.Bind(1, last);
      select.Bind(2, static_cast<std::int64_t>(kUpgradeChunk));
      while (select.Step() == DbQuery::kRow) {
        chunk.emplace_back(select.GetColumnInt64(0), std::vector<unsigned char>());
        select.GetColumnBlob(1, chunk.back().second);
      }
      select.Reset();
      for (auto& [id, blob] : chunk) {
        last = id;
        std::vector<unsigned char> converted;
        try {
          ByteSource source(blob);
          std::istream in(&source);
          StoredEventV6 old;
          old.Read(in);
          ByteSink sink(converted);
          std::ostream out(&sink);
          old.WriteVersion7(out);
        } catch (const std::exception& e) {
          // The file is not what its version says (restored from another backup, say): an upgrade would
          // lose the events, so the file is kept whole, with its version, for recovery.
          LOG_ERROR(L"Stored event " << id << L" cannot be read in the version-6 layout: " << e.what()
                                     << L". The database is not upgraded.");
          dbConnection.Rollback();
          return false;
        }
        update.Bind(1, converted);
        update.Bind(2, id);
        update.Step();
        update.Reset();
      }
    } while (chunk.size() == kUpgradeChunk);
    dbConnection.Exec("UPDATE versions SET version = " + std::to_string(kDbVersion));
    dbConnection.Commit();
  } catch (...) {
    if (dbConnection.InTransaction()) {
      try {
        dbConnection.Rollback();
      } catch (const DbError&) {
      }
    }
    throw;
  }
  LOG_TRACE(L"Database successfully upgraded to version " << kDbVersion);
  return true;
}

bool DbStorage::CheckDb() {
  STORE_TIMER("bool DbStorage::CheckDb()");
  LOG_TRACE(L"Checking database integrity...");
  if (!dbConnection.CheckIntegrity()) return false;
  bool seen[std::size(kExpectedTables)] = {};
  DbQuery tables(dbConnection.handle(), "SELECT name FROM sqlite_master WHERE type='table'");
  while (tables.Step() == DbQuery::kRow) {
    std::string name = tables.GetColumnString(0);
    std::size_t i = 0;
    while (i < std::size(kExpectedTables) && name != kExpectedTables[i]) ++i;
    if (i == std::size(kExpectedTables)) {
      LOG_ERROR(L"Invalid database, found unknown table '" << name.c_str() << L"'.");
      return false;
    }
    seen[i] = true;
  }
  for (std::size_t i = 0; i < std::size(kExpectedTables); ++i) {
    if (!seen[i]) {
      LOG_ERROR(L"Invalid database, table '" << kExpectedTables[i] << L"' missed.");
      return false;
    }
  }
  LOG_TRACE(L"Database integrity check done.");
  return true;
}

void DbStorage::PrepareStatements() {
  sqlite3* db = dbConnection.handle();
  insertEventStmt.Init(db, "INSERT INTO events VALUES (?1, ?2)");
  removeEventsStmt.Init(db, "DELETE FROM events WHERE id<=?1");
  getEventsStmt.Init(db, "SELECT id,data FROM events WHERE id>?1 ORDER BY id ASC");
  vacuumStmt.Init(db, "PRAGMA incremental_vacuum(1)");
  // The two bookmark updates rewrite one row at most, like LIMIT 1, but find it through a scalar subquery:
  // SQLite runs UPDATE ... LIMIT through a temporary table with a page cache of its own for every execution,
  // and one of them runs with every batch of events.
  updateBookmarkStmt.Init(
      db,
      "UPDATE bookmarks SET collectorid = ?1, sectionid = ?2, sourceid = ?3, value = ?4 WHERE "
      "rowid = (SELECT rowid FROM bookmarks WHERE collectorid = ?5 AND sectionid = ?6 AND "
      "sourceid = ?7 LIMIT 1)");
  insertBookmarkStmt.Init(
      db, "INSERT INTO bookmarks (collectorid, sectionid, sourceid, value) VALUES (?1, ?2, ?3, ?4)");
  removeBookmarkStmt.Init(
      db, "DELETE FROM bookmarks WHERE collectorid=?1 AND sectionid=?2 AND sourceid=?3 LIMIT 1");
  getBookmarksBySectionStmt.Init(
      db,
      "SELECT collectorid, sectionid, sourceid, value FROM bookmarks WHERE collectorid=?1 AND sectionid=?2");
  getBookmarksBySourceStmt.Init(
      db,
      "SELECT collectorid, sectionid, sourceid, value FROM bookmarks WHERE collectorid=?1 AND sourceid=?2");
  removeEventStmt.Init(db, "DELETE FROM events WHERE id=?1");
  updateBookmarkValueStmt.Init(
      db,
      "UPDATE bookmarks SET value = ?1 WHERE rowid = (SELECT rowid FROM bookmarks WHERE "
      "collectorid = ?2 AND sectionid = ?3 AND sourceid = ?4 LIMIT 1)");
  statementsPrepared = true;
}

void DbStorage::FinalizeStatements() {
  for (DbQuery* stmt : {&insertEventStmt, &removeEventsStmt, &getEventsStmt, &vacuumStmt, &updateBookmarkStmt,
                        &insertBookmarkStmt, &removeBookmarkStmt, &getBookmarksBySectionStmt,
                        &getBookmarksBySourceStmt, &removeEventStmt, &updateBookmarkValueStmt}) {
    stmt->Finalize();
  }
  statementsPrepared = false;
}

DbStorage::~DbStorage() {
  lockRequests.fetch_add(1);  // never taken back: a running vacuum stops after its page
  std::unique_lock<std::mutex> lock(storeMutex);
  if (maintenanceThread.joinable()) {
    lock.unlock();
    {
      std::lock_guard<std::mutex> stop(stopMutex);
      stopRequested = true;
    }
    stopCondition.notify_all();
    maintenanceThread.join();
    lock.lock();
  }
  if (dbConnection.IsOpen()) {
    if (statementsPrepared) {
      // What the disk refuses now is lost with the process, but never half of it: the file keeps the last
      // commit, whose events and bookmarks belong together.
      if (!CommitChanges(true)) LOG_ERROR(L"Cannot commit the event storage on closing.");
      FinalizeStatements();
    }
    dbConnection.Close();
  }
}

// ---------------------------------------------------------------------------------------------------
// Transactions and the writes kept until their commit

void DbStorage::EnsureTransaction() {
  if (dbConnection.InTransaction()) return;
  dbConnection.Begin();
}

bool DbStorage::DiskRetryDue() const { return Now() - diskFullTime >= options.diskFullRetry.count(); }

// Commits the open transaction, after applying the kept writes again when a rollback left them out. A
// failure is logged and leaves everything kept. Unless forced, nothing is tried while the disk refused
// writes within the retry interval.
bool DbStorage::CommitChanges(bool force) {
  STORE_TIMER("void DbStorage::CommitChanges()");
  if (!force && diskFull && !DiskRetryDue()) return false;
  if (!Replay()) return false;
  try {
    dbConnection.Commit();
  } catch (const DbError& e) {
    LOG_ERROR_RL(L"Cannot commit changes of the event storage: " << e.what());
    lastCommitTime.store(Now());
    diskFull = true;
    diskFullTime = Now();
    // Whatever SQLite left of the transaction, it is rolled back and built again from what is kept.
    RollBackAndReplay();
    return false;
  }
  retainedWrites.clear();
  retainedEvents.clear();
  retainedBytes = 0;
  removedSinceCommit = 0;
  removalPending.store(false);
  committedMaxEventId.store(maxEventId);
  diskFull = false;
  uncommittedBytes = 0;
  dbSizeStale = true;
  lastCommitTime.store(Now());
  commitPending.store(false);
  try {
    dbConnection.Begin();
  } catch (const DbError& e) {
    LOG_ERROR_RL(L"Cannot open a transaction of the event storage: " << e.what());
  }
  return true;
}

void DbStorage::CheckAndCommit() {
  STORE_TIMER("void DbStorage::CheckAndCommit()");
  if (Now() - lastCommitTime.load() > kCommitIntervalNs || retainedBytes >= kCommitKeptBytes) {
    CommitChanges();
  } else {
    commitPending.store(true);
  }
  if (!retainedWrites.empty()) commitPending.store(true);
}

// A write failed: the disk is taken to be full for the retry interval, and the transaction is rolled back
// and built again from the kept writes.
void DbStorage::OnWriteFailure(const DbError& error) {
  LOG_ERROR_RL(L"Cannot write to the event storage (is the disk full?): " << error.what()
                                                                          << L". Collection pauses.");
  diskFull = true;
  diskFullTime = Now();
  RollBackAndReplay();
}

void DbStorage::RollBackAndReplay() {
  try {
    if (dbConnection.InTransaction()) dbConnection.Rollback();
  } catch (const DbError& e) {
    LOG_ERROR_RL(L"Cannot roll back the transaction of the event storage: " << e.what());
  }
  if (!retainedWrites.empty()) {
    LOG_ERROR_RL(L"Changes since the last commit of the event storage were rolled back; "
                 << retainedWrites.size() << L" kept writes are applied again.");
  }
  uncommittedBytes = 0;
  dbSizeStale = true;
  replayPending = true;
  Replay();
}

// Applies the kept writes to a fresh transaction when a rollback left them out; false (logged, and
// still pending) when that fails too.
bool DbStorage::Replay() {
  if (!replayPending) return true;
  try {
    EnsureTransaction();
    for (const RetainedWrite& write : retainedWrites) write();
  } catch (const DbError& e) {
    LOG_ERROR_RL(L"Cannot apply again the changes kept since the last commit of the event storage: "
                 << e.what());
    diskFull = true;
    diskFullTime = Now();
    try {
      if (dbConnection.InTransaction()) dbConnection.Rollback();
    } catch (const DbError&) {
    }
    return false;
  }
  replayPending = false;
  uncommittedBytes = retainedBytes;
  dbSizeStale = true;
  if (!retainedWrites.empty()) commitPending.store(true);
  return true;
}

// Applies a write to the open transaction and keeps it until it is committed (lock held). A full disk or
// an I/O error does not reach the caller: the write stays kept and reaches the file with the others.
void DbStorage::Write(RetainedWrite write) {
  retainedWrites.push_back(std::move(write));
  if (replayPending) return;
  try {
    EnsureTransaction();
    retainedWrites.back()();
  } catch (const DbError& e) {
    const bool resource = IsWriteResourceError(e.code());
    if (!resource) retainedWrites.pop_back();
    if (resource || !dbConnection.InTransaction()) OnWriteFailure(e);
    if (!resource) throw;
  }
}

// False while the disk refuses writes: within the retry interval, or when committing what is kept fails
// again after it.
bool DbStorage::ReadyForEvents() {
  if (!diskFull) return true;
  if (!DiskRetryDue()) return false;
  return CommitChanges(true);
}

// ---------------------------------------------------------------------------------------------------
// Events

void DbStorage::ApplyInsertEvent(EventId id, const std::vector<unsigned char>& blob) {
  try {
    insertEventStmt.Bind(1, static_cast<std::int64_t>(id));
    insertEventStmt.Bind(2, blob);
    insertEventStmt.Step();
  } catch (...) {
    ResetQuietly(insertEventStmt);
    throw;
  }
  insertEventStmt.Reset();
}

// One kept write inserts the whole batch again. It reads the events from retainedEvents by position: both
// lists are cleared together, by the commit.
void DbStorage::KeepEvents(std::vector<RetainedEvent>& events) {
  if (events.empty()) return;
  const std::size_t first = retainedEvents.size();
  const std::size_t end = first + events.size();
  for (RetainedEvent& event : events) {
    retainedBytes += static_cast<std::int64_t>(event.blob.size());
    retainedEvents.push_back(std::move(event));
  }
  retainedWrites.push_back([this, first, end] {
    for (std::size_t i = first; i < end; ++i) ApplyInsertEvent(retainedEvents[i].id, retainedEvents[i].blob);
  });
  events.clear();
}

// One event whose fields cannot be written (a time beyond the date library's years) must not stop the
// store: it is written without those fields, with an error naming them.
void DbStorage::SerializeEvent(Event& event, std::ostream& out, std::vector<unsigned char>& buffer) {
  try {
    event.Serialize(out);
    return;
  } catch (const DbError&) {
    throw;
  } catch (const std::exception& e) {
    const std::vector<UTF8String> removed = RemoveUnserializableFields(event);
    std::wstring names;
    for (const UTF8String& name : removed) names += (names.empty() ? L"'" : L", '") + Utf8ToWide(name) + L"'";
    LOG_ERROR_RL(L"An event cannot be stored with all of its fields ("
                 << Utf8ToWide(e.what()) << L"); it is stored without the fields " << names << L".");
  }
  buffer.clear();
  out.clear();
  // Throws again only for a text that cannot be written at all.
  event.Serialize(out);
}

DbStorage::AddResult DbStorage::StoreEvents(const Event::List& events, const EventBookmarkKey& key,
                                            const EventBookmark& bookmark, const wchar_t* logText) {
  AddResult result;
  if (!ReadyForEvents()) {
    result.refused = true;
    return result;
  }
  std::vector<RetainedEvent> written;
  try {
    EnsureTransaction();
    // Each event is serialized into a buffer of its own, which is kept until the commit; its room is
    // guessed from the previous event, as events of one batch are much alike.
    std::size_t expected = 512;
    std::vector<unsigned char> buffer;
    ByteSink sink(buffer);
    std::ostream out(&sink);
    for (const Event::Ptr& event : events) {
      CheckStorageSize(true);
      if (droppingEvents) break;
      if (event->GetId() != 0) throw DbError("Event already has Id.");
      buffer = std::vector<unsigned char>();
      buffer.reserve(expected);
      out.clear();
      SerializeEvent(*event, out, buffer);
      uncommittedBytes += static_cast<std::int64_t>(buffer.size());
      const EventId id = ++maxEventId;
      ApplyInsertEvent(id, buffer);
      event->SetId(id);
      expected = buffer.size() + 64;
      written.push_back(RetainedEvent{id, std::move(buffer)});
      LOG_DEBG2(logText << id);
    }
    ApplyBookmark(key, bookmark);
  } catch (const DbError& e) {
    const bool resource = IsWriteResourceError(e.code());
    if (resource || !dbConnection.InTransaction()) {
      // The batch is refused as a whole; the rollback takes what it wrote, and its events are offered again.
      for (std::size_t i = 0; i < written.size(); ++i) events[i]->SetId(0);
      OnWriteFailure(e);
      if (!resource) throw;
      result.refused = true;
      return result;
    }
    KeepEvents(written);
    throw;
  } catch (...) {
    KeepEvents(written);
    throw;
  }
  result.stored = written.size();
  KeepEvents(written);
  retainedWrites.push_back([this, key, bookmark] { ApplyBookmark(key, bookmark); });
  return result;
}

DbStorage::AddResult DbStorage::AddEvent(Event::Ptr event, const EventBookmarkKey& key,
                                         const EventBookmark& bookmark) {
  STORE_TIMER("bool DbStorage::AddEvent(Event::Ptr, const EventBookmarkKey&, const EventBookmark&)");
  CountedLock lock(*this);
  COMMIT_ON_EXIT();
  return StoreEvents(Event::List{event}, key, bookmark, L"DbStorage::AddEvent new Event id=");
}

DbStorage::AddResult DbStorage::AddEvents(const Event::List& events, const EventBookmarkKey& key,
                                          const EventBookmark& bookmark) {
  STORE_TIMER("size_t DbStorage::AddEvents(const List&, const EventBookmarkKey&, const EventBookmark&)");
  CountedLock lock(*this);
  COMMIT_ON_EXIT();
  return StoreEvents(events, key, bookmark, L"DbStorage::AddEvents new Event id=");
}

// The event of a stored blob, or null (logged) when the blob cannot be read.
Event::Ptr DbStorage::ReadStoredEvent(EventId id, const std::vector<unsigned char>& blob) {
  try {
    ByteSource source(blob);
    std::istream in(&source);
    return Event::CreateFromSerialized(id, in);
  } catch (const std::exception& e) {
    LOG_ERROR_RL(L"Stored event " << id << L" (" << blob.size() << L" bytes) cannot be read and is dropped: "
                                  << e.what());
  }
  return Event::Ptr();
}

std::size_t DbStorage::GetEvents(EventId after, std::size_t budget, Event::List& events,
                                 EventId* lastReadId) {
  STORE_TIMER("void DbStorage::GetEvents(EventId, size_t, Event::List&)");
  CountedLock lock(*this);
  static TimeCounter unlockedCounter("DbStorage_GetEvents_woLock", true);
  TimeCounter::ScopedTimer unlockedTimer(unlockedCounter);

  // Delivered events whose removal is kept but not yet in the file are not read again.
  if (replayPending && minEventId > 0 && after < minEventId - 1) after = minEventId - 1;
  std::vector<EventId> unreadable;
  std::vector<unsigned char> blob;
  bool budgetReached = false;
  // Appends an event; false once the budget is spent.
  auto take = [&](EventId id, const std::vector<unsigned char>& data) {
    if (lastReadId != nullptr) *lastReadId = id;
    Event::Ptr event = ReadStoredEvent(id, data);
    if (!event) {
      unreadable.push_back(id);
      return true;
    }
    events.push_back(event);
    std::uint64_t size = event->GetSizeEstimate();
    if (budget <= size) return false;
    budget -= static_cast<std::size_t>(size);
    return true;
  };
  try {
    getEventsStmt.Bind(1, static_cast<std::int64_t>(after));
    while (getEventsStmt.Step() == DbQuery::kRow) {
      EventId id = static_cast<EventId>(getEventsStmt.GetColumnInt64(0));
      after = id;
      getEventsStmt.GetColumnBlob(1, blob);
      if (!take(id, blob)) {
        budgetReached = true;
        break;
      }
    }
  } catch (...) {
    ResetQuietly(getEventsStmt);
    throw;
  }
  getEventsStmt.Reset();
  // While a rollback left the kept events out of the file, they are read from memory: their ids follow
  // every id in the file.
  if (replayPending && !budgetReached) {
    for (const RetainedEvent& kept : retainedEvents) {
      if (kept.id > after && !take(kept.id, kept.blob)) break;
    }
  }
  if (unreadable.empty()) return 0;

  // Unreadable rows are deleted so that neither this reader nor a later one meets them again.
  COMMIT_ON_EXIT();
  for (EventId id : unreadable) Write([this, id] { ApplyRemoveEvent(id); });
  return unreadable.size();
}

void DbStorage::ApplyRemoveEvents(EventId upTo) {
  removeEventsStmt.Bind(1, static_cast<std::int64_t>(upTo));
  try {
    removeEventsStmt.Step();
  } catch (...) {
    ResetQuietly(removeEventsStmt);
    throw;
  }
  removeEventsStmt.Reset();
}

void DbStorage::ApplyRemoveEvent(EventId id) {
  removeEventStmt.Bind(1, static_cast<std::int64_t>(id));
  try {
    removeEventStmt.Step();
  } catch (...) {
    ResetQuietly(removeEventStmt);
    throw;
  }
  removeEventStmt.Reset();
}

void DbStorage::RemoveEvents(EventId upTo) {
  STORE_TIMER("void DbStorage::RemoveEvents(EventId)");
  CountedLock lock(*this);
  // The removal of a delivered batch is committed within kQuickCommitGapNs rather than within the second:
  // a crash before that commit would send the batch again. Acknowledgements that follow each other
  // closely share a commit, with a hand-out, with a later acknowledgement or with the maintenance thread,
  // unless kRemovedEventsPerCommit delivered events wait for it.
  auto commit = [this] {
    if (removedSinceCommit >= kRemovedEventsPerCommit || Now() - lastCommitTime.load() >= kQuickCommitGapNs)
      CommitChanges();
    if (!retainedWrites.empty()) {
      commitPending.store(true);
      removalPending.store(true);
    }
  };
  CommitOnExit<decltype(commit)> commitOnExit(commit);
  Write([this, upTo] { ApplyRemoveEvents(upTo); });
  if (upTo >= minEventId) removedSinceCommit += upTo - minEventId + 1;
  minEventId = upTo + 1;
  if (!replayPending) CheckStorageSize(true);
}

bool DbStorage::CommitThrough(EventId id) {
  if (id <= committedMaxEventId.load()) return true;
  // Batches stored meanwhile become durable with the same commit.
  const std::int64_t wait = lastCommitTime.load() + kQuickCommitGapNs - Now();
  if (wait > 0) std::this_thread::sleep_for(std::chrono::nanoseconds(std::min(wait, kQuickCommitGapNs)));
  CountedLock lock(*this);
  if (id <= committedMaxEventId.load()) return true;
  const bool committed = CommitChanges();
  if (!committed && !retainedWrites.empty()) commitPending.store(true);
  return committed;
}

void DbStorage::GetEventIdRange(EventId& minId, EventId& maxId) {
  CountedLock lock(*this);
  minId = minEventId;
  maxId = maxEventId;
}

// ---------------------------------------------------------------------------------------------------
// Bookmarks

void DbStorage::ApplyBookmark(const EventBookmarkKey& oldKey, const EventBookmark& bookmark) {
  // A position that stays under its key (the usual case) leaves the indexed columns alone.
  const bool sameKey = oldKey.collectorId == bookmark.collectorId && oldKey.sectionId == bookmark.sectionId &&
                       oldKey.sourceId == bookmark.sourceId;
  DbQuery& update = sameKey ? updateBookmarkValueStmt : updateBookmarkStmt;
  try {
    if (sameKey) {
      update.Bind(1, bookmark.value);
      BindKey(update, 2, oldKey.collectorId, oldKey.sectionId, oldKey.sourceId);
    } else {
      BindKey(update, 1, bookmark.collectorId, bookmark.sectionId, bookmark.sourceId);
      update.Bind(4, bookmark.value);
      BindKey(update, 5, oldKey.collectorId, oldKey.sectionId, oldKey.sourceId);
    }
    update.Step();
    if (dbConnection.GetChanges() < 1) {
      BindKey(insertBookmarkStmt, 1, bookmark.collectorId, bookmark.sectionId, bookmark.sourceId);
      insertBookmarkStmt.Bind(4, bookmark.value);
      insertBookmarkStmt.Step();
    }
  } catch (...) {
    ResetQuietly(update);
    ResetQuietly(insertBookmarkStmt);
    throw;
  }
  update.Reset();
  insertBookmarkStmt.Reset();
}

void DbStorage::StoreBookmark(const EventBookmarkKey& oldKey, const EventBookmark& bookmark) {
  STORE_TIMER("void DbStorage::StoreBookmark(const EventBookmarkKey&, const EventBookmark&)");
  CountedLock lock(*this);
  COMMIT_ON_EXIT();
  Write([this, oldKey, bookmark] { ApplyBookmark(oldKey, bookmark); });
}

EventBookmarkValue DbStorage::GetBookmark(const EventBookmarkKey& key) {
  STORE_TIMER("EventBookmarkValue DbStorage::GetBookmark(const EventBookmarkKey&) const");
  CountedLock lock(*this);
  DbQuery query(dbConnection.handle(),
                "SELECT value FROM bookmarks WHERE collectorid=?1 AND sectionid=?2 AND sourceid=?3");
  BindKey(query, 1, key.collectorId, key.sectionId, key.sourceId);
  if (query.Step() != DbQuery::kRow) return EventBookmarkValue();
  return query.GetColumnString(0);
}

namespace {

std::vector<EventBookmark> ListBookmarks(DbQuery& stmt, const UTF8String& first, const UTF8String& second) {
  std::vector<EventBookmark> result;
  try {
    stmt.Bind(1, first);
    stmt.Bind(2, second);
    while (stmt.Step() == DbQuery::kRow) result.push_back(ReadBookmark(stmt));
  } catch (...) {
    ResetQuietly(stmt);
    throw;
  }
  stmt.Reset();
  return result;
}

void LogBookmarkRemoval(const UTF8String& collector, const UTF8String& section, const UTF8String& source) {
  LOG_DEBUG(L"Removing bookmark: " << Utf8ToWide(collector) << L" | " << Utf8ToWide(section) << L" | "
                                   << Utf8ToWide(source));
}

}  // namespace

std::vector<EventBookmark> DbStorage::GetBookmarks(const UTF8String& collectorId,
                                                   const UTF8String& sectionId) {
  STORE_TIMER(
      "std::vector<EventBookmark> DbStorage::GetBookmarks(const UTF8String&, const UTF8String&) const");
  CountedLock lock(*this);
  return ListBookmarks(getBookmarksBySectionStmt, collectorId, sectionId);
}

std::vector<EventBookmark> DbStorage::GetBookmarksBySource(const UTF8String& collectorId,
                                                           const UTF8String& sourceId) {
  CountedLock lock(*this);
  return ListBookmarks(getBookmarksBySourceStmt, collectorId, sourceId);
}

void DbStorage::ApplyRemoveBookmark(const EventBookmarkKey& key) {
  try {
    BindKey(removeBookmarkStmt, 1, key.collectorId, key.sectionId, key.sourceId);
    removeBookmarkStmt.Step();
  } catch (...) {
    ResetQuietly(removeBookmarkStmt);
    throw;
  }
  removeBookmarkStmt.Reset();
}

void DbStorage::RemoveBookmark(const EventBookmarkKey& key) {
  CountedLock lock(*this);
  COMMIT_ON_EXIT();
  LogBookmarkRemoval(key.collectorId, key.sectionId, key.sourceId);
  Write([this, key] { ApplyRemoveBookmark(key); });
}

void DbStorage::RemoveBookmarks(const std::vector<EventBookmark>& bookmarks) {
  CountedLock lock(*this);
  COMMIT_ON_EXIT();
  for (const EventBookmark& b : bookmarks) {
    LogBookmarkRemoval(b.collectorId, b.sectionId, b.sourceId);
    const EventBookmarkKey key{b.collectorId, b.sectionId, b.sourceId};
    Write([this, key] { ApplyRemoveBookmark(key); });
  }
}

void DbStorage::RemoveBookmarksIf(const std::function<bool(const EventBookmark&)>& predicate) {
  CountedLock lock(*this);
  COMMIT_ON_EXIT();
  std::vector<EventBookmark> all;
  {
    DbQuery query(dbConnection.handle(), "SELECT collectorid, sectionid, sourceid, value FROM bookmarks");
    while (query.Step() == DbQuery::kRow) all.push_back(ReadBookmark(query));
  }
  for (const EventBookmark& b : all) {
    if (!predicate(b)) continue;
    LogBookmarkRemoval(b.collectorId, b.sectionId, b.sourceId);
    const EventBookmarkKey key{b.collectorId, b.sectionId, b.sourceId};
    Write([this, key] { ApplyRemoveBookmark(key); });
  }
}

// ---------------------------------------------------------------------------------------------------
// Server configuration and properties

void DbStorage::ApplySaveConfig(const UTF8String& hash, const UTF8String& text) {
  dbConnection.ExecScalar("DELETE FROM config");
  DbQuery insert(dbConnection.handle(),
                 "INSERT OR REPLACE INTO config (confighash,configtext) VALUES (?1, ?2)");
  insert.Bind(1, hash);
  insert.Bind(2, text);
  insert.Step();
}

void DbStorage::SaveConfig(const UTF8String& hash, const UTF8String& text) {
  STORE_TIMER("void DbStorage::SaveConfig(const UTF8String&, const UTF8String&)");
  CountedLock lock(*this);
  COMMIT_ON_EXIT();
  Write([this, hash, text] { ApplySaveConfig(hash, text); });
}

bool DbStorage::LoadConfig(UTF8String& hash, UTF8String& text) {
  CountedLock lock(*this);
  DbQuery query(dbConnection.handle(), "SELECT confighash, configtext FROM config");
  if (query.Step() != DbQuery::kRow) return false;
  hash = query.GetColumnString(0);
  text = query.GetColumnString(1);
  return true;
}

void DbStorage::ApplyDeleteConfig() { dbConnection.ExecScalar("DELETE FROM config"); }

void DbStorage::DeleteConfig() {
  CountedLock lock(*this);
  COMMIT_ON_EXIT();
  Write([this] { ApplyDeleteConfig(); });
}

std::wstring DbStorage::GetProperty(const std::wstring& id) {
  CountedLock lock(*this);
  DbQuery query(dbConnection.handle(), "SELECT value FROM properties WHERE id=?1");
  query.Bind(1, id);
  if (query.Step() != DbQuery::kRow) return std::wstring();
  return query.GetColumnWString(0);
}

void DbStorage::ApplySetProperty(const std::wstring& id, const std::wstring& value) {
  if (value.empty()) {
    DbQuery remove(dbConnection.handle(), "DELETE FROM properties WHERE id==?1");
    remove.Bind(1, id);
    remove.Step();
  } else {
    DbQuery insert(dbConnection.handle(), "INSERT OR REPLACE INTO properties VALUES (?1, ?2)");
    insert.Bind(1, id);
    insert.Bind(2, value);
    insert.Step();
  }
}

void DbStorage::SetProperty(const std::wstring& id, const std::wstring& value) {
  CountedLock lock(*this);
  COMMIT_ON_EXIT();
  Write([this, id, value] { ApplySetProperty(id, value); });
}

// ---------------------------------------------------------------------------------------------------
// Size limits

void DbStorage::SetLimits(std::uint64_t maxBytes, bool log) {
  maxSize = maxBytes;
  nearlyFullSize = maxBytes <= options.nearlyFullMargin ? 0 : maxBytes - options.nearlyFullMargin;
  resumeSize =
      nearlyFullSize <= options.resumeMargin - options.nearlyFullMargin ? 0 : maxBytes - options.resumeMargin;
  CheckStorageSize(log);
}

bool DbStorage::SetMaxSize(std::uint64_t bytes, bool fullSync) {
  std::lock_guard<std::mutex> lock(storeMutex);
  if (bytes < options.minConfiguredSize || bytes > options.maxConfiguredSize) {
    LOG_WARNG(L"Max disk storage size value (" << bytes << L") is out of range (" << options.minConfiguredSize
                                               << L", " << options.maxConfiguredSize << L"). "
                                               << L" Storage max size set to default value ("
                                               << maxSize + options.hardMargin << L").");
    return false;
  }
  EnsureTransaction();
  SetLimits(bytes - options.hardMargin, true);
  // Both settings commit the transaction themselves; with writes the disk refused they wait for the next
  // configuration pass.
  if (!CommitChanges()) return true;
  dbConnection.SetCacheSize(maxSize / 50);
  dbConnection.SetSynchronous(fullSync);
  return true;
}

std::uint64_t DbStorage::GetMaxSize() {
  std::lock_guard<std::mutex> lock(storeMutex);
  return maxSize + options.hardMargin;
}

DbStorage::Limits DbStorage::GetLimits() {
  std::lock_guard<std::mutex> lock(storeMutex);
  return Limits{maxSize, nearlyFullSize, resumeSize};
}

std::int64_t DbStorage::GetDbSize() {
  std::lock_guard<std::mutex> lock(storeMutex);
  if (dbSizeStale) {
    cachedDbSize = dbConnection.GetDbSize();
    dbSizeStale = false;
  }
  return cachedDbSize;
}

bool DbStorage::IsFull() {
  CountedLock lock(*this);
  if (diskFull && DiskRetryDue()) CommitChanges(true);
  return storageFull || diskFull;
}

void DbStorage::CheckStorageSize(bool log) {
  if (dbSizeStale) {
    cachedDbSize = dbConnection.GetDbSize();
    dbSizeStale = false;
  }
  const std::uint64_t estimate = static_cast<std::uint64_t>(cachedDbSize) +
                                 static_cast<std::uint64_t>(1.6 * static_cast<double>(uncommittedBytes));
  if (!storageFull && estimate < nearlyFullSize) return;
  const std::uint64_t free = static_cast<std::uint64_t>(dbConnection.GetFreeSpaceSize());
  const std::uint64_t used = estimate > free ? estimate - free : 0;

  if (used > maxSize) {
    storageFull = true;
    if (droppingEvents) return;
    droppingEvents = true;
    if (!log) return;
    LOG_WARNG_RL(L"Event storage exceeded hard maximum size of "
                 << (maxSize >> 10) << L" KB, the current size is " << (used >> 10)
                 << L" KB. Start to drop incoming events.");
  } else if (used > nearlyFullSize) {
    droppingEvents = false;
    if (storageFull) return;
    storageFull = true;
    if (!log) return;
    LOG_TRACE_RL(L"Event storage is nearly full, the current size is " << (used >> 10) << L" KB.\t\t");
  } else if (used > resumeSize) {
    storageFull = false;
    if (!droppingEvents) return;
    droppingEvents = false;
    if (!log) return;
    LOG_TRACE_RL(L"Event storage returned below maximum size of "
                 << (nearlyFullSize >> 10) << L" KB, the current size is " << (used >> 10)
                 << L" KB. Will no longer drop events.");
  } else {
    droppingEvents = false;
    if (!storageFull) return;
    storageFull = false;
    if (!log) return;
    LOG_TRACE_RL(L"Event storage has free space, the current size is " << (used >> 10) << L" KB.");
  }
}

// ---------------------------------------------------------------------------------------------------
// Maintenance

void DbStorage::StartMaintenance() {
  long cpus = sysconf(_SC_NPROCESSORS_ONLN);
  vacuumBudgetMs = 400 * (cpus > 0 ? cpus : 1);
  lastCommitTime.store(Now());
  lastAccessTime.store(Now());
  maintenanceThread = std::thread(&DbStorage::MaintenanceThread, this);
}

void DbStorage::SetDiskRoomCallback(const void* owner, std::function<void()> callback) {
  std::lock_guard<std::mutex> lock(diskRoomMutex);
  diskRoomOwner = owner;
  diskRoomCallback = std::move(callback);
}

void DbStorage::RemoveDiskRoomCallback(const void* owner) {
  std::lock_guard<std::mutex> lock(diskRoomMutex);
  if (diskRoomOwner != owner) return;
  diskRoomOwner = nullptr;
  diskRoomCallback = nullptr;
}

void DbStorage::CallDiskRoomCallback() {
  std::lock_guard<std::mutex> lock(diskRoomMutex);
  if (!diskRoomCallback) return;
  try {
    diskRoomCallback();
  } catch (const std::exception& e) {
    LOG_ERROR(L"Unexpected exception in DbStorage maintenance thread: " << e.what());
  }
}

bool DbStorage::MaintenanceDue(std::int64_t now) const {
  return now - lastAccessTime.load() > kIdleForMaintenanceNs ||
         (commitPending.load() && now - lastCommitTime.load() > kCommitIntervalNs) ||
         (removalPending.load() && now - lastCommitTime.load() >= kQuickCommitGapNs);
}

void DbStorage::MaintenanceThread() {
  LogThreadId("DbStorage Maintenance");
  LOG_TRACE(L"DbStorage maintenance thread started.");
  for (;;) {
    {
      std::unique_lock<std::mutex> stop(stopMutex);
      do {
        stopCondition.wait_for(stop, options.tick, [this] { return stopRequested; });
      } while (!stopRequested && !MaintenanceDue(Now()));
      if (stopRequested) break;
    }
    bool roomAgain = false;
    try {
      std::lock_guard<std::mutex> lock(storeMutex);
      static TimeCounter maintenanceCounter("DbStorage_Maintenance", true);
      TimeCounter::ScopedTimer timer(maintenanceCounter);
      const std::int64_t now = Now();
      if (!MaintenanceDue(now)) continue;
      // A disk that refused writes is tried again here once the retry interval has passed, whoever else
      // uses the store meanwhile: collection waits for it.
      const bool refusing = diskFull;
      if (commitPending.load() || diskFull) CommitChanges();
      roomAgain = refusing && !diskFull;
      if (!diskFull && lockRequests.load() == 0 && now - lastAccessTime.load() > kIdleForVacuumNs &&
          dbConnection.GetFreeSpaceSize() > kVacuumMinFreeBytes) {
        Vacuum();
      }
    } catch (const std::exception& e) {
      LOG_ERROR(L"Unexpected exception in DbStorage maintenance thread: " << e.what());
    }
    if (roomAgain) CallDiskRoomCallback();
  }
  LOG_TRACE(L"DbStorage maintenance thread interrupted.");
}

void DbStorage::Vacuum() {
  LOG_DEBUG(L"Vacuuming started");
  bool interrupted = false;
  {
    static TimeCounter vacuumCounter("DbStorage_Vacuum", true);
    TimeCounter::ScopedTimer timer(vacuumCounter);
    const std::int64_t start = Now();
    const std::int64_t budgetNs = vacuumBudgetMs * 1000000;
    try {
      for (;;) {
        // One page per execution; a run that frees nothing has nothing left to free.
        const std::int64_t freeBefore = dbConnection.GetFreeSpaceSize();
        vacuumStmt.Step();
        vacuumStmt.Reset();
        if (dbConnection.GetFreeSpaceSize() >= freeBefore) break;
        if (lockRequests.load() != 0) {
          LOG_DEBUG(L"DbStorage lock requested");
          interrupted = true;
          break;
        }
        if (Now() - start >= budgetNs) {
          interrupted = true;
          break;
        }
      }
    } catch (const DbError& e) {
      LOG_ERROR(L"Database error: " << e.what());
      ResetQuietly(vacuumStmt);
      interrupted = true;
      if (IsWriteResourceError(e.code()) || !dbConnection.InTransaction()) {
        OnWriteFailure(e);
        return;
      }
    }
  }
  CommitChanges();
  lastAccessTime.store(Now());
  LOG_DEBUG((interrupted ? L"Vacuuming interrupted" : L"Vacuuming finished"));
}
