#include "common/storage/db_connection.h"

#include <sqlite3.h>

#include <algorithm>
#include <boost/format.hpp>
#include <utility>

#include "common/utils/logger.h"
#include "common/utils/perf_counters.h"
#include "common/utils/text_conv.h"

// Codes are compared exactly, so only these four primary codes become DbAccessError. All others,
// corruption included, become a plain DbError.
void ThrowDbErrorByCode(int code, const std::string& message) {
  switch (code) {
    case SQLITE_PERM:
    case SQLITE_BUSY:
    case SQLITE_READONLY:
    case SQLITE_AUTH:
      throw DbAccessError(message, code);
    default:
      throw DbError(message, code);
  }
}

bool IsCorruptionCode(int code) { return code == SQLITE_CORRUPT || code == SQLITE_NOTADB; }

// ---------------------------------------------------------------------------------------------------
// DbQuery

DbQuery::DbQuery(sqlite3* db, const std::string& sql) : dbHandle(db) { Init(db, sql); }

// Only the statement is released; the connection handle is not owned and stays open.
DbQuery::~DbQuery() { Finalize(); }

// The source is left holding null handles, so its destructor finalizes nothing.
DbQuery::DbQuery(DbQuery&& other) noexcept
    : dbHandle(std::exchange(other.dbHandle, nullptr)),
      stmtHandle(std::exchange(other.stmtHandle, nullptr)) {}

// The self-check matters: without it, Finalize would destroy the very statement about to be taken
// over.
DbQuery& DbQuery::operator=(DbQuery&& other) noexcept {
  if (this != &other) {
    Finalize();
    dbHandle = std::exchange(other.dbHandle, nullptr);
    stmtHandle = std::exchange(other.stmtHandle, nullptr);
  }
  return *this;
}

// Finalize comes first, so Init can be called again on a used object, as InitConnection does after
// a Close and a new Open. Only the first statement in `sql` is compiled. After a throw the query
// holds no statement, but dbHandle is still set.
void DbQuery::Init(sqlite3* db, const std::string& sql) {
  Finalize();
  dbHandle = db;
  int rc = sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &stmtHandle, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmtHandle);
    stmtHandle = nullptr;
    throw DbError(
        (boost::format("Error preparing query, error code=%1%, message: %2%") % rc % sqlite3_errmsg(db))
            .str(),
        rc);
  }
}

void DbQuery::CheckPrepared() const {
  if (stmtHandle == nullptr) throw DbError("Statement is not prepared. Use Init()");
}

// After a thrown error the statement must be Reset before it is stepped again; DbConnection's
// callers do this on both paths.
int DbQuery::Step() {
  CheckPrepared();
  int rc = sqlite3_step(stmtHandle);
  if (rc == SQLITE_ROW || rc == SQLITE_DONE) return rc;
  throw DbError(
      (boost::format("Error executing query, error code=%1%, message: %2%") % rc % sqlite3_errmsg(dbHandle))
          .str(),
      rc);
}

// The result of sqlite3_reset is not checked, because it reports the outcome of the last step,
// which Step has already thrown. Only a failure to clear the bindings throws.
void DbQuery::Reset() {
  CheckPrepared();
  sqlite3_reset(stmtHandle);
  int rc = sqlite3_clear_bindings(stmtHandle);
  if (rc != SQLITE_OK) throw DbError(sqlite3_errmsg(dbHandle), rc);
}

namespace {

// `index` is the 1-based parameter index exactly as the caller passed it.
void CheckBind(sqlite3* db, int rc, int index) {
  if (rc != SQLITE_OK) {
    throw DbError("Could not bind column " + std::to_string(index) + ", error: " + sqlite3_errmsg(db), rc);
  }
}

}  // namespace

void DbQuery::Bind(int index, std::int64_t value) {
  CheckPrepared();
  CheckBind(dbHandle, sqlite3_bind_int64(stmtHandle, index, value), index);
}

// SQLITE_TRANSIENT makes SQLite copy the bytes, so the string may be destroyed before the
// statement is stepped.
void DbQuery::Bind(int index, const std::string& utf8) {
  CheckPrepared();
  CheckBind(
      dbHandle,
      sqlite3_bind_text(stmtHandle, index, utf8.data(), static_cast<int>(utf8.size()), SQLITE_TRANSIENT),
      index);
}

// The converted UTF-8 string is a temporary; this is acceptable only because the string overload
// copies it.
void DbQuery::Bind(int index, const std::wstring& text) { Bind(index, WideToUtf8(text)); }

// A null pointer with size 0 binds NULL. SQLITE_STATIC makes SQLite keep pointing into the vector.
void DbQuery::Bind(int index, const std::vector<unsigned char>& blob) {
  CheckPrepared();
  CheckBind(dbHandle,
            sqlite3_bind_blob(stmtHandle, index, blob.empty() ? nullptr : blob.data(),
                              static_cast<int>(blob.size()), SQLITE_STATIC),
            index);
}

int DbQuery::GetColumnCount() {
  CheckPrepared();
  return sqlite3_column_count(stmtHandle);
}

// Reads the value in the current row, so call it only after Step returned kRow.
Value DbQuery::GetColumn(int column) {
  CheckPrepared();
  switch (sqlite3_column_type(stmtHandle, column)) {
    case SQLITE_INTEGER:
      return Value(static_cast<std::int64_t>(sqlite3_column_int64(stmtHandle, column)));
    case SQLITE_FLOAT:
      return Value(sqlite3_column_double(stmtHandle, column));
    case SQLITE_TEXT:
      return Value(GetColumnString(column));
    case SQLITE_BLOB: {
      Value::Binary blob;
      GetColumnBlob(column, blob);
      return Value(std::move(blob));
    }
    case SQLITE_NULL:
      return Value();
    default:
      throw std::logic_error("Unknown SQLite column type");
  }
}

int DbQuery::GetColumnType(int column) {
  CheckPrepared();
  return sqlite3_column_type(stmtHandle, column);
}

std::int64_t DbQuery::GetColumnInt64(int column) {
  CheckPrepared();
  return sqlite3_column_int64(stmtHandle, column);
}

// A NULL column gives the same empty string as ''. The length comes from sqlite3_column_bytes,
// read after the text pointer, so embedded zero bytes are kept.
std::string DbQuery::GetColumnString(int column) {
  CheckPrepared();
  const unsigned char* text = sqlite3_column_text(stmtHandle, column);
  if (text == nullptr) return std::string();
  return std::string(reinterpret_cast<const char*>(text), sqlite3_column_bytes(stmtHandle, column));
}

std::wstring DbQuery::GetColumnWString(int column) { return Utf8ToWide(GetColumnString(column)); }

// The bytes are copied because SQLite's pointer stays valid only until the next step or reset. A
// NULL or zero-length value leaves `blob` empty.
void DbQuery::GetColumnBlob(int column, std::vector<unsigned char>& blob) {
  CheckPrepared();
  const auto* data = static_cast<const unsigned char*>(sqlite3_column_blob(stmtHandle, column));
  int size = sqlite3_column_bytes(stmtHandle, column);
  if (data == nullptr || size <= 0) {
    blob.clear();
  } else {
    blob.assign(data, data + size);
  }
}

// sqlite3_finalize also returns the error of the last step, so a logged failure here may only
// repeat an error already thrown. The handle is nulled in either case.
void DbQuery::Finalize() {
  if (stmtHandle == nullptr) return;
  if (sqlite3_finalize(stmtHandle) != SQLITE_OK) {
    LOG_ERROR(L"Could not finalize statement: " << sqlite3_errmsg(dbHandle));
  }
  stmtHandle = nullptr;
}

// ---------------------------------------------------------------------------------------------------
// DbConnection

DbConnection::DbConnection(std::uint64_t journal_size_limit, std::uint64_t max_cache_bytes)
    : journalSizeLimit(journal_size_limit), maxCacheBytes(max_cache_bytes) {}

DbConnection::~DbConnection() { Close(); }

// The result is ignored; sqlite3_close_v2 defers the real close while any statement is still
// unfinalized.
void DbConnection::ReleaseHandle() {
  if (dbHandle != nullptr) {
    sqlite3_close_v2(dbHandle);
    dbHandle = nullptr;
  }
}

// Statements go first so that the handle can really close. DbQuery objects held by callers remain
// their own responsibility.
void DbConnection::Close() {
  freelistCountStmt.Finalize();
  pageCountStmt.Finalize();
  beginStmt.Finalize();
  commitStmt.Finalize();
  rollbackStmt.Finalize();
  ReleaseHandle();
}

// Close runs first so reopening does not leak the previous handle. SQLite may return a handle even
// on failure; it supplies the message and is then released.
void DbConnection::Open(const boost::filesystem::path& path) {
  LOG_TRACE(L"Opening database file " << path);
  Close();
  int rc = sqlite3_open_v2(path.string().c_str(), &dbHandle, SQLITE_OPEN_READWRITE, nullptr);
  if (rc != SQLITE_OK) {
    std::string message = (boost::format("Can't open database file %1%, error (%2%): %3%") % path.string() %
                           rc % (dbHandle != nullptr ? sqlite3_errmsg(dbHandle) : sqlite3_errstr(rc)))
                              .str();
    ReleaseHandle();
    ThrowDbErrorByCode(rc, message);
  }
  // A file opened read-write can still come back read-only, for example when its permissions deny
  // writing; that case is reported as an access error.
  if (IsReadOnly()) {
    ReleaseHandle();
    throw DbAccessError("Database file is readonly.", SQLITE_READONLY);
  }
  InitConnection();
  LOG_TRACE(L"Database " << path << L" opened successfully");
}

// auto_vacuum is set before InitConnection creates anything. A failure in either step closes the
// connection before rethrowing.
void DbConnection::Create(const boost::filesystem::path& path) {
  Close();
  int rc =
      sqlite3_open_v2(path.string().c_str(), &dbHandle, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  if (rc != SQLITE_OK) {
    std::string message = (boost::format("Can't create database file %1%, error (%2%): %3%") % path.string() %
                           rc % (dbHandle != nullptr ? sqlite3_errmsg(dbHandle) : sqlite3_errstr(rc)))
                              .str();
    ReleaseHandle();
    ThrowDbErrorByCode(rc, message);
  }
  try {
    Exec("PRAGMA auto_vacuum = INCREMENTAL");
    InitConnection();
  } catch (...) {
    Close();
    throw;
  }
  LOG_TRACE(L"Database " << path << L" created successfully");
}

// In exclusive locking mode the lock is taken only on first access. The empty BEGIN EXCLUSIVE;
// COMMIT forces it now, so a file held by another process fails here with SQLITE_BUSY, which
// becomes DbAccessError. The lock is then kept after COMMIT.
void DbConnection::InitConnection() {
  LOG_TRACE(L"Locking db for exclusive usage.");
  std::string sql =
      "PRAGMA locking_mode = EXCLUSIVE;PRAGMA journal_mode = DELETE;PRAGMA journal_size_limit = " +
      std::to_string(journalSizeLimit) + ";BEGIN EXCLUSIVE;COMMIT;";
  int rc = sqlite3_exec(dbHandle, sql.c_str(), nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) {
    std::string message = sqlite3_errmsg(dbHandle);
    LOG_ERROR(L"Cannot execute query " << sql.c_str() << L", error: " << message.c_str());
    ReleaseHandle();
    ThrowDbErrorByCode(rc, message);
  }
  try {
    pageSize = ExecScalarInt64("PRAGMA page_size").value_or(1024);
    freelistCountStmt.Init(dbHandle, "PRAGMA freelist_count");
    pageCountStmt.Init(dbHandle, "PRAGMA page_count");
    beginStmt.Init(dbHandle, "BEGIN TRANSACTION");
    commitStmt.Init(dbHandle, "COMMIT TRANSACTION");
    rollbackStmt.Init(dbHandle, "ROLLBACK TRANSACTION");
  } catch (...) {
    Close();
    throw;
  }
}

void DbConnection::Exec(const std::string& sql) {
  int rc = sqlite3_exec(dbHandle, sql.c_str(), nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) {
    std::string message = dbHandle != nullptr ? sqlite3_errmsg(dbHandle) : sqlite3_errstr(rc);
    LOG_ERROR(L"Cannot execute query " << sql.c_str() << L", error: " << message.c_str());
    throw DbError(message, rc);
  }
}

// Only the first row is read; the statement is finalized when `query` goes out of scope.
Value DbConnection::ExecScalar(const std::string& sql) {
  DbQuery query(dbHandle, sql);
  if (query.Step() != DbQuery::kRow || query.GetColumnCount() != 1) return Value();
  return query.GetColumn(0);
}

// A TEXT value whose conversion throws gives empty; a FLOAT gives empty without any attempt at
// conversion.
std::optional<std::int64_t> DbConnection::ExecScalarInt64(const std::string& sql) {
  Value value = ExecScalar(sql);
  if (value.GetType() == Value::kInt64) return value.ToInt64();
  if (value.GetType() != Value::kString) return std::nullopt;
  try {
    return value.ToInt64();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void DbConnection::Begin() {
  beginStmt.Step();
  beginStmt.Reset();
}

// Reset runs on both paths, so after a failed commit, for example SQLITE_BUSY, the statement is
// ready for a retry or a Rollback.
void DbConnection::Commit() {
  try {
    commitStmt.Step();
  } catch (...) {
    commitStmt.Reset();
    throw;
  }
  commitStmt.Reset();
}

void DbConnection::Rollback() {
  try {
    rollbackStmt.Step();
  } catch (...) {
    rollbackStmt.Reset();
    throw;
  }
  rollbackStmt.Reset();
}

// Autocommit off means BEGIN ran and no COMMIT or ROLLBACK has ended it.
bool DbConnection::InTransaction() const {
  return dbHandle != nullptr && sqlite3_get_autocommit(dbHandle) == 0;
}

int DbConnection::GetChanges() const { return sqlite3_changes(dbHandle); }

// sqlite3_db_readonly returns -1 for an unknown database name, which this reports as false.
bool DbConnection::IsReadOnly() const { return sqlite3_db_readonly(dbHandle, "main") == 1; }

// The page count is multiplied by the page size cached in InitConnection; for example, 250 pages ×
// 4096 gives 1,024,000 bytes.
std::int64_t DbConnection::PagesTimesPageSize(DbQuery& stmt) {
  std::int64_t pages = 0;
  try {
    if (stmt.Step() == DbQuery::kRow) pages = stmt.GetColumnInt64(0);
  } catch (...) {
    stmt.Reset();
    throw;
  }
  stmt.Reset();
  return pages * pageSize;
}

// The static counter is created on the first call and shared by every connection.
std::int64_t DbConnection::GetDbSize() {
  static TimeCounter counter(PerfMon::ShortFunctionName("int64_t DbConnection::GetDbSize()"), true);
  TimeCounter::ScopedTimer timer(counter);
  return PagesTimesPageSize(pageCountStmt);
}

std::int64_t DbConnection::GetFreeSpaceSize() {
  static TimeCounter counter(PerfMon::ShortFunctionName("int64_t DbConnection::GetFreeSpaceSize()"), true);
  TimeCounter::ScopedTimer timer(counter);
  return PagesTimesPageSize(freelistCountStmt);
}

// A healthy database yields a single row "ok". Otherwise only the first reported problem is
// logged.
bool DbConnection::CheckIntegrity() {
  DbQuery query(dbHandle, "PRAGMA integrity_check");
  if (query.Step() == DbQuery::kRow) {
    std::wstring result = query.GetColumnWString(0);
    if (result == L"ok") return true;
    LOG_ERROR(L"Database integrity check failed: " << result);
    return false;
  }
  LOG_ERROR(L"Database integrity check failed");
  return false;
}

// The sequence leaves a new transaction open for the caller's later Commit. Without an open
// transaction, the COMMIT fails and Exec throws DbError.
void DbConnection::SetSynchronous(bool full) {
  Exec((boost::format("COMMIT TRANSACTION; PRAGMA synchronous = %1%; BEGIN TRANSACTION;") %
        (full ? "full" : "off"))
           .str());
}

// Example: pageSize 4096 and bytes = 10485760 give 2560 pages, which lies within 2048..102400. A
// maxCacheBytes of 8388608 allows 2048 pages, so 2048 is chosen. The cap is applied after the
// clamp, so the result can fall below 2048, down to 64.
void DbConnection::SetCacheSize(std::uint64_t bytes) {
  const std::uint64_t page = static_cast<std::uint64_t>(pageSize);
  std::int64_t wanted = static_cast<std::int64_t>((bytes + page - 1) / page);
  wanted = std::clamp<std::int64_t>(wanted, 2048, 102400);
  wanted = std::min<std::int64_t>(
      wanted, std::max<std::int64_t>(
                  64, static_cast<std::int64_t>(std::min<std::uint64_t>(maxCacheBytes / page, 102400))));
  std::int64_t current = ExecScalarInt64("PRAGMA cache_size;").value_or(0);
  // A negative cache_size is a size in KiB: -2000 with 4096-byte pages is 2000 × 1024 / 4096 = 500
  // pages.
  if (current < 0) current = current * -1024 / pageSize;
  // Returning early avoids committing the caller's transaction when nothing would change.
  if (current == wanted) return;
  Exec((boost::format("COMMIT TRANSACTION; PRAGMA cache_size = %1%; BEGIN TRANSACTION;") % wanted).str());
  LOG_TRACE(L"Setting SQLite cache_size = " << pageSize * wanted << L" bytes");
}
