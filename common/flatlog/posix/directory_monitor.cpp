/*
 * Watches directories with inotify on one worker thread and reports changes to their files through
 * per-directory callbacks. AddDirectory stores an Entry in table_ under its watch descriptor or,
 * when the watch cannot be made, in lost_. Execute polls the inotify descriptor and a pipe, feeds
 * the raw bytes to an InotifyDispatcher whose events come back through Dispatch, and retries lost_
 * every retry interval. Dispatch turns each event into Notifications with full paths, filtered per
 * Entry. A watched directory that is deleted or moved goes to lost_ and is rescanned whole once it
 * is watched again.
 */
#include "common/flatlog/posix/directory_monitor.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <boost/filesystem/operations.hpp>
#include <cerrno>
#include <cstring>
#include <set>
#include <stdexcept>

#include "common/flatlog/posix/inotify_dispatcher.h"
#include "common/utils/logger.h"
#include "common/utils/text_conv.h"

namespace fs = boost::filesystem;

namespace {

// Written to the pipe only to make it readable; the worker never reads the value.
constexpr std::uint64_t kWakeUp = 1;

// The monitor whose worker is the calling thread.
thread_local const void* tls_running_monitor = nullptr;
// Pause after a failed poll or an invalid descriptor, so that a lasting failure does not make the
// worker spin.
constexpr auto kSelectFailurePause = boost::chrono::milliseconds(40);

// Both attribute flags map to IN_ATTRIB, and move events ask for both halves of a rename.
// WatchMask adds the self events separately.
std::uint32_t InotifyMaskOf(int flags) {
  std::uint32_t mask = 0;
  if (flags & DirectoryMonitor::kCreateEvents) mask |= IN_CREATE;
  if (flags & DirectoryMonitor::kDeleteEvents) mask |= IN_DELETE;
  if (flags & DirectoryMonitor::kModifyEvents) mask |= IN_MODIFY;
  if (flags & (DirectoryMonitor::kAttributeEvents | DirectoryMonitor::kAttributeEvents2)) mask |= IN_ATTRIB;
  if (flags & DirectoryMonitor::kMoveEvents) mask |= IN_MOVED_FROM | IN_MOVED_TO;
  return mask;
}

// Opens a close-on-exec inotify instance, or throws std::runtime_error naming the caller and the
// errno case. It never returns a negative descriptor.
int InitInotify(const char* owner) {
  const int fd = ::inotify_init1(IN_CLOEXEC);
  if (fd >= 0) return fd;
  const int error = errno;
  const std::string prefix = std::string(owner) + "(): inotify_init() failed: ";
  switch (error) {
    case ENFILE:
      throw std::runtime_error(prefix +
                               "(ENFILE): The system limit on the total number of file descriptors has been "
                               "reached. See /proc/sys/fs/file-max");
    case EMFILE:
      throw std::runtime_error(prefix +
                               "(EMFILE): The user limit on the total number of inotify instances has been "
                               "reached. See /proc/sys/fs/inotify/max_user_instances");
    case ENOMEM:
      throw std::runtime_error(prefix +
                               "(ENOMEM): Insufficient kernel memory is available. See /proc/meminfo");
    default:
      throw std::runtime_error(std::string(owner) + "(): 'inotify_init() failed: (" + std::to_string(error) +
                               ") " + std::strerror(error));
  }
}

// Why inotify_add_watch failed: the error text and number, and for the watch limit where it is set.
std::wstring WatchFailure(int error) {
  // For ENOSPC, a hint about the watch limit is appended; other errors give only the strerror text
  // and the number.
  std::wstring text = Utf8ToWide(std::strerror(error)) + L" (" + std::to_wstring(error) + L").";
  if (error == ENOSPC) {
    text += L" The limit of inotify watches is reached. See /proc/sys/fs/inotify/max_user_watches.";
  }
  return text;
}

// Adds a slash only when one is missing: "/var/log" and "/var/log/" with "a.log" both give
// "/var/log/a.log".
std::wstring JoinPath(const std::wstring& directory, const std::wstring& name) {
  if (!directory.empty() && directory.back() == L'/') return directory + name;
  return directory + L"/" + name;
}

}  // namespace

// The source is left with no names, kind kNone and zero device and inode. Its watchDescriptor is
// copied but not reset.
DirectoryMonitor::Notification::Notification(Notification&& other) noexcept
    : names(std::move(other.names)),
      kind(other.kind),
      watchDescriptor(other.watchDescriptor),
      device(other.device),
      inode(other.inode) {
  other.names.clear();
  other.kind = kNone;
  other.device = 0;
  other.inode = 0;
}

DirectoryMonitor::Notification& DirectoryMonitor::Notification::operator=(Notification&& other) noexcept {
  if (this != &other) {
    names = std::move(other.names);
    kind = other.kind;
    watchDescriptor = other.watchDescriptor;
    device = other.device;
    inode = other.inode;
    other.names.clear();
    other.kind = kNone;
    other.device = 0;
    other.inode = 0;
  }
  return *this;
}

class DirectoryMonitor::Impl {
 public:
  // The inotify instance is opened here, so construction throws when it cannot be opened. The 64
  // KiB buffer is what each read may fill.
  Impl(int event_mask, std::chrono::milliseconds retry_interval)
      : inotify_mask_(InotifyMaskOf(event_mask)),
        retry_interval_ns_(std::chrono::duration_cast<std::chrono::nanoseconds>(retry_interval).count()),
        buffer_(65536, 0),
        fd_(InitInotify("DirectoryMonitor::DirectoryMonitor")) {}

  ~Impl() {
    try {
      // Stop can throw, for example when this destructor runs on the worker itself, so the error
      // is logged instead of escaping the destructor.
      Stop();
    } catch (const std::exception& e) {
      LOG_ERROR(Utf8ToWide(e.what()));
    }
    ClosePipe();
    if (fd_ >= 0) ::close(fd_);
  }

  void AddDirectory(const std::wstring& directory, Callback callback, Filter filter, bool use_filter) {
    const fs::path path(WideToUtf8(directory));
    boost::system::error_code ec;
    const fs::file_status status = fs::status(path, ec);
    // A missing path is not an error at this point: its status is just not a directory, so it ends
    // in invalid_argument below. Any other status error becomes filesystem_error.
    if (ec && ec != boost::system::errc::no_such_file_or_directory) {
      throw fs::filesystem_error("DirectoryMonitor::AddDirectory", path, ec);
    }
    if (!fs::is_directory(status)) {
      throw std::invalid_argument("DirectoryMonitor::AddDirectory(): Invalid directory path.");
    }
    if (!callback)
      throw std::invalid_argument("DirectoryMonitor::AddDirectory(): No event handler callback.");
    // The entry is built before taking table_mutex_. Shared ownership lets table_, lost_ and a
    // running dispatch hold it at the same time.
    auto entry =
        std::make_shared<Entry>(Entry{directory, std::move(callback), std::move(filter), use_filter});
    boost::lock_guard<boost::mutex> lock(table_mutex_);
    // A failed re-open in Stop leaves fd_ at -1; it is retried here, and a failure throws.
    if (fd_ < 0) fd_ = InitInotify("DirectoryMonitor::AddDirectory");
    const int wd = ::inotify_add_watch(fd_, WideToUtf8(directory).c_str(), WatchMask());
    if (wd < 0) {
      // The watch limit may be raised, or watches given back, later: the directory is tried again like one
      // that went away, and reported whole once it is watched.
      const int error = errno;
      LOG_ERROR(L"DirectoryMonitor::AddDirectory(): 'inotify_add_watch()' failed for the directory ["
                << directory << L"]: " << WatchFailure(error) << L" Will keep trying.");
      // Recorded so that RetryLost does not log the same failure again until a watch succeeds.
      failures_logged_.insert(directory);
      lost_.push_back(std::move(entry));
      return;
    }
    // inotify gives the same watch descriptor for the same directory, so the multimap can hold
    // several entries under one descriptor, each with its own callback.
    table_.emplace(wd, std::move(entry));
  }

  void Start() {
    boost::lock_guard<boost::mutex> lock(start_stop_mutex_);
    if (worker_) return;
    // Each start gets a fresh pipe, so bytes written by an earlier Stop cannot wake the new
    // worker.
    ClosePipe();
    if (::pipe2(pipe_, O_CLOEXEC) != 0) {
      pipe_[0] = pipe_[1] = -1;
      throw std::runtime_error("DirectoryMonitor::Start(): 'pipe()' failed.");
    }
    // Reset before the thread exists, so the new worker never sees an old stop request.
    stop_ = false;
    worker_ = std::make_unique<boost::thread>([this] { Execute(); });
  }

  void Stop() {
    if (tls_running_monitor == this) {
      // A callback cannot join its own thread; the worker ends at its next wait and a later Stop joins it.
      WakeForStop();
      throw boost::thread_resource_error(static_cast<int>(boost::system::errc::resource_deadlock_would_occur),
                                         "DirectoryMonitor::Stop(): called from the monitor's own thread");
    }
    boost::lock_guard<boost::mutex> lock(start_stop_mutex_);
    if (!worker_) return;
    // The pipe wakes a worker waiting in ppoll. The interrupt reaches a worker that is sleeping,
    // or in a callback, at an interruption point.
    WakeForStop();
    worker_->interrupt();
    worker_->join();
    worker_.reset();
    boost::lock_guard<boost::mutex> table_lock(table_mutex_);
    // Every registration is dropped, so directories must be added again after Stop before another
    // Start watches anything.
    failures_logged_.clear();
    table_.clear();
    lost_.clear();
    // Closed first, so that a process short of descriptors gets the one it gives up back.
    if (fd_ >= 0) ::close(fd_);
    // A fresh instance drops all old watches at once. On failure, fd_ stays -1 and AddDirectory
    // tries again.
    fd_ = ::inotify_init1(IN_CLOEXEC);
    if (fd_ < 0) {
      const int error = errno;
      LOG_ERROR(L"DirectoryMonitor::Stop(): 'inotify_init()' failed: "
                << std::strerror(error) << L". It is tried again when a directory is added.");
    }
  }

 private:
  struct Entry {
    std::wstring directory;
    Callback callback;
    Filter filter;
    bool useFilter;
  };
  using EntryPtr = std::shared_ptr<Entry>;

  // IN_DELETE_SELF and IN_MOVE_SELF tell when a directory has to be watched again.
  std::uint32_t WatchMask() const { return inotify_mask_ | IN_DELETE_SELF | IN_MOVE_SELF; }

  // stop_ is stored before the write, so a worker woken by the pipe reads it as true in its check
  // after ppoll. Throws std::runtime_error when the write does not take all the bytes.
  void WakeForStop() {
    stop_ = true;
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (::write(pipe_[1], &kWakeUp, sizeof(kWakeUp)) != sizeof(kWakeUp)) {
      throw std::runtime_error("DirectoryMonitor::Stop(): 'write()' failed.");
    }
  }

  // Ends already at -1 are not closed, and each end is reset to -1, so a second call closes
  // nothing twice.
  void ClosePipe() {
    for (int& end : pipe_) {
      if (end >= 0) ::close(end);
      end = -1;
    }
  }

  // Sets the thread-local marker, then loops: it waits for inotify data, the stop pipe or the
  // earliest deadline, then either hands data to the dispatcher or asks it to expire, and retries
  // lost directories when they are due.
  void Execute() {
    tls_running_monitor = this;
    InotifyDispatcher dispatcher([this](InotifyEvent event) { Dispatch(std::move(event)); });
    std::int64_t next_retry_ns = 0;
    try {
      for (;;) {
        try {
          // poll, not select: with a raised descriptor limit these descriptors may be numbered past what a
          // select set holds.
          struct pollfd watched[2] = {{fd_, POLLIN, 0}, {pipe_[0], POLLIN, 0}};
          const std::int64_t now = InotifyDispatcher::NowNs();
          // -1 means waiting with no timeout: nothing is pending and no directory is lost.
          std::int64_t deadline = -1;
          if (dispatcher.PendingCount() > 0) deadline = dispatcher.NextDeadlineNs();
          if (HasLost()) {
            // The retry time is fixed once and kept over later rounds, so incoming events do not
            // push it back.
            if (next_retry_ns == 0) next_retry_ns = now + retry_interval_ns_;
            if (deadline < 0 || next_retry_ns < deadline) deadline = next_retry_ns;
          }
          struct timespec timeout {};
          if (deadline >= 0) {
            // 1000 ns is added so the wake comes just after the deadline. A deadline 2.5 ms ahead
            // gives 2,501,000 ns, that is tv_sec 0 and tv_nsec 2501000; a deadline already past
            // gives 1000 ns.
            const std::int64_t wait_ns = (deadline > now ? deadline - now : 0) + 1000;
            timeout.tv_sec = static_cast<time_t>(wait_ns / 1000000000);
            timeout.tv_nsec = static_cast<long>(wait_ns % 1000000000);
          }
          const int ready = ::ppoll(watched, 2, deadline >= 0 ? &timeout : nullptr, nullptr);
          // EINTR is not logged but still pauses. POLLNVAL on either descriptor also pauses and
          // starts the round over.
          if (ready < 0 || ((watched[0].revents | watched[1].revents) & POLLNVAL) != 0) {
            if (ready < 0 && errno != EINTR)
              LOG_DEBUG(L"DirectoryMonitor::Execute(): 'poll' failed: (" << errno << L").");
            boost::this_thread::sleep_for(kSelectFailurePause);
            continue;
          }
          // The pipe is checked before inotify data, so a stop takes precedence over events still
          // to be read.
          if ((watched[1].revents & POLLIN) != 0 && stop_) break;
          if ((watched[0].revents & POLLIN) != 0) {
            const ssize_t length = ::read(fd_, buffer_.data(), buffer_.size());
            // A failed or empty read is passed on as zero bytes, together with the current time.
            dispatcher.Process(buffer_.data(), length > 0 ? std::size_t(length) : 0,
                               InotifyDispatcher::NowNs());
          } else {
            // With no inotify data, the wait ended on a deadline, so the dispatcher is asked to
            // expire at the current time.
            dispatcher.Expire(InotifyDispatcher::NowNs());
          }
          if (next_retry_ns != 0 && InotifyDispatcher::NowNs() >= next_retry_ns) {
            // Cleared first, so the next round sets a fresh retry time if some directories are
            // still lost.
            next_retry_ns = 0;
            RetryLost();
          }
        } catch (const boost::thread_interrupted&) {
          // An interruption passes the inner handler and ends the worker. Any other exception is
          // logged and the loop goes on.
          throw;
        } catch (const std::exception& e) {
          LOG_ERROR(Utf8ToWide(e.what()));
        }
      }
      LOG_DEBUG(L"DirectoryMonitor::Execute(): Monitor stop was requested. Stopping...");
      LOG_DEBG2(L"DirectoryMonitor::NotificationDispatcher::Finalize(): Dispatcher stop was requested."
                << L"Number of cached events: " << dispatcher.PendingCount());
      // Reached only through a stop seen on the pipe; an interruption skips Finalize.
      dispatcher.Finalize();
    } catch (const boost::thread_interrupted&) {
    } catch (const std::exception& e) {
      LOG_ERROR(Utf8ToWide(e.what()));
    }
  }

  bool HasLost() {
    boost::lock_guard<boost::mutex> lock(table_mutex_);
    return !lost_.empty();
  }

  // Copies the entries out under the lock so callbacks run without it; a callback calling
  // AddDirectory would otherwise block on table_mutex_.
  std::vector<EntryPtr> EntriesOf(int wd) {
    std::vector<EntryPtr> entries;
    boost::lock_guard<boost::mutex> lock(table_mutex_);
    for (auto range = table_.equal_range(wd); range.first != range.second; ++range.first) {
      entries.push_back(range.first->second);
    }
    return entries;
  }

  // With useFilter false, every name passes and the filter is never called.
  static bool Passes(const Entry& entry, const std::wstring& name) {
    return !entry.useFilter || entry.filter(name);
  }

  void Dispatch(InotifyEvent event) {
    // Only entries in table_ are rescanned; lost entries are left to RetryLost.
    if (event.mask & IN_Q_OVERFLOW) {
      LOG_WARNG_RL(
          L"The inotify event queue overflowed: changes were lost. Looking at every watched directory "
          L"again.");
      std::vector<EntryPtr> all;
      {
        boost::lock_guard<boost::mutex> lock(table_mutex_);
        for (const auto& item : table_) all.push_back(item.second);
      }
      for (const EntryPtr& entry : all) Rescan(*entry);
      return;
    }
    if (event.mask & (IN_DELETE_SELF | IN_MOVE_SELF)) {
      OnDirectoryGone(event.watchDescriptor, (event.mask & IN_MOVE_SELF) != 0);
      return;
    }
    // Events about subdirectories are dropped; only entries that are not directories are reported.
    if (event.mask & IN_ISDIR) return;
    std::int32_t kind = Notification::kNone;
    // The whole mask is compared, so IN_MOVED_FROM alone, or any combined mask, gives kNone and is
    // dropped below.
    switch (event.mask) {
      case IN_CREATE:
        kind = Notification::kCreated;
        break;
      case IN_DELETE:
        kind = Notification::kDeleted;
        break;
      case IN_MODIFY:
      case IN_ATTRIB:
        kind = Notification::kModified;
        break;
      case IN_MOVED_TO:
        // A move into a watched directory counts only when the event carries both the old and the
        // new name.
        kind = event.names.size() == 2 ? Notification::kMoved : Notification::kNone;
        break;
      default:
        break;
    }
    if (kind == Notification::kNone) return;

    const std::vector<EntryPtr> entries = EntriesOf(event.watchDescriptor);
    std::wstring old_directory;
    std::vector<EntryPtr> source_entries;
    // Example: moving /a/x.log to /b/y.log with /a and /b watched gives /b's entries kMoved with
    // /a/x.log and /b/y.log, and /a's entries kDeleted with /a/x.log. A rename inside one
    // directory keeps the same descriptor, so no source entries are fetched and both names are
    // joined to the entry's own directory.
    if (kind == Notification::kMoved && event.fromWatchDescriptor != event.watchDescriptor) {
      source_entries = EntriesOf(event.fromWatchDescriptor);
      if (!source_entries.empty()) old_directory = source_entries.front()->directory;
    }
    for (const EntryPtr& entry : entries) {
      Notification copy({}, kind, event.watchDescriptor);
      if (kind == Notification::kMoved) {
        // A move is reported when either its old or its new name passes the filter.
        if (!Passes(*entry, event.names[0]) && !Passes(*entry, event.names[1])) continue;
        copy.names = {JoinPath(old_directory.empty() ? entry->directory : old_directory, event.names[0]),
                      JoinPath(entry->directory, event.names[1])};
      } else {
        if (!Passes(*entry, event.names[0])) continue;
        copy.names = {JoinPath(entry->directory, event.names[0])};
      }
      entry->callback(std::move(copy));
    }
    // The directory the file left learns of a deletion.
    for (const EntryPtr& entry : source_entries) {
      if (!Passes(*entry, event.names[0])) continue;
      entry->callback(Notification({JoinPath(entry->directory, event.names[0])}, Notification::kDeleted,
                                   event.fromWatchDescriptor));
    }
  }

  // Reports the directory itself, then every entry of it that is not a directory, as modified.
  void Rescan(const Entry& entry) {
    // Sent with watch descriptor -1, since no inotify event caused it, and with the directory's
    // own path as its name.
    entry.callback(Notification({entry.directory}, Notification::kModified, -1));
    boost::system::error_code ec;
    for (fs::directory_iterator it(fs::path(WideToUtf8(entry.directory)), ec), end; !ec && it != end;
         it.increment(ec)) {
      boost::system::error_code status_ec;
      // Entries whose status cannot be read are skipped; an error in the iteration itself ends the
      // scan quietly.
      if (fs::is_directory(it->status(status_ec)) || status_ec) continue;
      const std::wstring name = Utf8ToWide(it->path().filename().string());
      if (!Passes(entry, name)) continue;
      entry.callback(Notification({JoinPath(entry.directory, name)}, Notification::kModified, -1));
    }
  }

  void OnDirectoryGone(int wd, bool moved) {
    boost::lock_guard<boost::mutex> lock(table_mutex_);
    auto range = table_.equal_range(wd);
    // A descriptor with no entries is ignored.
    if (range.first == range.second) return;
    for (auto it = range.first; it != range.second; ++it) {
      LOG_TRACE(L"The watched directory [" << it->second->directory
                                           << L"] went away; it will be watched again once it is back.");
      // The entries move to lost_, so Execute starts timing a retry on its next round.
      lost_.push_back(it->second);
    }
    table_.erase(range.first, range.second);
    // A moved directory keeps its watch, which would report its changes under the old path.
    if (moved) ::inotify_rm_watch(fd_, wd);
  }

  // Watches the lost directories that exist again and reports their files.
  void RetryLost() {
    std::vector<EntryPtr> found;
    {
      boost::lock_guard<boost::mutex> lock(table_mutex_);
      for (auto it = lost_.begin(); it != lost_.end();) {
        const EntryPtr& entry = *it;
        const int wd =
            ::inotify_add_watch(fd_, WideToUtf8(entry->directory).c_str(), WatchMask() | IN_ONLYDIR);
        if (wd < 0) {
          const int error = errno;
          // ENOENT and ENOTDIR mean the directory is not back yet and are never logged. Any other
          // error is logged once per directory until a watch succeeds.
          if (error != ENOENT && error != ENOTDIR && failures_logged_.insert(entry->directory).second) {
            LOG_WARNG(L"Cannot watch the directory [" << entry->directory << L"]: " << WatchFailure(error)
                                                      << L" Will keep trying.");
          }
          ++it;
          continue;
        }
        // Clearing the record lets a later failure of this directory be logged again.
        failures_logged_.erase(entry->directory);
        LOG_TRACE(L"Watching the directory [" << entry->directory << L"] again.");
        table_.emplace(wd, entry);
        found.push_back(entry);
        it = lost_.erase(it);
      }
    }
    // Rescanned outside the lock so the callbacks may call into the monitor. The rescan reports
    // the files that appeared while the directory was not watched.
    for (const EntryPtr& entry : found) Rescan(*entry);
  }

  const std::uint32_t inotify_mask_;
  // Kept in nanoseconds because the retry time is compared with InotifyDispatcher::NowNs.
  const std::int64_t retry_interval_ns_;
  std::vector<char> buffer_;  // worker only
  boost::mutex table_mutex_;  // guards table_ and lost_
  std::multimap<int, EntryPtr> table_;
  std::vector<EntryPtr> lost_;              // directories that went away, to be watched again
  std::set<std::wstring> failures_logged_;  // directories whose failure was logged; guarded by table_mutex_
  boost::mutex start_stop_mutex_;           // serialises Start and Stop; guards worker_
  std::unique_ptr<boost::thread> worker_;
  // Set only by WakeForStop and reset only by Start; the worker reads it after the pipe wakes it.
  std::atomic<bool> stop_{false};
  int fd_;  // replaced by Stop under table_mutex_, once the worker is joined
  int pipe_[2] = {-1, -1};
};

DirectoryMonitor::DirectoryMonitor(int event_mask, std::chrono::milliseconds retry_interval)
    : impl_(std::make_unique<Impl>(event_mask, retry_interval)) {}

// Impl's destructor stops the worker and closes the inotify and pipe descriptors.
DirectoryMonitor::~DirectoryMonitor() = default;

void DirectoryMonitor::AddDirectory(const std::wstring& directory, Callback callback, Filter filter,
                                    bool use_filter) {
  impl_->AddDirectory(directory, std::move(callback), std::move(filter), use_filter);
}

void DirectoryMonitor::Start() { impl_->Start(); }

void DirectoryMonitor::Stop() { impl_->Stop(); }
