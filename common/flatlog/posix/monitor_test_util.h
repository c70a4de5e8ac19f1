// Test helpers of the directory monitor tests: collecting notifications and waiting for them.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <boost/filesystem/operations.hpp>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace monitor_test {

// Notifications as (kind, names) pairs, collected from the monitor's thread.
template <class N>
class Received {
 public:
  void Add(N n) {
    std::lock_guard<std::mutex> lock(mutex_);
    items_.push_back(std::move(n));
    changed_.notify_all();
  }
  // Waits until a received notification satisfies the predicate.
  bool WaitFor(const std::function<bool(const N&)>& predicate,
               std::chrono::milliseconds deadline = std::chrono::milliseconds(5000)) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, deadline, [&] {
      for (const N& n : items_) {
        if (predicate(n)) return true;
      }
      return false;
    });
  }
  bool WaitFor(std::uint32_t kind, const std::vector<std::wstring>& names) {
    return WaitFor([&](const N& n) { return std::uint32_t(n.kind) == kind && n.names == names; });
  }
  std::vector<N> Items() {
    std::lock_guard<std::mutex> lock(mutex_);
    return items_;
  }
  std::size_t Count(const std::function<bool(const N&)>& predicate) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::size_t count = 0;
    for (const N& n : items_) count += predicate(n);
    return count;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    items_.clear();
  }
  std::function<void(N)> Callback() {
    return [this](N n) { Add(std::move(n)); };
  }

 private:
  std::mutex mutex_;  // guards items_
  std::condition_variable changed_;
  std::vector<N> items_;
};

inline void Append(const boost::filesystem::path& path, const std::string& text) {
  std::ofstream out(path.string(), std::ios::app | std::ios::binary);
  out << text;
}

inline std::wstring W(const boost::filesystem::path& path) {
  const std::string text = path.string();
  return std::wstring(text.begin(), text.end());
}

// The number of events an inotify instance queues before it overflows, as instances made now take it.
inline long QueueLimit() {
  std::ifstream in("/proc/sys/fs/inotify/max_queued_events");
  long limit = 0;
  return (in >> limit) ? limit : 0;
}

// Queues events at a watch of a directory with one-byte writes, alternating between two files so that the
// kernel merges none of them. Run() calls nothing but write(), so it may run while other threads are held.
class EventFlood {
 public:
  explicit EventFlood(const boost::filesystem::path& directory)
      : fds_{Open(directory / "flood-a"), Open(directory / "flood-b")} {}
  ~EventFlood() {
    for (int fd : fds_) {
      if (fd >= 0) ::close(fd);
    }
  }
  EventFlood(const EventFlood&) = delete;
  EventFlood& operator=(const EventFlood&) = delete;

  // Queues at least `count` events; whether all writes succeeded.
  bool Run(long count) {
    for (long i = 0; i < count; ++i) {
      if (fds_[i % 2] < 0 || ::write(fds_[i % 2], "x", 1) != 1) return false;
    }
    return true;
  }

 private:
  static int Open(const boost::filesystem::path& path) {
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  }
  int fds_[2];
};

// Appends the text with system calls alone (no allocation), creating the file; false when it could not.
inline bool AppendRaw(const std::string& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  const bool written = fd >= 0 && ::write(fd, text.data(), text.size()) == ssize_t(text.size());
  if (fd >= 0) ::close(fd);
  return written;
}

// Holds the threads of this process that wait in select() or poll() -- the directory monitors' workers -- in
// a signal handler until Release(), so that the kernel queues what happens meanwhile and overflows. While
// they are held the test calls nothing that allocates or logs.
class MonitorPause {
 public:
  MonitorPause() {
    if (::pipe2(release_, O_CLOEXEC) != 0 || ::pipe2(entered_, O_CLOEXEC) != 0) return;
    Pipes()[0] = release_[0];
    Pipes()[1] = entered_[1];
    struct sigaction action {};
    action.sa_handler = &Handler;
    sigemptyset(&action.sa_mask);
    installed_ = ::sigaction(SIGUSR2, &action, &old_) == 0;
  }
  ~MonitorPause() {
    Release();
    if (installed_) ::sigaction(SIGUSR2, &old_, nullptr);
    for (int fd : {release_[0], release_[1], entered_[0], entered_[1]}) {
      if (fd >= 0) ::close(fd);
    }
  }
  MonitorPause(const MonitorPause&) = delete;
  MonitorPause& operator=(const MonitorPause&) = delete;

  // Holds every other thread that waits in select() or poll(), waiting up to the deadline for one to; the
  // number held.
  int Hold(std::chrono::milliseconds deadline = std::chrono::milliseconds(10000)) {
    if (!installed_) return 0;
    const auto end = std::chrono::steady_clock::now() + deadline;
    const pid_t self = static_cast<pid_t>(::syscall(SYS_gettid));
    while (held_ == 0 && std::chrono::steady_clock::now() < end) {
      boost::system::error_code ec;
      for (boost::filesystem::directory_iterator it("/proc/self/task", ec), last; !ec && it != last;
           it.increment(ec)) {
        const pid_t tid = static_cast<pid_t>(std::atol(it->path().filename().c_str()));
        if (tid == self || !InSelect(it->path() / "syscall")) continue;
        if (::syscall(SYS_tgkill, ::getpid(), tid, SIGUSR2) != 0) continue;
        char byte;
        if (::read(entered_[0], &byte, 1) == 1) ++held_;
      }
      if (held_ == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return held_;
  }

  void Release() {
    for (; held_ > 0; --held_) {
      if (::write(release_[1], "x", 1) != 1) break;
    }
  }

 private:
  static int* Pipes() {
    static int pipes[2] = {-1, -1};  // the read end of release_, the write end of entered_
    return pipes;
  }
  static void Handler(int) {
    const int saved = errno;
    char byte = 0;
    if (::write(Pipes()[1], &byte, 1) == 1) {
      while (::read(Pipes()[0], &byte, 1) < 0 && errno == EINTR) {
      }
    }
    errno = saved;
  }
  static bool InSelect(const boost::filesystem::path& syscall_file) {
    std::ifstream in(syscall_file.string());
    long number = -1;
    if (!(in >> number)) return false;
#ifdef SYS_select
    if (number == SYS_select) return true;
#endif
#ifdef SYS_poll
    if (number == SYS_poll) return true;
#endif
    return number == SYS_pselect6 || number == SYS_ppoll;
  }

  int release_[2] = {-1, -1};
  int entered_[2] = {-1, -1};
  struct sigaction old_ {};
  bool installed_ = false;
  int held_ = 0;
};

}  // namespace monitor_test
