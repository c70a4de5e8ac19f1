// A thin layer over the SQLite C API for the event store: one exclusively locked connection
// (DbConnection), prepared statements with bound parameters (DbQuery) and the store's exceptions.
//
// Nothing here locks: a connection and its statements are used by one thread at a time (the event store
// serialises all use with its own mutex).
#pragma once

#include <boost/filesystem/path.hpp>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/utils/value.h"

struct sqlite3;
struct sqlite3_stmt;

// Any failure of the database. code() is SQLite's primary result code, 0 when the failure did not come
// from SQLite.
class DbError : public std::runtime_error {
 public:
  explicit DbError(const std::string& message, int code = 0) : std::runtime_error(message), code_(code) {}
  int code() const { return code_; }

 private:
  int code_;
};

// This process may not use the file (locked by another process, read-only, not permitted).
class DbAccessError : public DbError {
 public:
  using DbError::DbError;
};

// Throws DbAccessError for SQLITE_PERM, SQLITE_BUSY, SQLITE_READONLY and SQLITE_AUTH, else DbError.
[[noreturn]] void ThrowDbErrorByCode(int code, const std::string& message);

// True when the code says that the file's content is damaged (SQLITE_CORRUPT, SQLITE_NOTADB), as opposed
// to a failure of the moment (I/O error, full disk, memory, locks) that may pass.
bool IsCorruptionCode(int code);

// One prepared statement. Move-only; the statement must be finalized (or the query destroyed) before its
// connection is closed. Every operation except Init and Finalize throws DbError "Statement is not
// prepared. Use Init()" when no statement is held.
class DbQuery {
 public:
  static constexpr int kRow = 100;   // SQLITE_ROW
  static constexpr int kDone = 101;  // SQLITE_DONE

  DbQuery() = default;
  DbQuery(sqlite3* db, const std::string& sql);
  ~DbQuery();
  DbQuery(DbQuery&& other) noexcept;
  DbQuery& operator=(DbQuery&& other) noexcept;
  DbQuery(const DbQuery&) = delete;
  DbQuery& operator=(const DbQuery&) = delete;

  void Init(sqlite3* db, const std::string& sql);
  bool IsPrepared() const { return stmtHandle != nullptr; }

  // Returns kRow or kDone; any other result throws DbError carrying SQLite's code.
  int Step();
  // Resets the statement and clears its bindings.
  void Reset();

  void Bind(int index, std::int64_t value);
  void Bind(int index, const std::string& utf8);
  void Bind(int index, const std::wstring& text);
  // The bytes are not copied: the vector must stay unchanged until the statement is stepped. An empty
  // vector binds NULL.
  void Bind(int index, const std::vector<unsigned char>& blob);

  int GetColumnCount();
  // INTEGER as int64, FLOAT as double, TEXT as string, BLOB as binary, NULL as the empty value; throws
  // std::logic_error "Unknown SQLite column type" for anything else.
  Value GetColumn(int column);
  // SQLite's fundamental type of the column: 1 INTEGER, 2 FLOAT, 3 TEXT, 4 BLOB, 5 NULL.
  int GetColumnType(int column);
  std::int64_t GetColumnInt64(int column);
  std::string GetColumnString(int column);
  std::wstring GetColumnWString(int column);
  void GetColumnBlob(int column, std::vector<unsigned char>& blob);

  // Never throws; a failure is logged.
  void Finalize();

 private:
  void CheckPrepared() const;

  sqlite3* dbHandle = nullptr;         // not owned
  sqlite3_stmt* stmtHandle = nullptr;  // owned
};

// One connection to a database file, holding an exclusive lock on the file while it is open.
class DbConnection {
 public:
  // max_cache_bytes caps the page cache that SetCacheSize sets (see there).
  explicit DbConnection(std::uint64_t journal_size_limit, std::uint64_t max_cache_bytes = UINT64_MAX);
  ~DbConnection();
  DbConnection(const DbConnection&) = delete;
  DbConnection& operator=(const DbConnection&) = delete;

  // Opens an existing file read-write (never creates it). Throws DbAccessError when the file is locked,
  // read-only or not permitted, DbError otherwise; the connection is closed after a failure.
  void Open(const boost::filesystem::path& path);
  // Creates (or opens) the file read-write with incremental auto-vacuum. Throws as Open.
  void Create(const boost::filesystem::path& path);
  void Close();
  bool IsOpen() const { return dbHandle != nullptr; }
  sqlite3* handle() const { return dbHandle; }

  // Runs one or several statements; throws DbError (never DbAccessError) with SQLite's message and code.
  void Exec(const std::string& sql);
  // The single column of the first row; the empty value for no row, several columns or a statement without
  // result.
  Value ExecScalar(const std::string& sql);
  // The single column of the first row as an integer: an INTEGER as it is, a TEXT holding a decimal
  // integer parsed. Empty for no row, several columns, NULL or any other value.
  std::optional<std::int64_t> ExecScalarInt64(const std::string& sql);

  void Begin();
  void Commit();
  void Rollback();
  // True while an explicit transaction is open (SQLite may roll one back by itself after an I/O error or
  // a full disk).
  bool InTransaction() const;

  int GetChanges() const;
  bool IsReadOnly() const;
  std::int64_t GetDbSize();
  std::int64_t GetFreeSpaceSize();
  std::int64_t GetPageSize() const { return pageSize; }
  bool CheckIntegrity();

  // Both commit the open transaction and open a new one; call them only while a transaction is open.
  void SetSynchronous(bool full);
  // The page cache takes the pages that hold `bytes`, kept between 2048 and 102400 pages, and then no more
  // than the connection's cap allows (at least 64 pages).
  void SetCacheSize(std::uint64_t bytes);

 private:
  void InitConnection();
  void ReleaseHandle();
  std::int64_t PagesTimesPageSize(DbQuery& stmt);

  sqlite3* dbHandle = nullptr;
  std::uint64_t journalSizeLimit;
  std::uint64_t maxCacheBytes;
  std::int64_t pageSize = 1024;
  DbQuery beginStmt;
  DbQuery commitStmt;
  DbQuery rollbackStmt;
  DbQuery freelistCountStmt;
  DbQuery pageCountStmt;
};
