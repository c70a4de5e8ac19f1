// Test helpers of the directory monitor tests: collecting notifications and waiting for them.
#pragma once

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

// Lowers /proc/sys/fs/inotify/max_queued_events for the life of the object (only root may); inotify
// instances take the limit when they are created.
class ScopedQueueLimit {
 public:
  explicit ScopedQueueLimit(int limit) {
    std::ifstream in(kPath);
    if (!(in >> old_)) return;
    std::ofstream out(kPath);
    out << limit;
    out.close();
    changed_ = static_cast<bool>(out);
  }
  ~ScopedQueueLimit() {
    if (!changed_) return;
    std::ofstream out(kPath);
    out << old_;
  }
  bool changed() const { return changed_; }

 private:
  static constexpr const char* kPath = "/proc/sys/fs/inotify/max_queued_events";
  long old_ = 0;
  bool changed_ = false;
};

}  // namespace monitor_test
