// Test helpers of the directory monitor tests: collecting notifications and waiting for them.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <boost/filesystem/operations.hpp>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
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

// Queues at least `count` events at a watch of `directory` with as many one-byte writes, alternating
// between two files so that the kernel merges none of them.
inline void QueueModifications(const boost::filesystem::path& directory, long count) {
  const std::string a = (directory / "flood-a").string();
  const std::string b = (directory / "flood-b").string();
  const int fds[2] = {::open(a.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644),
                      ::open(b.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644)};
  for (long i = 0; i < count && fds[0] >= 0 && fds[1] >= 0; ++i) {
    if (::write(fds[i % 2], "x", 1) != 1) break;
  }
  for (int fd : fds) {
    if (fd >= 0) ::close(fd);
  }
}

}  // namespace monitor_test
