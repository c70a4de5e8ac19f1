// The session of one channel of the one-directory file collector: follows the files of one directory.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/core/collector.h"
#include "common/core/config.h"
#include "common/flatlog/file_bookmark.h"
#include "common/flatlog/flog_config.h"
#include "common/flatlog/flog_dir_source.h"
#include "common/flatlog/flog_notification_list.h"
#include "common/flatlog/posix/directory_monitor.h"

class CopyTruncFacilitator;
class EventAssembler;
class FileNameFilter;
class FLogRetryTimer;
class FLogThreadPool;

// Follows the files of one directory whose names pass the channel's filter, one FLogSource per file. The
// directory's notifications arrive through the session's copy-and-truncate stage on the monitor's thread,
// are queued (FLogNotificationList) and worked off by processing steps on the collector's pool, at most
// about 500 ms per step and one step of a session at a time. A file that cannot be read for lack of
// permission is tried again later with a growing interval, through the collector's retry timer, without
// holding up the session's other files.
//
// Where the descriptor limit leaves fewer descriptors than followed files, files wait for one, in the order
// they came to wait: while any file of the process waits, readers read to their end are closed in their
// turn (FLogDescriptors::TurnOrder), and their descriptors go to the waiting files. A
// closed reader is opened again by its file's name when the directory reports a change to it, or when a
// periodic look at the file's size and time finds one; the name must hold the same file (device and
// inode; the content read before the position is checked as at every pass), else the file is looked up by
// its identity in the directory. A closed file that left the directory is no longer read.
//
// Readers are known by the identity (device, inode) of their file, not by its name: notifications lag
// behind renames that reuse names, so each handler asks which file a name holds now, and a creation or a
// rename carries the file that its name held when the monitor reported it. A file that leaves the view
// (renamed to a name the filter rejects, out of the directory, or deleted while its writer may still hold
// it) is read to its end and again until it has not grown for a second; only then do its reader and
// bookmark go. A file out of view keeps in its bookmark where it was last seen: a restart reads it on from
// there while the file there still holds what was read.
//
// Owned by the collector. Construction, Start and destruction run on the configuring thread while the
// monitor, the pool and the timer are stopped; the monitor, pool and timer must outlive the session.
class FLogSession {
 public:
  using Notification = DirectoryMonitor::Notification;
  using NotificationList = FLogNotificationList;
  using Settings = FLogSessionSettings;
  using Source = FLogSource;

  struct Options {
    // How long the copy-and-truncate stage holds a new file back.
    std::chrono::nanoseconds copyTruncHold = std::chrono::milliseconds(400);
    // The first and the longest wait before an unreadable file is tried again.
    std::chrono::milliseconds retryFirst = std::chrono::seconds(1);
    std::chrono::milliseconds retryMax = std::chrono::seconds(60);
    // The longest run of one processing step.
    std::chrono::milliseconds slice = std::chrono::milliseconds(500);
  };

  // `section` is the channel's merged section; a relative directory is taken against `base_directory`.
  // Throws std::runtime_error for an unusable directory and what the settings' validation throws.
  FLogSession(const std::wstring& name, const Config::Tree& section,
              std::unique_ptr<const EventAssembler> assembler, DirectoryMonitor* monitor,
              FLogThreadPool* pool, FLogRetryTimer* timer, std::shared_ptr<EventCollector::EventSink> sink,
              const std::wstring& base_directory, const Options& options);
  // Finalize, then releases everything; the readers' stored bookmarks stay.
  ~FLogSession();
  FLogSession(const FLogSession&) = delete;
  FLogSession& operator=(const FLogSession&) = delete;

  // Sets up the copy-and-truncate stage, reads back the previous settings, watches the directory and then
  // reads the files already in it from their bookmarks. Throws what these steps throw.
  void Start();

  // Queues a notification and schedules a processing step. Any thread.
  void OnNotification(Notification notification);
  void ScheduleProcessing();
  // One processing step; always true.
  bool ProcessNotifications();
  // Applies the deletions still queued (so their bookmarks go) and drops the rest.
  void Finalize();

  const std::wstring& name() const { return name_; }
  const UTF8String& channel() const { return channel_; }
  const std::wstring& directory() const { return directory_; }
  const std::wstring& baseDirectory() const { return base_directory_; }
  const Settings& settings() const { return settings_; }
  const Settings& previousSettings() const { return previous_settings_; }
  const EventAssembler& assembler() const { return *assembler_; }
  EventCollector::EventSink& sink() const { return *sink_; }
  const FileNameFilter& filter() const { return *filter_; }
  // The channel's event marker, compiled once for its readers.
  const boost::wregex& eventMarker() const { return event_marker_; }
  // Whether the file being opened waited for a descriptor (FLogDescriptors::Open); on the collection
  // thread.
  bool RetriesWaitingFile() const { return retrying_; }
  // The stored bookmarks that files found at start claimed, for another file that holds the same content
  // (a copy left beside the followed file). Confined to the thread that sets readers up.
  ClaimedFileBookmarks& claimedBookmarks() { return claimed_; }

 private:
  struct FileId {
    std::uint64_t device;
    std::uint64_t inode;
    bool operator<(const FileId& other) const {
      return device < other.device || (device == other.device && inode < other.inode);
    }
    bool operator==(const FileId& other) const { return device == other.device && inode == other.inode; }
  };
  typedef std::map<FileId, std::unique_ptr<Source>> SourceMap;
  struct Deferred {
    int attempts = 0;
    std::chrono::steady_clock::time_point due;
  };
  // A copy noticed before the followed file it was copied from was truncated: it may still be being made,
  // and what it holds past the reader's position is read from the followed file until its truncation is
  // found. The copy is read from where that reading ended.
  struct PendingCopy {
    FileId live;
    std::uint64_t truncations;  // the live reader's, when the copy was noticed
  };
  // A file that waits for a descriptor: found at start (it resumes from the bookmarks no file claimed, or
  // where it stood when it was found: `found` and `size`), new (read from its start), or followed already
  // (its reader's file).
  struct Waiting {
    std::uint64_t turn = 0;  // its place in the line
    bool atStart = false;
    FileId reader{0, 0};
    FileId found{0, 0};
    std::uint64_t size = Source::kNoSize;
    // A new file's: the bookmark of the reader whose file went from the name (GoneFileBookmarks), kept
    // while the file waits.
    std::string gone;
  };

  void LoadPreviousSettings();
  void StoreSettingsBookmark();
  void LoadExistingFiles();
  // Files passing the filter by last-write time; `complete` false when the directory could not be read
  // whole.
  std::multimap<std::int64_t, std::string> ScanDirectory(bool& complete);
  // Files of the directory out of view whose content matches one of the stored bookmarks: they left the
  // view while they were read, and are read on from there to their end.
  void ResumeOutOfView(const FileBookmarkMap& bookmarks);
  // Files last seen out of view anywhere, whose stored bookmarks tell where and that their content still
  // matches: read on from there to their end, as before the stop. Their bookmarks are taken out of the map.
  void ResumeAtPlaces(FileBookmarkMap& bookmarks);
  // At a stop, the open readers whose files have left their names keep where their files are now in their
  // bookmarks, also when the session has not handled the move yet; those of deleted files go with their
  // bookmarks.
  void NotePlacesAtStop();
  // Whether the path is one of the watched directory's.
  bool InDirectory(const std::wstring& path) const;

  void OnFileCreated(Notification& n);
  void OnFileCreatedAndModified(Notification& n);
  void OnFileDeleted(Notification& n);
  void OnFileModified(Notification& n);
  void OnFileMoved(Notification& n);

  // The reader of a file found at start, filed under its file; null on failure (logged). `failed` is set
  // for a failure other than a vanished file.
  Source* CreateSourceFromBookmarks(const std::string& path, FileBookmarkMap& bookmarks, bool& failed,
                                    const Waiting* waited = nullptr);
  // Files the reader under its file; when that file has a reader already, the given one goes and the
  // existing one is returned.
  Source* AddSource(std::unique_ptr<Source> source);
  // A reader for the file at `path`, which the session does not follow yet: read from its start, unless
  // it is a copy made by copy-and-truncate rotation of a followed file (CopyStart; a pending copy when that
  // file is not truncated yet). Null on failure and for a copy too short to tell, which is looked at again
  // later.
  Source* NewReader(const std::wstring& path);
  // Where a copy made by copy-and-truncate rotation starts: at the position of the followed file it was
  // copied from when its content confirms that, else at its start. `live` receives the reader of that
  // file when the copy holds what the file holds now (not yet truncated). `unfinished` is set for a copy
  // that holds the beginning of what was read but ended before its position when the look began, and
  // does not hold what was read when compared: a copy still being made.
  Source::StartPosition CopyStart(const Source& copy, Source** live, bool* unfinished);
  // Before a file that no reader follows is looked at under `path`: the readers last known under that name
  // whose files no longer have it are collected where their files are now, so that one whose file was
  // deleted (replaced by the new file, which may hold what it read) is read to its end first, and where
  // that reading ended is remembered for the name. False while a pass still moves such a reading on.
  bool SettleFormerFiles(const std::wstring& path);
  // Where a new file that is no copy of a followed one starts: where the reading of the file it replaced
  // under its name ended, when it holds what was read there (an edited copy put in its place); else at a
  // stored bookmark that no file claimed at start and that its content matches; else 0. errno tells a
  // shortage of descriptors when 0 comes of it.
  std::uint64_t ResumePosition(const Source& source);

  // Whether the start of a pending copy is known (always when its live reader is going); if so, moves its
  // reader there, from where it is read like any other file. True for a reader that is no pending copy.
  bool PlaceCopy(Source* copy, bool live_going = false);
  // Where the live reader's reading of the content that the pending copy holds ended; false while that
  // reading goes on (`final`: the live reader goes, and its position is the end).
  bool CopiedContentEnd(const PendingCopy& pending, const Source& live, bool final, std::uint64_t* end) const;
  // Queues the pending copies of the live reader's file whose start became known.
  void QueuePlacedCopies(const Source& live);
  // Queues a look at the reader's file, by its identity, behind the notifications queued so far.
  void QueueModified(const Source& source);

  // Collects the reader's file, which `path` was last seen to name: in view, one pass; out of view or
  // deleted, it is drained and lingers.
  void Collect(Source* source, const std::wstring& path);
  // One collection with the retry rules: what is left to read is queued again as a modification of the
  // reader's file.
  Source::CollectResult CollectSource(Source* source, Notification& n);
  // Reads a file that is out of view (or deleted) to its end; its bookmark keeps where it is now. The reader
  // stays, read again at each linger check, until a check finds the file not grown for a while (MayLetGo);
  // then it goes with its bookmark, once the notifications queued meanwhile are handled (`ending`: they
  // are).
  void DrainAndLinger(Source* source, bool ending = false);
  void OnLingerEnd(const Notification& n);
  void OnLingerDue();
  // The monitor looks at the directory again because changes may have gone unreported: every reader is
  // read to its end, where its file is now, after the notifications queued before.
  void RereadAll();
  void RemoveSource(const FileId& id, bool remove_bookmark);
  // The reader's file under another name, and opened again at a name (Source::Reopen): the readers by
  // path follow.
  void RenameSource(Source* source, const std::wstring& path);
  int ReopenSource(Source* source, const std::wstring& path);

  static FileId IdOf(const Source& source) { return FileId{source.device(), source.inode()}; }
  static bool Identify(const std::wstring& path, FileId& id);
  // The file a creation or rename is about and its path now: the file noted when the notification was
  // made, wherever it is by now in the directory; without a note, the file at the (last) path.
  bool Locate(const Notification& n, FileId& id, std::wstring& path) const;
  // The path of the file in the directory; empty when the directory holds it under no name.
  std::wstring FindFile(const FileId& id) const;
  Source* FindSource(const FileId& id);
  // The readers whose files were last known under the path, by identity.
  std::vector<Source*> SourcesAt(const std::wstring& path);
  static std::size_t PathKey(const std::wstring& path) { return std::hash<std::wstring>()(path); }
  void UnindexPath(std::size_t key, const FileId& id);
  bool Passes(const std::wstring& path) const;

  // Notes that the file at the path could not get a descriptor; the waiting files are tried again every
  // little while, and at once when a reader of the session gives its descriptor up.
  void WaitForDescriptor(const std::wstring& path, const Waiting& waiting);
  void RetryWaitingFiles();
  // Opens a closed reader again, where its file is now (`path` when a notification found the file there);
  // false when it cannot be read now (it waits for a descriptor, is tried again later, or went with its
  // file). An open reader takes `path` as its file's name.
  bool EnsureOpen(Source* source, const std::wstring& path);
  // Notes that the reader found its file changed now (or was opened).
  void Touch(Source* source);
  // While files wait for a descriptor, closes the readers whose turn it is (FLogDescriptors::TurnOrder), at
  // most as many as the waiting files lack.
  void CloseIdleReaders();
  // After a pass that read the reader to its end: while files wait, closes it when its turn is over.
  void TakeTurn(Source* source);
  // Whether the reader may give its descriptor up: read to its end, and neither lingering, deferred nor
  // part of a pending copy.
  bool MayClose(const FileId& id, const Source& source) const;
  void CloseReader(Source* source);
  // Queues a look at the closed readers whose files changed, a share of them per call, all of them within
  // the check cycle.
  void CheckClosedReaders();

  // Looks at the path again later, with a growing wait.
  void Defer(const std::wstring& path);
  // Queues the retries that are due; schedules the timer for the next one.
  void RequeueDueRetries();
  void ScheduleRetryTimer();
  // Queues the readers whose held cut line is due (Source::HoldsCutLine).
  void RequeueDueCutLines();

  const std::wstring name_;
  const UTF8String channel_;
  const Options options_;
  std::shared_ptr<EventCollector::EventSink> sink_;
  const Config::Tree section_;
  Settings previous_settings_;
  Settings settings_;
  const std::unique_ptr<const EventAssembler> assembler_;
  std::wstring base_directory_;
  std::wstring directory_;
  std::mutex collection_mutex_;  // held by a processing step for its run; only try-locked
  NotificationList notifications_;
  SourceMap sources_;  // guarded by collection_mutex_
  // The readers by a hash of the path they were last known under (PathKey), so that a file's events find
  // its readers without a walk over all of them. A reader's path changes only through AddSource,
  // RenameSource, ReopenSource and RemoveSource, which keep it. Guarded by collection_mutex_.
  std::unordered_multimap<std::size_t, FileId> by_path_;
  std::map<std::wstring, Deferred> deferred_;  // unreadable files by path; guarded by collection_mutex_
  // Readers of files out of view, with the time each file was last found grown, and when they are looked
  // at next; guarded by collection_mutex_.
  std::map<FileId, std::chrono::steady_clock::time_point> lingering_;
  // Readers that hold a cut line back, with when it is due; guarded by collection_mutex_.
  std::map<FileId, std::chrono::steady_clock::time_point> cut_lines_;
  std::chrono::steady_clock::time_point next_linger_check_;
  // Lingering readers whose end is queued; guarded by collection_mutex_.
  std::set<FileId> ending_;
  // The pending copies by their file; guarded by collection_mutex_.
  std::map<FileId, PendingCopy> pending_copies_;
  // Files that wait for a descriptor by path, and when they are tried next; guarded by collection_mutex_.
  std::map<std::wstring, Waiting> waiting_;
  std::map<std::uint64_t, std::wstring> wait_order_;  // the waiting files by turn
  std::uint64_t next_turn_ = 0;
  bool retrying_ = false;  // a waiting file is tried
  std::chrono::steady_clock::time_point descriptors_due_;
  // The stored bookmarks that no file claimed when the start could not look at every file; guarded by
  // collection_mutex_.
  FileBookmarkMap unclaimed_;
  ClaimedFileBookmarks claimed_;  // guarded by collection_mutex_ once the pool runs
  // The bookmarks of readers that went with their files; guarded by collection_mutex_.
  GoneFileBookmarks gone_;
  // The open readers by when they last changed, and the closed ones, with where the periodic look at them
  // goes on; when the idle readers and the closed ones are looked at next. Guarded by collection_mutex_.
  std::set<std::pair<std::chrono::steady_clock::time_point, FileId>> open_by_change_;
  std::set<FileId> closed_;
  FileId closed_cursor_{0, 0};
  std::chrono::steady_clock::time_point idle_due_;
  std::chrono::steady_clock::time_point closed_due_;
  boost::wregex event_marker_;
  std::mutex session_mutex_;  // around each removal from the queue
  std::unique_ptr<FileNameFilter> filter_;
  DirectoryMonitor* const monitor_;
  FLogThreadPool* const pool_;
  FLogRetryTimer* const timer_;
  std::unique_ptr<CopyTruncFacilitator> facilitator_;  // after filter_: destroyed first
};
