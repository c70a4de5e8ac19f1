#include "common/flatlog/flog_session.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <boost/algorithm/string/trim.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/thread/thread.hpp>
#include <cerrno>
#include <cstring>
#include <deque>
#include <locale>
#include <stdexcept>

#include "common/core/event_stats.h"
#include "common/core/thread_pool.h"
#include "common/flatlog/copy_trunc_facilitator.h"
#include "common/flatlog/flog_descriptors.h"
#include "common/flatlog/flog_file_place.h"
#include "common/flatlog/flog_notification_list.h"
#include "common/flatlog/flog_source.h"
#include "common/flatlog/flog_thread_pool.h"
#include "common/utils/file_name_filter.h"
#include "common/utils/logger.h"
#include "common/utils/pause_gate.h"
#include "common/utils/perf_counters.h"

namespace {

typedef DirectoryMonitorEx::Notification Notification;

const std::chrono::milliseconds kRunTime(500);
// The session's own notification: time to look at the files out of view again (every kOutOfViewQuiet).
const std::uint32_t kLingerDue = 0x20;
// The session's own notification: time to try the files that wait for a descriptor again.
const std::uint32_t kDescriptorsDue = 0x40;
// How often files that wait for a descriptor are tried: a raised limit is noticed no later.
const std::chrono::milliseconds kDescriptorRetry(1000);
// The session's own notification: time to close idle sources for files that wait for a descriptor.
const std::uint32_t kReleaseDue = 0x80;
// The session's own notification: time to look at the files whose sources were closed while idle.
const std::uint32_t kReleasedDue = 0x100;
// The session's own notification, naming the file (device and inode) of a source out of view found quiet:
// it goes once the notifications queued before this one are handled.
const std::uint32_t kLingerEnd = 0x200;
// How often the files of closed sources are looked at (their size and time), besides their directory's
// reports of changes.
const std::chrono::milliseconds kReleasedCheck(10000);
// The most sources one step closes at once.
const std::size_t kMaxReleases = 256;
const std::chrono::milliseconds kFirstRetry(250);
const std::chrono::milliseconds kLastRetry(30000);
// The events of a watch: create, delete, modify and move.
const int kWatchEvents = DirectoryMonitorEx::kCreateEvents | DirectoryMonitorEx::kDeleteEvents |
                         DirectoryMonitorEx::kModifyEvents | DirectoryMonitorEx::kMoveEvents;

std::wstring FileNameOf(const std::wstring& path) {
  const std::size_t slash = path.find_last_of(L'/');
  return slash == std::wstring::npos ? path : path.substr(slash + 1);
}

std::vector<std::wstring> SplitDirectories(const std::wstring& setting) {
  std::vector<std::wstring> directories;
  std::size_t start = 0;
  while (start <= setting.size()) {
    std::size_t end = setting.find(L';', start);
    if (end == std::wstring::npos) end = setting.size();
    std::wstring piece = setting.substr(start, end - start);
    boost::algorithm::trim(piece, std::locale());
    if (!piece.empty()) directories.push_back(piece);
    start = end + 1;
  }
  return directories;
}

std::wstring AbsoluteDirectory(const std::wstring& directory, const boost::filesystem::path& base) {
  std::wstring absolute =
      Utf8ToWide(boost::filesystem::absolute(boost::filesystem::path(WideToUtf8(directory)), base).string());
  NormalizePathSeparators(absolute);
  while (absolute.size() > 1 && absolute.back() == L'/') absolute.pop_back();
  return absolute;
}

// On the monitor's thread: notes which file the name a file was created or moved under holds now, so that
// the handler, which may run after the name was reused, knows the file meant.
void NoteFile(Notification& notification) {
  const std::uint32_t kind = notification.BaseKind();
  if (notification.IsDirectory() || notification.names.empty() ||
      (kind != Notification::kCreated && kind != Notification::kMoved)) {
    return;
  }
  struct stat info;
  if (::stat(WideToUtf8(notification.names.back()).c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
    notification.device = static_cast<std::uint64_t>(info.st_dev);
    notification.inode = static_cast<std::uint64_t>(info.st_ino);
  }
}

Notification Modified(const std::wstring& path) {
  return Notification({path}, Notification::kModified, 0, -1);
}

// The started sessions of the process, which close idle sources for the files that wait in another.
std::mutex& SessionsMutex() {
  static std::mutex mutex;
  return mutex;
}
std::set<FLogCollectorEx::Session*>& Sessions() {
  static std::set<FLogCollectorEx::Session*> sessions;
  return sessions;
}

}  // namespace

// ---- NotificationList ----

void FLogCollectorEx::Session::NotificationList::Mention(const Notification& notification, bool add) {
  for (const std::wstring& name : notification.names) {
    if (add) {
      ++mentions_[name];
      continue;
    }
    const auto it = mentions_.find(name);
    if (it != mentions_.end() && --it->second == 0) mentions_.erase(it);
  }
}

void FLogCollectorEx::Session::NotificationList::Insert(Entries::iterator where, Notification notification) {
  const bool modified = notification.kind == Notification::kModified && !notification.names.empty();
  const auto it = entries_.insert(where, std::move(notification));
  if (modified) modified_[it->names.front()] = it;
  Mention(*it, true);
}

void FLogCollectorEx::Session::NotificationList::Unindex(Entries::iterator where) {
  if (where->kind == Notification::kModified && !where->names.empty()) {
    const auto indexed = modified_.find(where->names.front());
    if (indexed != modified_.end() && indexed->second == where) modified_.erase(indexed);
  }
  Mention(*where, false);
}

FLogCollectorEx::Session::NotificationList::Entries::iterator
FLogCollectorEx::Session::NotificationList::Erase(Entries::iterator where) {
  Unindex(where);
  return entries_.erase(where);
}

void FLogCollectorEx::Session::NotificationList::PushBack(Notification notification) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (notification.kind == Notification::kModified && !notification.names.empty() &&
      modified_.count(notification.names.front()) != 0) {
    return;
  }
  Insert(entries_.end(), std::move(notification));
}

void FLogCollectorEx::Session::NotificationList::PushFront(Notification notification) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (notification.kind == Notification::kModified && !notification.names.empty() &&
      modified_.count(notification.names.front()) != 0) {
    return;
  }
  Insert(entries_.begin(), std::move(notification));
}

void FLogCollectorEx::Session::NotificationList::AddDeleted(Notification notification,
                                                            const FileNameFilter& filter, EventStats* stats) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (notification.names.empty()) return;
  // The walk below removes and follows only notifications that name the path.
  if (entries_.empty() || mentions_.count(notification.names.front()) == 0) {
    Insert(entries_.end(), std::move(notification));
    return;
  }
  std::wstring name = notification.names.front();
  std::size_t dropped = 0;
  bool append = true;
  auto where = entries_.end();
  auto it = entries_.end();
  while (it != entries_.begin()) {
    --it;
    const Notification& entry = *it;
    if (entry.names.empty()) continue;
    if (entry.kind == Notification::kMoved && entry.names.size() > 1) {
      if (entry.names[1] == name) {
        name = entry.names[0];
        where = it = Erase(it);
        ++dropped;
        continue;
      }
      if (entry.names[0] == name) break;
      continue;
    }
    if (entry.names[0] != name) continue;
    const bool created = entry.kind == Notification::kCreated;
    where = it = Erase(it);
    ++dropped;
    if (created) {
      append = false;
      break;
    }
  }
  if (dropped != 0 && filter.IsMatch(FileNameOf(notification.names.front()))) {
    LOG_WARNG_RL(L"Was unable to collect logs from " << notification.names.front()
                                                     << L" before it was deleted.");
    FLogMissedFilesCounter().Increment();
    if (stats != nullptr) ++stats->dropped;
  }
  if (append) {
    notification.names.front() = name;
    Insert(where, std::move(notification));
  }
}

bool FLogCollectorEx::Session::NotificationList::TryPopFront(Notification& notification) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (entries_.empty()) return false;
  Unindex(entries_.begin());
  notification = std::move(entries_.front());
  entries_.pop_front();
  return true;
}

bool FLogCollectorEx::Session::NotificationList::Empty() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return entries_.empty();
}

std::size_t FLogCollectorEx::Session::NotificationList::Size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return entries_.size();
}

// ---- Session ----

FLogCollectorEx::Session::Session(const std::wstring& name, const Config::Tree& section,
                                  std::unique_ptr<const EventAssembler> assembler,
                                  DirectoryMonitorEx& monitor, FLogThreadPool& pool,
                                  std::shared_ptr<EventCollector::EventSink> sink,
                                  const boost::filesystem::path& base_directory)
    : sink_(std::move(sink)),
      section_(section),
      current_(name, section),
      assembler_(std::move(assembler)),
      base_directory_(base_directory.empty() ? boost::filesystem::current_path() : base_directory),
      monitor_(monitor),
      pool_(pool) {
  if (!sink_) throw std::invalid_argument("A file session needs a sink.");
  current_.Normalize();
  current_.Validate();
  channel_utf8_ = WideToUtf8(current_.channelName);
  const boost::filesystem::path setting(WideToUtf8(current_.directory));
  base_path_ = boost::filesystem::absolute(GetPathBeforeWildcards(setting), base_directory_);
  directories_ = SplitDirectories(current_.directory);
  if (directories_.empty()) throw std::runtime_error("Missing or invalid directory specification.");
  if (ContainsWildcards(setting)) {
    DirectoryMonitorEx::CheckBasePathEligible(base_path_);
    if (directories_.size() > 1) {
      throw std::runtime_error(
          "Globbing chars aren't allowed if multiple directories are listed for the same section.");
    }
    plain_ = false;
  }
  for (const std::wstring& directory : directories_) {
    absolute_directories_.push_back(AbsoluteDirectory(directory, base_directory_));
    directory_patterns_.push_back(WildcardPathToRegex(absolute_directories_.back()));
  }
  filter_.reset(new FileNameFilter(current_.include, current_.exclude));
  event_marker_ = boost::wregex(current_.eventMarker);
}

FLogCollectorEx::Session::~Session() {
  try {
    Finalize();
  } catch (const std::exception& e) {
    LOG_ERROR(L"Finalizing channel <" << channel() << L"> failed: " << e.what());
  }
  FLogDescriptors::Process().Forget(this);
}

void FLogCollectorEx::Session::Finalize() {
  LOG_DEBG2(L"Finalizing session.");
  StopTimers();
  std::unique_lock<std::mutex> pop(pop_mutex_);
  std::unique_lock<std::mutex> collection(collection_mutex_, std::try_to_lock);
  if (!collection) return;
  PauseGate* gate = sink_->GetPauseGate();
  Notification notification;
  while (notifications_.TryPopFront(notification)) {
    if (notification.kind != Notification::kDeleted || notification.names.empty()) continue;
    pop.unlock();
    for (const FileId& id : SourcesAt(notification.names.front())) {
      const auto it = sources_.find(id);
      if (!it->second->IsDeleted()) continue;
      // The file is gone: what it still holds can be read now or never; without room in the store it is
      // left, as the store would refuse it.
      if (gate == nullptr || !gate->IsPaused()) {
        DrainAndRemove(it);
      } else {
        RemoveSource(it, true);
      }
    }
    pop.lock();
  }
  NotePlacesAtStop();
}

void FLogCollectorEx::Session::StopTimers() {
  {
    std::lock_guard<std::mutex> lock(SessionsMutex());
    Sessions().erase(this);
  }
  std::unique_ptr<norvane::ThreadPool> retry_pool;
  std::unique_ptr<FLogRetryTimer> cut_line_timer;
  {
    std::lock_guard<std::mutex> lock(retry_mutex_);
    retry_pool = std::move(retry_pool_);
    cut_line_timer = std::move(cut_line_timer_);
    stopped_ = true;
  }
  retry_pool.reset();
  if (cut_line_timer) cut_line_timer->Stop();
  cut_line_timer.reset();
  facilitator_.reset();
}

bool FLogCollectorEx::Session::IsSessionBookmark(const EventBookmark& bookmark) const {
  return bookmark.collectorId == kFileCollectorId && bookmark.sectionId == channel_utf8_ &&
         bookmark.sourceId == kSettingsBookmarkId;
}

void FLogCollectorEx::Session::LoadPreviousSettings() {
  previous_ = Settings();
  const UTF8String value =
      sink_->GetBookmark(EventBookmarkKey{kFileCollectorId, channel_utf8_, kSettingsBookmarkId});
  boost::optional<Config::Tree> stored;
  try {
    stored = ParseSettingsBookmark(channel_utf8_, value);
  } catch (const std::exception& e) {
    LOG_ERROR(L"The stored settings of channel <" << channel() << L"> cannot be read (" << e.what()
                                                  << L"). Starting without previous settings.");
  }
  if (!stored) return;
  previous_ = Settings(channel(), *stored);
  previous_.Normalize();
}

void FLogCollectorEx::Session::StoreSettingsBookmark() {
  const EventBookmark bookmark = MakeSettingsBookmark(channel_utf8_, section_);
  sink_->StoreBookmark(EventBookmarkKey{kFileCollectorId, channel_utf8_, kSettingsBookmarkId}, bookmark);
}

bool FLogCollectorEx::Session::DirectoryMatches(const std::wstring& setting,
                                                const boost::filesystem::path& base_directory,
                                                const std::wstring& directory) {
  for (const std::wstring& entry : SplitDirectories(setting)) {
    if (boost::regex_match(directory, WildcardPathToRegex(AbsoluteDirectory(entry, base_directory))))
      return true;
  }
  return false;
}

bool FLogCollectorEx::Session::InCurrentDirectories(const std::wstring& directory) const {
  for (const boost::wregex& pattern : directory_patterns_) {
    if (boost::regex_match(directory, pattern)) return true;
  }
  return false;
}

bool FLogCollectorEx::Session::InScope(const Settings& settings, const std::wstring& path) const {
  const std::size_t slash = path.find_last_of(L'/');
  const std::wstring directory =
      slash == std::wstring::npos ? std::wstring() : path.substr(0, slash ? slash : 1);
  const std::wstring name = FileNameOf(path);
  if (&settings == &current_) return InCurrentDirectories(directory) && filter_->IsMatch(name);
  if (settings.directory.empty()) return false;
  return DirectoryMatches(settings.directory, base_directory_, directory) &&
         FileNameFilter(settings.include, settings.exclude).IsMatch(name);
}

bool FLogCollectorEx::Session::PassesFilter(const std::wstring& path) const {
  return filter_->IsMatch(FileNameOf(path));
}

void FLogCollectorEx::Session::Start() {
  facilitator_.reset();
  facilitator_.reset(new CopyTruncFacilitator(
      [this](Notification notification) { OnNotification(std::move(notification)); }, *filter_));
  {
    std::lock_guard<std::mutex> lock(retry_mutex_);
    stopped_ = false;
  }
  LoadPreviousSettings();
  LoadSources();
  {
    std::lock_guard<std::mutex> lock(SessionsMutex());
    Sessions().insert(this);
  }
  CopyTruncFacilitator* facilitator = facilitator_.get();
  const FileNameFilter* filter = filter_.get();
  for (const std::wstring& directory : absolute_directories_) {
    monitor_.Watch(
        boost::filesystem::path(WideToUtf8(directory)),
        [facilitator](Notification notification) {
          NoteFile(notification);
          facilitator->OnNotification(std::move(notification));
        },
        kWatchEvents, [filter](const std::wstring& name) { return filter->IsMatch(name); });
  }
}

void FLogCollectorEx::Session::LoadSources() {
  const std::vector<EventBookmark> rows = sink_->GetBookmarks(kFileCollectorId, channel_utf8_);
  ParsedFileBookmarks parsed = ParseFileBookmarks(channel_utf8_, rows);
  bool failed = false;
  const ScanResult files = ScanDirectories(&failed);
  for (const auto& file : files) {
    const auto it = CreateSource(Utf8ToWide(file.second), &parsed.valid);
    if (it != sources_.end() && !it->second->IsOpen()) failed = true;
  }
  ResumeAtPlaces(parsed.valid);
  failed = failed || keep_unclaimed_;
  std::vector<EventBookmark> removal = parsed.invalid;
  if (failed) {
    // A file that could not be listed or opened may own one of these; they wait for it.
    unclaimed_ = parsed.valid;
    if (!parsed.valid.empty()) {
      LOG_WARNG(L"Some log files of channel <" << channel()
                                               << L"> could not be examined; their bookmarks are kept.");
    }
  } else {
    for (const auto& row : parsed.valid) removal.push_back(row.second);
    claimed_.clear();
  }
  if (!removal.empty()) sink_->RemoveBookmarks(removal);
  StoreSettingsBookmark();
  if (wait_count_ != 0) FLogDescriptors::Process().Report();
  if (files.empty()) {
    LOG_WARNG(
        L"Currently there are no log files passing through the 'include'/'exclude' file name filter for "
        L"channel <"
        << channel() << L">.");
  }
}

void FLogCollectorEx::Session::ResumeAtPlaces(FileBookmarkMap& bookmarks) {
  for (const BookmarkAtPlace& found : TakeBookmarksAtPlaces(bookmarks)) {
    const std::size_t before = sources_.size();
    const auto it = CreateSourceAt(found.path, static_cast<std::int64_t>(found.position), false);
    if (it == sources_.end()) continue;
    // Back in view by now, it was found there: the row goes with the unclaimed ones.
    if (sources_.size() == before) {
      bookmarks.emplace(ParseHexField(found.row.sourceId, 0, 16), found.row);
      continue;
    }
    LOG_DEBUG(L"'" << found.path << L"' was out of view when the agent stopped. Reading it on from byte "
                   << found.position << L".");
    // Its reader stored a row of its own for the same content: the one it resumed from goes.
    if (it->second->bookmark().sourceId == found.row.sourceId) {
      sink_->RemoveBookmark(EventBookmarkKey{found.row.collectorId, found.row.sectionId, found.row.sourceId});
    }
    it->second->NotePlace(found.path);
    it->second->set_draining(true);
    lingering_[it->first] = std::chrono::steady_clock::now();
    OnNotification(Modified(found.path));
  }
}

void FLogCollectorEx::Session::NotePlacesAtStop() {
  std::vector<FileId> deleted;
  for (const auto& entry : sources_) {
    Source& source = *entry.second;
    if (!source.IsOpen()) continue;
    if (source.IsDeleted()) {
      deleted.push_back(entry.first);
      continue;
    }
    const std::wstring now = source.CurrentPath();
    if (!now.empty() && now != source.path()) source.NotePlace(now);
  }
  // Nothing finds a deleted file again: what it still holds is read now (unless the store is full), and it
  // goes with its bookmark.
  PauseGate* gate = sink_->GetPauseGate();
  for (const FileId& id : deleted) {
    const auto it = sources_.find(id);
    if (it == sources_.end()) continue;
    if (gate == nullptr || !gate->IsPaused()) {
      DrainAndRemove(it);
    } else {
      RemoveSource(it, true);
    }
  }
}

FLogCollectorEx::Session::ScanResult FLogCollectorEx::Session::ScanDirectories(bool* failed) const {
  ScanResult found;
  std::deque<std::string> queue;
  if (plain_) {
    for (const std::wstring& directory : absolute_directories_) queue.push_back(WideToUtf8(directory));
  } else {
    std::wstring base = Utf8ToWide(base_path_.string());
    NormalizePathSeparators(base);
    while (base.size() > 1 && base.back() == L'/') base.pop_back();
    queue.push_back(WideToUtf8(base));
  }
  while (!queue.empty()) {
    const std::string directory = queue.front();
    queue.pop_front();
    DIR* listing = ::opendir(directory.c_str());
    if (listing == nullptr) {
      const int error = errno;
      LOG_ERROR(L"Couldn't open directory \"" << Utf8ToWide(directory) << L"\" error: "
                                              << std::strerror(error));
      if (failed != nullptr) *failed = true;
      continue;
    }
    const std::wstring wide_directory = Utf8ToWide(directory);
    const bool directory_matches = InCurrentDirectories(wide_directory);
    errno = 0;
    while (dirent* entry = ::readdir(listing)) {
      const std::string name = entry->d_name;
      if (name == "." || name == "..") continue;
      const std::string full = directory == "/" ? "/" + name : directory + "/" + name;
      if (!plain_ && entry->d_type == DT_DIR) {
        queue.push_back(full);
        continue;
      }
      if (!directory_matches || !filter_->IsMatch(Utf8ToWide(name))) continue;
      unsigned char type = entry->d_type;
      struct stat info;
      const bool have_status = ::stat(full.c_str(), &info) == 0;
      if (type == DT_UNKNOWN) {
        if (!have_status || !S_ISREG(info.st_mode)) {
          if (!plain_ && have_status && S_ISDIR(info.st_mode)) queue.push_back(full);
          continue;
        }
        type = DT_REG;
      }
      if (type != DT_REG) {
        LOG_DEBUG(L"Skipping \"" << Utf8ToWide(full) << L"\"... it's not a regular file. Type is: "
                                 << static_cast<int>(type));
        continue;
      }
      if (!have_status) continue;
      LOG_DEBUG(L"Found filter matching file " << Utf8ToWide(full) << L" : last time: " << info.st_mtime);
      found.emplace(info.st_mtime, full);
    }
    if (errno != 0) {
      const int error = errno;
      LOG_ERROR(L"Error reading directory \"" << Utf8ToWide(directory) << L"\" error: "
                                              << std::strerror(error));
      if (failed != nullptr) *failed = true;
    }
    ::closedir(listing);
  }
  return found;
}

bool FLogCollectorEx::Session::HandOver(std::list<Event::Ptr>& events, const EventBookmarkKey& key,
                                        const EventBookmark& bookmark) {
  return sink_->AddEvents(events, key, bookmark);
}

// ---- Notifications ----

void FLogCollectorEx::Session::OnNotification(Notification notification) {
  if (notification.kind == Notification::kDeleted) {
    notifications_.AddDeleted(std::move(notification), *filter_, sink_->GetEventStats());
  } else {
    notifications_.PushBack(std::move(notification));
  }
  PostCollectionTask();
}

void FLogCollectorEx::Session::PostCollectionTask() {
  pool_.Post(std::unique_ptr<FLogThreadPool::Task>(
      new FLogThreadPool::Task(FLogThreadPool::Task::KeyOf(this), [this] { ProcessNotifications(); })));
}

bool FLogCollectorEx::Session::ProcessNotifications() {
  std::unique_lock<std::mutex> pop(pop_mutex_);
  std::unique_lock<std::mutex> collection(collection_mutex_, std::try_to_lock);
  if (!collection) return true;
  const auto deadline = std::chrono::steady_clock::now() + kRunTime;
  Notification notification;
  while (notifications_.TryPopFront(notification)) {
    pop.unlock();
    const Notification handled = notification;
    try {
      Dispatch(notification);
    } catch (const boost::thread_interrupted&) {
      throw;
    } catch (const std::exception& e) {
      LOG_ERROR_RL(L"Handling a change of " << (handled.names.empty() ? std::wstring() : handled.names.back())
                                            << L" in channel <" << channel() << L"> failed: " << e.what());
      const std::uint32_t kind = handled.BaseKind();
      if (!handled.IsDirectory() && !handled.names.empty() &&
          (kind == Notification::kCreated || kind == Notification::kCopied ||
           kind == Notification::kModified || kind == Notification::kMoved)) {
        RetryLater(Modified(handled.names.back()));
      }
    }
    pop.lock();
    if (std::chrono::steady_clock::now() > deadline) break;
  }
  FLogDescriptors::Process().Report();
  if (!notifications_.Empty()) PostCollectionTask();
  return true;
}

void FLogCollectorEx::Session::Dispatch(Notification& notification) {
  if (notification.names.empty()) return;
  const std::uint32_t kind = notification.BaseKind();
  const bool directory = notification.IsDirectory();
  if (kind == Notification::kCreated && directory) {
    OnNewDirectory(notification);
  } else if (kind == Notification::kCreated) {
    OnNewFile(notification);
  } else if (kind == Notification::kCopied) {
    OnFileCopied(notification);
  } else if (kind == Notification::kDeleted && directory) {
    OnDirectoryGone(notification);
  } else if (kind == Notification::kDeleted) {
    OnFileGone(notification);
  } else if (kind == Notification::kModified) {
    OnFileModified(notification);
  } else if (kind == Notification::kMoved && notification.names.size() > 1) {
    OnFileRenamed(notification);
  } else if (kind == kLingerDue) {
    OnLingerDue();
  } else if (kind == kLingerEnd) {
    OnLingerEnd(notification);
  } else if (kind == kDescriptorsDue) {
    OnDescriptorsDue();
  } else if (kind == kReleaseDue) {
    OnReleaseDue();
  } else if (kind == kReleasedDue) {
    OnReleasedDue();
  }
}

void FLogCollectorEx::Session::CollectSource(Source& source) {
  std::pair<bool, int> result;
  try {
    result = source.Collect();
  } catch (const boost::thread_interrupted&) {
    Track(source);
    LOG_DEBUG(L"Collection thread interrupted. Keeping the notification for the future.");
    notifications_.PushFront(Modified(source.path()));
    throw;
  } catch (...) {
    Track(source);
    throw;
  }
  Track(source);
  if (result.first) {
    LOG_DEBUG(L"Collection remained unfinished. Keeping the notification for the future.");
    notifications_.PushFront(Modified(source.path()));
    return;
  }
  if (FLogDescriptors::IsShortage(result.second)) {
    WaitForDescriptor(source, FileId{source.device(), source.inode()});
    return;
  }
  StopWaiting(source);
  if (result.second == EACCES) {
    LOG_TRACE_RL(L"Inaccessible log file: '" << source.path() << L"'. Will try later.");
    RetryLater(Modified(source.path()));
    return;
  }
  if (result.second != 0) {
    LOG_TRACE_RL(std::strerror(result.second)
                 << L" (" << result.second << L") when collecting from '" << source.path() << L"'");
    return;
  }
  {
    std::lock_guard<std::mutex> lock(retry_mutex_);
    const auto retry = retries_.find(source.path());
    if (retry != retries_.end() && !retry->second.scheduled) retries_.erase(retry);
  }
  if (source.HoldsCutLine()) ScheduleCutLineCheck(source.path(), source.CutLineDue());
  TakeTurn(source);
}

void FLogCollectorEx::Session::WaitForDescriptor(Source& source, const FileId& id) {
  LOG_DEBUG(L"No file descriptor for '" << source.path() << L"'. It waits for one.");
  descriptor_refused_ = true;
  if (!source.waiting()) {
    source.set_waiting(true);
    ++wait_count_;
    wait_queue_.push_back(id);
    FLogDescriptors::Process().Wait(this, source.waiting_path());
  }
  // Tried once the notifications queued now are handled: idle sources may give theirs up.
  if (QueueDescriptorsDue()) PostCollectionTask();
}

bool FLogCollectorEx::Session::QueueDescriptorsDue() {
  if (descriptors_due_queued_) return false;
  descriptors_due_queued_ = true;
  notifications_.PushBack(Notification({std::wstring()}, kDescriptorsDue, 0, -1));
  return true;
}

void FLogCollectorEx::Session::StopWaiting(Source& source) {
  if (!source.waiting()) return;
  FLogDescriptors::Process().Done(this, source.waiting_path());
  source.set_waiting(false);
  --wait_count_;
}

void FLogCollectorEx::Session::Track(Source& source) {
  if (source.indexed()) {
    if (source.IsOpen() && source.index_key() == source.changed()) return;
    Untrack(source);
  }
  if (!source.IsOpen()) return;
  by_change_.emplace(source.changed(), &source);
  source.set_index(true, source.changed());
}

void FLogCollectorEx::Session::Untrack(Source& source) {
  if (!source.indexed()) return;
  by_change_.erase(std::make_pair(source.index_key(), &source));
  source.set_index(false, std::chrono::steady_clock::time_point());
}

void FLogCollectorEx::Session::TakeTurn(Source& source) {
  if (!source.IsOpen() || FLogDescriptors::Process().Wanted() == 0) return;
  const FLogDescriptors::Holder holder{source.changed(), source.opened()};
  if (!FLogDescriptors::MayGiveUp(holder, std::chrono::steady_clock::now()) || !source.Release()) return;
  Untrack(source);
  ScheduleOnce(released_check_scheduled_, kReleasedDue, kReleasedCheck);
  if (wait_count_ != 0) QueueDescriptorsDue();
}

std::size_t FLogCollectorEx::Session::ReleaseIdle(std::size_t wanted) {
  wanted = std::min(wanted, kMaxReleases);
  if (wanted == 0 || by_change_.empty()) return 0;
  std::vector<Source*> open;
  std::vector<FLogDescriptors::Holder> holders;
  open.reserve(by_change_.size());
  holders.reserve(by_change_.size());
  for (const auto& entry : by_change_) {
    open.push_back(entry.second);
    holders.push_back(FLogDescriptors::Holder{entry.first, entry.second->opened()});
  }
  std::size_t released = 0;
  for (const std::size_t i : FLogDescriptors::TurnOrder(holders, std::chrono::steady_clock::now())) {
    if (released == wanted) break;
    Source& source = *open[i];
    if (!source.Release()) continue;
    Untrack(source);
    ++released;
  }
  if (released != 0) {
    LOG_DEBUG(L"Closed " << released << L" idle log files of channel <" << channel()
                         << L"> for files that wait for a descriptor.");
    ScheduleOnce(released_check_scheduled_, kReleasedDue, kReleasedCheck);
  }
  return released;
}

void FLogCollectorEx::Session::AskOthersToRelease() {
  std::lock_guard<std::mutex> lock(SessionsMutex());
  for (Session* session : Sessions()) {
    if (session != this) {
      session->ScheduleOnce(session->release_scheduled_, kReleaseDue, std::chrono::milliseconds(0));
    }
  }
}

void FLogCollectorEx::Session::OnReleaseDue() {
  const std::size_t wanted = FLogDescriptors::Process().Wanted();
  if (wanted != 0) ReleaseIdle(wanted);
}

void FLogCollectorEx::Session::OnReleasedDue() {
  std::vector<FileId> changed;
  bool released = false;
  for (const auto& entry : sources_) {
    const Source& source = *entry.second;
    if (source.IsOpen() || !source.released()) continue;
    released = true;
    if (source.ChangedSinceRelease()) changed.push_back(entry.first);
  }
  for (const FileId& id : changed) {
    const auto it = sources_.find(id);
    if (it != sources_.end()) Collect(it, it->second->path());
  }
  if (released) ScheduleOnce(released_check_scheduled_, kReleasedDue, kReleasedCheck);
}

void FLogCollectorEx::Session::ScheduleDescriptorRetry() {
  ScheduleOnce(descriptor_retry_scheduled_, kDescriptorsDue, kDescriptorRetry);
}

void FLogCollectorEx::Session::ScheduleOnce(bool& scheduled, std::uint32_t kind,
                                            std::chrono::milliseconds delay) {
  std::lock_guard<std::mutex> lock(retry_mutex_);
  if (stopped_ || scheduled) return;
  scheduled = true;
  if (!retry_pool_) retry_pool_.reset(new norvane::ThreadPool(1));
  retry_pool_->Submit(norvane::ThreadPool::DelayedTaskFn(
      [this, &scheduled, kind]() {
        {
          std::lock_guard<std::mutex> lock(retry_mutex_);
          scheduled = false;
          if (stopped_) return;
        }
        notifications_.PushBack(Notification({std::wstring()}, kind, 0, -1));
        PostCollectionTask();
      },
      delay));
}

void FLogCollectorEx::Session::OnDescriptorsDue() {
  descriptors_due_queued_ = false;
  const auto deadline = std::chrono::steady_clock::now() + kRunTime;
  FLogDescriptors& descriptors = FLogDescriptors::Process();
  bool starved = false;
  bool released_last = false;
  while (!wait_queue_.empty()) {
    if (std::chrono::steady_clock::now() > deadline) {
      // The rest after the notifications that came meanwhile.
      descriptors_due_queued_ = true;
      notifications_.PushBack(Notification({std::wstring()}, kDescriptorsDue, 0, -1));
      return;
    }
    const FileId id = wait_queue_.front();
    auto it = sources_.find(id);
    if (it == sources_.end() || !it->second->waiting()) {
      wait_queue_.pop_front();
      continue;
    }
    if (descriptors.held() >= descriptors.Share()) {
      if (ReleaseIdle(wait_count_) == 0) {
        starved = true;
        break;
      }
      released_last = true;
    }
    wait_queue_.pop_front();
    descriptor_refused_ = false;
    {
      struct Retrying {
        bool& flag;
        ~Retrying() { flag = false; }
      } retrying{retrying_ = true};
      Collect(it, it->second->path());
    }
    it = sources_.find(id);
    if (!descriptor_refused_ || it == sources_.end() || !it->second->waiting()) {
      released_last = false;
      continue;
    }
    // Still none: it keeps its turn. Descriptors given up a moment ago that could not be had are taken
    // by the rest of the process: the files after it would find none either.
    wait_queue_.push_front(id);
    if (released_last || ReleaseIdle(wait_count_) == 0) {
      starved = true;
      break;
    }
    released_last = true;
  }
  if (starved) AskOthersToRelease();
  if (!wait_queue_.empty()) {
    ScheduleDescriptorRetry();
  } else if (descriptors.shortage_reported()) {
    // A quiet session has no step of its own that would tell the shortage's end.
    ScheduleOnce(quiet_check_scheduled_, kDescriptorsDue, FLogDescriptors::kQuietTime + kDescriptorRetry);
  }
}

void FLogCollectorEx::Session::RetryLater(Notification notification) {
  if (notification.names.empty()) return;
  std::lock_guard<std::mutex> lock(retry_mutex_);
  if (stopped_) return;
  Retry& retry = retries_[notification.names.front()];
  if (retry.scheduled) return;
  retry.delay = retry.delay.count() == 0 ? kFirstRetry : std::min(retry.delay * 2, kLastRetry);
  retry.scheduled = true;
  if (!retry_pool_) retry_pool_.reset(new norvane::ThreadPool(1));
  retry_pool_->Submit(
      norvane::ThreadPool::DelayedTaskFn([this, notification]() { OnRetryDue(notification); }, retry.delay));
}

void FLogCollectorEx::Session::ScheduleCutLineCheck(const std::wstring& path,
                                                    std::chrono::steady_clock::time_point due) {
  std::lock_guard<std::mutex> lock(retry_mutex_);
  if (stopped_) return;
  if (!cut_line_timer_) {
    cut_line_timer_.reset(new FLogRetryTimer);
    cut_line_timer_->Start();
  }
  cut_line_timer_->Schedule(WideToUtf8(path), due, [this, path] {
    {
      std::lock_guard<std::mutex> lock(retry_mutex_);
      if (stopped_) return;
    }
    notifications_.PushBack(Modified(path));
    PostCollectionTask();
  });
}

void FLogCollectorEx::Session::OnRetryDue(const Notification& notification) {
  {
    std::lock_guard<std::mutex> lock(retry_mutex_);
    if (stopped_) return;
    const auto retry = retries_.find(notification.names.front());
    if (retry != retries_.end()) retry->second.scheduled = false;
  }
  notifications_.PushBack(notification);
  PostCollectionTask();
}

// ---- Sources ----

bool FLogCollectorEx::Session::Identify(const std::wstring& path, FileId& id) {
  struct stat info;
  if (::stat(WideToUtf8(path).c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  id = FileId{info.st_dev, info.st_ino};
  return true;
}

std::vector<FLogCollectorEx::Session::FileId> FLogCollectorEx::Session::SourcesAt(
    const std::wstring& path) const {
  std::vector<FileId> ids;
  const auto range = by_path_.equal_range(std::hash<std::wstring>()(path));
  for (auto entry = range.first; entry != range.second; ++entry) {
    const auto it = sources_.find(entry->second);
    if (it != sources_.end() && it->second->path() == path) ids.push_back(entry->second);
  }
  return ids;
}

void FLogCollectorEx::Session::IndexPath(const FileId& id, const std::wstring& path, bool add) {
  const std::size_t hash = std::hash<std::wstring>()(path);
  if (add) {
    by_path_.emplace(hash, id);
    return;
  }
  const auto range = by_path_.equal_range(hash);
  for (auto entry = range.first; entry != range.second; ++entry) {
    if (entry->second == id) {
      by_path_.erase(entry);
      return;
    }
  }
}

void FLogCollectorEx::Session::RenameSource(SourceMap::iterator it, const std::wstring& path) {
  IndexPath(it->first, it->second->path(), false);
  it->second->Rename(path);
  IndexPath(it->first, path, true);
}

FLogCollectorEx::Session::SourceMap::iterator FLogCollectorEx::Session::AddSource(
    std::unique_ptr<Source> source) {
  const FileId id{source->device(), source->inode()};
  const auto added = sources_.emplace(id, std::move(source));
  if (added.second) {
    IndexPath(id, added.first->second->path(), true);
    Track(*added.first->second);
  }
  return added.first;
}

FLogCollectorEx::Session::SourceMap::iterator FLogCollectorEx::Session::CreateSource(
    const std::wstring& path, FileBookmarkMap* stored) {
  try {
    const auto it = AddSource(std::unique_ptr<Source>(new Source(path, *this, *stored)));
    // Counted at once with the other files that wait, before the first try.
    if (!it->second->IsOpen() && FLogDescriptors::IsShortage(it->second->open_error())) {
      WaitForDescriptor(*it->second, it->first);
    }
    return it;
  } catch (const Source::FileSlippedOutException& e) {
    LOG_DEBUG(L"File '" << e.path() << L"' suddenly disappeared.");
  } catch (const std::exception& e) {
    keep_unclaimed_ = true;
    LOG_ERROR_RL(L"Unable to process an incoming file: '" << path << L"'" << e.what());
  }
  return sources_.end();
}

FLogCollectorEx::Session::SourceMap::iterator FLogCollectorEx::Session::CreateSourceAt(
    const std::wstring& path, std::int64_t offset, bool from_end) {
  try {
    return AddSource(std::unique_ptr<Source>(new Source(path, *this, Source::SeekSpec{offset, from_end})));
  } catch (const Source::FileSlippedOutException& e) {
    LOG_DEBUG(L"File '" << e.path() << L"' suddenly disappeared.");
  } catch (const std::exception& e) {
    LOG_ERROR_RL(L"Unable to process an incoming file: '" << path << L"'" << e.what());
  }
  return sources_.end();
}

FLogCollectorEx::Session::SourceMap::iterator FLogCollectorEx::Session::NewSource(const std::wstring& path) {
  if (!SettleFormerFiles(path)) {
    // Its start is told by where that reading ends.
    LOG_DEBUG(L"'" << path << L"' took the name of a deleted file that is still being read. Looking at it "
                   << L"once that file is read to its end.");
    notifications_.PushFront(Modified(path));
    return sources_.end();
  }
  Source* original = FindCopyOriginal(path);
  const std::size_t before = sources_.size();
  const auto it = CreateSourceAt(path, 0, false);
  // A file named after a followed one may be its copy: its content decides.
  if (it != sources_.end() && original != nullptr && original != it->second.get()) {
    it->second->StartAsCopyOf(*original);
  } else if (it != sources_.end() && original == nullptr && sources_.size() != before) {
    // A file put in the place of a followed one that went may hold what was read of it.
    std::string replaced = gone_.Take(path);
    if (!replaced.empty()) it->second->ResumeIfHolding(std::move(replaced));
  }
  return it;
}

bool FLogCollectorEx::Session::SettleFormerFiles(const std::wstring& path) {
  bool settled = true;
  for (const FileId& id : SourcesAt(path)) {
    const auto it = sources_.find(id);
    if (it == sources_.end() || it->second->HoldsFileAt(path)) continue;
    // A file renamed is followed under its new name once its rename is handled; a closed source's file is
    // looked for in the directory.
    const bool gone = it->second->IsOpen() ? it->second->IsDeleted()
                                           : FindFile(path.substr(0, path.find_last_of(L'/')), id).empty();
    if (!gone) continue;
    if (!it->second->IsOpen()) {
      if (!DrainAndRemove(it)) settled = false;
      continue;
    }
    // Deleted, it is read on while it grows: where its reading ended is known once a pass finds nothing
    // more, and is remembered for the name.
    const std::int64_t before = it->second->position();
    const bool drained = DrainAndLinger(it);
    const auto left = sources_.find(id);
    if (!drained || (left != sources_.end() && left->second->position() != before)) {
      settled = false;
    } else if (left != sources_.end() && IsValidFileBookmark(left->second->bookmark())) {
      gone_.Remember(path, left->second->bookmark().sourceId);
    }
  }
  return settled;
}

FLogCollectorEx::Session::SourceMap::iterator FLogCollectorEx::Session::InViewSource(
    const std::wstring& path) {
  // A file that has left the view since is only read to its end: it is nobody's copy to wait for.
  return PassesFilter(path) ? NewSource(path) : CreateSourceAt(path, 0, false);
}

void FLogCollectorEx::Session::RemoveSource(SourceMap::iterator it, bool remove_bookmark) {
  const EventBookmark bookmark = it->second->bookmark();
  const std::wstring path = it->second->path();
  const bool freed = it->second->IsOpen();
  StopWaiting(*it->second);
  Untrack(*it->second);
  IndexPath(it->first, it->second->path(), false);
  lingering_.erase(it->first);
  ending_.erase(it->first);
  sources_.erase(it);
  // A descriptor went free: a file that waits for one is tried at once.
  if (freed && wait_count_ != 0) QueueDescriptorsDue();
  if (remove_bookmark && IsValidFileBookmark(bookmark)) {
    gone_.Remember(path, bookmark.sourceId);
    sink_->RemoveBookmark(EventBookmarkKey{bookmark.collectorId, bookmark.sectionId, bookmark.sourceId});
  }
}

// One pass over a source that is read to its end; an interruption leaves it for the next run.
std::pair<bool, int> FLogCollectorEx::Session::CollectDraining(Source& source) {
  source.set_draining(true);
  std::pair<bool, int> result;
  try {
    result = source.Collect();
  } catch (const boost::thread_interrupted&) {
    Track(source);
    notifications_.PushFront(Modified(source.path()));
    throw;
  } catch (...) {
    Track(source);
    throw;
  }
  Track(source);
  return result;
}

bool FLogCollectorEx::Session::DrainAndRemove(SourceMap::iterator it) {
  if (CollectDraining(*it->second).first) return false;
  RemoveSource(it, true);
  return true;
}

FLogCollectorEx::Source* FLogCollectorEx::Session::FindCopyOriginal(const std::wstring& copy_path) {
  // The followed path that is the longest prefix of the copy's name and ends before a punctuation mark; of
  // several sources at that path, the first by file identity. Only the prefixes are looked up.
  std::wstring live = copy_path;
  for (std::size_t size = copy_path.size(); size-- != 0;) {
    live.resize(size);
    if (!IsRotatedCopyName(copy_path, live)) continue;
    const std::vector<FileId> ids = SourcesAt(live);
    if (!ids.empty()) return sources_.find(*std::min_element(ids.begin(), ids.end()))->second.get();
  }
  return nullptr;
}

// ---- Handlers ----
//
// Sources are known by the identity of their file, not by its name: a handler asks which file a path
// names now, since the notifications it handles may lag behind renames and creations that reused the name.

void FLogCollectorEx::Session::Collect(SourceMap::iterator it, const std::wstring& path, bool ending) {
  Source& source = *it->second;
  if (source.path() != path) RenameSource(it, path);
  const bool deleted = source.IsDeleted();
  if (source.draining() && deleted && !source.IsOpen()) {
    lingering_.erase(it->first);
    if (!DrainAndRemove(it)) notifications_.PushFront(Modified(path));
    return;
  }
  if (!deleted || source.IsOpen()) {
    // The name may hold another file now, or none: the file was renamed since, or moved away, or deleted
    // while its writer may still hold it, and is read on through its descriptor.
    std::wstring renamed;
    switch (LocateFollowedFile(it->first.device, it->first.inode, path, &renamed)) {
      case FilePlace::kAtName:
        break;
      case FilePlace::kRenamed:
        RenameSource(it, renamed);
        break;
      case FilePlace::kOutOfView:
        DrainAndLinger(it, ending);
        return;
    }
  }
  // A file out of the section's directories is out of view under any name: one resumed at start where it was
  // last seen, or one a look at such a place found under its new name there.
  if (!PassesFilter(source.path()) || !InScope(current_, source.path())) {
    DrainAndLinger(it, ending);
    return;
  }
  if (source.draining()) {
    // Back in view under a name that passes: followed as before.
    source.set_draining(false);
    lingering_.erase(it->first);
    source.NotePlace(std::wstring());
  }
  CollectSource(source);
}

bool FLogCollectorEx::Session::DrainAndLinger(SourceMap::iterator it, bool ending) {
  Source& source = *it->second;
  const std::int64_t before = source.position();
  const bool first = !source.draining();
  // Where it is now, for a restart to find it (no place once deleted).
  source.NotePlace(source.CurrentPath());
  const std::pair<bool, int> result = CollectDraining(source);
  if (result.first) {
    // The rest is read next: a deleted file is reached by the name it was deleted under.
    notifications_.PushFront(source.IsDeleted() ? Notification({source.path()}, Notification::kDeleted, 0, -1)
                                                : Modified(source.path()));
    return false;
  }
  if (FLogDescriptors::IsShortage(result.second)) {
    WaitForDescriptor(source, it->first);
    return false;
  }
  StopWaiting(source);
  const auto now = std::chrono::steady_clock::now();
  auto linger = lingering_.find(it->first);
  if (first || linger == lingering_.end() || source.position() != before) {
    // Read to its end for now: the source stays until the file has been quiet for a while.
    lingering_[it->first] = now;
    ScheduleLingerCheck();
    return true;
  }
  if (!MayLetGo(linger->second, now)) {
    ScheduleLingerCheck();
    return true;
  }
  if (!ending) {
    // Quiet for the linger time. The source goes once the notifications queued before now are handled: a
    // late one about its file (its rename, handled after its creation found it out of view) would otherwise
    // take the file for a new one and read it again from its start.
    if (ending_.insert(it->first).second) {
      Notification token({std::wstring()}, kLingerEnd, 0, -1);
      token.device = static_cast<std::uint64_t>(it->first.device);
      token.inode = static_cast<std::uint64_t>(it->first.inode);
      notifications_.PushBack(std::move(token));
    }
    return true;
  }
  lingering_.erase(linger);
  RemoveSource(it, true);
  return true;
}

void FLogCollectorEx::Session::OnLingerEnd(const Notification& notification) {
  const FileId id{static_cast<dev_t>(notification.device), static_cast<ino_t>(notification.inode)};
  ending_.erase(id);
  const auto it = sources_.find(id);
  if (it != sources_.end()) Collect(it, it->second->path(), true);
}

void FLogCollectorEx::Session::OnLingerDue() {
  std::vector<FileId> ids;
  for (const auto& entry : lingering_) ids.push_back(entry.first);
  for (const FileId& id : ids) {
    const auto it = sources_.find(id);
    if (it == sources_.end() || !it->second->draining()) {
      lingering_.erase(id);
      continue;
    }
    Collect(it, it->second->path());
  }
}

void FLogCollectorEx::Session::ScheduleLingerCheck() {
  ScheduleOnce(linger_check_scheduled_, kLingerDue, kOutOfViewQuiet);
}

bool FLogCollectorEx::Session::Locate(const Notification& notification, FileId& id,
                                      std::wstring& path) const {
  path = notification.names.back();
  if (notification.inode == 0) return Identify(path, id);
  id = FileId{static_cast<dev_t>(notification.device), static_cast<ino_t>(notification.inode)};
  FileId now;
  if (Identify(path, now) && now == id) return true;
  // Renamed since the notification was made, in the same directory as a rotation does.
  path = FindFile(path.substr(0, path.find_last_of(L'/')), id);
  return !path.empty();
}

void FLogCollectorEx::Session::OnNewFile(const Notification& notification) {
  if (!PassesFilter(notification.names.front())) return;
  LOG_TRACE_RL(L"A new log file came into vision: " << notification.names.front());
  FileId id;
  std::wstring path;
  if (!Locate(notification, id, path)) return;
  auto it = sources_.find(id);
  if (it != sources_.end()) {
    LOG_DEBUG(L"'Source' object for '" << path << L"' already exists");
  } else {
    it = InViewSource(path);
    if (it == sources_.end()) return;
  }
  Collect(it, path);
}

void FLogCollectorEx::Session::OnFileModified(const Notification& notification) {
  const std::wstring& path = notification.names.front();
  FileId id;
  if (!Identify(path, id)) {
    // Gone from this name: what was written before still reaches its source through its descriptor.
    for (const FileId& at : SourcesAt(path)) Collect(sources_.find(at), path);
    return;
  }
  auto it = sources_.find(id);
  if (it == sources_.end()) {
    if (!PassesFilter(path)) return;
    it = NewSource(path);
    if (it == sources_.end()) return;
  }
  Collect(it, path);
}

void FLogCollectorEx::Session::OnFileCopied(const Notification& notification) {
  if (!PassesFilter(notification.names.front())) return;
  FileId id;
  std::wstring path;
  if (!Locate(notification, id, path)) return;
  auto it = sources_.find(id);
  if (it == sources_.end()) {
    LOG_DEBUG(L"Creating a new 'Source' object for '" << path << L"'.");
    it = InViewSource(path);
    if (it == sources_.end()) return;
  }
  Collect(it, path);
}

void FLogCollectorEx::Session::OnFileGone(const Notification& notification) {
  const std::wstring& path = notification.names.front();
  if (PassesFilter(path)) LOG_TRACE_RL(L"A log file went out of vision: " << path);
  DrainDeletedAt(path, notification);
}

void FLogCollectorEx::Session::DrainDeletedAt(const std::wstring& path, const Notification& again) {
  for (const FileId& id : SourcesAt(path)) {
    const auto it = sources_.find(id);
    if (it == sources_.end()) continue;
    // A file still linked under another name was renamed in its directory, and is followed there, or
    // moved out of it, and is read to its end through its descriptor.
    if (!it->second->IsDeleted()) {
      if (!it->second->HoldsFileAt(path)) Collect(it, path);
      continue;
    }
    // Deleted, it is read on through its descriptor while its writer may still write.
    if (it->second->IsOpen()) {
      Collect(it, path);
      continue;
    }
    if (!DrainAndRemove(it)) notifications_.PushFront(again);
  }
}

void FLogCollectorEx::Session::OnFileRenamed(const Notification& notification) {
  const std::wstring& from = notification.names[0];
  const std::wstring& to = notification.names[1];
  const bool from_passes = PassesFilter(from);
  const bool to_passes = PassesFilter(to);
  if (!from_passes && !to_passes) return;
  if (from_passes && !to_passes) {
    LOG_TRACE_RL(L"A log file went out of vision: " << from);
  } else if (!from_passes) {
    LOG_TRACE_RL(L"A new log file came into vision: " << to);
  } else {
    LOG_TRACE_RL(L"Log file renaming detected." << L" From: " << from << L" To: " << to);
  }
  // The file that had the new name was replaced (the rename unlinked it): it is read to its end through its
  // descriptor and goes with its bookmark, as a deleted file does, before the file that took its name is
  // looked at, which may hold what it read.
  DrainDeletedAt(to, Notification({to}, Notification::kDeleted, 0, -1));
  if (notification.inode != 0) {
    const FileId noted{static_cast<dev_t>(notification.device), static_cast<ino_t>(notification.inode)};
    auto it = sources_.find(noted);
    if (it != sources_.end()) {
      Collect(it, to);
      return;
    }
    // Not followed under its old name: new to the session, or in view under its old name but renamed
    // before a pass read it (its creation was handled late, or is still held), so all it holds is
    // unread. Handled late, it may have been renamed again since, in the same directory as a rotation does.
    std::wstring path = to;
    FileId id;
    if (!Identify(to, id) || !(id == noted)) path = FindFile(to.substr(0, to.find_last_of(L'/')), noted);
    if (path.empty()) return;
    it = InViewSource(path);
    if (it != sources_.end()) Collect(it, path);
    return;
  }
  // Without the file noted, the file moved is the one the session last knew under the old name, unless
  // that name still holds it: then a creation handled late took the newer file at the name for the one
  // moved, and the moved one was never followed.
  std::vector<FileId> moved;
  for (const FileId& at : SourcesAt(from)) {
    if (!sources_.find(at)->second->HoldsFileAt(from)) moved.push_back(at);
  }
  for (const FileId& at : moved) Collect(sources_.find(at), to);
  FileId id;
  if (!Identify(to, id)) return;
  if (std::find(moved.begin(), moved.end(), id) != moved.end()) return;
  auto it = sources_.find(id);
  if (it == sources_.end()) {
    if (to_passes) {
      // A file the session did not follow under its old name is new to it.
      it = NewSource(to);
    } else if (moved.empty()) {
      it = CreateSourceAt(to, 0, false);
    } else {
      return;
    }
    if (it == sources_.end()) return;
  }
  Collect(it, to);
}

std::wstring FLogCollectorEx::Session::FindFile(const std::wstring& directory, const FileId& id) {
  return FindFileInDirectory(directory, id.device, id.inode);
}

void FLogCollectorEx::Session::OnNewDirectory(const Notification& notification) {
  LOG_TRACE_RL(L"A new directory came into vision: " << notification.names.front());
  Rescan(notification.IsRescan());
}

void FLogCollectorEx::Session::Rescan(bool changes_lost) {
  if (changes_lost) {
    // A followed file may have been written to, or renamed or moved out of view and written to before,
    // unseen: each is read to its end where it is now, ahead of the files found at the names it left.
    std::vector<FileId> moved_away;
    for (const auto& entry : sources_) {
      const Source& source = *entry.second;
      if (source.IsDeleted()) continue;
      if (source.HoldsFileAt(source.path())) {
        notifications_.PushBack(Modified(source.path()));
        continue;
      }
      const std::wstring& path = source.path();
      const std::wstring now = FindFile(path.substr(0, path.find_last_of(L'/')), entry.first);
      if (now.empty()) {
        moved_away.push_back(entry.first);
        continue;
      }
      Notification moved({path, now}, Notification::kMoved, 0, -1);
      moved.device = static_cast<std::uint64_t>(entry.first.device);
      moved.inode = static_cast<std::uint64_t>(entry.first.inode);
      notifications_.PushBack(std::move(moved));
    }
    for (const FileId& id : moved_away) {
      const auto it = sources_.find(id);
      if (it != sources_.end()) Collect(it, it->second->path());
    }
  }
  const ScanResult files = ScanDirectories();
  for (const auto& file : files) {
    notifications_.PushBack(Notification({Utf8ToWide(file.second)}, Notification::kCreated, 0, -1));
  }
  for (const auto& entry : sources_) {
    if (entry.second->IsDeleted()) {
      notifications_.PushBack(Notification({entry.second->path()}, Notification::kDeleted, 0, -1));
    }
  }
  PostCollectionTask();
}

void FLogCollectorEx::Session::OnDirectoryGone(const Notification& notification) {
  const std::wstring& directory = notification.names.front();
  LOG_TRACE_RL(L"A directory went out of vision: " << directory);
  const std::wstring prefix = directory + L"/";
  std::vector<FileId> inside;
  for (const auto& entry : sources_) {
    if (entry.second->path().compare(0, prefix.size(), prefix) == 0 && entry.second->IsDeleted()) {
      inside.push_back(entry.first);
    }
  }
  for (const FileId& id : inside) {
    const auto it = sources_.find(id);
    if (it == sources_.end()) continue;
    const std::wstring path = it->second->path();
    if (it->second->IsOpen()) {
      Collect(it, path);
      continue;
    }
    if (!DrainAndRemove(it)) notifications_.PushFront(Notification({path}, Notification::kDeleted, 0, -1));
  }
}
