/*
 * Implements the timer: Schedule files an entry and wakes the worker, and Run finds the earliest
 * entry, sleeps until it is due or a change arrives, then runs its callback with the lock
 * released. Stop clears entries and joins; Start resets stop_ so the timer can run again.
 */
#include "common/flatlog/flog_retry_timer.h"

#include <exception>

#include "common/utils/logger.h"

FLogRetryTimer::~FLogRetryTimer() { Stop(); }

void FLogRetryTimer::Start() {
  // A second Start while the thread runs does nothing.
  if (thread_.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = false;
  }
  thread_ = std::thread(&FLogRetryTimer::Run, this);
}

void FLogRetryTimer::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
    entries_.clear();
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void FLogRetryTimer::Schedule(const std::string& key, Clock::time_point due, std::function<void()> callback) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = entries_.find(key);
    // A due time no earlier than the stored one is ignored: with 5s stored, asking 2s replaces it,
    // while asking 8s does not.
    if (it != entries_.end() && it->second.due <= due) return;
    entries_[key] = Entry{due, std::move(callback)};
  }
  changed_.notify_all();
}

void FLogRetryTimer::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stop_) {
    auto next = entries_.end();
    // The map is ordered by key, not by due time, so every entry is scanned.
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (next == entries_.end() || it->second.due < next->second.due) next = it;
    }
    if (next == entries_.end()) {
      changed_.wait(lock);
      continue;
    }
    if (Clock::now() < next->second.due) {
      // A copy: the entry may go while the lock is released.
      const Clock::time_point due = next->second.due;
      // Schedule or Stop may wake this early; the loop then picks the earliest entry again.
      changed_.wait_until(lock, due);
      continue;
    }
    std::function<void()> callback = std::move(next->second.callback);
    entries_.erase(next);
    // Released so a callback can call Schedule without deadlocking.
    lock.unlock();
    try {
      callback();
    } catch (const std::exception& e) {
      LOG_ERROR(L"Retry timer callback failed: " << e.what());
    }
    lock.lock();
  }
}
