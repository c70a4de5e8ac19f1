// The persistent store of one destination: one SQLite file holding the events not yet delivered, the
// collectors' bookmarks, the configuration last received from the server and a few agent properties.
//
// All writes go into one long-lived transaction that a writer commits at most once a second (or sooner,
// once the events written since the last commit reach 1 MiB) and the maintenance thread ("DbStorage
// Maintenance") commits otherwise once the store is idle; events and the bookmark that covers them are
// written under one hold of the lock, so they become durable together.
//
// A full disk or an I/O error loses nothing: every write since the last commit is kept in memory until it
// is committed, and applied again when SQLite rolls the transaction back. Meanwhile the store reports
// itself full and refuses new events as a whole (with their bookmark), so that their collector offers
// them again later; every other write is kept and reaches the file with the next commit that succeeds.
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
#include <memory>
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
  // The most that SQLite's page cache may take, whatever SetMaxSize derives from the maximum (a fiftieth,
  // at least 8 MiB): the store appends at one end of its table and deletes at the other, and a cache that
  // grows with a backlog would hold that backlog in memory.
  std::uint64_t maxCacheBytes = 2097152;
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
  // a time-stamped suffix: ".damaged-" or ".newer-", then "YYYYMMDDTHHMMSSZ" and "-<n>" for another copy of
  // the same second) and a new one created. Throws DbAccessError when the file is locked by another
  // process, read-only or not permitted, and DbError for a failure that may pass (I/O error, full disk,
  // no memory, cannot open); the file is then left untouched for a later attempt.
  explicit DbStorage(const boost::filesystem::path& path, Options options = Options());
  // Commits what is pending and closes the file.
  ~DbStorage();
  DbStorage(const DbStorage&) = delete;
  DbStorage& operator=(const DbStorage&) = delete;

  // Checks the schema version and the file, upgrades version 5 and 6 files, prepares the statements and
  // starts the maintenance thread. A damaged file, one of an unknown or newer version, or one with an event
  // the upgrade cannot read, is moved aside and replaced by an empty one; of the copies moved aside beside
  // the store, the three newest are kept. Throws as the constructor.
  void Init();

  // What became of events given to the store.
  struct AddResult {
    // Nothing was stored, not the bookmark either: the disk refused a write lately and IsFull is true.
    // The events keep no id; offer them again once the store has room.
    bool refused = false;
    // The events stored, a prefix of the list; fewer than given when the store is over its hard maximum:
    // the others are dropped and the bookmark is stored all the same.
    std::size_t stored = 0;
  };

  // Stores the event (giving it its id) and the bookmark. Throws DbError "Event already has Id." for an
  // event that has one.
  AddResult AddEvent(Event::Ptr event, const EventBookmarkKey& key, const EventBookmark& bookmark);
  // Stores the events in order until the store is over its hard maximum, then the bookmark. An event that
  // already has an id throws DbError "Event already has Id.": the events before it stay stored, the
  // bookmark is not.
  AddResult AddEvents(const Event::List& events, const EventBookmarkKey& key, const EventBookmark& bookmark);
  // Appends the events with ids above after, in id order, until their size estimates reach the budget
  // (at least one event when there is one). A row that cannot be read is deleted, logged and skipped;
  // returns the number of rows dropped so. lastReadId, when given, receives the largest id looked at
  // (dropped rows included), or is left alone when there was none.
  std::size_t GetEvents(EventId after, std::size_t budget, Event::List& events,
                        EventId* lastReadId = nullptr);
  // Removes every event with an id up to upTo and commits within 10 ms (sharing the commit with the writes
  // of that time) or at once when 1,000 removed events wait for it, so that a crash sends few delivered
  // events again.
  void RemoveEvents(EventId upTo);
  // Makes every event up to id durable, committing when one is not yet; false (logged) when the commit
  // fails. Cheap when the id is already committed; otherwise it first sleeps until 10 ms have passed since
  // the previous commit, so that the batches stored meanwhile share this commit. Call it without locks.
  bool CommitThrough(EventId id);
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
  // True while collection should pause: the store is nearly full, or the disk refused a write lately. Once
  // the retry interval has passed, it first tries to commit what is kept, which ends the refusal when the
  // disk takes it.
  bool IsFull();
  // The maintenance thread tries a disk that refused writes again each time the retry interval has passed,
  // and calls this, with no lock of the store held, once the disk has taken the commit: collection that
  // waits for the disk can go on without anybody else looking at the store. One callback at a time, the
  // last one set; `owner` names its setter, and removing it takes effect only while it is that owner's.
  // Both wait for a call in progress, so they must not be called under a lock that the callback takes,
  // nor by the callback itself.
  void SetDiskRoomCallback(const void* owner, std::function<void()> callback);
  void RemoveDiskRoomCallback(const void* owner);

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
  void RemoveOldAsideCopies(const boost::filesystem::path& kept);
  void CheckVersionAndUpgrade();
  std::int64_t GetDbVersion();
  bool UpgradeDb(std::int64_t version);
  bool CheckDb();
  void PrepareStatements();
  void FinalizeStatements();

  // A write of the open transaction, kept until it is committed.
  typedef std::function<void()> RetainedWrite;
  struct RetainedEvent {
    EventId id;
    std::vector<unsigned char> blob;
  };

  AddResult StoreEvents(const Event::List& events, const EventBookmarkKey& key, const EventBookmark& bookmark,
                        const wchar_t* logText);
  // Writes the blob of `event` through `out` into `buffer`; fields that cannot be written are removed from
  // the event first (logged). Throws only when the event cannot be written without them.
  static void SerializeEvent(Event& event, std::ostream& out, std::vector<unsigned char>& buffer);
  Event::Ptr ReadStoredEvent(EventId id, const std::vector<unsigned char>& blob);
  void ApplyInsertEvent(EventId id, const std::vector<unsigned char>& blob);
  void ApplyBookmark(const EventBookmarkKey& oldKey, const EventBookmark& bookmark);
  void ApplyRemoveEvents(EventId upTo);
  void ApplyRemoveEvent(EventId id);
  void ApplyRemoveBookmark(const EventBookmarkKey& key);
  void ApplySaveConfig(const UTF8String& hash, const UTF8String& text);
  void ApplyDeleteConfig();
  void ApplySetProperty(const std::wstring& id, const std::wstring& value);
  void Write(RetainedWrite write);
  void KeepEvents(std::vector<RetainedEvent>& events);
  bool DiskRetryDue() const;
  bool ReadyForEvents();
  void OnWriteFailure(const DbError& error);
  void RollBackAndReplay();
  bool Replay();
  void EnsureTransaction();
  bool CommitChanges(bool force = false);
  void CheckAndCommit();
  void CheckStorageSize(bool log);
  void SetLimits(std::uint64_t maxBytes, bool log);
  void StartMaintenance();
  void MaintenanceThread();
  bool MaintenanceDue(std::int64_t now) const;
  void CallDiskRoomCallback();
  void Vacuum();

  const boost::filesystem::path dbPath;
  const Options options;
  // Suffixes of the companion files kept by a hard link until the file has been checked.
  std::vector<std::string> preservedCompanions;
  DbConnection dbConnection{kJournalSizeLimit, options.maxCacheBytes};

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
  // The disk refused a write at diskFullTime; new events are refused until a commit succeeds, tried again
  // once diskFullRetry has passed.
  bool diskFull = false;
  std::int64_t diskFullTime = 0;
  // The writes since the last commit, in order, and the events among them with their blobs.
  std::vector<RetainedWrite> retainedWrites;
  std::vector<RetainedEvent> retainedEvents;
  std::int64_t retainedBytes = 0;
  // Events removed since the last commit.
  std::uint64_t removedSinceCommit = 0;
  // The open transaction lacks the retained writes: SQLite rolled it back and applying them again failed.
  bool replayPending = false;
  std::int64_t cachedDbSize = 0;
  bool dbSizeStale = true;
  std::int64_t uncommittedBytes = 0;
  std::int64_t vacuumBudgetMs = 400;

  // Read without the lock by the maintenance thread to decide whether to take it.
  std::atomic<int> lockRequests{0};
  std::atomic<std::int64_t> lastAccessTime{0};
  std::atomic<std::int64_t> lastCommitTime{0};
  std::atomic<bool> commitPending{false};
  // A removal of delivered events waits for its commit.
  std::atomic<bool> removalPending{false};
  // The largest event id the file holds as committed.
  std::atomic<EventId> committedMaxEventId{0};

  // Guards the disk-room callback and its owner; held while it runs, so that replacing it waits for a
  // running call.
  std::mutex diskRoomMutex;
  const void* diskRoomOwner = nullptr;
  std::function<void()> diskRoomCallback;

  // Guards stopRequested; the maintenance thread waits on stopCondition between ticks.
  std::mutex stopMutex;
  std::condition_variable stopCondition;
  bool stopRequested = false;
  std::thread maintenanceThread;
};
