// The persistent store of one destination: one SQLite file holding the events not yet delivered, the
// collectors' bookmarks, the configuration last received from the server and a few agent properties.
//
// All writes go into one long-lived transaction that a writer commits at most once a second and the
// maintenance thread ("DbStorage Maintenance") commits otherwise once the store is idle; events and the
// bookmark that covers them are written under one hold of the lock, so they become durable together.
//
// Thread-safe: every operation takes the store's mutex. Construct, call Init once, then use; the owner
// destroys the store after every caller has stopped.
#pragma once

#include <atomic>
#include <boost/filesystem/path.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/core/event.h"
#include "common/storage/db_connection.h"
#include "common/storage/event_bookmark.h"

// Tunables with their production values; tests shrink the sizes and drive the clock.
struct DbStorageOptions {
  // Steady-clock nanoseconds; the steady clock when empty.
  std::function<std::int64_t()> clock;
  // How long the maintenance thread sleeps between looks at the store.
  std::chrono::nanoseconds tick = std::chrono::milliseconds(100);
  // The configured maximum accepted by SetMaxSize, and the one in force until it is called.
  std::uint64_t minConfiguredSize = 16777216;
  std::uint64_t maxConfiguredSize = 17179869184ULL;
  std::uint64_t defaultConfiguredSize = 157286400;
  // Hard maximum = configured maximum - hardMargin; nearly full = hard maximum - nearlyFullMargin;
  // resume = hard maximum - resumeMargin (each 0 when it would not be above its lower neighbour).
  std::uint64_t hardMargin = 4194304;
  std::uint64_t nearlyFullMargin = 16777216;
  std::uint64_t resumeMargin = 37748736;
  // After a full disk or an I/O error on a write, IsFull stays true this long before writes are tried
  // again.
  std::chrono::nanoseconds diskFullRetry = std::chrono::seconds(5);
};

class DbStorage {
 public:
  static constexpr std::int64_t kDbVersion = 7;
  static constexpr std::uint64_t kJournalSizeLimit = 4194304;

  typedef DbStorageOptions Options;

  struct Limits {
    std::uint64_t maxSize;
    std::uint64_t nearlyFullSize;
    std::uint64_t resumeSize;
  };

  // Opens the file, or creates it when missing. A file that is not a database is moved aside (renamed with
  // a time-stamped suffix) and a new one created. Throws DbAccessError when the file is locked by another
  // process, read-only or not permitted, and DbError for a failure that may pass (I/O error, full disk,
  // no memory, cannot open); the file is then left untouched for a later attempt.
  explicit DbStorage(const boost::filesystem::path& path, Options options = Options());
  // Commits what is pending and closes the file.
  ~DbStorage();
  DbStorage(const DbStorage&) = delete;
  DbStorage& operator=(const DbStorage&) = delete;

  // Checks the schema version and the file, upgrades version 5 and 6 files, prepares the statements and
  // starts the maintenance thread. A damaged file, or one of an unknown or newer version, is moved aside
  // and replaced by an empty one. Throws as the constructor.
  void Init();

  // Stores the event (giving it its id) and the bookmark. False when the event was not stored: the store
  // is over its hard maximum (the bookmark is stored all the same), or the disk is full (the bookmark is
  // not stored, so a restart reads the event again). Throws DbError "Event already has Id." for an event
  // that has one.
  bool AddEvent(Event::Ptr event, const EventBookmarkKey& key, const EventBookmark& bookmark);
  // Stores the events in order until the store refuses one, then the bookmark as AddEvent does. Returns
  // the number stored.
  std::size_t AddEvents(const Event::List& events, const EventBookmarkKey& key,
                        const EventBookmark& bookmark);
  // Appends the events with ids above after, in id order, until their size estimates reach the budget
  // (at least one event when there is one). A row that cannot be read is deleted, logged and skipped;
  // returns the number of rows dropped so. lastReadId, when given, receives the largest id looked at
  // (dropped rows included), or is left alone when there was none.
  std::size_t GetEvents(EventId after, std::size_t budget, Event::List& events,
                        EventId* lastReadId = nullptr);
  // Removes every event with an id up to upTo.
  void RemoveEvents(EventId upTo);
  void GetEventIdRange(EventId& minId, EventId& maxId);

  // Rewrites one row stored under oldKey with the bookmark (its key columns too), or inserts it.
  void StoreBookmark(const EventBookmarkKey& oldKey, const EventBookmark& bookmark);
  EventBookmarkValue GetBookmark(const EventBookmarkKey& key);
  std::vector<EventBookmark> GetBookmarks(const UTF8String& collectorId, const UTF8String& sectionId);
  std::vector<EventBookmark> GetBookmarksBySource(const UTF8String& collectorId, const UTF8String& sourceId);
  void RemoveBookmark(const EventBookmarkKey& key);
  void RemoveBookmarks(const std::vector<EventBookmark>& bookmarks);
  // Throws std::bad_function_call for an empty predicate when there is a row.
  void RemoveBookmarksIf(const std::function<bool(const EventBookmark&)>& predicate);

  void SaveConfig(const UTF8String& hash, const UTF8String& text);
  bool LoadConfig(UTF8String& hash, UTF8String& text);
  void DeleteConfig();

  // "" when absent; an empty value deletes the property.
  std::wstring GetProperty(const std::wstring& id);
  void SetProperty(const std::wstring& id, const std::wstring& value);

  // Sets the configured maximum and the synchronous mode; false (and nothing changed) when the maximum is
  // out of range.
  bool SetMaxSize(std::uint64_t bytes, bool fullSync);
  // The configured maximum in force.
  std::uint64_t GetMaxSize();
  Limits GetLimits();
  // The file size last read (page count times page size).
  std::int64_t GetDbSize();
  // True while collection should pause: the store is nearly full, or the disk refused a write lately.
  bool IsFull();

  const boost::filesystem::path& GetPath() const { return dbPath; }

 private:
  class CountedLock;

  enum class MoveAsideReason { kDamaged, kNewer };

  std::int64_t Now() const;
  void OpenOrRecreate();
  void PreserveCompanions();
  void DropPreservedCompanions();
  void CreateDb();
  void Recreate(MoveAsideReason reason);
  void MoveAside(MoveAsideReason reason);
  void CheckVersionAndUpgrade();
  std::int64_t GetDbVersion();
  bool UpgradeDb(std::int64_t version);
  bool CheckDb();
  void PrepareStatements();
  void FinalizeStatements();

  bool InsertEvent(const Event::Ptr& event, std::vector<unsigned char>& buffer);
  bool StoreBookmarkLocked(const EventBookmarkKey& oldKey, const EventBookmark& bookmark);
  bool AbsorbWriteError(const DbError& error);
  void EnsureTransaction();
  void CommitChanges();
  void CheckAndCommit();
  void CheckStorageSize(bool log);
  void SetLimits(std::uint64_t maxBytes, bool log);
  void StartMaintenance();
  void MaintenanceThread();
  bool MaintenanceDue(std::int64_t now) const;
  void Vacuum();

  const boost::filesystem::path dbPath;
  const Options options;
  // Suffixes of the companion files kept by a hard link until the file has been checked.
  std::vector<std::string> preservedCompanions;
  DbConnection dbConnection{kJournalSizeLimit};

  // Guards the connection, the statements and every field below that is not atomic.
  std::mutex storeMutex;
  EventId minEventId = 0;
  EventId maxEventId = 0;
  bool statementsPrepared = false;
  DbQuery insertEventStmt;
  DbQuery removeEventsStmt;
  DbQuery getEventsStmt;
  DbQuery vacuumStmt;
  DbQuery updateBookmarkStmt;
  DbQuery insertBookmarkStmt;
  DbQuery removeBookmarkStmt;
  DbQuery getBookmarksBySectionStmt;
  DbQuery getBookmarksBySourceStmt;
  DbQuery removeEventStmt;
  DbQuery updateBookmarkValueStmt;
  std::uint64_t maxSize = 0;
  std::uint64_t nearlyFullSize = 0;
  std::uint64_t resumeSize = 0;
  bool droppingEvents = false;
  bool storageFull = false;
  bool diskFull = false;
  std::int64_t diskFullTime = 0;
  std::int64_t cachedDbSize = 0;
  bool dbSizeStale = true;
  std::int64_t uncommittedBytes = 0;
  std::int64_t vacuumBudgetMs = 400;

  // Read without the lock by the maintenance thread to decide whether to take it.
  std::atomic<int> lockRequests{0};
  std::atomic<std::int64_t> lastAccessTime{0};
  std::atomic<std::int64_t> lastCommitTime{0};
  std::atomic<bool> commitPending{false};

  // Guards stopRequested; the maintenance thread waits on stopCondition between ticks.
  std::mutex stopMutex;
  std::condition_variable stopCondition;
  bool stopRequested = false;
  std::thread maintenanceThread;
};
