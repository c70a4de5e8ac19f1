/*
 * Keeps a session's pending directory notifications in a mutex-guarded list, with two indexes kept
 * in step with it. The first holds the names of queued modifications, so a repeat is dropped. The
 * second counts the queued notifications per name, so a deletion of a name no queued notification
 * is about skips the walk. Insert, Erase and TakeLocked are the only paths that change the queue,
 * and they update both indexes with it.
 */
#include "common/flatlog/flog_notification_list.h"

#include <stdexcept>

#include "common/core/event_stats.h"
#include "common/utils/file_name_filter.h"
#include "common/utils/logger.h"
#include "common/utils/perf_counters.h"

namespace {

using Notification = DirectoryMonitor::Notification;

}  // namespace

// Function-local static, so the counter exists only after its first call and is shared by every
// caller.
SimpleCounter& FLogMissedFilesCounter() {
  static SimpleCounter counter("FileLog: Missed Files");
  return counter;
}

void FLogNotificationList::Push(Notification&& notification, bool front) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Tested under the same lock as the insert, so a repeat is dropped even when it is pushed to the
  // front as a retry.
  if (notification.kind == Notification::kModified && modified_.count(notification.names) != 0) return;
  Insert(front ? queue_.begin() : queue_.end(), std::move(notification));
}

void FLogNotificationList::Mention(const std::wstring& name, bool add) {
  if (add) {
    ++mentions_[name];
    return;
  }
  const auto it = mentions_.find(name);
  // A count reaching zero erases its key, so any key present means at least one queued
  // notification.
  if (it != mentions_.end() && --it->second == 0) mentions_.erase(it);
}

FLogNotificationList::Queue::iterator FLogNotificationList::Insert(Queue::iterator where,
                                                                   Notification&& notification) {
  if (notification.kind == Notification::kModified) modified_.insert(notification.names);
  if (!notification.names.empty()) Mention(notification.names[0], true);
  // A move also counts under its new name, so that a deletion of that name walks to it.
  if (notification.kind == Notification::kMoved && notification.names.size() >= 2) {
    Mention(notification.names[1], true);
  }
  return queue_.insert(where, std::move(notification));
}

void FLogNotificationList::Unindex(const Notification& notification) {
  if (notification.kind == Notification::kModified) modified_.erase(notification.names);
  if (!notification.names.empty()) Mention(notification.names[0], false);
  if (notification.kind == Notification::kMoved && notification.names.size() >= 2) {
    Mention(notification.names[1], false);
  }
}

FLogNotificationList::Queue::iterator FLogNotificationList::Erase(Queue::iterator it) {
  Unindex(*it);
  return queue_.erase(it);
}

void FLogNotificationList::PushBack(Notification&& notification) { Push(std::move(notification), false); }

void FLogNotificationList::PushFront(Notification&& notification) { Push(std::move(notification), true); }

void FLogNotificationList::PushDeletion(Notification& deletion, const FileNameFilter* filter,
                                        EventStats* stats) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Without a queued notification about the name, the walk would remove nothing.
  if (queue_.empty() || deletion.names.empty() || mentions_.count(deletion.names[0]) == 0) {
    Insert(queue_.end(), std::move(deletion));
    return;
  }
  std::wstring name = deletion.names[0];
  int removed = 0;
  bool keep = true;
  Queue::iterator position = queue_.end();
  // Walks from newest to oldest. Erase returns the next, newer element, so the following --it
  // reaches the one before the erased element, and position ends at the place of the oldest
  // removed notification. Example: for the queue {v:a>b, m:b} and a deletion of b, m:b is removed,
  // then the move renames the tracked name to a and is removed, giving {d:a}.
  for (Queue::iterator it = queue_.end(); it != queue_.begin();) {
    --it;
    Notification& e = *it;
    if (e.kind == Notification::kMoved && e.names.size() >= 2) {
      if (e.names[1] == name) {
        name = e.names[0];
        it = Erase(it);
        position = it;
        ++removed;
        continue;
      }
      // The name was moved away earlier, so older notifications about it concern a different file.
      if (e.names[0] == name) break;
      continue;
    }
    if (!e.names.empty() && e.names[0] == name) {
      const bool creation = e.kind == Notification::kCreated;
      it = Erase(it);
      position = it;
      ++removed;
      if (creation) {
        keep = false;
        break;
      }
    }
  }
  // Tests the deleted path as given: the rename to an older name happens only below.
  if (removed != 0 && filter != nullptr && filter->IsMatch(deletion.names[0])) {
    LOG_WARNG_RL(L"Was unable to collect logs from " << deletion.names[0] << L" before it was deleted.");
    FLogMissedFilesCounter().Increment();
    if (stats != nullptr) ++stats->dropped;
  }
  if (keep) {
    deletion.names[0] = name;
    Insert(position, std::move(deletion));
  }
}

void FLogNotificationList::TakeLocked(Queue::iterator it, Notification& out) {
  // Unindex reads the names, so it must run before they are moved out.
  Unindex(*it);
  out = std::move(*it);
  queue_.erase(it);
}

bool FLogNotificationList::TryPopFront(Notification& out) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (queue_.empty()) return false;
  TakeLocked(queue_.begin(), out);
  return true;
}

bool FLogNotificationList::TryPopBack(Notification& out) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (queue_.empty()) return false;
  TakeLocked(std::prev(queue_.end()), out);
  return true;
}

Notification FLogNotificationList::PopFront() {
  Notification out;
  if (!TryPopFront(out)) {
    throw std::runtime_error(
        "FLogCollector::Session::NotificationList::PopFront() was called on an empty list.");
  }
  return out;
}

Notification FLogNotificationList::PopBack() {
  Notification out;
  if (!TryPopBack(out)) {
    throw std::runtime_error(
        "FLogCollector::Session::NotificationList::PopBack() was called on an empty list.");
  }
  return out;
}

bool FLogNotificationList::Empty() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return queue_.empty();
}

std::size_t FLogNotificationList::Size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return queue_.size();
}
