/*
 * Watches directory paths whose elements may contain '*' or '?' wildcards, using one inotify
 * descriptor and one worker thread. Watch splits a path into a literal base and a continuation,
 * and each resulting top keeps a table of inotify watches. Non-terminal watches sit on directories
 * along the continuation and look only for matching new subdirectories; terminal watches report
 * entry changes to the top's callback. The worker polls the inotify descriptor and a wake-up pipe
 * and feeds the read bytes to InotifyDispatcher, whose events reach Dispatch and then Deliver for
 * every top holding the descriptor. A missing or lost base is watched through its allowable parent
 * or retried every retry interval, and overflows or completed retries send rescan notifications;
 * list_mutex_ guards the shared tables and start_stop_mutex_ serialises Start and Stop.
 */
#include "common/flatlog/posix/directory_monitor_ex.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <boost/filesystem/operations.hpp>
#include <boost/format.hpp>
#include <boost/regex.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/recursive_mutex.hpp>
#include <boost/thread/thread.hpp>
#include <cerrno>
#include <cstring>
#include <list>
#include <map>
#include <set>
#include <stdexcept>

#include "common/flatlog/posix/inotify_dispatcher.h"
#include "common/utils/file_name_filter.h"
#include "common/utils/fs_util.h"
#include "common/utils/logger.h"
#include "common/utils/text_conv.h"

namespace fs = boost::filesystem;

namespace {

using Notification = DirectoryMonitorEx::Notification;

// Eight bytes written to the pipe by WakeForStop; nothing reads the pipe, so it stays readable and
// the worker's stop check sees it at its next wait.
constexpr std::uint64_t kWakeUp = 1;

// The monitor whose worker is the calling thread.
thread_local const void* tls_running_monitor = nullptr;
// The pause after a failed ppoll or an invalid descriptor, so that a lasting failure does not spin
// the worker.
constexpr auto kSelectFailurePause = boost::chrono::milliseconds(40);
// CheckBasePathEligible counts elements including the root: "/var" has 2 and is refused as the
// base of a wildcard path, while "/var/log" has 3 and passes.
constexpr std::size_t kMinBaseElements = 2;
// A base that cannot be watched falls back to its first three elements: for "/var/log/app/x" that
// is "/var/log", with "app/x" placed before the continuation.
constexpr std::size_t kAllowableParentElements = 3;

// Both attribute flags give IN_ATTRIB, and the move flag gives both halves of a rename; the self
// events are added separately by AddWatch and MaskOf.
std::uint32_t InotifyMaskOf(int flags) {
  std::uint32_t mask = 0;
  if (flags & DirectoryMonitorEx::kCreateEvents) mask |= IN_CREATE;
  if (flags & DirectoryMonitorEx::kDeleteEvents) mask |= IN_DELETE;
  if (flags & DirectoryMonitorEx::kModifyEvents) mask |= IN_MODIFY;
  if (flags & (DirectoryMonitorEx::kAttributeEvents | DirectoryMonitorEx::kAttributeEvents2))
    mask |= IN_ATTRIB;
  if (flags & DirectoryMonitorEx::kMoveEvents) mask |= IN_MOVED_FROM | IN_MOVED_TO;
  return mask;
}

// Only one kind is chosen, in the order creation, deletion, modification, move, and kDirectory is
// or'ed in for directory events; a mask with none of these bits gives kNone, which Dispatch drops.
std::uint32_t KindOf(std::uint32_t mask) {
  std::uint32_t kind = Notification::kNone;
  if (mask & IN_CREATE) {
    kind = Notification::kCreated;
  } else if (mask & (IN_DELETE | IN_DELETE_SELF)) {
    kind = Notification::kDeleted;
  } else if (mask & (IN_MODIFY | IN_ATTRIB)) {
    kind = Notification::kModified;
  } else if (mask & (IN_MOVED_FROM | IN_MOVED_TO)) {
    kind = Notification::kMoved;
  }
  if (kind != Notification::kNone && (mask & IN_ISDIR)) kind |= Notification::kDirectory;
  return kind;
}

// Maps the common errno values to a message naming the kernel limit to look at; it throws whenever
// no descriptor is made.
int InitInotify() {
  const int fd = ::inotify_init1(IN_CLOEXEC);
  if (fd >= 0) return fd;
  const int error = errno;
  const std::string prefix = "DirectoryMonitorEx::DirectoryMonitorEx(): inotify_init() failed: ";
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
      throw std::runtime_error("DirectoryMonitorEx::DirectoryMonitorEx(): 'inotify_init() failed: (" +
                               std::to_string(error) + ") " + std::strerror(error));
  }
}

bool HasWildcards(const std::string& element) { return element.find_first_of("*?") != std::string::npos; }

std::size_t ElementCount(const fs::path& path) { return std::distance(path.begin(), path.end()); }

// The path without "." elements and trailing separators, so that paths compare element by element.
fs::path Canonical(const fs::path& path) {
  fs::path result;
  for (const fs::path& element : path) {
    if (element != ".") result /= element;
  }
  return result;
}

// An empty name stands for the watched directory itself, as in self events, and yields the
// directory path alone.
std::wstring JoinName(const fs::path& directory, const std::wstring& name) {
  if (name.empty()) return Utf8ToWide(directory.string());
  return Utf8ToWide((directory / WideToUtf8(name)).string());
}

}  // namespace

// Leaves the source as a default notification: no names, kind kNone, mask 0, watch descriptor -1.
Notification::Notification(Notification&& other) noexcept
    : names(std::move(other.names)),
      kind(other.kind),
      mask(other.mask),
      watchDescriptor(other.watchDescriptor),
      device(other.device),
      inode(other.inode) {
  other.names.clear();
  other.kind = kNone;
  other.mask = 0;
  other.watchDescriptor = -1;
  other.device = 0;
  other.inode = 0;
}

Notification& Notification::operator=(Notification&& other) noexcept {
  if (this != &other) {
    names = std::move(other.names);
    kind = other.kind;
    mask = other.mask;
    watchDescriptor = other.watchDescriptor;
    device = other.device;
    inode = other.inode;
    other.names.clear();
    other.kind = kNone;
    other.mask = 0;
    other.watchDescriptor = -1;
    other.device = 0;
    other.inode = 0;
  }
  return *this;
}

// Recognises what RescanNotification builds: IN_Q_OVERFLOW in the mask of a directory creation
// marks a rescan, even when the rescan follows a retry rather than an overflow.
bool Notification::IsRescan() const { return kind == (kCreated | kDirectory) && (mask & IN_Q_OVERFLOW) != 0; }

void DirectoryMonitorEx::CheckBasePathEligible(const fs::path& base_path) {
  if (ElementCount(base_path) > kMinBaseElements) return;
  throw std::invalid_argument(
      (boost::format(
           "DirectoryMonitorEx::CheckBasePathEligible(): The base path should be at least %s level(s) "
           "deep: [%s].") %
       kMinBaseElements % base_path.string())
          .str());
}

class DirectoryMonitorEx::Impl {
 public:
  // The inotify descriptor is made here, so construction throws as InitInotify does; reads go
  // through a 64 KiB buffer.
  explicit Impl(std::chrono::milliseconds retry_interval)
      : retry_interval_ns_(std::chrono::duration_cast<std::chrono::nanoseconds>(retry_interval).count()),
        buffer_(65536, 0),
        fd_(InitInotify()) {}

  // Stop may throw (when called from the worker's thread or when the wake-up write fails); the
  // error is logged so that both descriptors are still closed.
  ~Impl() {
    try {
      Stop();
    } catch (const std::exception& e) {
      LOG_ERROR(Utf8ToWide(e.what()));
    }
    ClosePipe();
    if (fd_ >= 0) ::close(fd_);
  }

  void Watch(const fs::path& path, Callback callback, int event_mask, Filter filter) {
    if (!callback) {
      throw std::invalid_argument(
          "DirectoryMonitorEx::Watch(): An empty callback function has been passed in.");
    }
    fs::path base;
    fs::path continuation;
    for (const fs::path& element : path) {
      if (continuation.empty() && !HasWildcards(element.string())) {
        base /= element;
      } else {
        continuation /= element;
      }
    }
    if (base.empty())
      throw std::invalid_argument("DirectoryMonitorEx::Watch(): An empty path has been passed in.");
    if (!continuation.empty()) CheckBasePathEligible(base);
    auto top = std::make_unique<Top>();
    top->path = Canonical(base);
    top->continuation = Canonical(continuation);
    top->callback = std::move(callback);
    top->eventMask = event_mask;
    top->filter = std::move(filter);
    boost::lock_guard<boost::recursive_mutex> lock(list_mutex_);
    // Stop leaves fd_ negative when its new inotify instance failed; it is made again here, and a
    // failure throws.
    if (fd_ < 0) fd_ = InitInotify();
    // The top is watched before it is listed, so if WatchRobustly throws, the top is dropped and
    // the caller gets the exception.
    WatchRobustly(*top);
    tops_.push_back(std::move(top));
  }

  void Start() {
    boost::lock_guard<boost::mutex> lock(start_stop_mutex_);
    if (worker_) return;
    // The previous run's pipe still holds its wake-up bytes; a fresh pipe starts the new worker
    // without them.
    ClosePipe();
    if (::pipe2(pipe_, O_CLOEXEC) != 0) {
      pipe_[0] = pipe_[1] = -1;
      throw std::runtime_error("DirectoryMonitorEx::Start(): 'pipe()' failed.");
    }
    // Reset for each run, because the previous Stop left it true.
    stop_ = false;
    worker_ = std::make_unique<boost::thread>([this] { Execute(); });
  }

  void Stop() {
    if (tls_running_monitor == this) {
      // A callback cannot join its own thread; the worker ends at its next wait and a later Stop joins it.
      WakeForStop();
      throw boost::thread_resource_error(static_cast<int>(boost::system::errc::resource_deadlock_would_occur),
                                         "DirectoryMonitorEx::Stop(): called from the monitor's own thread");
    }
    boost::lock_guard<boost::mutex> lock(start_stop_mutex_);
    if (!worker_) return;
    // The pipe byte wakes ppoll, which is not a boost interruption point; interrupt only takes
    // effect while the worker sleeps in its failure pause.
    WakeForStop();
    worker_->interrupt();
    worker_->join();
    worker_.reset();
    boost::lock_guard<boost::recursive_mutex> list_lock(list_mutex_);
    // Tops are freed only here, after the join, so the raw pointers that Tops hands the worker
    // never outlive their objects.
    tops_.clear();
    // Closed first, so that a process short of descriptors gets the one it gives up back.
    if (fd_ >= 0) ::close(fd_);
    // A new inotify instance drops every kernel watch of the old one, so a restarted monitor
    // starts with no watches.
    fd_ = ::inotify_init1(IN_CLOEXEC);
    if (fd_ < 0) {
      const int error = errno;
      LOG_ERROR(L"DirectoryMonitorEx::Stop(): 'inotify_init()' failed: "
                << std::strerror(error) << L". It is tried again when a directory is watched.");
    }
  }

 private:
  struct Top;

  // One inotify watch made for a top-level watch: a terminal watch reports the changes of its directory's
  // entries; a non-terminal one looks for subdirectories matching the first element of its continuation.
  struct DirectoryWatch {
    fs::path path;
    fs::path continuation;
    // The top's mask for a terminal watch, kCreateEvents for a non-terminal one.
    int eventMask;
    std::shared_ptr<const boost::wregex> elementPattern;  // non-terminal: the first continuation element
  };

  struct Top {
    fs::path path;  // the base
    fs::path continuation;
    Callback callback;
    int eventMask = 0;
    Filter filter;
    // Keyed by watch descriptor: the kernel returns the same descriptor when a directory is
    // watched again on one inotify instance, so several watches may share a key.
    std::multimap<int, DirectoryWatch> watches;
    int state = 0;  // 0 not watched, 1 at its own path, 2 through its furthest allowable parent
    std::map<std::string, int> failures;  // directories that could not be watched, other than missing
    // Paths whose failure has already been logged; a path is erased once it is watched, so a later
    // failure is logged again.
    std::set<std::string> failuresLogged;
  };

  // stop_ is stored before the byte is written, so the worker, woken by the pipe, reads it as
  // true; a failed write throws.
  void WakeForStop() {
    stop_ = true;
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (::write(pipe_[1], &kWakeUp, sizeof(kWakeUp)) != sizeof(kWakeUp)) {
      throw std::runtime_error("DirectoryMonitorEx::Stop(): 'write()' failed.");
    }
  }

  void ClosePipe() {
    for (int& end : pipe_) {
      if (end >= 0) ::close(end);
      end = -1;
    }
  }

  // Called with list_mutex_ held. Throws std::invalid_argument when neither the path nor its allowable
  // parent can be watched.
  void WatchRobustly(Top& top, bool quiet = false) {
    // Each build starts from state 0 with no failures, so NeedsRetry sees only the failures of
    // this attempt.
    top.state = 0;
    top.failures.clear();
    const std::size_t elements = ElementCount(top.path);
    // result is only the error of the path's own watch; directories below it that fail are
    // recorded in failures and retried later.
    int result = CreateWatch(top, top.path, top.continuation);
    if (result == 0) {
      top.state = 1;
      return;
    }
    if (!quiet) {
      LOG_TRACE(boost::wformat(L"Failed to watch path [%s].") % Utf8ToWide(top.path.string())
                << (elements >= kAllowableParentElements
                        ? L" Will be trying to watch its furthest allowable parent."
                        : L""));
    }
    fs::path parent;
    fs::path parent_continuation;
    if (elements >= kAllowableParentElements) {
      std::size_t index = 0;
      for (const fs::path& element : top.path) {
        (index++ < kAllowableParentElements ? parent : parent_continuation) /= element;
      }
      parent_continuation /= top.continuation;
      result = CreateWatch(top, parent, parent_continuation);
    } else {
      result = ENOENT;
    }
    // The state stays 0 on this throw, so the worker retries the top every retry interval.
    if (result != 0) {
      throw std::invalid_argument(
          (boost::format(
               "DirectoryMonitorEx::WatchRobustly(): Failed to watch the specified path; errno = %s") %
           result)
              .str());
    }
    // In state 2 the base itself is not watched; a directory created on the way down (see
    // OnContinuationEvent) brings the top back to state 1.
    top.state = 2;
  }

  // Watches path and what continuation matches below it; returns 0 or the error of the watch of path.
  int CreateWatch(Top& top, const fs::path& path, const fs::path& continuation) {
    // No continuation: a terminal watch that reports entry changes with the top's mask and filter.
    if (continuation.empty()) {
      const int result = AddWatch(top, DirectoryWatch{path, continuation, top.eventMask, nullptr});
      if (result != 0) {
        LOG_DEBUG(L"Failed to create a terminal watch for path [" << Utf8ToWide(path.string())
                                                                  << L"]; error code: " << result);
      }
      return result;
    }
    // The new watch matches first; remaining goes to the watches made for each matching
    // subdirectory.
    const fs::path first = *continuation.begin();
    fs::path remaining;
    for (auto it = std::next(continuation.begin()); it != continuation.end(); ++it) remaining /= *it;
    // The element becomes one expression, escaped, for the directories listed now and those created later.
    auto pattern = std::make_shared<const boost::wregex>(GlobToRegex(Utf8ToWide(first.string())));
    // A non-terminal watch asks only for creations, so it learns of new matching subdirectories;
    // AddWatch adds the self events.
    const int result = AddWatch(top, DirectoryWatch{path, continuation, kCreateEvents, pattern});
    if (result == 0) {
      if (!HasWildcards(first.string())) {
        // A literal element is followed directly, and its error is ignored: if the directory is
        // missing, its later creation on path triggers the watch.
        CreateWatch(top, path / first, remaining);
      } else {
        boost::system::error_code ec;
        // An iteration error ends the listing; entries whose status cannot be read, or that are
        // not directories, are skipped.
        for (fs::directory_iterator it(path), end; it != end; it.increment(ec)) {
          if (ec) break;
          boost::system::error_code status_ec;
          const fs::file_status status = it->status(status_ec);
          if (status_ec || !fs::is_directory(status)) continue;
          if (boost::regex_match(Utf8ToWide(it->path().filename().string()), *pattern)) {
            CreateWatch(top, it->path(), remaining);
          }
        }
      }
    } else {
      LOG_DEBUG(L"Failed to create a non-terminal watch for path ["
                << Utf8ToWide(path.string()) << L"], and continuation [" << Utf8ToWide(continuation.string())
                << L"]; error code: " << result);
    }
    return result;
  }

  // Returns 0, 2 for a missing path or one that is not a directory, or the errno of inotify_add_watch.
  int AddWatch(Top& top, const DirectoryWatch& watch) {
    boost::system::error_code ec;
    const fs::file_status status = fs::status(watch.path, ec);
    // Of the status errors, only a missing path and a permission denial come back as return
    // values; every other error throws filesystem_error.
    if (ec && ec != boost::system::errc::no_such_file_or_directory) {
      if (ec == boost::system::errc::permission_denied) return NoteFailure(top, watch.path, EACCES);
      throw fs::filesystem_error("DirectoryMonitorEx::AddWatch", watch.path, ec);
    }
    // A missing path, or one that is not a directory, gives ENOENT without recording a failure.
    if (!fs::is_directory(status)) return ENOENT;
    const std::uint32_t mask = InotifyMaskOf(watch.eventMask) | IN_DELETE_SELF | IN_MOVE_SELF;
    // A recursive mutex, because callers such as Watch already hold it.
    boost::lock_guard<boost::recursive_mutex> lock(list_mutex_);
    int wd = ::inotify_add_watch(fd_, watch.path.c_str(), mask);
    if (wd < 0) return NoteFailure(top, watch.path, errno);
    // A second watch on a directory replaces the mask of the first: keep the events of every watch on it.
    std::uint32_t all = mask | MaskOf(top, wd);
    for (const auto& other : tops_) {
      if (other.get() != &top) all |= MaskOf(*other, wd);
    }
    if (all != mask) {
      wd = ::inotify_add_watch(fd_, watch.path.c_str(), all);
      if (wd < 0) return NoteFailure(top, watch.path, errno);
    }
    top.watches.emplace(wd, watch);
    // Success here only resets the logging; the entry in failures stays until the next
    // WatchRobustly clears it.
    if (top.failuresLogged.erase(watch.path.string()) > 0) {
      LOG_TRACE(L"The directory [" << Utf8ToWide(watch.path.string()) << L"] is watched now.");
    }
    return 0;
  }

  // The mask that this top's table wants for a descriptor, or 0 when the table has none.
  static std::uint32_t MaskOf(const Top& top, int wd) {
    std::uint32_t mask = 0;
    for (auto range = top.watches.equal_range(wd); range.first != range.second; ++range.first) {
      mask |= InotifyMaskOf(range.first->second.eventMask) | IN_DELETE_SELF | IN_MOVE_SELF;
    }
    return mask;
  }

  // A directory that exists but cannot be watched is logged once and retried.
  int NoteFailure(Top& top, const fs::path& path, int error) {
    // A missing path is not recorded as a failure: state 0 or a later creation event covers it.
    if (error == ENOENT || error == ENOTDIR) return error;
    top.failures[path.string()] = error;
    // Logged only on the first failure of a path, while the recorded errno is always the latest
    // one.
    if (top.failuresLogged.insert(path.string()).second) {
      LOG_WARNG(L"Cannot watch the directory [" << Utf8ToWide(path.string()) << L"]: " << std::strerror(error)
                                                << L" (" << error << L"). Will keep trying.");
    }
    return error;
  }

  // True while some top has no watch at all or has a failed directory; Execute then schedules a
  // retry.
  bool NeedsRetry() {
    boost::lock_guard<boost::recursive_mutex> lock(list_mutex_);
    for (const auto& top : tops_) {
      if (top->state == 0 || !top->failures.empty()) return true;
    }
    return false;
  }

  void Execute() {
    tls_running_monitor = this;
    InotifyDispatcher dispatcher([this](InotifyEvent event) { Dispatch(std::move(event)); });
    // 0 means no retry is scheduled; once set, the time is kept across wake-ups, so a stream of
    // events cannot keep postponing the retry.
    std::int64_t next_retry_ns = 0;
    try {
      for (;;) {
        try {
          // poll, not select: with a raised descriptor limit these descriptors may be numbered past what a
          // select set holds.
          struct pollfd watched[2] = {{fd_, POLLIN, 0}, {pipe_[0], POLLIN, 0}};
          const std::int64_t now = InotifyDispatcher::NowNs();
          std::int64_t deadline = -1;
          // The deadline of the events the dispatcher holds also bounds the wait.
          if (dispatcher.PendingCount() > 0) deadline = dispatcher.NextDeadlineNs();
          if (NeedsRetry()) {
            if (next_retry_ns == 0) next_retry_ns = now + retry_interval_ns_;
            if (deadline < 0 || next_retry_ns < deadline) deadline = next_retry_ns;
          } else {
            next_retry_ns = 0;
          }
          struct timespec timeout {};
          if (deadline >= 0) {
            // One extra microsecond makes the wake-up land at or after the deadline: 5 ms ahead
            // gives 5,001,000 ns, so tv_sec is 0 and tv_nsec is 5001000. With no deadline, ppoll
            // blocks until a descriptor is ready.
            const std::int64_t wait_ns = (deadline > now ? deadline - now : 0) + 1000;
            timeout.tv_sec = static_cast<time_t>(wait_ns / 1000000000);
            timeout.tv_nsec = static_cast<long>(wait_ns % 1000000000);
          }
          const int ready = ::ppoll(watched, 2, deadline >= 0 ? &timeout : nullptr, nullptr);
          if (ready < 0 || ((watched[0].revents | watched[1].revents) & POLLNVAL) != 0) {
            if (ready < 0 && errno != EINTR)
              LOG_DEBUG(L"DirectoryMonitorEx::Execute(): 'poll' failed: (" << errno << L").");
            boost::this_thread::sleep_for(kSelectFailurePause);
            continue;
          }
          // A stop request takes precedence over queued inotify events, which are left unread.
          if ((watched[1].revents & POLLIN) != 0 && stop_) break;
          if ((watched[0].revents & POLLIN) != 0) {
            // A failed read counts as zero bytes, so the dispatcher gets only the time.
            const ssize_t length = ::read(fd_, buffer_.data(), buffer_.size());
            dispatcher.Process(buffer_.data(), length > 0 ? std::size_t(length) : 0,
                               InotifyDispatcher::NowNs());
          } else {
            // With no inotify data, the dispatcher only gets the time, so it can handle held
            // events whose deadline has passed.
            dispatcher.Expire(InotifyDispatcher::NowNs());
          }
          if (next_retry_ns != 0 && InotifyDispatcher::NowNs() >= next_retry_ns) {
            next_retry_ns = 0;
            Retry();
          }
        } catch (const boost::thread_interrupted&) {
          throw;
        } catch (const std::exception& e) {
          LOG_ERROR(Utf8ToWide(e.what()));
        }
      }
      LOG_DEBUG(L"DirectoryMonitorEx::Execute(): Monitor stop was requested. Stopping...");
      LOG_DEBG2(L"DirectoryMonitorEx::NotificationDispatcher::Finalize(): Dispatcher stop was requested."
                << L"Number of cached events: " << dispatcher.PendingCount());
      // Reached only through the pipe with stop_ set.
      dispatcher.Finalize();
    } catch (const boost::thread_interrupted&) {
    } catch (const std::exception& e) {
      LOG_ERROR(Utf8ToWide(e.what()));
    }
  }

  // Establishes a top-level watch again from scratch. False (after the watch-lost notification) when even
  // its allowable parent cannot be watched.
  // A retry of a watch that is lost already stays quiet.
  bool Reestablish(Top& top, Notification* current, bool retrying = false) {
    try {
      boost::lock_guard<boost::recursive_mutex> lock(list_mutex_);
      // Clearing the table first means events on the old descriptors no longer match this top;
      // WatchRobustly then builds the table anew.
      top.watches.clear();
      WatchRobustly(top, retrying);
      return true;
    } catch (const std::exception& e) {
      // Retries stay silent: the watch-lost notification was sent when the watch was first lost.
      if (retrying) return false;
      LOG_TRACE(L"Lost the watch of [" << Utf8ToWide(top.path.string()) << L"]: " << Utf8ToWide(e.what())
                                       << L" Will keep trying.");
      Notification lost;
      lost.kind = Notification::kWatchLost;
      lost.mask = 0;
      // Taking over the current notification's names and setting its kind to kNone keeps
      // OnContinuationEvent from also reporting it as a created or deleted directory.
      if (current) {
        lost.names = std::move(current->names);
        lost.watchDescriptor = current->watchDescriptor;
        current->kind = Notification::kNone;
      } else {
        lost.names = {Utf8ToWide(top.path.string())};
      }
      top.callback(std::move(lost));
      return false;
    }
  }

  static Notification RescanNotification(const Top& top) {
    // The base is named as a created directory with watch descriptor -1; the IN_Q_OVERFLOW bit is
    // what IsRescan checks.
    return Notification({Utf8ToWide(top.path.string())}, Notification::kCreated | Notification::kDirectory,
                        IN_CREATE | IN_ISDIR | IN_Q_OVERFLOW, -1);
  }

  // A snapshot taken under the lock, so callbacks may call Watch while the worker iterates without
  // holding list_mutex_.
  std::vector<Top*> Tops() {
    boost::lock_guard<boost::recursive_mutex> lock(list_mutex_);
    std::vector<Top*> tops;
    for (const auto& top : tops_) tops.push_back(top.get());
    return tops;
  }

  // Watches again what could not be watched; a watch that is complete again asks for a rescan.
  void Retry() {
    for (Top* top : Tops()) {
      {
        boost::lock_guard<boost::recursive_mutex> lock(list_mutex_);
        // Fully watched tops are skipped; state 2 without failures counts as watched.
        if (top->state != 0 && top->failures.empty()) continue;
      }
      if (!Reestablish(*top, nullptr, true)) continue;
      bool complete;
      {
        boost::lock_guard<boost::recursive_mutex> lock(list_mutex_);
        complete = top->failures.empty();
      }
      // complete can also hold in state 2: the rescan is sent as soon as nothing has failed.
      if (complete) {
        LOG_TRACE(L"The watch of [" << Utf8ToWide(top->path.string()) << L"] is complete again.");
        top->callback(RescanNotification(*top));
      }
    }
  }

  void OnOverflow() {
    LOG_WARNG_RL(
        L"The inotify event queue overflowed: changes were lost. Watching every path again and "
        L"rescanning.");
    for (Top* top : Tops()) {
      // Every top is rebuilt, since any event may have been lost; a top that cannot be rebuilt
      // gets a watch-lost notification instead of a rescan.
      if (Reestablish(*top, nullptr)) top->callback(RescanNotification(*top));
    }
  }

  std::vector<DirectoryWatch> WatchesOf(const Top& top, int wd) {
    // Copies, because a callback or Reestablish may clear the table while the watches are still in
    // use.
    std::vector<DirectoryWatch> watches;
    boost::lock_guard<boost::recursive_mutex> lock(list_mutex_);
    for (auto range = top.watches.equal_range(wd); range.first != range.second; ++range.first) {
      watches.push_back(range.first->second);
    }
    return watches;
  }

  // The directory of a watch descriptor, from any table; empty when none has it.
  fs::path PathOf(int wd) {
    boost::lock_guard<boost::recursive_mutex> lock(list_mutex_);
    for (const auto& top : tops_) {
      auto it = top->watches.find(wd);
      if (it != top->watches.end()) return it->second.path;
    }
    return fs::path();
  }

  static bool Accepts(const DirectoryWatch& watch, const Top& top, const Notification& n,
                      const std::vector<std::wstring>& names) {
    // A self deletion always passes, so the loss of a watched directory is never filtered out.
    if (n.mask & IN_DELETE_SELF) return true;
    // A non-terminal watch lets only creations through here.
    if ((n.mask & InotifyMaskOf(watch.eventMask)) == 0) return false;
    for (const std::wstring& name : names) {
      // For a move, either the old or the new bare name may match.
      if (watch.elementPattern ? boost::regex_match(name, *watch.elementPattern)
                               : (!top.filter || top.filter(name))) {
        return true;
      }
    }
    return false;
  }

  void Dispatch(InotifyEvent event) {
    if (event.mask & IN_Q_OVERFLOW) {
      OnOverflow();
      return;
    }
    if (event.mask & IN_MOVE_SELF) {
      // A directory moved away is gone from its path: its watch would report under the old path.
      ::inotify_rm_watch(fd_, event.watchDescriptor);
      // From here on, the event is handled as a deletion of the watched directory.
      event.mask = (event.mask & ~std::uint32_t(IN_MOVE_SELF)) | IN_DELETE_SELF;
    }
    const std::uint32_t kind = KindOf(event.mask);
    const std::uint32_t base_kind = kind & ~std::uint32_t(Notification::kDirectory);
    if (base_kind != Notification::kCreated && base_kind != Notification::kDeleted &&
        base_kind != Notification::kModified && base_kind != Notification::kMoved) {
      return;
    }
    // Different descriptors on a paired rename mean a move between two directories. Example: a.log
    // moves from /x (descriptor 3) to /y (descriptor 4); a top watching /y gets kMoved with
    // /x/a.log and /y/a.log, and a top watching only /x gets kDeleted with /x/a.log.
    const bool cross_move =
        base_kind == Notification::kMoved && event.fromWatchDescriptor != event.watchDescriptor;
    // Looked up across all tops, since the source may belong to another top; when no top has it,
    // the old name is joined with the destination instead.
    const fs::path from_path = cross_move ? PathOf(event.fromWatchDescriptor) : fs::path();
    for (Top* top : Tops()) {
      std::vector<DirectoryWatch> watches = WatchesOf(*top, event.watchDescriptor);
      if (!watches.empty()) {
        for (const DirectoryWatch& watch : watches) {
          // One notification per watch that shares the descriptor.
          Notification n({}, kind, event.mask, event.watchDescriptor);
          if (base_kind == Notification::kMoved) {
            n.names = {JoinName(from_path.empty() ? watch.path : from_path, event.names[0]),
                       JoinName(watch.path, event.names[1])};
          } else {
            n.names = {JoinName(watch.path, event.names[0])};
          }
          // Accepts gets the bare names, which is what the filter and the patterns expect.
          if (!Accepts(watch, *top, n, event.names)) continue;
          Deliver(*top, watch, std::move(n));
        }
      } else if (cross_move) {
        // A file that left this watch's directories for another one: a deletion here.
        for (const DirectoryWatch& watch : WatchesOf(*top, event.fromWatchDescriptor)) {
          Notification n({JoinName(watch.path, event.names[0])},
                         Notification::kDeleted | (kind & Notification::kDirectory),
                         IN_DELETE | (event.mask & IN_ISDIR), event.fromWatchDescriptor);
          if (!Accepts(watch, *top, n, {event.names[0]})) continue;
          Deliver(*top, watch, std::move(n));
        }
      }
    }
  }

  void Deliver(Top& top, const DirectoryWatch& watch, Notification n) {
    if (watch.elementPattern) {
      OnContinuationEvent(top, watch, std::move(n));
      return;
    }
    // Only the base's own deletion counts; a deeper terminal watch that loses its directory just
    // passes the event on.
    const bool base_gone = (n.mask & IN_DELETE_SELF) && Canonical(watch.path) == top.path;
    const std::int32_t wd = n.watchDescriptor;
    // Events about directories are kept from the callback; only non-terminal watches act on them.
    if ((n.mask & IN_ISDIR) == 0) top.callback(std::move(n));
    // A deleted base is watched through its allowable parent until it is back.
    if (base_gone && Reestablish(top, nullptr)) ReportIfBack(top, top.path, wd, false);
  }

  // A directory deleted and already created again while its deletion was handled: no event tells of its
  // return, so it is reported here.
  void ReportIfBack(Top& top, const fs::path& path, std::int32_t wd, bool watch_again) {
    boost::system::error_code ec;
    if (!fs::is_directory(path, ec)) return;
    // watch_again rebuilds the top first, so that events in the returned directory are seen.
    if (watch_again && !Reestablish(top, nullptr)) return;
    top.callback(Notification({Utf8ToWide(path.string())}, Notification::kCreated | Notification::kDirectory,
                              IN_CREATE | IN_ISDIR, wd));
  }

  void OnContinuationEvent(Top& top, const DirectoryWatch& watch, Notification n) {
    // Only events about directories, and self deletions, change the wildcard structure; plain
    // files are ignored here.
    if ((n.mask & (IN_ISDIR | IN_DELETE_SELF)) == 0) return;
    const fs::path changed(WideToUtf8(n.names[0]));
    // within_base is what IsPathPrefix says of the base and the changed directory.
    const bool within_base = IsPathPrefix(top.path, Canonical(changed));
    if (n.mask & IN_CREATE) {
      int state;
      {
        boost::lock_guard<boost::recursive_mutex> lock(list_mutex_);
        state = top.state;
      }
      // A creation within the base while the base is not watched at its own path: a rebuild may
      // now watch it there.
      if (within_base && state != 1) {
        Reestablish(top, &n);
      } else {
        // Otherwise the new directory matched the first continuation element, so watches are made
        // below it for the rest of the continuation.
        fs::path remaining;
        for (auto it = std::next(watch.continuation.begin()); it != watch.continuation.end(); ++it)
          remaining /= *it;
        {
          boost::lock_guard<boost::recursive_mutex> lock(list_mutex_);
          CreateWatch(top, changed, remaining);
        }
        // The base may have been created with its parents at once (mkdir -p), before its parents were
        // watched: nothing would tell of it.
        boost::system::error_code ec;
        if (state == 2 && fs::is_directory(top.path, ec) && Reestablish(top, nullptr)) {
          top.callback(Notification({Utf8ToWide(top.path.string())},
                                    Notification::kCreated | Notification::kDirectory, IN_CREATE | IN_ISDIR,
                                    n.watchDescriptor));
        }
      }
    } else if (n.mask & IN_DELETE_SELF) {
      bool fallback;
      {
        boost::lock_guard<boost::recursive_mutex> lock(list_mutex_);
        // In fallback state the deleted directory is only dropped from the table; otherwise the
        // whole top is rebuilt.
        fallback = top.state == 2;
        if (fallback) top.watches.erase(n.watchDescriptor);
      }
      if (!fallback) Reestablish(top, &n);
    }
    const std::uint32_t base_kind = n.BaseKind();
    // Directories created or deleted within the base reach the callback, marked as directories
    // even when the event lacked IN_ISDIR.
    if ((base_kind == Notification::kCreated || base_kind == Notification::kDeleted) && within_base) {
      const bool deleted = (n.mask & IN_DELETE_SELF) != 0;
      const std::int32_t wd = n.watchDescriptor;
      n.kind |= Notification::kDirectory;
      top.callback(std::move(n));
      // A base recreated before this deletion was handled sends no event of its own; ReportIfBack
      // watches it again and reports it as created.
      if (deleted) ReportIfBack(top, Canonical(changed), wd, true);
    }
  }

  // Kept in nanoseconds to compare with InotifyDispatcher::NowNs.
  const std::int64_t retry_interval_ns_;
  std::vector<char> buffer_;           // worker only
  boost::recursive_mutex list_mutex_;  // guards tops_ and their tables, states and failures
  std::list<std::unique_ptr<Top>> tops_;
  boost::mutex start_stop_mutex_;  // serialises Start and Stop; guards worker_
  std::unique_ptr<boost::thread> worker_;
  std::atomic<bool> stop_{false};
  int fd_;  // replaced by Stop under list_mutex_, once the worker is joined
  // The worker polls [0] and WakeForStop writes [1]; each end is -1 when closed.
  int pipe_[2] = {-1, -1};
};

DirectoryMonitorEx::DirectoryMonitorEx(std::chrono::milliseconds retry_interval)
    : impl_(std::make_unique<Impl>(retry_interval)) {}

// ~Impl stops the worker and closes the descriptors.
DirectoryMonitorEx::~DirectoryMonitorEx() = default;

// Callable while the worker runs: the new top is built under list_mutex_ and appears in the
// worker's next Tops snapshot.
void DirectoryMonitorEx::Watch(const fs::path& path, Callback callback, int event_mask, Filter filter) {
  impl_->Watch(path, std::move(callback), event_mask, std::move(filter));
}

void DirectoryMonitorEx::Start() { impl_->Start(); }

void DirectoryMonitorEx::Stop() { impl_->Stop(); }
