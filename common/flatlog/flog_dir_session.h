// The session of one channel of the one-directory file collector: follows the files of one directory.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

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

 private:
  typedef std::unordered_map<std::wstring, std::unique_ptr<Source>> SourceMap;
  struct Deferred {
    int attempts = 0;
    std::chrono::steady_clock::time_point due;
  };

  void LoadPreviousSettings();
  void StoreSettingsBookmark();
  void LoadExistingFiles();
  // Files passing the filter by last-write time; `complete` false when the directory could not be read
  // whole.
  std::multimap<std::int64_t, std::string> ScanDirectory(bool& complete);

  void OnFileCreated(Notification& n);
  void OnFileCreatedAndModified(Notification& n);
  void OnFileDeleted(Notification& n);
  void OnFileModified(Notification& n);
  void OnFileMoved(Notification& n);

  // Each gives the entry of the new reader or of the reader already under the name; null on failure
  // (logged). `failed` is set for a failure other than a vanished file.
  Source* CreateSource(const std::string& path, Source::StartPosition start);
  Source* CreateSourceFromBookmarks(const std::string& path, FileBookmarkMap& bookmarks, bool& failed);
  Source* AddSource(std::unique_ptr<Source> source);
  void ResetSource(Source* source, const std::wstring& path, Source::StartPosition start);
  void CollectSource(Source* source, Notification& n);
  // Where a copy made by copy-and-truncate rotation starts: at the position of the followed file it was
  // copied from when its content confirms that, else at its start. `live` receives the reader of that
  // file when the copy holds what the file holds now (not yet truncated). `unfinished` is set for a copy
  // that holds the beginning of what was read but ends before its position: a copy still being made.
  Source::StartPosition CopyStart(const std::wstring& copy_path, const Source* self, Source** live,
                                  bool* unfinished);
  Source* FindSource(const std::wstring& path);
  // The reader of a file that appeared under `path`: the reader that follows it already, else the reader
  // under the name reset to it, else a new one; each new start as CopyStart tells. Null on failure.
  Source* ReaderForNewFile(const std::wstring& path);
  // Points `named` (or a new reader when null) at the file at `path`, from where CopyStart tells; null
  // on failure, and for a copy still being made, which is looked at again later.
  Source* SetUpReader(const std::wstring& path, Source* named);
  // Files every reader under the name its file has now, as the directory tells; drops, as deleted, the
  // readers whose files are no longer in it, and sets up readers for the files without one. Does nothing
  // when the directory cannot be read.
  void Reconcile();
  // Adds the files of the directory that pass the filter, by device and inode, to `paths`; false when the
  // directory could not be read whole.
  bool ListFiles(std::map<std::pair<std::uint64_t, std::uint64_t>, std::wstring>& paths) const;
  bool Passes(const std::wstring& path) const;

  // Looks at the path again later, with a growing wait.
  void Defer(const std::wstring& path);
  // Queues the retries that are due; schedules the timer for the next one.
  void RequeueDueRetries();
  void ScheduleRetryTimer();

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
  SourceMap sources_;                          // guarded by collection_mutex_
  std::map<std::wstring, Deferred> deferred_;  // unreadable files by path; guarded by collection_mutex_
  std::mutex session_mutex_;                   // around each removal from the queue
  std::unique_ptr<FileNameFilter> filter_;
  DirectoryMonitor* const monitor_;
  FLogThreadPool* const pool_;
  FLogRetryTimer* const timer_;
  std::unique_ptr<CopyTruncFacilitator> facilitator_;  // after filter_: destroyed first
};
