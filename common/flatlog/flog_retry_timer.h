// Runs callbacks at given times on one thread of its own; the file collectors use it to try failed
// collections again later without holding a pool worker.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

// A callback is filed under a key; a key holds at most one callback, due at the earliest time asked for.
// Callbacks run on the timer's thread, one at a time, without the timer's lock held, and must be short.
// Thread-safe; Stop must not be called from a callback. Callbacks scheduled while the timer is stopped
// wait for Start; Stop drops every callback still waiting.
class FLogRetryTimer {
 public:
  using Clock = std::chrono::steady_clock;

  FLogRetryTimer() = default;
  ~FLogRetryTimer();
  FLogRetryTimer(const FLogRetryTimer&) = delete;
  FLogRetryTimer& operator=(const FLogRetryTimer&) = delete;

  void Start();
  void Stop();
  void Schedule(const std::string& key, Clock::time_point due, std::function<void()> callback);

 private:
  struct Entry {
    Clock::time_point due;
    std::function<void()> callback;
  };

  void Run();

  std::mutex mutex_;  // guards entries_ and stop_
  std::map<std::string, Entry> entries_;
  bool stop_ = false;
  std::condition_variable changed_;
  std::thread thread_;  // touched only by Start and Stop, which callers serialise
};
