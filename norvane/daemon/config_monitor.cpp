/*
 * Watches configuration files through one inotify instance on their directories, plus an eventfd
 * used only to wake the thread for a stop. Start opens both descriptors, registers the main file
 * and any link targets, then starts Run. Run drains each batch of events into distinct (directory,
 * name) pairs. OnNotification keeps the pairs that match a watched name or pattern, and
 * HasFileChanged compares stat results against the last recorded state, waiting settle delays
 * until the file holds still before onChange_ is called. mutex_ guards the watch tables, the
 * descriptors and stopping_. lastStates_ is used only by the thread and survives Stop.
 */
#include "norvane/daemon/config_monitor.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>
#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "common/utils/file_name_filter.h"
#include "common/utils/logger.h"
#include "common/utils/text_conv.h"

namespace fs = boost::filesystem;

namespace {

// Events are taken on directories, not files, so a file replaced by rename, deleted or chmod-ed
// (IN_ATTRIB) in its directory is still seen.
constexpr std::uint32_t kWatchMask =
    IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO;

std::wstring Quoted(const std::string& path) { return L"\"" + Utf8ToWide(path) + L"\""; }

// A path as the file-system library writes it to a stream: in double quotes, '&' before '"' and '&'.
std::wstring QuotedPathText(const std::string& path) {
  // Example: a"b&c becomes "a&"b&&c", matching how the library would print the path.
  std::wstring out = L"\"";
  for (wchar_t c : Utf8ToWide(path)) {
    if (c == L'"' || c == L'&') out += L'&';
    out += c;
  }
  return out + L"\"";
}

std::wstring ErrorText(int error) { return NarrowToWide(std::strerror(error)); }

// The filter of a watched name with wildcards; null for a plain name, and for a pattern that cannot be used
// (it matches no name).
std::shared_ptr<const FileNameFilter> WatchedPattern(const std::string& watched) {
  // Only '*' or '?' make a pattern: "app?.ini" gets a filter, "norvane.ini" does not. A pattern
  // whose filter cannot be built keeps a null filter, so it matches only its own literal name.
  if (watched.find_first_of("*?") == std::string::npos) return nullptr;
  try {
    return std::make_shared<const FileNameFilter>(Utf8ToWide(watched), std::wstring());
  } catch (const std::exception&) {
    return nullptr;
  }
}

// The files that `file` leads to when it is a symbolic link: each link of the chain, then the file at its
// end with every link of its directories resolved.
std::vector<fs::path> LinkTargetsOf(fs::path file) {
  std::vector<fs::path> targets;
  boost::system::error_code ec;
  // As many links as the kernel follows in one lookup.
  for (int hop = 0; hop < 40; ++hop) {
    fs::path target = fs::read_symlink(file, ec);
    // read_symlink fails on a file that is not a link, which ends the chain.
    if (ec || target.empty()) break;
    // A relative target is taken from the link's directory: etc/agent.ini -> ../real/agent.ini
    // gives etc/../real/agent.ini, normalized to real/agent.ini.
    if (target.is_relative()) target = file.parent_path() / target;
    file = target.lexically_normal();
    targets.push_back(file);
  }
  if (targets.empty()) return targets;
  const fs::path resolved = fs::canonical(file, ec);
  // Adds the fully resolved end file only when it differs from the last hop, e.g. when a directory
  // on the way is itself a link; a missing target is skipped.
  if (!ec && resolved != file) targets.push_back(resolved);
  return targets;
}

}  // namespace

bool ConfigMonitor::FileState::operator==(const FileState& other) const {
  // Both sides must be known, so a state never read equals nothing and the first notification
  // about a path counts as a change. Nanosecond times catch two same-size edits within one second.
  return known && other.known && regular == other.regular && device == other.device && inode == other.inode &&
         size == other.size && mode == other.mode && mtime.tv_sec == other.mtime.tv_sec &&
         mtime.tv_nsec == other.mtime.tv_nsec && ctime.tv_sec == other.ctime.tv_sec &&
         ctime.tv_nsec == other.ctime.tv_nsec;
}

ConfigMonitor::ConfigMonitor(std::function<void()> onChange, std::chrono::milliseconds settleDelay)
    : onChange_(std::move(onChange)), settleDelay_(settleDelay) {}

ConfigMonitor::~ConfigMonitor() { Stop(); }

void ConfigMonitor::Start(const std::string& directory, const std::wstring& fileName) {
  // Stop first, so a second Start begins with no thread, descriptors or watches left over.
  Stop();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    inotifyFd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (inotifyFd_ == -1) {
      int error = errno;
      throw std::runtime_error("ConfigMonitor: inotify_init1() failed: " + std::string(std::strerror(error)));
    }
    wakeFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wakeFd_ == -1) {
      int error = errno;
      // Closes the inotify descriptor already opened, so a failed Start leaks neither descriptor.
      CloseInotify();
      throw std::runtime_error("ConfigMonitor: eventfd() failed: " + std::string(std::strerror(error)));
    }
    // Stop left this true; Run and SettleWait would otherwise end at once.
    stopping_ = false;
  }
  const fs::path file = fs::path(directory) / fs::path(WideToUtf8(fileName));
  // The main file is registered before the thread starts.
  AddFile(file, file.wstring());
  AddLinkTargets();
  try {
    thread_ = std::thread(&ConfigMonitor::Run, this);
  } catch (const std::exception&) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A thread that cannot be created leaves no open descriptors; the exception is passed on.
    CloseInotify();
    throw;
  }
}

// Called with mutex_ held. Watch descriptors die with the inotify descriptor, so their map is
// cleared with it.
void ConfigMonitor::CloseInotify() {
  if (inotifyFd_ != -1) ::close(inotifyFd_);
  if (wakeFd_ != -1) ::close(wakeFd_);
  inotifyFd_ = -1;
  wakeFd_ = -1;
  directoriesByWatch_.clear();
}

void ConfigMonitor::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set under the lock before waking, so Run's check after each file and SettleWait's predicate
    // both see it.
    stopping_ = true;
    if (wakeFd_ != -1) {
      std::uint64_t one = 1;
      // Any nonzero counter makes wakeFd_ readable, which ends Run's poll; the result is not
      // needed.
      ssize_t written = ::write(wakeFd_, &one, sizeof one);
      (void)written;
    }
  }
  // Wakes a SettleWait in progress, so Stop does not wait out a long settle delay.
  stopCondition_.notify_all();
  // Joined before the descriptors are closed, so the thread never polls a closed or reused
  // descriptor.
  if (thread_.joinable()) thread_.join();
  std::lock_guard<std::mutex> lock(mutex_);
  CloseInotify();
  watchedFiles_.clear();
  watchedPaths_.clear();
  filesByDirectory_.clear();
}

void ConfigMonitor::AddFiles(const std::set<std::wstring>& files) {
  for (const std::wstring& file : files) AddFile(fs::path(WideToUtf8(file)), file);
  // Every watched path is scanned again, so a link changed since the last call is followed to its
  // new target.
  AddLinkTargets();
}

void ConfigMonitor::AddLinkTargets() {
  std::vector<fs::path> watched;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Copied so the links are resolved without holding mutex_; AddFile takes the lock itself.
    watched = watchedPaths_;
  }
  for (const fs::path& file : watched) {
    for (const fs::path& target : LinkTargetsOf(file)) AddFile(target, Utf8ToWide(target.string()));
  }
}

void ConfigMonitor::AddFile(const fs::path& file, const std::wstring& path) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Without inotify (before Start or after Stop) nothing is recorded. Duplicates are found by
    // the wide path, so a second AddFiles with the same set adds nothing.
    if (inotifyFd_ == -1) return;
    for (const std::wstring& watched : watchedFiles_) {
      if (watched == path) return;
    }
  }
  const std::string directory = file.parent_path().string();
  boost::system::error_code ec;
  // The file is not recorded when its directory is missing, so the next AddFiles tries it again.
  if (!fs::is_directory(directory, ec)) {
    LOG_TRACE(L"Directory [" << QuotedPathText(directory) << L"] doesn't exist. Skipping.");
    return;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // Checked again because Stop may have closed inotify while the directory was looked up unlocked.
  if (inotifyFd_ == -1) return;
  // One watch per directory, shared by all its watched names.
  if (filesByDirectory_.count(directory) == 0) {
    int watch = ::inotify_add_watch(inotifyFd_, directory.c_str(), kWatchMask);
    if (watch == -1) {
      int error = errno;
      LOG_WARNG(L"Cannot watch directory " << Quoted(directory) << L" for configuration changes: "
                                           << ErrorText(error));
      return;
    }
    directoriesByWatch_[watch] = directory;
  }
  const std::string name = file.filename().string();
  auto& names = filesByDirectory_[directory];
  // A name already present keeps its first filter; the path is still recorded for GetWatchedFiles.
  if (names.count(name) == 0) names.emplace(name, WatchedPattern(name));
  watchedFiles_.push_back(path);
  watchedPaths_.push_back(file);
}

std::vector<std::wstring> ConfigMonitor::GetWatchedFiles() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return watchedFiles_;
}

void ConfigMonitor::Run() {
  LogThreadId("ConfigMonitor");
  int inotifyFd;
  int wakeFd;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The descriptors stay open until Stop has joined this thread, so copies are enough.
    inotifyFd = inotifyFd_;
    wakeFd = wakeFd_;
  }
  // Aligned so the records can be read in place as inotify_event.
  alignas(struct inotify_event) char buffer[16384];
  for (;;) {
    struct pollfd fds[2] = {{inotifyFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    int ready = ::poll(fds, 2, -1);
    if (ready == -1) {
      if (errno == EINTR) continue;
      int error = errno;
      LOG_ERROR(L"ConfigMonitor: poll() failed: " << ErrorText(error));
      return;
    }
    // A stop takes precedence; pending events are dropped.
    if (fds[1].revents != 0) return;

    // Every file named by this batch of events is looked at once.
    std::set<std::pair<std::string, std::string>> touched;
    bool overflow = false;
    for (;;) {
      // The descriptor is nonblocking, so read returns -1 once the queue is empty and the batch
      // ends.
      ssize_t length = ::read(inotifyFd, buffer, sizeof buffer);
      if (length <= 0) break;
      for (char* p = buffer; p < buffer + length;) {
        const struct inotify_event* event = reinterpret_cast<const struct inotify_event*>(p);
        if (event->mask & IN_Q_OVERFLOW) overflow = true;
        // Only events that carry a name of a directory entry can concern a watched file; others
        // are skipped.
        if (event->len > 0) {
          std::lock_guard<std::mutex> lock(mutex_);
          auto it = directoriesByWatch_.find(event->wd);
          if (it != directoriesByWatch_.end())
            touched.insert(std::make_pair(it->second, std::string(event->name)));
        }
        // Each record is the fixed header followed by `len` bytes of name with padding.
        p += sizeof(struct inotify_event) + event->len;
      }
    }
    // Events were lost, so every watched name of every directory is checked as if touched.
    if (overflow) {
      std::lock_guard<std::mutex> lock(mutex_);
      for (const auto& entry : filesByDirectory_) {
        for (const auto& name : entry.second) touched.insert(std::make_pair(entry.first, name.first));
      }
    }
    for (const auto& entry : touched) {
      OnNotification(entry.first, entry.second);
      std::lock_guard<std::mutex> lock(mutex_);
      // Checked after each file because HasFileChanged may have waited several settle delays.
      if (stopping_) return;
    }
  }
}

void ConfigMonitor::OnNotification(const std::string& directory, const std::string& name) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = filesByDirectory_.find(directory);
    if (it == filesByDirectory_.end()) return;
    // An exact name is tried first, then each pattern: with {"app?.ini"}, "app1.ini" matches and
    // "app12.ini" does not.
    bool watched = it->second.count(name) != 0;
    for (const auto& file : it->second) {
      if (watched) break;
      watched = file.second != nullptr && file.second->IsMatch(Utf8ToWide(name));
    }
    if (!watched) return;
  }
  const std::string path = (fs::path(directory) / name).string();
  // Called without the lock, since it sleeps between reads.
  if (!HasFileChanged(path)) return;
  LOG_TRACE(L"File change detected for " << Quoted(path));
  // Runs on the monitor's thread, so a slow callback delays every later notification.
  onChange_();
}

bool ConfigMonitor::ReadFileState(const std::string& path, FileState& state) {
  state = FileState();
  state.known = true;
  struct stat status;
  if (::stat(path.c_str(), &status) == -1) {
    int error = errno;
    // A missing file is a known, non-regular state; two absences in a row are equal, so a second
    // delete event is no change.
    if (error == ENOENT || error == ENOTDIR) return true;
    LOG_DEBUG(L"Couldn't read file stats at " << Utf8ToWide(path) << L" : " << ErrorText(error));
    // An unreadable status reports no change; the state recorded before is kept.
    return false;
  }
  // Anything but a regular file, such as a directory, is recorded as known but not regular.
  if (!S_ISREG(status.st_mode)) return true;
  state.regular = true;
  state.device = status.st_dev;
  state.inode = status.st_ino;
  state.size = status.st_size;
  state.mode = status.st_mode;
  state.mtime = status.st_mtim;
  state.ctime = status.st_ctim;
  return true;
}

bool ConfigMonitor::SettleWait() {
  std::unique_lock<std::mutex> lock(mutex_);
  // A zero delay does not wait; the predicate ends the wait as soon as Stop sets stopping_.
  if (settleDelay_.count() > 0) stopCondition_.wait_for(lock, settleDelay_, [this] { return stopping_; });
  return !stopping_;
}

bool ConfigMonitor::HasFileChanged(const std::string& path) {
  LOG_DEBUG(L"File change notification received from " << Quoted(path));
  FileState current;
  if (!ReadFileState(path, current)) return false;
  // The first lookup of a path inserts a state that is not known, so it differs from any state
  // read.
  FileState& last = lastStates_[path];
  if (current == last) return false;

  // An edit changes the state: the first pass records it, and the next pass that reads it
  // unchanged reports true. A first pass that finds the recorded state again reports false, so an
  // edit undone within one delay goes unreported. A file still changing keeps the loop going until
  // it settles or the monitor stops.
  for (bool first = true;; first = false) {
    if (!SettleWait()) return false;
    FileState now;
    if (!ReadFileState(path, now)) return false;
    // Deletion or a non-regular file is reported after one delay without waiting for it to hold
    // still.
    if (!now.regular) {
      last = now;
      return true;
    }
    if (now == last) return !first;
    last = now;
  }
}
