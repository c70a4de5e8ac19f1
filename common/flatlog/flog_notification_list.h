// The queue of directory notifications that a one-directory file session has not processed yet.
#pragma once

#include <boost/functional/hash.hpp>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/flatlog/posix/directory_monitor.h"

class EventStats;
class FileNameFilter;
class SimpleCounter;

// The counter "FileLog: Missed Files", one for the process: both file collectors count into it.
SimpleCounter& FLogMissedFilesCounter();

// Notifications in arrival order, with at most one modification (kind 4) per file: a modification whose
// names are already queued as a modification is dropped. A deletion takes back the work still queued for
// its file (PushDeletion). Thread-safe: every operation holds the list's mutex for its whole run.
class FLogNotificationList {
 public:
  using Notification = DirectoryMonitor::Notification;

  FLogNotificationList() = default;
  FLogNotificationList(const FLogNotificationList&) = delete;
  FLogNotificationList& operator=(const FLogNotificationList&) = delete;

  void PushBack(Notification&& notification);
  // As PushBack, at the front: a notification kept for a retry.
  void PushFront(Notification&& notification);
  // Folds a deletion into the queue. Walking from the newest notification, a move to the deleted name
  // renames the deletion to the move's old name and is removed; other notifications of the name are
  // removed, and its creation ends the walk and the deletion with it. A file whose queued work was removed
  // counts as missed when the filter accepts the deleted path: a rate-limited warning, the counter
  // "FileLog: Missed Files" and the dropped count of `stats` (may be null). The deletion, if kept, takes
  // the place of the oldest removed notification, else goes to the end.
  void PushDeletion(Notification& deletion, const FileNameFilter* filter, EventStats* stats);
  // False when the queue is empty.
  bool TryPopFront(Notification& out);
  bool TryPopBack(Notification& out);
  // Throw std::runtime_error on an empty queue.
  Notification PopFront();
  Notification PopBack();

  bool Empty() const;
  std::size_t Size() const;

 private:
  typedef std::list<Notification> Queue;
  struct NamesHash {
    std::size_t operator()(const std::vector<std::wstring>& names) const {
      return boost::hash_range(names.begin(), names.end());
    }
  };

  void Push(Notification&& notification, bool front);
  // Every change of the queue goes through these, which keep modified_ and mentions_ (Unindex before a
  // notification leaves the queue).
  Queue::iterator Insert(Queue::iterator where, Notification&& notification);
  Queue::iterator Erase(Queue::iterator it);
  void Unindex(const Notification& notification);
  void Mention(const std::wstring& name, bool add);
  void TakeLocked(Queue::iterator it, Notification& out);

  mutable std::mutex mutex_;  // guards queue_, modified_ and mentions_
  Queue queue_;
  std::unordered_set<std::vector<std::wstring>, NamesHash> modified_;  // names of the queued kind-4 ones
  // How many queued notifications are about each name (the first name, and the new name of a move): a
  // deletion of a name no queued notification is about is queued without a walk over the queue.
  std::unordered_map<std::wstring, std::size_t> mentions_;
};
