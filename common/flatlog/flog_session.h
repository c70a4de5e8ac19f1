// One channel of the globbing file collector: the files of one [filelog|<name>] section for one
// destination.
#pragma once

#include <sys/types.h>

#include <boost/filesystem/path.hpp>
#include <boost/regex.hpp>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/core/config.h"
#include "common/flatlog/file_bookmark.h"
#include "common/flatlog/flog_collector_ex.h"
#include "common/flatlog/flog_config.h"
#include "common/flatlog/flog_retry_timer.h"
#include "common/flatlog/posix/directory_monitor_ex.h"

class CopyTruncFacilitator;
class EventStats;
class FileNameFilter;
namespace norvane {
class ThreadPool;
}

// Turns the section's directory setting into the directories it follows, reconciles the files found at
// start with the channel's stored bookmarks, watches the directories through the collector's monitor and
// keeps one Source per followed file. Changes pass the copy-and-truncate stage, wait in the notification
// list and are handled by a collection task on the collector's pool, one worker per session at a time.
//
// Built and started on the configuration thread before the monitor and the pool run. Afterwards the
// monitor's worker and the timer threads only queue notifications (OnNotification); the pool's workers run
// ProcessNotifications, which alone touches the sources. The collector calls StopTimers before it stops
// its pool and destroys the session after the monitor and the pool have stopped.
class FLogCollectorEx::Session {
 public:
  using Settings = FLogSessionSettings;
  using Notification = DirectoryMonitorEx::Notification;
  // Files found by a scan: last-write time (seconds) to full path, equal times in scan order.
  typedef std::multimap<std::time_t, std::string> ScanResult;

  // The session's queue of notifications. A file written continuously costs one queued modification; a
  // deletion folds away the queued notifications of its file. Thread-safe.
  class NotificationList {
   public:
    // A modification of a file whose modification is queued already is dropped.
    void PushBack(Notification notification);
    void PushFront(Notification notification);
    // Queues the deletion of a file, removing the notifications of that file queued before it (following
    // a queued rename back to the file's earlier name). When something was removed and the file name
    // passes the filter, the file is counted as missed ("FileLog: Missed Files" and the dropped count of
    // stats). A file created and deleted before anything handled it leaves no deletion behind.
    void AddDeleted(Notification notification, const FileNameFilter& filter, EventStats* stats);
    bool TryPopFront(Notification& notification);
    bool Empty() const;
    std::size_t Size() const;

   private:
    typedef std::list<Notification> Entries;

    // Every change of entries_ goes through these, which keep modified_ and mentions_ (Unindex before a
    // notification leaves the queue).
    void Insert(Entries::iterator where, Notification notification);
    Entries::iterator Erase(Entries::iterator where);
    void Unindex(Entries::iterator where);
    void Mention(const Notification& notification, bool add);

    mutable std::mutex mutex_;  // guards entries_, modified_ and mentions_
    Entries entries_;
    // The queued modifications, by path.
    std::unordered_map<std::wstring, Entries::iterator> modified_;
    // How many queued notifications name each path (any of their names): the deletion of a path none
    // names is queued without a walk over the queue.
    std::unordered_map<std::wstring, std::size_t> mentions_;
  };

  // Throws std::exception for a section that cannot work (settings, directory list, wildcard base,
  // regular expressions). The monitor, the pool and the sink's destination must outlive the session.
  Session(const std::wstring& name, const Config::Tree& section,
          std::unique_ptr<const EventAssembler> assembler, DirectoryMonitorEx& monitor, FLogThreadPool& pool,
          std::shared_ptr<EventCollector::EventSink> sink, const boost::filesystem::path& base_directory);
  // Hands queued deletions to their handler; everything else queued is dropped (the next session reads it
  // again from the stored bookmarks).
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Loads the previous settings, reconciles the files with the stored bookmarks, stores the settings
  // bookmark and registers the watches. Throws when a watch cannot be registered; the watches made before
  // stay.
  void Start();
  // Stops the threads that post collection tasks on their own (the copy-and-truncate stage and the retry
  // timer). Called before the collector's pool stops; afterwards only the monitor queues notifications.
  void StopTimers();

  // Queues a notification and posts the collection task. Never touches a file; never blocks on I/O.
  void OnNotification(Notification notification);
  // The collection task: handles queued notifications for up to 500 ms, then yields by posting itself
  // again. Returns at once while another worker runs it.
  bool ProcessNotifications();

  const std::wstring& channel() const { return current_.channelName; }
  const UTF8String& channelUtf8() const { return channel_utf8_; }
  const Settings& currentSettings() const { return current_; }
  const Settings& previousSettings() const { return previous_; }
  // The section's event marker, compiled once and shared by the sources.
  const boost::wregex& eventMarker() const { return event_marker_; }
  const Config::Tree& section() const { return section_; }
  EventCollector::EventSink& sink() const { return *sink_; }
  const EventAssembler& assembler() const { return *assembler_; }
  const boost::filesystem::path& basePath() const { return base_path_; }
  const boost::filesystem::path& baseDirectory() const { return base_directory_; }
  bool IsPlainMode() const { return plain_; }
  const std::vector<std::wstring>& directories() const { return directories_; }

  // True for this channel's "SESSION" row.
  bool IsSessionBookmark(const EventBookmark& bookmark) const;
  // Reads the "SESSION" row into the previous settings; leaves them empty when there is none. Store and
  // parse errors pass to the caller.
  void LoadPreviousSettings();
  // Writes the section as this channel's "SESSION" row.
  void StoreSettingsBookmark();
  // Whether the file's directory is one the settings follow and its name passes their file filter.
  bool InScope(const Settings& settings, const std::wstring& path) const;
  // Whether the directory matches an entry of a directory setting, relative entries taken against base.
  static bool DirectoryMatches(const std::wstring& setting, const boost::filesystem::path& base_directory,
                               const std::wstring& directory);
  // Hands a batch and its bookmark to the sink; false when the destination refused it.
  bool HandOver(std::list<Event::Ptr>& events, const EventBookmarkKey& key, const EventBookmark& bookmark);
  // The files of the followed directories; scan errors are logged and set *failed when given.
  ScanResult ScanDirectories(bool* failed = nullptr) const;

  // Whether the file being opened is one that waited for a descriptor, tried in its turn
  // (FLogDescriptors::Open). Confined to the collection task.
  bool RetriesWaitingFile() const { return retrying_; }

  // Stored file bookmarks no file claimed at start, kept for the session when a scan or an open failed, so
  // that a file that becomes readable later, or comes into view later holding what one was made of (a
  // rotated name, a copy), still resumes from its own. Confined to the collection task.
  FileBookmarkMap& unclaimedBookmarks() { return unclaimed_; }
  // The stored bookmarks that files found at start claimed, for another file that holds the same content
  // (a copy left beside the followed file). Confined to the collection task.
  ClaimedFileBookmarks& claimedBookmarks() { return claimed_; }

 private:
  struct FileId {
    dev_t device;
    ino_t inode;
    bool operator<(const FileId& other) const {
      return device < other.device || (device == other.device && inode < other.inode);
    }
    bool operator==(const FileId& other) const { return device == other.device && inode == other.inode; }
  };
  typedef std::map<FileId, std::unique_ptr<Source>> SourceMap;

  void Finalize();
  void LoadSources();
  // Files last seen out of view anywhere, whose stored bookmarks tell where and that their content still
  // matches: read on from there to their end, as before the stop. Their bookmarks are taken out of the map.
  void ResumeAtPlaces(FileBookmarkMap& bookmarks);
  // At a stop, the open sources whose files have left their names keep where their files are now in their
  // bookmarks, also when the session has not handled the move yet; those of deleted files go with their
  // bookmarks.
  void NotePlacesAtStop();
  bool InCurrentDirectories(const std::wstring& directory) const;
  void PostCollectionTask();
  void Dispatch(Notification& notification);
  void CollectSource(Source& source);
  // Schedules the notification (as a modification) to be queued again after the file's back-off.
  void RetryLater(Notification notification);
  // Queues the file at `path` again when the line its source holds back is due (CutLineHold).
  void ScheduleCutLineCheck(const std::wstring& path, std::chrono::steady_clock::time_point due);
  // Notes that the source could not get a descriptor; it is tried again, in the order the files came to
  // wait, every little while and at once when a source of the session gives its descriptor up.
  void WaitForDescriptor(Source& source, const FileId& id);
  // The source got a descriptor, or has no use for one.
  void StopWaiting(Source& source);
  void ScheduleDescriptorRetry();
  // Queues a try of the files that wait for descriptors behind the notifications queued so far, unless one
  // is queued already; whether it queued one.
  bool QueueDescriptorsDue();
  void OnDescriptorsDue();
  // Keeps the index of open sources by the time their file last changed up to date with the source.
  void Track(Source& source);
  void Untrack(Source& source);
  // Closes up to `wanted` sources read to their end that may give their descriptors up, in the order of
  // their turns (FLogDescriptors::TurnOrder); how many it closed.
  std::size_t ReleaseIdle(std::size_t wanted);
  // After a pass that read the source to its end: while files wait for descriptors, gives its descriptor
  // up when its turn is over.
  void TakeTurn(Source& source);
  // Asks the other sessions of the process to close idle sources for the files that wait here.
  void AskOthersToRelease();
  void OnReleaseDue();
  // Looks at the size and time of the files whose sources were released; a changed one is read.
  void OnReleasedDue();
  void OnRetryDue(const Notification& notification);

  void OnNewFile(const Notification& notification);
  void OnFileModified(const Notification& notification);
  void OnFileCopied(const Notification& notification);
  void OnFileGone(const Notification& notification);
  // Reads the deleted files last known under the path to their end and removes them; `again` is queued
  // in front when a reading stopped early (the destination paused).
  void DrainDeletedAt(const std::wstring& path, const Notification& again);
  void OnFileRenamed(const Notification& notification);
  void OnNewDirectory(const Notification& notification);
  void OnDirectoryGone(const Notification& notification);
  // Changes may have gone unreported (changes_lost): every followed file is read again too.
  void Rescan(bool changes_lost = false);

  // The identity of the regular file the path names now.
  static bool Identify(const std::wstring& path, FileId& id);
  // The file a created or copied notification is about and its path now: the file noted when the
  // notification was made, wherever it is by now in its directory; without a note, the file at the path.
  bool Locate(const Notification& notification, FileId& id, std::wstring& path) const;
  // The path of the file in the directory; empty when it holds none.
  static std::wstring FindFile(const std::wstring& directory, const FileId& id);
  // The sources whose file was last known under the path.
  std::vector<FileId> SourcesAt(const std::wstring& path) const;
  // Adds the source to the index of paths, or takes it out.
  void IndexPath(const FileId& id, const std::wstring& path, bool add);
  void RenameSource(SourceMap::iterator it, const std::wstring& path);
  // Moves the source into the table under its file's identity; an existing entry wins and the new source
  // goes.
  SourceMap::iterator AddSource(std::unique_ptr<Source> source);
  SourceMap::iterator CreateSource(const std::wstring& path, FileBookmarkMap* stored);
  SourceMap::iterator CreateSourceAt(const std::wstring& path, std::int64_t offset, bool from_end);
  // A source for a file that came into view, read from its start unless it holds a copy of what a
  // followed file whose name is a prefix of its own has read, or what was read of the followed file that
  // last went from its name.
  // Looked at later (none returned) while the followed file that last went from its name is still read.
  SourceMap::iterator NewSource(const std::wstring& path);
  // Before a file that no source follows is looked at under `path`: a source last known under that name
  // whose file has no name left (replaced by the new file, which may hold what it read) is read to its end
  // first, and where that reading ended is remembered for the name. False while a pass still moves such a
  // reading on.
  bool SettleFormerFiles(const std::wstring& path);
  // A source for a file the session meets late, read from its start: NewSource while its name passes the
  // filter.
  SourceMap::iterator InViewSource(const std::wstring& path);
  // Collects the source of the file last seen at path, where the file is now (LocateFollowedFile); a file
  // out of the filter, moved out of its directory or deleted while open is read to its end and dropped
  // once it has been quiet for a while (DrainAndLinger; `ending`: that while has passed and the notifications
  // queued since are handled).
  void Collect(SourceMap::iterator it, const std::wstring& path, bool ending = false);
  // Reads the source to the end of its file, then removes it with its bookmark. False (source kept) when
  // the reading stopped early because the destination paused.
  bool DrainAndRemove(SourceMap::iterator it);
  std::pair<bool, int> CollectDraining(Source& source);
  // Reads a source whose file went out of view (renamed out of the filter, moved out of its directory, or
  // deleted while open) to the end of its file; its bookmark keeps where the file is now. The source
  // stays, read again on each linger check, until a check finds the file not grown for a while
  // (MayLetGo); then it goes with its bookmark, once the notifications queued meanwhile are handled
  // (`ending`: they are). False while the reading was left unfinished (queued again or waiting for a
  // descriptor).
  bool DrainAndLinger(SourceMap::iterator it, bool ending = false);
  void OnLingerDue();
  void OnLingerEnd(const Notification& notification);
  void ScheduleLingerCheck();
  // Queues a notification of the kind after the delay, unless one is scheduled already (the flag, guarded
  // by retry_mutex_, is set until it is queued) or the session has stopped.
  void ScheduleOnce(bool& scheduled, std::uint32_t kind, std::chrono::milliseconds delay);
  void RemoveSource(SourceMap::iterator it, bool remove_bookmark);
  Source* FindCopyOriginal(const std::wstring& copy_path);
  bool PassesFilter(const std::wstring& path) const;

  std::shared_ptr<EventCollector::EventSink> sink_;
  Config::Tree section_;
  Settings previous_;
  Settings current_;
  UTF8String channel_utf8_;
  std::unique_ptr<const EventAssembler> assembler_;
  const boost::filesystem::path base_directory_;
  boost::filesystem::path base_path_;
  bool plain_ = true;
  std::vector<std::wstring> directories_;
  std::vector<std::wstring> absolute_directories_;
  // The absolute directory of each list entry, as a pattern over whole directory paths.
  std::vector<boost::wregex> directory_patterns_;
  std::unique_ptr<FileNameFilter> filter_;
  boost::wregex event_marker_;
  DirectoryMonitorEx& monitor_;
  FLogThreadPool& pool_;

  std::mutex pop_mutex_;         // orders taking notifications against finalising
  std::mutex collection_mutex_;  // held by the one worker that handles this session's notifications
  NotificationList notifications_;
  SourceMap sources_;  // guarded by collection_mutex_ once the pool runs
  // The sources by the hash of their path; guarded as sources_.
  std::unordered_multimap<std::size_t, FileId> by_path_;
  FileBookmarkMap unclaimed_;     // guarded by collection_mutex_ once the pool runs
  ClaimedFileBookmarks claimed_;  // guarded by collection_mutex_ once the pool runs
  // The bookmarks of sources that went with their files; guarded as sources_.
  GoneFileBookmarks gone_;
  bool keep_unclaimed_ = false;
  // The files that wait for a descriptor, in the order they came to wait (entries of sources that no longer
  // wait are passed over), how many wait, and whether a try of them is queued; guarded as sources_.
  std::deque<FileId> wait_queue_;
  std::size_t wait_count_ = 0;
  bool descriptors_due_queued_ = false;
  bool descriptor_refused_ = false;  // set when a file had to wait for a descriptor
  bool retrying_ = false;            // a file that waits is tried in its turn
  // The open sources by the time their file last changed, oldest first; guarded as sources_.
  std::set<std::pair<std::chrono::steady_clock::time_point, Source*>> by_change_;
  // Sources of files renamed out of view, with the time each was last found grown; guarded as sources_.
  std::map<FileId, std::chrono::steady_clock::time_point> lingering_;
  // Lingering sources whose end is queued; guarded as sources_.
  std::set<FileId> ending_;

  struct Retry {
    std::chrono::milliseconds delay{0};
    bool scheduled = false;
  };
  std::mutex retry_mutex_;                 // guards retries_, retry_pool_, stopped_ and the linger flag
  std::map<std::wstring, Retry> retries_;  // back-off of files that could not be read, by path
  bool stopped_ = false;
  bool linger_check_scheduled_ = false;      // guarded by retry_mutex_
  bool descriptor_retry_scheduled_ = false;  // guarded by retry_mutex_
  bool release_scheduled_ = false;           // guarded by retry_mutex_
  bool released_check_scheduled_ = false;    // guarded by retry_mutex_
  bool quiet_check_scheduled_ = false;       // guarded by retry_mutex_
  std::unique_ptr<norvane::ThreadPool> retry_pool_;
  // Runs the looks at held cut lines at their time, apart from the retries' queue; guarded by retry_mutex_.
  std::unique_ptr<FLogRetryTimer> cut_line_timer_;
  std::unique_ptr<CopyTruncFacilitator> facilitator_;
};
