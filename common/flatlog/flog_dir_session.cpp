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

#include "common/flatlog/copy_start.h"
#include "common/flatlog/copy_trunc_facilitator.h"
#include "common/flatlog/flog_descriptors.h"
#include "common/flatlog/flog_file_place.h"
#include "common/flatlog/flog_retry_timer.h"
#include "common/flatlog/flog_stream.h"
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

// The files out of view are looked at every check interval, until each has been quiet for long enough
// (MayLetGo).
constexpr std::chrono::milliseconds kLingerCheck(500);
// How often files that wait for a descriptor are tried: a raised limit is noticed no later.
constexpr std::chrono::milliseconds kDescriptorRetry(1000);
// While files wait for a descriptor, the readers are looked at every idle check for those whose turn it is
// to give their descriptors up (FLogDescriptors::TurnOrder).
constexpr std::chrono::milliseconds kIdleCheck(1000);
// The files of closed readers are looked at (their size and time) every closed check, a share of them at a
// time, each of them once per cycle of that many checks.
constexpr std::chrono::milliseconds kClosedCheck(1000);
constexpr std::size_t kClosedCycle = 30;

// On the monitor's thread: notes which file the name a file was created or moved under holds now, so that
// the handler, which may run after the name was reused, knows the file meant.
void NoteFile(ExNotification& n) {
  if (n.names.empty() || (n.kind != ExNotification::kCreated && n.kind != ExNotification::kMoved)) return;
  struct stat status;
  if (::stat(WideToUtf8(n.names.back()).c_str(), &status) == 0 && S_ISREG(status.st_mode)) {
    n.device = static_cast<std::uint64_t>(status.st_dev);
    n.inode = static_cast<std::uint64_t>(status.st_ino);
  }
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

// Whether a copy of a rotation may be named by a followed file's path and a suffix that begins with the
// character (app.log.1, app.log-20240101): a punctuation character.
bool BeginsCopySuffix(wchar_t c) { return c < 128 && std::ispunct(static_cast<int>(c)) && c != L'/'; }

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
  event_marker_ = CompileEventMarker(settings_.eventMarker);
}

FLogSession::~FLogSession() {
  try {
    Finalize();
  } catch (...) {
  }
  facilitator_.reset();
  FLogDescriptors::Process().Forget(this);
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
        Notification out(std::move(n.names), FromExKind(n.kind), n.watchDescriptor);
        out.device = n.device;
        out.inode = n.inode;
        OnNotification(std::move(out));
      },
      *filter_, options_.copyTruncHold);
  LoadPreviousSettings();
  // The directory is watched before it is listed, so that nothing that changes in between goes unseen;
  // the monitor's thread starts only after every session has started.
  CopyTruncFacilitator* facilitator = facilitator_.get();
  const FileNameFilter filter_copy = *filter_;
  monitor_->AddDirectory(
      directory_,
      [this, facilitator](Notification n) {
        if (n.watchDescriptor < 0 && n.kind == Notification::kModified && n.names.size() == 1 &&
            n.names[0] == directory_) {
          notifications_.PushBack(Notification({directory_}, Notification::kNone, -1));
          ScheduleProcessing();
          return;
        }
        ExNotification ex(std::move(n.names), ToExKind(n.kind), 0, n.watchDescriptor);
        NoteFile(ex);
        facilitator->OnNotification(std::move(ex));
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
  if (!parsed.valid.empty()) ResumeAtPlaces(parsed.valid);
  if (!parsed.valid.empty()) ResumeOutOfView(parsed.valid);
  // A file that could not be looked at resumes from its bookmark once it is opened, under whatever name.
  if (!complete) unclaimed_ = parsed.valid;
  if (complete) claimed_.clear();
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
  if (!waiting_.empty()) {
    FLogDescriptors::Process().Report();
    ScheduleProcessing();
  }
  if (files.empty()) {
    LOG_WARNG(L"Currently there are no log files passing through the '"
              << L"include" << L"'/'" << L"exclude" << L"' file name filter for channel <" << name_ << L">.");
  }
}

void FLogSession::ResumeOutOfView(const FileBookmarkMap& bookmarks) {
  const std::string directory = WideToUtf8(directory_);
  DIR* dir = ::opendir(directory.c_str());
  if (dir == nullptr) return;
  std::vector<std::wstring> paths;
  while (dirent* entry = ::readdir(dir)) {
    const std::wstring name = Utf8ToWide(entry->d_name);
    if (name == L"." || name == L".." || filter_->IsMatch(name)) continue;
    if (entry->d_type != DT_REG && entry->d_type != DT_UNKNOWN) continue;
    paths.push_back(directory_ + L"/" + name);
  }
  ::closedir(dir);
  for (const std::wstring& path : paths) {
    norvane::flogifstream bytes;
    bytes.Open(path, 0, norvane::kFlogBytes);
    if (!bytes) continue;
    bytes.seekg(0, std::ios_base::end);
    const std::streamoff size = bytes.tellg();
    bytes.clear();
    const std::uint64_t head_crc = ReadHeadCrc(bytes);
    auto found = FindFileBookmark(bookmarks, head_crc, bytes);
    if (!found.first && head_crc != 0) found = FindFileBookmark(bookmarks, 0, bytes);
    if (!found.first || found.second == 0 || size < 0 || found.second >= static_cast<std::uint64_t>(size)) {
      continue;
    }
    // Its stored row goes with the unclaimed ones: the reader stores its own as it reads.
    std::unique_ptr<Source> source;
    try {
      source = std::make_unique<Source>(
          path, *this, Source::StartPosition::FromBegin(static_cast<std::int64_t>(found.second)));
    } catch (const std::exception&) {
      continue;
    }
    LOG_DEBUG(L"'" << path << L"' left the view before it was read to its end. Reading it from byte "
                   << found.second << L".");
    Source* added = AddSource(std::move(source));
    lingering_.emplace(IdOf(*added), std::chrono::steady_clock::now());
    Notification n({added->path()}, Notification::kModified, 0);
    n.device = added->device();
    n.inode = added->inode();
    OnNotification(std::move(n));
  }
}

void FLogSession::ResumeAtPlaces(FileBookmarkMap& bookmarks) {
  for (const BookmarkAtPlace& found : TakeBookmarksAtPlaces(bookmarks)) {
    std::unique_ptr<Source> source;
    try {
      source = std::make_unique<Source>(
          found.path, *this, Source::StartPosition::FromBegin(static_cast<std::int64_t>(found.position)));
    } catch (const std::exception& e) {
      LOG_DEBUG(L"'" << found.path << L"', last seen out of view, cannot be read on: " << e.what());
      continue;
    }
    // Back in the directory by now, it was found there: the row goes with the unclaimed ones.
    if (FindSource(IdOf(*source)) != nullptr) {
      bookmarks.emplace(ParseHexField(found.row.sourceId, 0, 16), found.row);
      continue;
    }
    LOG_DEBUG(L"'" << found.path << L"' was out of view when the agent stopped. Reading it on from byte "
                   << found.position << L".");
    source->TakeOverRow(found.row);
    source->NotePlace(found.path);
    Source* added = AddSource(std::move(source));
    lingering_.emplace(IdOf(*added), std::chrono::steady_clock::now());
    Notification n({added->path()}, Notification::kModified, 0);
    n.device = added->device();
    n.inode = added->inode();
    OnNotification(std::move(n));
  }
}

void FLogSession::NotePlacesAtStop() {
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
  // Nothing finds a deleted file again: its reader goes with its bookmark.
  for (const FileId& id : deleted) RemoveSource(id, true);
}

bool FLogSession::InDirectory(const std::wstring& path) const {
  std::wstring directory = directory_;
  while (directory.size() > 1 && directory.back() == L'/') directory.pop_back();
  const std::size_t slash = path.find_last_of(L'/');
  if (slash == std::wstring::npos) return false;
  return slash == 0 ? directory == L"/" : path.compare(0, slash, directory) == 0 && directory.size() == slash;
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
    if (!cut_lines_.empty()) RequeueDueCutLines();
    if (!lingering_.empty() && std::chrono::steady_clock::now() >= next_linger_check_) OnLingerDue();
    if (!open_by_change_.empty() && std::chrono::steady_clock::now() >= idle_due_) CloseIdleReaders();
    if (!closed_.empty() && std::chrono::steady_clock::now() >= closed_due_) CheckClosedReaders();
    if (!waiting_.empty() && std::chrono::steady_clock::now() >= descriptors_due_) RetryWaitingFiles();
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
          case Notification::kNone:
            if (n.inode != 0) {
              OnLingerEnd(n);
            } else if (n.watchDescriptor < 0) {
              RereadAll();
            }
            break;
          default:
            break;
        }
      }
    } while (std::chrono::steady_clock::now() < deadline);
    FLogDescriptors::Process().Report();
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

void FLogSession::WaitForDescriptor(const std::wstring& path, const Waiting& waiting) {
  LOG_DEBUG(L"No file descriptor for " << Quoted(path) << L". It waits for one.");
  if (waiting_.empty()) descriptors_due_ = std::chrono::steady_clock::now() + kDescriptorRetry;
  const auto it = waiting_.find(path);
  // A file keeps its place in the line.
  const std::uint64_t turn = it != waiting_.end() ? it->second.turn : next_turn_++;
  Waiting& entry = waiting_[path];
  std::string gone = std::move(entry.gone);
  entry = waiting;
  entry.turn = turn;
  if (entry.reader.inode == 0 && !entry.atStart) {
    // However many files go and wait at once, each keeps what it may resume from.
    std::string taken = gone_.Take(path);
    entry.gone = !taken.empty() ? std::move(taken) : std::move(gone);
  }
  wait_order_[turn] = path;
  FLogDescriptors::Process().Wait(this, path);
}

void FLogSession::RetryWaitingFiles() {
  const auto start = std::chrono::steady_clock::now();
  descriptors_due_ = start + kDescriptorRetry;
  // One file after another in the order they came to wait, until one finds no descriptor: the files after
  // it would find none either.
  auto next = wait_order_.begin();
  while (next != wait_order_.end()) {
    if (std::chrono::steady_clock::now() - start >= options_.slice) {
      // The rest in the next step, after the notifications that came meanwhile.
      descriptors_due_ = std::chrono::steady_clock::now();
      ScheduleProcessing();
      break;
    }
    const std::uint64_t turn = next->first;
    const std::wstring path = next->second;
    wait_order_.erase(next);
    const auto it = waiting_.find(path);
    if (it == waiting_.end() || it->second.turn != turn) {
      next = wait_order_.upper_bound(turn);
      continue;
    }
    const Waiting waiting = it->second;
    waiting_.erase(it);
    struct Retrying {
      bool& flag;
      ~Retrying() { flag = false; }
    } retrying{retrying_ = true};
    if (waiting.reader.inode != 0) {
      if (Source* source = FindSource(waiting.reader)) Collect(source, source->path());
    } else if (waiting.atStart) {
      // Gone from its name meanwhile: a rename into view makes it a new file. Another file under the name
      // came after the start, and is read from its start.
      FileId id;
      bool failed = false;
      if (Identify(path, id)) {
        Waiting found = waiting;
        if (!(id == waiting.found)) found.size = 0;
        CreateSourceFromBookmarks(WideToUtf8(path), unclaimed_, failed, &found);
      }
    } else {
      if (!waiting.gone.empty()) gone_.Remember(path, waiting.gone);
      FileId id;
      if (Identify(path, id) && FindSource(id) == nullptr) {
        if (Source* source = NewReader(path)) Collect(source, path);
      }
    }
    const auto again = waiting_.find(path);
    if (again != waiting_.end()) {
      // Still none: it keeps its turn, and the files after it would find none either.
      wait_order_.erase(again->second.turn);
      again->second.turn = turn;
      wait_order_[turn] = path;
      break;
    }
    FLogDescriptors::Process().Done(this, path);
    next = wait_order_.upper_bound(turn);
  }
}

bool FLogSession::EnsureOpen(Source* source, const std::wstring& path) {
  if (source->IsOpen()) {
    if (source->path() != path) RenameSource(source, path);
    return true;
  }
  const FileId id = IdOf(*source);
  // Where its file is now: at the name given, at its own, else wherever the directory holds it. Told
  // without a descriptor of the share, so that a file renamed, replaced or deleted while its reader was
  // closed is known as such also while files wait: the reader of a file that went leaves its bookmark to
  // the file that takes its name.
  std::wstring at;
  if (source->FollowsFileAt(path)) {
    at = path;
  } else if (source->FollowsFileAt(source->path())) {
    at = source->path();
  } else {
    at = FindFile(id);
    if (at.empty()) {
      LOG_DEBUG(L"'" << source->path()
                     << L"' left the directory while its reader was closed. It is no longer " << L"read.");
      RemoveSource(id, true);
      return false;
    }
  }
  if (at != source->path()) {
    // Under another name, a file of the same identity that does not hold what was read is a new file that
    // took the identity of the reader's, deleted meanwhile: the reader goes, and that file is looked at as
    // one no reader follows. (Under its own name, such a file is read from its start, as a file truncated
    // and written again is.)
    bool held = true;
    int error = source->CheckContentAt(at, &held);
    // Renamed again since it was found there (the name holds another file or none): it is looked for once
    // more, so that the reader takes no name its file does not have.
    for (int tries = 0; tries < 3 && (error == ESTALE || error == ENOENT || error == ENOTDIR); ++tries) {
      at = FindFile(id);
      if (at.empty()) break;
      if (at == source->path()) {
        // Back under its own name.
        error = 0;
        held = true;
        break;
      }
      error = source->CheckContentAt(at, &held);
    }
    if (at.empty()) {
      LOG_DEBUG(L"'" << source->path()
                     << L"' left the directory while its reader was closed. It is no longer " << L"read.");
      RemoveSource(id, true);
      return false;
    }
    if (error == ESTALE || error == ENOENT || error == ENOTDIR) {
      // Still moving: the notifications of its renames look again.
      LOG_DEBUG(L"'" << source->path() << L"' was renamed while its reader was opened again.");
      return false;
    }
    if (error == 0 && !held) {
      LOG_DEBUG(L"'" << source->path() << L"' was deleted while its reader was closed; '" << at
                     << L"' is another file. It is no longer read.");
      RemoveSource(id, true);
      notifications_.PushBack(Notification({at}, Notification::kModified, 0));
      return false;
    }
    RenameSource(source, at);
  }
  const int error = ReopenSource(source, source->path());
  if (error == 0) {
    closed_.erase(id);
    Touch(source);
    return true;
  }
  if (FLogDescriptors::IsShortage(error)) {
    Waiting waiting;
    waiting.reader = id;
    WaitForDescriptor(source->path(), waiting);
  } else if (error == EACCES) {
    LOG_TRACE_RL(L"Inaccessible log file: '" << source->path() << L"'. Will try later.");
    Defer(source->path());
  } else if (error == ESTALE || error == ENOENT || error == ENOTDIR) {
    // Renamed again since it was looked for: the notification of that rename looks again.
    LOG_DEBUG(L"'" << source->path() << L"' was renamed while its reader was opened again.");
  } else {
    LOG_TRACE_RL(Utf8ToWide(std::strerror(error))
                 << L" (" << error << L") when opening '" << source->path() << L"' again");
  }
  return false;
}

void FLogSession::Touch(Source* source) {
  const auto now = std::chrono::steady_clock::now();
  if (source->IsOpen()) {
    const FileId id = IdOf(*source);
    open_by_change_.erase(std::make_pair(source->changed(), id));
    open_by_change_.emplace(now, id);
  }
  source->set_changed(now);
}

bool FLogSession::MayClose(const FileId& id, const Source& source) const {
  // The readers that copies wait on, and those that are to be read to their end, keep their descriptors.
  if (lingering_.count(id) != 0 || deferred_.count(source.path()) != 0) return false;
  for (const auto& entry : pending_copies_) {
    if (entry.first == id || entry.second.live == id) return false;
  }
  return source.ReadToEnd();
}

void FLogSession::CloseReader(Source* source) {
  const FileId id = IdOf(*source);
  source->Close();
  open_by_change_.erase(std::make_pair(source->changed(), id));
  closed_.insert(id);
  if (!waiting_.empty()) descriptors_due_ = std::chrono::steady_clock::now();
}

void FLogSession::CloseIdleReaders() {
  const auto now = std::chrono::steady_clock::now();
  idle_due_ = now + kIdleCheck;
  std::size_t wanted = FLogDescriptors::Process().Wanted();
  if (wanted == 0) return;
  std::vector<FileId> open;
  std::vector<FLogDescriptors::Holder> holders;
  for (auto it = open_by_change_.begin(); it != open_by_change_.end();) {
    const Source* source = FindSource(it->second);
    if (source == nullptr) {
      it = open_by_change_.erase(it);
      continue;
    }
    open.push_back(it->second);
    holders.push_back(FLogDescriptors::Holder{it->first, source->opened()});
    ++it;
  }
  std::size_t count = 0;
  for (const std::size_t i : FLogDescriptors::TurnOrder(holders, now)) {
    if (wanted == 0) break;
    Source* source = FindSource(open[i]);
    if (source == nullptr || !MayClose(open[i], *source)) continue;
    CloseReader(source);
    --wanted;
    ++count;
  }
  if (count == 0) return;
  LOG_DEBUG(L"Closed " << count << L" log files of channel <" << name_
                       << L"> for the files that wait for a file descriptor.");
}

void FLogSession::TakeTurn(Source* source) {
  if (!source->IsOpen() || FLogDescriptors::Process().Wanted() == 0) return;
  const FLogDescriptors::Holder holder{source->changed(), source->opened()};
  if (!FLogDescriptors::MayGiveUp(holder, std::chrono::steady_clock::now())) return;
  if (MayClose(IdOf(*source), *source)) CloseReader(source);
}

void FLogSession::CheckClosedReaders() {
  closed_due_ = std::chrono::steady_clock::now() + kClosedCheck;
  std::size_t count = std::min(closed_.size(), closed_.size() / kClosedCycle + 1);
  auto it = closed_.upper_bound(closed_cursor_);
  for (; count > 0; --count, ++it) {
    if (it == closed_.end()) it = closed_.begin();
    closed_cursor_ = *it;
    const Source* source = FindSource(*it);
    if (source != nullptr && source->ChangedSinceClose()) QueueModified(*source);
  }
}

void FLogSession::ScheduleRetryTimer() {
  if ((deferred_.empty() && lingering_.empty() && waiting_.empty() && open_by_change_.empty() &&
       closed_.empty() && cut_lines_.empty()) ||
      timer_ == nullptr) {
    return;
  }
  auto due = std::chrono::steady_clock::time_point::max();
  if (!lingering_.empty()) due = next_linger_check_;
  if (!waiting_.empty()) due = std::min(due, descriptors_due_);
  if (!open_by_change_.empty()) due = std::min(due, idle_due_);
  if (!closed_.empty()) due = std::min(due, closed_due_);
  for (const auto& entry : deferred_) due = std::min(due, entry.second.due);
  for (const auto& entry : cut_lines_) due = std::min(due, entry.second);
  timer_->Schedule(FLogThreadPool::Task::KeyOf(this), due, [this] { ScheduleProcessing(); });
}

void FLogSession::RequeueDueCutLines() {
  const auto now = std::chrono::steady_clock::now();
  for (auto it = cut_lines_.begin(); it != cut_lines_.end();) {
    if (it->second > now) {
      ++it;
      continue;
    }
    if (const Source* source = FindSource(it->first)) QueueModified(*source);
    it = cut_lines_.erase(it);
  }
}

bool FLogSession::Identify(const std::wstring& path, FileId& id) {
  struct stat status;
  if (::stat(WideToUtf8(path).c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return false;
  id = FileId{static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)};
  return true;
}

bool FLogSession::Locate(const Notification& n, FileId& id, std::wstring& path) const {
  path = n.names.back();
  if (n.inode == 0) return Identify(path, id);
  id = FileId{n.device, n.inode};
  FileId now;
  if (Identify(path, now) && now == id) return true;
  // Renamed since the notification was made.
  path = FindFile(id);
  return !path.empty();
}

std::wstring FLogSession::FindFile(const FileId& id) const {
  return FindFileInDirectory(directory_, id.device, id.inode);
}

FLogSession::Source* FLogSession::FindSource(const FileId& id) {
  auto it = sources_.find(id);
  return it == sources_.end() ? nullptr : it->second.get();
}

std::vector<FLogSession::Source*> FLogSession::SourcesAt(const std::wstring& path) {
  std::vector<Source*> found;
  const auto range = by_path_.equal_range(PathKey(path));
  for (auto it = range.first; it != range.second; ++it) {
    Source* source = FindSource(it->second);
    if (source != nullptr && source->path() == path) found.push_back(source);
  }
  if (found.size() > 1) {
    std::sort(found.begin(), found.end(),
              [](const Source* a, const Source* b) { return IdOf(*a) < IdOf(*b); });
  }
  return found;
}

void FLogSession::UnindexPath(std::size_t key, const FileId& id) {
  const auto range = by_path_.equal_range(key);
  for (auto it = range.first; it != range.second; ++it) {
    if (it->second == id) {
      by_path_.erase(it);
      return;
    }
  }
}

void FLogSession::RenameSource(Source* source, const std::wstring& path) {
  const std::size_t before = PathKey(source->path());
  source->Rename(path);
  const std::size_t after = PathKey(path);
  if (after == before) return;
  UnindexPath(before, IdOf(*source));
  by_path_.emplace(after, IdOf(*source));
}

int FLogSession::ReopenSource(Source* source, const std::wstring& path) {
  const std::size_t before = PathKey(source->path());
  const int error = source->Reopen(path);
  const std::size_t after = PathKey(source->path());
  if (after != before) {
    UnindexPath(before, IdOf(*source));
    by_path_.emplace(after, IdOf(*source));
  }
  return error;
}

void FLogSession::OnFileCreated(Notification& n) {
  const std::wstring& path = n.names[0];
  if (!Passes(path)) return;
  LOG_TRACE_RL(L"A new log file came into vision: " << path);
  OnFileCreatedAndModified(n);
}

void FLogSession::OnFileCreatedAndModified(Notification& n) {
  if (!Passes(n.names[0])) return;
  FileId id;
  std::wstring path;
  if (!Locate(n, id, path)) return;
  Source* source = FindSource(id);
  if (source == nullptr) source = NewReader(path);
  if (source != nullptr) Collect(source, path);
}

void FLogSession::OnFileModified(Notification& n) {
  const std::wstring& path = n.names[0];
  if (n.inode != 0) {
    // Work a reader left for later: it goes to that reader's file, wherever it is now.
    const FileId noted{n.device, n.inode};
    if (Source* source = FindSource(noted)) {
      Collect(source, source->path());
      // A change of the name that came while this notification waited went into it: unless the name still
      // holds that reader's file, the file it holds now is looked at too.
      FileId at;
      if (Identify(path, at) && at == noted) return;
    }
  }
  FileId id;
  if (!Identify(path, id)) {
    // Gone from this name: what was written before still reaches its reader through its descriptor.
    deferred_.erase(path);
    for (Source* source : SourcesAt(path)) Collect(source, path);
    return;
  }
  // A file out of view is read only while its reader lingers.
  Source* source = FindSource(id);
  if (source == nullptr && Passes(path)) source = NewReader(path);
  if (source != nullptr) Collect(source, path);
}

void FLogSession::OnFileDeleted(Notification& n) {
  const std::wstring& path = n.names[0];
  if (Passes(path)) LOG_TRACE_RL(L"A log file went out of vision: " << path);
  deferred_.erase(path);
  // A file still linked under another name was renamed or moved away: Collect finds out which.
  for (Source* source : SourcesAt(path)) Collect(source, path);
}

void FLogSession::OnFileMoved(Notification& n) {
  if (n.names.size() < 2) return;
  const std::wstring from = n.names[0];
  const std::wstring to = n.names[1];
  const bool a = Passes(from);
  const bool b = Passes(to);
  if (a && !b) {
    LOG_TRACE_RL(L"A log file went out of vision: " << from);
  } else if (b && !a) {
    LOG_TRACE_RL(L"A new log file came into vision: " << to);
  } else if (a && b) {
    LOG_TRACE_RL(L"Log file renaming detected." << L" From: " << from << L" To: " << to);
  }
  // The file moved: the one noted when the rename was reported; without a note, the one the session last
  // knew under the old name, unless that name still holds it.
  std::vector<Source*> moved;
  if (n.inode != 0) {
    if (Source* source = FindSource(FileId{n.device, n.inode})) moved.push_back(source);
  } else {
    for (Source* source : SourcesAt(from)) {
      if (!source->FollowsFileAt(from)) moved.push_back(source);
    }
  }
  // A reader whose file had the new name before: that file was replaced (deleted) by the rename.
  for (Source* source : SourcesAt(to)) {
    if (std::find(moved.begin(), moved.end(), source) == moved.end() && !source->FollowsFileAt(to)) {
      moved.push_back(source);
    }
  }
  std::vector<FileId> ids;
  for (Source* source : moved) ids.push_back(IdOf(*source));
  for (const FileId& id : ids) {
    if (Source* source = FindSource(id)) Collect(source, to);
  }
  if (!a && !b) return;
  // A file in view under one of its names that no reader follows: its creation is handled late or still
  // held, or was taken back, so that it was renamed before a pass read it. All it holds is unread, unless
  // it is a copy.
  FileId id;
  std::wstring path;
  if (!Locate(n, id, path) || FindSource(id) != nullptr) return;
  if (Source* source = NewReader(path)) Collect(source, path);
}

FLogSession::Source::StartPosition FLogSession::CopyStart(const Source& copy, Source** live_out,
                                                          bool* unfinished) {
  *live_out = nullptr;
  *unfinished = false;
  const std::wstring& copy_path = copy.path();
  // The followed file with the longest path that the copy's path extends by a suffix.
  Source* live = nullptr;
  for (std::size_t length = copy_path.size(); live == nullptr && length-- > 0;) {
    if (!BeginsCopySuffix(copy_path[length])) continue;
    for (Source* candidate : SourcesAt(copy_path.substr(0, length))) {
      if (candidate != &copy) {
        live = candidate;
        break;
      }
    }
  }
  // The copy's content is read through its own descriptor: its name may hold another file by now.
  const std::wstring content = copy.ReadPath();
  // A copy still being made grows while it is compared, and may pass the reader's position meanwhile.
  // Whether it ends before that position is told by its length before it is compared with what was read:
  // measured after, a copy too short to hold what was read could also be too long to begin it, and would
  // be taken for another file and read from its start.
  const bool beginning = live != nullptr && live->BeginningHeldBy(content);
  std::uint64_t position = 0;
  bool replaced = false;
  if (live != nullptr && live->ContentHeldBy(content, &position, &replaced)) {
    LOG_DEBUG(L"'" << copy_path << L"' is a copy of '" << live->path() << L"'. Reading it from byte "
                   << position << L".");
    if (!replaced) *live_out = live;
    return Source::StartPosition::FromBegin(static_cast<std::int64_t>(position));
  }
  // A finished copy that misses the last lines the reader read before it found the followed file truncated
  // (written between the copy and the truncation): read from its end, so that its reader keeps a bookmark
  // that the copy matches after a restart.
  std::uint64_t size = 0;
  if (live != nullptr && live->WholeCopyReadPast(content, &size)) {
    LOG_DEBUG(L"'" << copy_path << L"' holds only what was read of '" << live->path()
                   << L"'. Reading it from its end at byte " << size << L".");
    return Source::StartPosition::FromBegin(static_cast<std::int64_t>(size));
  }
  if (beginning) {
    *unfinished = true;
    return Source::StartPosition::FromBegin(0);
  }
  LOG_DEBUG(L"'" << copy_path << L"' is no copy of a followed file. Reading it from its start.");
  return Source::StartPosition::FromBegin(0);
}

FLogSession::Source* FLogSession::NewReader(const std::wstring& path) {
  const auto waiting = waiting_.find(path);
  // Found at start, it resumes from its bookmark once it gets a descriptor.
  if (waiting != waiting_.end() && waiting->second.atStart) return nullptr;
  if (!SettleFormerFiles(path)) {
    // Its start is told by where that reading ends: it is looked at again behind the reader's work.
    LOG_DEBUG(L"'" << path << L"' took the name of a deleted file that is still being read. Looking at it "
                   << L"once that file is read to its end.");
    notifications_.PushBack(Notification({path}, Notification::kModified, 0));
    return nullptr;
  }
  std::unique_ptr<Source> source;
  try {
    source = std::make_unique<Source>(path, *this, Source::StartPosition::FromBegin(0));
  } catch (const Source::FileSlippedOutException& e) {
    if (FLogDescriptors::IsShortage(e.error())) {
      WaitForDescriptor(path, Waiting());
    } else {
      LOG_DEBUG(L"File '" << e.path() << L"' suddenly disappeared.");
    }
    return nullptr;
  } catch (const std::exception& e) {
    LOG_ERROR_RL(L"Unable to process an incoming file: '" << Quoted(path) << L"'" << e.what());
    return nullptr;
  }
  // The name may have passed to a followed file since it was looked at.
  if (Source* known = FindSource(IdOf(*source))) return known;
  // A copy made by a rotation is read from where the reading of the file it copies stopped, however and
  // whenever it is noticed: a slow copy outlasts the hold of a new file, the creation of a name that was
  // created shortly before is not reported at all, and the copy may be renamed before it is looked at.
  Source* live = nullptr;
  bool unfinished = false;
  errno = 0;
  Source::StartPosition start = CopyStart(*source, &live, &unfinished);
  if (start.offset == 0 && !unfinished && !FLogDescriptors::IsShortage(errno)) {
    errno = 0;
    const std::uint64_t resume = ResumePosition(*source);
    if (resume != 0) {
      start = Source::StartPosition::FromBegin(static_cast<std::int64_t>(resume));
      live = nullptr;
    }
  }
  if (start.offset == 0 && !unfinished && FLogDescriptors::IsShortage(errno)) {
    // Its content could not be compared with the file it may copy or the bookmarks it may resume from.
    WaitForDescriptor(path, Waiting());
    return nullptr;
  }
  if (unfinished) {
    // Where it starts is told by its end: it is looked at again later.
    LOG_DEBUG(L"'" << path << L"' is a copy of a followed file still being made. Looking at it later.");
    Defer(path);
    return nullptr;
  }
  if (start.offset != 0) {
    try {
      source->Seek(start);
    } catch (const Source::FileSlippedOutException& e) {
      LOG_DEBUG(L"File '" << e.path() << L"' suddenly disappeared.");
      return nullptr;
    }
    // A copy placed at its end is not read: its row is stored now, or a restart would read it again.
    source->StorePosition();
  }
  LOG_DEBUG(L"Creating a new 'Source' object for '" << path << L"'.");
  Source* added = AddSource(std::move(source));
  // A copy of what the followed file holds now, made before the file is truncated: the followed file's
  // reader reads on, and the copy, which may still be growing, waits until that reading ends.
  if (live != nullptr && start.offset != 0 && live->HoldsReadContent()) {
    LOG_DEBUG(L"'" << path << L"' is read once '" << live->path() << L"' is found truncated.");
    pending_copies_[IdOf(*added)] = PendingCopy{IdOf(*live), live->truncations()};
  }
  return added;
}

bool FLogSession::SettleFormerFiles(const std::wstring& path) {
  std::vector<FileId> former;
  for (Source* source : SourcesAt(path)) {
    if (!source->FollowsFileAt(path)) former.push_back(IdOf(*source));
  }
  // A reader may go while others are read. A deleted file read on while it still grows holds the new file
  // up only while a pass moves its reading on: once it stands still, where its reading ended is known.
  bool settled = true;
  for (const FileId& id : former) {
    Source* source = FindSource(id);
    if (source == nullptr) continue;
    const std::uint64_t before = source->position();
    Collect(source, source->path());
    source = FindSource(id);
    if (source == nullptr || source->path() != path || !source->IsOpen() || !source->IsDeleted()) continue;
    if (source->position() != before) {
      settled = false;
    } else if (IsValidFileBookmark(source->state().bookmark())) {
      gone_.Remember(path, source->state().bookmark().sourceId);
    }
  }
  return settled;
}

std::uint64_t FLogSession::ResumePosition(const Source& source) {
  const std::wstring& path = source.path();
  const std::string gone = gone_.Take(path);
  if (gone.empty() && unclaimed_.empty()) return 0;
  norvane::flogifstream bytes;
  bytes.Open(source.ReadPath(), 0, norvane::kFlogBytes);
  if (!bytes) {
    // Looked at again when the file is.
    if (!gone.empty()) gone_.Remember(path, gone);
    return 0;
  }
  // A file put in the place of a followed one, holding what was read of that one: an edited copy.
  if (HoldsBookmarkedContent(bytes, gone)) {
    const std::uint64_t position = ParseHexField(gone, 34, 16);
    LOG_DEBUG(L"'" << path << L"' holds what was read of the file it replaced. Reading it from byte "
                   << position << L".");
    return position;
  }
  // The file of a stored bookmark that no file claimed at start: read on from there, as a start would.
  const auto found = TakeFileBookmark(unclaimed_, bytes);
  if (!found.first) return 0;
  bytes.seekg(0, std::ios_base::end);
  const std::streamoff size = bytes.tellg();
  const std::uint64_t position = std::min<std::uint64_t>(found.second, size > 0 ? size : 0);
  LOG_DEBUG(L"'" << path << L"' resumes from a stored bookmark at byte " << position << L".");
  return position;
}

bool FLogSession::CopiedContentEnd(const PendingCopy& pending, const Source& live, bool final,
                                   std::uint64_t* end) const {
  if (live.truncations() != pending.truncations) {
    // The first truncation found after the copy was noticed ended the copied content.
    if (!live.ContentEndAt(pending.truncations + 1, end)) *end = 0;
    return true;
  }
  if (final || !live.HoldsReadContent()) {
    // Truncated but not read since: the reader has not gone past its position in that content.
    *end = live.position();
    return true;
  }
  return false;
}

bool FLogSession::PlaceCopy(Source* copy, bool live_going) {
  const auto pending = pending_copies_.find(IdOf(*copy));
  if (pending == pending_copies_.end()) return true;
  const Source* live = FindSource(pending->second.live);
  std::uint64_t end = 0;
  if (live != nullptr && !CopiedContentEnd(pending->second, *live, live_going, &end)) return false;
  pending_copies_.erase(pending);
  struct stat status;
  if (::stat(WideToUtf8(copy->ReadPath()).c_str(), &status) != 0) return true;
  const std::uint64_t start =
      CopyReadStart(copy->position(), end, static_cast<std::uint64_t>(status.st_size));
  if (start == copy->position()) return true;
  LOG_DEBUG(L"'" << copy->path() << L"' is read on from byte " << start << L", where the reading of its "
                 << L"content in the file it copies ended.");
  try {
    copy->Seek(Source::StartPosition::FromBegin(static_cast<std::int64_t>(start)));
  } catch (const Source::FileSlippedOutException& e) {
    LOG_DEBUG(L"File '" << e.path() << L"' suddenly disappeared.");
  }
  return true;
}

void FLogSession::QueuePlacedCopies(const Source& live) {
  const FileId live_id = IdOf(live);
  for (const auto& entry : pending_copies_) {
    if (!(entry.second.live == live_id) || live.truncations() == entry.second.truncations) continue;
    if (const Source* copy = FindSource(entry.first)) QueueModified(*copy);
  }
}

void FLogSession::QueueModified(const Source& source) {
  Notification n({source.path()}, Notification::kModified, 0);
  n.device = source.device();
  n.inode = source.inode();
  notifications_.PushBack(std::move(n));
}

FLogSession::Source* FLogSession::AddSource(std::unique_ptr<Source> source) {
  const FileId id = IdOf(*source);
  auto inserted = sources_.emplace(id, std::move(source));
  if (inserted.second) {
    by_path_.emplace(PathKey(inserted.first->second->path()), id);
    Touch(inserted.first->second.get());
  }
  return inserted.first->second.get();
}

FLogSession::Source* FLogSession::CreateSourceFromBookmarks(const std::string& path,
                                                            FileBookmarkMap& bookmarks, bool& failed,
                                                            const Waiting* waited) {
  const std::wstring wide = Utf8ToWide(path);
  try {
    return AddSource(
        std::make_unique<Source>(wide, *this, bookmarks, waited != nullptr ? waited->size : Source::kNoSize));
  } catch (const Source::FileSlippedOutException& e) {
    if (FLogDescriptors::IsShortage(e.error())) {
      // It starts where it stands now once it has a descriptor: lines written while it waits are read.
      Waiting waiting;
      waiting.atStart = true;
      struct stat status;
      if (waited != nullptr) {
        waiting = *waited;
      } else if (::stat(path.c_str(), &status) == 0) {
        waiting.found =
            FileId{static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)};
        waiting.size = static_cast<std::uint64_t>(status.st_size);
      }
      WaitForDescriptor(wide, waiting);
      failed = true;
    } else {
      LOG_DEBUG(L"File '" << e.path() << L"' suddenly disappeared.");
    }
  } catch (const std::exception& e) {
    boost::system::error_code ec;
    if (fs::exists(fs::path(path), ec)) failed = true;
    LOG_ERROR_RL(L"Unable to process an incoming file: '" << Quoted(wide) << L"'" << e.what());
  }
  return nullptr;
}

void FLogSession::Collect(Source* source, const std::wstring& path) {
  if (!EnsureOpen(source, path)) return;
  if (!PlaceCopy(source)) {
    // What it holds past its position is read from the followed file so far. Once deleted, nothing of it
    // is needed.
    if (source->IsDeleted()) RemoveSource(IdOf(*source), true);
    return;
  }
  std::wstring renamed;
  const FileId id = IdOf(*source);
  // A deleted file is read on through its descriptor as one moved away is: its writer may still hold it.
  switch (LocateFollowedFile(id.device, id.inode, source->path(), &renamed)) {
    case FilePlace::kAtName:
      break;
    case FilePlace::kRenamed:
      RenameSource(source, renamed);
      break;
    case FilePlace::kOutOfView:
      DrainAndLinger(source);
      return;
  }
  // A file out of the directory is out of view under any name: one resumed at start where it was last seen,
  // or one a look at such a place found under its new name there.
  if (!Passes(source->path()) || !InDirectory(source->path())) {
    DrainAndLinger(source);
    return;
  }
  source->set_draining(false);
  if (lingering_.erase(IdOf(*source)) != 0) {
    LOG_DEBUG(L"'" << source->path() << L"' is back in view.");
    source->NotePlace(std::wstring());
  }
  Notification n({source->path()}, Notification::kModified, 0);
  const Source::CollectResult result = CollectSource(source, n);
  if (!result.unfinished && !result.more && result.error == 0) TakeTurn(source);
}

void FLogSession::DrainAndLinger(Source* source, bool ending) {
  const FileId id = IdOf(*source);
  const std::uint64_t before = source->position();
  const auto now = std::chrono::steady_clock::now();
  auto linger = lingering_.find(id);
  if (linger == lingering_.end()) {
    LOG_DEBUG(L"'" << source->path() << L"' has left the view. Reading it to its end.");
    linger = lingering_.emplace(id, now).first;
    if (next_linger_check_ < now) next_linger_check_ = now + kLingerCheck;
  }
  // Where it is now, for a restart to find it (no place once deleted).
  source->NotePlace(source->CurrentPath());
  source->set_draining(true);
  Notification n({source->path()}, Notification::kModified, 0);
  const Source::CollectResult result = CollectSource(source, n);
  if (result.unfinished || result.more || result.error != 0 || source->position() != before) {
    linger->second = now;
    return;
  }
  if (!MayLetGo(linger->second, now)) return;
  if (!ending) {
    // Quiet for the linger time. The reader goes once the notifications queued before now are handled:
    // a late one about its file would otherwise take the file for a new one.
    if (ending_.insert(id).second) {
      Notification token;
      token.device = id.device;
      token.inode = id.inode;
      notifications_.PushBack(std::move(token));
    }
    return;
  }
  LOG_DEBUG(L"'" << source->path() << L"' has been read to its end.");
  RemoveSource(id, true);
}

void FLogSession::OnLingerEnd(const Notification& n) {
  const FileId id{n.device, n.inode};
  ending_.erase(id);
  Source* source = FindSource(id);
  if (source == nullptr || lingering_.count(id) == 0) return;
  DrainAndLinger(source, true);
}

void FLogSession::RereadAll() {
  std::vector<FileId> ids;
  for (const auto& entry : sources_) ids.push_back(entry.first);
  // A reader may go while others are read.
  for (const FileId& id : ids) {
    Source* source = FindSource(id);
    // A closed reader is opened again only for a file that changed.
    if (source != nullptr && (source->IsOpen() || source->ChangedSinceClose()))
      Collect(source, source->path());
  }
}

void FLogSession::OnLingerDue() {
  next_linger_check_ = std::chrono::steady_clock::now() + kLingerCheck;
  std::vector<FileId> ids;
  for (const auto& entry : lingering_) ids.push_back(entry.first);
  for (const FileId& id : ids) {
    Source* source = FindSource(id);
    if (source == nullptr) {
      lingering_.erase(id);
      continue;
    }
    Collect(source, source->path());
  }
}

void FLogSession::RemoveSource(const FileId& id, bool remove_bookmark) {
  auto it = sources_.find(id);
  if (it == sources_.end()) return;
  const EventBookmark bookmark = it->second->state().bookmark();
  pending_copies_.erase(id);
  cut_lines_.erase(id);
  // The pending copies of a file whose reader goes are read from where its reading ended.
  std::vector<FileId> copies;
  for (const auto& entry : pending_copies_) {
    if (entry.second.live == id) copies.push_back(entry.first);
  }
  for (const FileId& copy_id : copies) {
    Source* copy = FindSource(copy_id);
    if (copy == nullptr) {
      pending_copies_.erase(copy_id);
      continue;
    }
    PlaceCopy(copy, true);
    QueueModified(*copy);
  }
  const std::wstring path = it->second->path();
  deferred_.erase(path);
  lingering_.erase(id);
  ending_.erase(id);
  open_by_change_.erase(std::make_pair(it->second->changed(), id));
  closed_.erase(id);
  UnindexPath(PathKey(it->second->path()), id);
  sources_.erase(it);
  // A descriptor went free: the files that wait for one are tried at once.
  if (!waiting_.empty()) descriptors_due_ = std::chrono::steady_clock::now();
  if (remove_bookmark && IsValidFileBookmark(bookmark)) {
    gone_.Remember(path, bookmark.sourceId);
    sink_->RemoveBookmark(EventBookmarkKey{bookmark.collectorId, bookmark.sectionId, bookmark.sourceId});
  }
}

FLogSession::Source::CollectResult FLogSession::CollectSource(Source* source, Notification& n) {
  // Work left for later is queued as a modification of the reader's own file.
  const auto keep = [&] {
    n = Notification({source->path()}, Notification::kModified, 0);
    n.device = source->device();
    n.inode = source->inode();
  };
  Source::CollectResult result;
  const bool was_open = source->IsOpen();
  const std::uint64_t position = source->position();
  const std::uint64_t truncations = source->truncations();
  try {
    result = source->Collect(options_.slice);
  } catch (const boost::thread_interrupted&) {
    LOG_DEBUG(L"Collection thread interrupted. Keeping the notification for the future.");
    keep();
    notifications_.PushFront(std::move(n));
    throw;
  }
  if (!was_open && source->IsOpen()) closed_.erase(IdOf(*source));
  if (!was_open || source->position() != position || source->truncations() != truncations) Touch(source);
  QueuePlacedCopies(*source);
  if (result.unfinished) {
    LOG_DEBUG(L"Collection remained unfinished. Keeping the notification for the future.");
    keep();
    notifications_.PushFront(std::move(n));
    return result;
  }
  if (result.more) {
    // A file written faster than a pass can read it: the rest waits behind the notifications that came
    // meanwhile (renames of the file above all), which must be handled in their order.
    keep();
    notifications_.PushBack(std::move(n));
    return result;
  }
  if (FLogDescriptors::IsShortage(result.error)) {
    Waiting waiting;
    waiting.reader = IdOf(*source);
    WaitForDescriptor(source->path(), waiting);
    return result;
  }
  if (result.error == EACCES) {
    // Tried again later, with a growing wait, while the session's other files go on.
    LOG_TRACE_RL(L"Inaccessible log file: '" << source->path() << L"'. Will try later.");
    Defer(source->path());
    return result;
  }
  deferred_.erase(source->path());
  if (source->HoldsCutLine()) {
    cut_lines_[IdOf(*source)] = source->CutLineDue();
  } else {
    cut_lines_.erase(IdOf(*source));
  }
  if (result.error != 0) {
    LOG_TRACE_RL(Utf8ToWide(std::strerror(result.error))
                 << L" (" << result.error << L") when collecting from '" << source->path() << L"'");
  }
  return result;
}

void FLogSession::Finalize() {
  LOG_DEBG2(L"Finalizing session.");
  std::unique_lock<std::mutex> session_lock(session_mutex_);
  std::unique_lock<std::mutex> collection_lock(collection_mutex_, std::try_to_lock);
  if (!collection_lock.owns_lock()) return;
  Notification n;
  while (notifications_.TryPopFront(n)) {
    session_lock.unlock();
    if (n.kind == Notification::kDeleted && !n.names.empty()) {
      // The bookmarks of deleted files go; nothing is read any more.
      std::vector<FileId> gone;
      for (Source* source : SourcesAt(n.names[0])) {
        if (source->IsDeleted()) gone.push_back(IdOf(*source));
      }
      for (const FileId& id : gone) RemoveSource(id, true);
    }
    session_lock.lock();
  }
  NotePlacesAtStop();
  deferred_.clear();
  waiting_.clear();
  wait_order_.clear();
  FLogDescriptors::Process().Forget(this);
}
