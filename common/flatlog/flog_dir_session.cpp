#include "common/flatlog/flog_dir_session.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <boost/filesystem/operations.hpp>
#include <boost/format.hpp>
#include <boost/thread/thread.hpp>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "common/flatlog/copy_trunc_facilitator.h"
#include "common/flatlog/flog_retry_timer.h"
#include "common/flatlog/flog_thread_pool.h"
#include "common/parsers/event_assembler.h"
#include "common/utils/file_name_filter.h"
#include "common/utils/logger.h"

namespace fs = boost::filesystem;

namespace {

using Notification = DirectoryMonitor::Notification;
using ExNotification = DirectoryMonitorEx::Notification;

std::wstring NameOf(const std::wstring& path) {
  const std::size_t slash = path.find_last_of(L'/');
  return slash == std::wstring::npos ? path : path.substr(slash + 1);
}

// The copy-and-truncate stage speaks the notification kinds of the globbing collector's monitor.
std::uint32_t ToExKind(std::int32_t kind) {
  switch (kind) {
    case Notification::kCreated:
      return ExNotification::kCreated;
    case Notification::kCreatedAndModified:
      return ExNotification::kCopied;
    case Notification::kDeleted:
      return ExNotification::kDeleted;
    case Notification::kModified:
      return ExNotification::kModified;
    case Notification::kMoved:
      return ExNotification::kMoved;
    default:
      return ExNotification::kNone;
  }
}

std::int32_t FromExKind(std::uint32_t kind) {
  switch (kind) {
    case ExNotification::kCreated:
      return Notification::kCreated;
    case ExNotification::kCopied:
      return Notification::kCreatedAndModified;
    case ExNotification::kDeleted:
      return Notification::kDeleted;
    case ExNotification::kModified:
      return Notification::kModified;
    case ExNotification::kMoved:
      return Notification::kMoved;
    default:
      return Notification::kNone;
  }
}

// Whether `copy` is named like a rotated copy of `live`: live's path and a suffix that begins with a
// punctuation character (app.log.1, app.log-20240101).
bool IsCopyName(const std::wstring& copy, const std::wstring& live) {
  if (copy.size() <= live.size() || copy.compare(0, live.size(), live) != 0) return false;
  const wchar_t next = copy[live.size()];
  return next < 128 && std::ispunct(static_cast<int>(next)) && next != L'/';
}

// A path as the file-system path type writes it: quoted, with '&' before every '"' and '&'.
std::wstring Quoted(const std::wstring& path) {
  std::wstring out = L"\"";
  for (wchar_t c : path) {
    if (c == L'"' || c == L'&') out += L'&';
    out += c;
  }
  return out + L"\"";
}

}  // namespace

FLogSession::FLogSession(const std::wstring& name, const Config::Tree& section,
                         std::unique_ptr<const EventAssembler> assembler, DirectoryMonitor* monitor,
                         FLogThreadPool* pool, FLogRetryTimer* timer,
                         std::shared_ptr<EventCollector::EventSink> sink, const std::wstring& base_directory,
                         const Options& options)
    : name_(name),
      channel_(WideToUtf8(name)),
      options_(options),
      sink_(std::move(sink)),
      section_(section),
      settings_(name, section),
      assembler_(std::move(assembler)),
      base_directory_(base_directory),
      monitor_(monitor),
      pool_(pool),
      timer_(timer) {
  settings_.Normalize();
  settings_.Validate();
  // A relative directory is the agent's: it is resolved before it is tested.
  fs::path directory(WideToUtf8(settings_.directory));
  if (directory.is_relative()) directory = fs::path(WideToUtf8(base_directory_)) / directory;
  boost::system::error_code ec;
  if (settings_.directory.empty() || !fs::is_directory(directory, ec)) {
    throw std::runtime_error(
        (boost::format("Invalid path specification in the '%s' key.") % "directory").str());
  }
  directory_ = Utf8ToWide(directory.string());
  filter_ = std::make_unique<FileNameFilter>(settings_.include, settings_.exclude);
}

FLogSession::~FLogSession() {
  try {
    Finalize();
  } catch (...) {
  }
  facilitator_.reset();
}

bool FLogSession::Passes(const std::wstring& path) const { return filter_->IsMatch(NameOf(path)); }

void FLogSession::LoadPreviousSettings() {
  const EventBookmarkValue value =
      sink_->GetBookmark(EventBookmarkKey{kFileCollectorId, channel_, kSettingsBookmarkId});
  const auto section = ParseSettingsBookmark(channel_, value);
  if (!section) return;
  FLogConfig previous(name_, *section);
  static_cast<FLogConfig&>(previous_settings_) = std::move(previous);
}

void FLogSession::StoreSettingsBookmark() {
  const EventBookmark bookmark = MakeSettingsBookmark(channel_, section_);
  sink_->StoreBookmark(EventBookmarkKey{bookmark.collectorId, bookmark.sectionId, bookmark.sourceId},
                       bookmark);
}

void FLogSession::Start() {
  facilitator_.reset();
  facilitator_ = std::make_unique<CopyTruncFacilitator>(
      [this](ExNotification n) {
        OnNotification(Notification(std::move(n.names), FromExKind(n.kind), n.watchDescriptor));
      },
      *filter_, options_.copyTruncHold);
  LoadPreviousSettings();
  // The directory is watched before it is listed, so that nothing that changes in between goes unseen;
  // the monitor's thread starts only after every session has started.
  CopyTruncFacilitator* facilitator = facilitator_.get();
  const FileNameFilter filter_copy = *filter_;
  monitor_->AddDirectory(
      directory_,
      [facilitator](Notification n) {
        const std::uint32_t kind = ToExKind(n.kind);
        facilitator->OnNotification(ExNotification(std::move(n.names), kind, 0, n.watchDescriptor));
      },
      [filter_copy](const std::wstring& file) { return filter_copy.IsMatch(file); }, false);
  LoadExistingFiles();
}

void FLogSession::LoadExistingFiles() {
  ParsedFileBookmarks parsed = ParseFileBookmarks(channel_, sink_->GetBookmarks(kFileCollectorId, channel_));
  bool complete = true;
  const std::multimap<std::int64_t, std::string> files = ScanDirectory(complete);
  for (const auto& file : files) {
    bool failed = false;
    CreateSourceFromBookmarks(file.second, parsed.valid, failed);
    if (failed) complete = false;
  }
  std::vector<EventBookmark> removal = std::move(parsed.invalid);
  if (complete) {
    for (auto& entry : parsed.valid) removal.push_back(std::move(entry.second));
  } else if (!parsed.valid.empty()) {
    LOG_WARNG(L"Not every file of channel <" << name_
                                             << L"> could be looked at; keeping the bookmarks that no file "
                                                L"claimed.");
  }
  sink_->RemoveBookmarks(removal);
  StoreSettingsBookmark();
  if (files.empty()) {
    LOG_WARNG(L"Currently there are no log files passing through the '"
              << L"include" << L"'/'" << L"exclude" << L"' file name filter for channel <" << name_ << L">.");
  }
}

std::multimap<std::int64_t, std::string> FLogSession::ScanDirectory(bool& complete) {
  std::multimap<std::int64_t, std::string> files;
  if (directory_.empty()) return files;
  const std::string directory = WideToUtf8(directory_);
  DIR* dir = ::opendir(directory.c_str());
  if (dir == nullptr) {
    const int error = errno;
    LOG_ERROR(L"Couldn't open directory \"" << directory_ << L"\" error: " << std::strerror(error));
    complete = false;
    return files;
  }
  errno = 0;
  while (dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") {
      errno = 0;
      continue;
    }
    const std::wstring wide = Utf8ToWide(name);
    const fs::path path = fs::path(directory) / name;
    if (!filter_->IsMatch(wide)) {
      errno = 0;
      continue;
    }
    if (entry->d_type != DT_UNKNOWN && entry->d_type != DT_REG) {
      LOG_DEBUG(L"Skipping \"" << wide << L"\"... it's not a regular file. Type is: "
                               << static_cast<int>(entry->d_type));
      errno = 0;
      continue;
    }
    boost::system::error_code ec;
    if (entry->d_type == DT_UNKNOWN) {
      const fs::file_status status = fs::status(path, ec);
      if (ec) {
        LOG_DEBUG(
            Utf8ToWide(fs::filesystem_error("Couldn't retrieve the type of an item.", path, ec).what()));
        errno = 0;
        continue;
      }
      if (status.type() != fs::regular_file) {
        errno = 0;
        continue;
      }
    }
    // A file that vanished meanwhile is passed over: its deletion is seen by the watch.
    const std::time_t time = fs::last_write_time(path, ec);
    if (ec) {
      LOG_DEBUG(L"File " << Quoted(Utf8ToWide(path.string())) << L" vanished while the directory was read.");
      errno = 0;
      continue;
    }
    LOG_DEBUG(L"Found filter matching file " << Quoted(Utf8ToWide(path.string())) << L" : last time: "
                                             << time);
    files.emplace(static_cast<std::int64_t>(time), path.string());
    errno = 0;
  }
  if (errno != 0) {
    const int error = errno;
    LOG_ERROR(L"Error reading directory \"" << Quoted(directory_) << L"\" error: " << std::strerror(error));
    complete = false;
  }
  ::closedir(dir);
  return files;
}

void FLogSession::OnNotification(Notification notification) {
  if (notification.names.empty()) return;

  boost::system::error_code ec;
  if (fs::is_directory(fs::path(WideToUtf8(notification.names[0])), ec)) return;
  if (notification.kind == Notification::kDeleted) {
    notifications_.PushDeletion(notification, filter_.get(), sink_->GetEventStats());
  } else {
    notifications_.PushBack(std::move(notification));
  }
  ScheduleProcessing();
}

void FLogSession::ScheduleProcessing() {
  pool_->Post(std::make_unique<FLogThreadPool::Task>(FLogThreadPool::Task::KeyOf(this),
                                                     [this] { ProcessNotifications(); }));
}

bool FLogSession::ProcessNotifications() {
  {
    std::unique_lock<std::mutex> session_lock(session_mutex_);
    std::unique_lock<std::mutex> collection_lock(collection_mutex_, std::try_to_lock);
    if (!collection_lock.owns_lock()) return true;
    RequeueDueRetries();
    const auto deadline = std::chrono::steady_clock::now() + options_.slice;
    do {
      Notification n;
      if (!notifications_.TryPopFront(n)) break;
      session_lock.unlock();
      {
        // Relocked also when a handler throws, so that the locks unwind in order.
        struct Relock {
          std::unique_lock<std::mutex>& lock;
          ~Relock() {
            if (!lock.owns_lock()) lock.lock();
          }
        } relock{session_lock};
        switch (n.kind) {
          case Notification::kCreated:
            OnFileCreated(n);
            break;
          case Notification::kCreatedAndModified:
            OnFileCreatedAndModified(n);
            break;
          case Notification::kDeleted:
            OnFileDeleted(n);
            break;
          case Notification::kModified:
            OnFileModified(n);
            break;
          case Notification::kMoved:
            OnFileMoved(n);
            break;
          default:
            break;
        }
      }
    } while (std::chrono::steady_clock::now() < deadline);
    if (!notifications_.Empty()) ScheduleProcessing();
    ScheduleRetryTimer();
  }
  // A notification queued while this step held the collection lock found it taken; look once more.
  if (!notifications_.Empty()) ScheduleProcessing();
  return true;
}

void FLogSession::Defer(const std::wstring& path) {
  Deferred& deferred = deferred_[path];
  const int shift = std::min(deferred.attempts, 16);
  const auto wait =
      std::min<std::chrono::milliseconds>(options_.retryFirst * (1LL << shift), options_.retryMax);
  ++deferred.attempts;
  deferred.due = std::chrono::steady_clock::now() + wait;
}

void FLogSession::RequeueDueRetries() {
  const auto now = std::chrono::steady_clock::now();
  for (auto& entry : deferred_) {
    if (entry.second.due > now) continue;
    notifications_.PushBack(Notification({entry.first}, Notification::kModified, 0));
    // The collection of the requeued notification sets the next time, or ends the retries.
    entry.second.due = now + options_.retryMax;
  }
}

void FLogSession::ScheduleRetryTimer() {
  if (deferred_.empty() || timer_ == nullptr) return;
  auto due = deferred_.begin()->second.due;
  for (const auto& entry : deferred_) due = std::min(due, entry.second.due);
  timer_->Schedule(FLogThreadPool::Task::KeyOf(this), due, [this] { ScheduleProcessing(); });
}

FLogSession::Source* FLogSession::FindSource(const std::wstring& path) {
  auto it = sources_.find(NameOf(path));
  return it == sources_.end() ? nullptr : it->second.get();
}

void FLogSession::OnFileCreated(Notification& n) {
  const std::wstring& path = n.names[0];
  if (!Passes(path)) return;
  LOG_TRACE_RL(L"A new log file came into vision: " << path);
  if (Source* source = ReaderForNewFile(path)) CollectSource(source, n);
}

FLogSession::Source::StartPosition FLogSession::CopyStart(const std::wstring& copy_path, const Source* self,
                                                          Source** live_out, bool* unfinished) {
  *live_out = nullptr;
  *unfinished = false;
  Source* live = nullptr;
  for (const auto& entry : sources_) {
    Source* candidate = entry.second.get();
    if (candidate == self || !IsCopyName(copy_path, candidate->path())) continue;
    if (live == nullptr || candidate->path().size() > live->path().size()) live = candidate;
  }
  std::uint64_t position = 0;
  bool replaced = false;
  if (live != nullptr && live->ContentHeldBy(copy_path, &position, &replaced)) {
    LOG_DEBUG(L"'" << copy_path << L"' is a copy of '" << live->path() << L"'. Reading it from byte "
                   << position << L".");
    if (!replaced) *live_out = live;
    return Source::StartPosition::FromBegin(static_cast<std::int64_t>(position));
  }
  if (live != nullptr && live->BeginningHeldBy(copy_path)) {
    *unfinished = true;
    return Source::StartPosition::FromBegin(0);
  }
  LOG_DEBUG(L"'" << copy_path << L"' is no copy of a followed file. Reading it from its start.");
  return Source::StartPosition::FromBegin(0);
}

FLogSession::Source* FLogSession::ReaderForNewFile(const std::wstring& path) {
  Source* named = FindSource(path);
  if (named != nullptr && named->IsFollowedFile(path) && named->ContentHeldBy(path)) return named;
  if (named == nullptr || !named->IsFollowedFile(path)) {
    // The name may have passed from file to file since the notification was made: the readers are filed
    // by where their files are now. A reader is pointed at another file only when its own file has the
    // name no longer: it is never taken from a file that was renamed.
    for (int listing = 0; listing < 3; ++listing) {
      Reconcile();
      named = FindSource(path);
      if (named == nullptr || named->inode() == 0) break;
      if (named->FollowsFileAt(path)) {
        if (named->ContentHeldBy(path)) return named;
        break;
      }
    }
    if (named != nullptr && named->inode() != 0 && !named->FollowsFileAt(path)) return nullptr;
  }
  return SetUpReader(path, named);
}

FLogSession::Source* FLogSession::SetUpReader(const std::wstring& path, Source* named) {
  const std::string narrow = WideToUtf8(path);
  for (int attempt = 0;; ++attempt) {
    struct stat status;
    const bool known = ::stat(narrow.c_str(), &status) == 0;
    // A copy made by a rotation is read from where the reading of the file it copies stopped, however
    // its creation was reported: a slow copy outlasts the hold of a new file, and the creation of a name
    // that was created shortly before is not reported at all.
    Source* live = nullptr;
    bool unfinished = false;
    const Source::StartPosition start = CopyStart(path, named, &live, &unfinished);
    if (unfinished) {
      // Where it starts is told by its end: it is looked at again later.
      LOG_DEBUG(L"'" << path << L"' is a copy of a followed file still being made. Looking at it later.");
      Defer(path);
      return nullptr;
    }
    Source* source = named;
    if (source != nullptr) {
      LOG_DEBUG(L"Resetting the 'Source' object for '" << path << L"'.");
      ResetSource(source, path, start);
    } else {
      LOG_DEBUG(L"Creating a new 'Source' object for '" << path << L"'.");
      source = CreateSource(narrow, start);
    }
    if (source == nullptr) return nullptr;
    if (known && attempt < 3 &&
        (source->device() != static_cast<std::uint64_t>(status.st_dev) ||
         source->inode() != static_cast<std::uint64_t>(status.st_ino))) {
      // The name passed to another file between the look at its content and its opening.
      named = source;
      continue;
    }
    // A copy of what the followed file holds now, made before the file is truncated: the part of it
    // that is not read yet is read from the copy alone.
    if (live != nullptr) live->SkipCopiedContent(*source);
    return source;
  }
}

bool FLogSession::ListFiles(std::map<std::pair<std::uint64_t, std::uint64_t>, std::wstring>& paths) const {
  const std::string directory = WideToUtf8(directory_);
  DIR* dir = ::opendir(directory.c_str());
  if (dir == nullptr) return false;
  errno = 0;
  while (dirent* entry = ::readdir(dir)) {
    const std::wstring name = Utf8ToWide(entry->d_name);
    if (entry->d_type != DT_REG && entry->d_type != DT_UNKNOWN) continue;
    if (name == L"." || name == L".." || !filter_->IsMatch(name)) continue;
    struct stat status;
    const std::string path = directory + "/" + entry->d_name;
    if (::lstat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) continue;
    paths[std::make_pair(static_cast<std::uint64_t>(status.st_dev),
                         static_cast<std::uint64_t>(status.st_ino))] = Utf8ToWide(path);
  }
  const bool complete = errno == 0;
  ::closedir(dir);
  return complete;
}

void FLogSession::Reconcile() {
  // A listing made while files are renamed can miss a file or show one name twice: the directory is
  // listed until two listings agree.
  std::map<std::pair<std::uint64_t, std::uint64_t>, std::wstring> paths;  // by device and inode
  std::map<std::pair<std::uint64_t, std::uint64_t>, std::wstring> previous;
  for (int listing = 0; listing < 5; ++listing) {
    paths.clear();
    if (!ListFiles(paths)) return;
    if (listing > 0 && paths == previous) break;
    previous = paths;
  }

  // A reader already under its file's name keeps it; a reader whose file has another name now takes that
  // name when the file there still holds what it read (a deleted file's inode may have passed to a new
  // file); the others are dropped as deleted. Of two readers of one file the first placed stays.
  SourceMap filed;
  std::vector<std::unique_ptr<Source>> moved;
  std::vector<Source*> renamed;
  for (auto& entry : sources_) {
    std::unique_ptr<Source>& source = entry.second;
    auto found = paths.find(std::make_pair(source->device(), source->inode()));
    if (source->inode() == 0 || (found != paths.end() && found->second == source->path())) {
      filed.emplace(NameOf(source->path()), std::move(source));
    } else {
      moved.push_back(std::move(source));
    }
  }
  for (std::unique_ptr<Source>& source : moved) {
    auto found = paths.find(std::make_pair(source->device(), source->inode()));
    if (found == paths.end() || filed.count(NameOf(found->second)) != 0 ||
        !source->ContentHeldBy(found->second)) {
      LOG_DEBUG(L"'" << source->path() << L"' has left the directory.");
      const EventBookmark& bookmark = source->state().bookmark();
      if (IsValidFileBookmark(bookmark)) {
        sink_->RemoveBookmark(EventBookmarkKey{bookmark.collectorId, bookmark.sectionId, bookmark.sourceId});
      }
      deferred_.erase(source->path());
      continue;
    }
    const std::wstring& path = found->second;
    LOG_DEBUG(L"'" << source->path() << L"' is now '" << path << L"'.");
    auto deferred = deferred_.find(source->path());
    if (deferred != deferred_.end()) {
      const Deferred kept = deferred->second;
      deferred_.erase(deferred);
      deferred_[path] = kept;
    }
    source->Rename(path);
    renamed.push_back(source.get());
    filed.emplace(NameOf(path), std::move(source));
  }
  sources_.swap(filed);

  // A renamed file is read on at once: the notifications of its renames may have been taken back by the
  // deletion of a file that had one of its names later.
  for (Source* source : renamed) {
    Notification n({source->path()}, Notification::kModified, 0);
    CollectSource(source, n);
  }

  // A file without a reader: its creation was not reported (the name was created again within the hold
  // of new files), or its notification was taken by a later file under its name.
  for (const auto& file : paths) {
    bool followed = sources_.count(NameOf(file.second)) != 0;
    for (const auto& entry : sources_) {
      const Source& source = *entry.second;
      if (source.device() == file.first.first && source.inode() == file.first.second) followed = true;
    }
    if (followed) continue;
    // Read at once: a notification queued for its name could be taken back by a later deletion of a
    // file that had the name before.
    if (Source* source = SetUpReader(file.second, nullptr)) {
      Notification n({source->path()}, Notification::kModified, 0);
      CollectSource(source, n);
    }
  }
}

void FLogSession::OnFileCreatedAndModified(Notification& n) {
  const std::wstring& path = n.names[0];
  if (!Passes(path)) return;
  if (Source* source = ReaderForNewFile(path)) CollectSource(source, n);
}

void FLogSession::OnFileModified(Notification& n) {
  const std::wstring& path = n.names[0];
  if (!Passes(path)) return;
  Source* source = FindSource(path);
  if (source == nullptr) source = ReaderForNewFile(path);
  if (source != nullptr) CollectSource(source, n);
}

void FLogSession::OnFileDeleted(Notification& n) {
  const std::wstring& path = n.names[0];
  if (Passes(path)) LOG_TRACE_RL(L"A log file went out of vision: " << path);
  deferred_.erase(path);
  auto it = sources_.find(NameOf(path));
  if (it == sources_.end()) return;
  // A reader made after the deletion follows the file that has the name now.
  if (it->second->FollowsFileAt(path)) return;
  if (it->second->inode() != 0) {
    // The deletion may concern a file that had the name before the reader's file took it: the readers
    // of files that are gone are dropped, the others filed by where their files are now.
    Reconcile();
    return;
  }
  const EventBookmark& bookmark = it->second->state().bookmark();
  if (IsValidFileBookmark(bookmark)) {
    sink_->RemoveBookmark(EventBookmarkKey{bookmark.collectorId, bookmark.sectionId, bookmark.sourceId});
  }
  sources_.erase(it);
}

void FLogSession::OnFileMoved(Notification& n) {
  if (n.names.size() < 2) return;
  const std::wstring from = n.names[0];
  const std::wstring to = n.names[1];
  const bool a = Passes(from);
  const bool b = Passes(to);
  if (a && !b) {
    LOG_TRACE_RL(L"A log file went out of vision: " << from);
    // What was written before the rename is still read, from the file's new name. A reader that follows
    // the file under the old name now was made after the rename.
    Source* source = FindSource(from);
    if (source != nullptr && source->FollowsFileAt(from)) return;
    if (source != nullptr) {
      source->Rename(to);
      Notification last({to}, Notification::kModified, 0);
      CollectSource(source, last);
      deferred_.erase(source->path());
    }
    Notification deletion({from}, Notification::kDeleted, 0);
    OnFileDeleted(deletion);
  } else if (b && !a) {
    LOG_TRACE_RL(L"A new log file came into vision: " << to);
    Notification creation({to}, Notification::kCreated, 0);
    OnFileCreated(creation);
  } else if (a && b) {
    LOG_TRACE_RL(L"Log file renaming detected." << L" From: " << from << L" To: " << to);
    auto it = sources_.find(NameOf(from));
    if (it == sources_.end() || !it->second->IsFollowedFile(to) || it->second->FollowsFileAt(from) ||
        sources_.count(NameOf(to)) != 0) {
      // The names have passed on since the rename (or the renamed file's creation was never reported):
      // the readers are filed by where their files are now, and a renamed file without one gets one. A
      // reader under the new name is dropped only when its file is gone (replaced by the rename), not
      // when it has moved on.
      Reconcile();
      Notification last({to}, Notification::kModified, 0);
      if (Source* source = ReaderForNewFile(to)) CollectSource(source, last);
      return;
    }
    std::unique_ptr<Source> source = std::move(it->second);
    sources_.erase(it);
    // The same file under a new name: it is read on from where it stopped.
    source->Rename(to);
    sources_.erase(NameOf(to));
    auto deferred = deferred_.find(from);
    if (deferred != deferred_.end()) {
      deferred_[to] = deferred->second;
      deferred_.erase(from);
    }
    Source* moved = AddSource(std::move(source));
    Notification last({to}, Notification::kModified, 0);
    CollectSource(moved, last);
  }
}

FLogSession::Source* FLogSession::AddSource(std::unique_ptr<Source> source) {
  const std::wstring name = NameOf(source->path());
  auto inserted = sources_.emplace(name, std::move(source));
  return inserted.first->second.get();
}

FLogSession::Source* FLogSession::CreateSource(const std::string& path, Source::StartPosition start) {
  const std::wstring wide = Utf8ToWide(path);
  try {
    return AddSource(std::make_unique<Source>(wide, *this, start));
  } catch (const Source::FileSlippedOutException& e) {
    LOG_DEBUG(L"File '" << e.path() << L"' suddenly disappeared.");
  } catch (const std::exception& e) {
    LOG_ERROR_RL(L"Unable to process an incoming file: '" << Quoted(wide) << L"'" << e.what());
  }
  return nullptr;
}

FLogSession::Source* FLogSession::CreateSourceFromBookmarks(const std::string& path,
                                                            FileBookmarkMap& bookmarks, bool& failed) {
  const std::wstring wide = Utf8ToWide(path);
  try {
    return AddSource(std::make_unique<Source>(wide, *this, bookmarks));
  } catch (const Source::FileSlippedOutException& e) {
    LOG_DEBUG(L"File '" << e.path() << L"' suddenly disappeared.");
  } catch (const std::exception& e) {
    boost::system::error_code ec;
    if (fs::exists(fs::path(path), ec)) failed = true;
    LOG_ERROR_RL(L"Unable to process an incoming file: '" << Quoted(wide) << L"'" << e.what());
  }
  return nullptr;
}

void FLogSession::ResetSource(Source* source, const std::wstring& path, Source::StartPosition start) {
  try {
    source->Reset(path, start);
  } catch (const Source::FileSlippedOutException& e) {
    LOG_DEBUG(L"File '" << e.path() << L"' suddenly disappeared.");
  } catch (const std::exception& e) {
    LOG_ERROR_RL(L"File '" << path << L": " << e.what());
  }
}

void FLogSession::CollectSource(Source* source, Notification& n) {
  Source::CollectResult result;
  try {
    result = source->Collect(options_.slice);
  } catch (const boost::thread_interrupted&) {
    LOG_DEBUG(L"Collection thread interrupted. Keeping the notification for the future.");
    n.kind = Notification::kModified;
    notifications_.PushFront(std::move(n));
    throw;
  }
  if (result.unfinished) {
    LOG_DEBUG(L"Collection remained unfinished. Keeping the notification for the future.");
    n.kind = Notification::kModified;
    notifications_.PushFront(std::move(n));
    return;
  }
  if (result.more) {
    // A file written faster than a pass can read it: the rest waits behind the notifications that came
    // meanwhile (renames of the file above all), which must be handled in their order.
    n.kind = Notification::kModified;
    n.names.resize(1);
    n.names[0] = source->path();
    notifications_.PushBack(std::move(n));
    return;
  }
  if (result.error == EACCES) {
    // Tried again later, with a growing wait, while the session's other files go on.
    LOG_TRACE_RL(L"Inaccessible log file: '" << source->path() << L"'. Will try later.");
    Defer(source->path());
    return;
  }
  deferred_.erase(source->path());
  if (result.error != 0) {
    LOG_TRACE_RL(Utf8ToWide(std::strerror(result.error))
                 << L" (" << result.error << L") when collecting from '" << source->path() << L"'");
  }
}

void FLogSession::Finalize() {
  LOG_DEBG2(L"Finalizing session.");
  std::unique_lock<std::mutex> session_lock(session_mutex_);
  std::unique_lock<std::mutex> collection_lock(collection_mutex_, std::try_to_lock);
  if (!collection_lock.owns_lock()) return;
  Notification n;
  while (notifications_.TryPopFront(n)) {
    session_lock.unlock();
    if (n.kind == Notification::kDeleted) OnFileDeleted(n);
    session_lock.lock();
  }
  deferred_.clear();
}
