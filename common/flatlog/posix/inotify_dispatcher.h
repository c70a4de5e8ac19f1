// Turns the records read from an inotify descriptor into events for the directory monitors, pairing the two
// halves of a rename.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <string>
#include <vector>

// One change as the monitors see it. mask is the record's inotify mask, except that a paired rename has
// IN_MOVED_TO with both names, a rename away whose partner did not come has IN_DELETE, and a rename into a
// directory whose partner was not seen has IN_CREATE; IN_ISDIR is kept. Names are bare entry names (empty
// for the events of a watched directory itself and for a queue overflow).
struct InotifyEvent {
  std::int32_t watchDescriptor = -1;      // for a rename: the directory of the new name
  std::int32_t fromWatchDescriptor = -1;  // for a paired rename: the directory of the old name
  std::uint32_t mask = 0;
  std::vector<std::wstring> names;
};

// Holds a rename away until its partner arrives, or until 16 further records were counted or 50 ms have
// passed (checked after each read and by Expire), or until a creation of the same name comes, and then
// reports it as a deletion. Confined to the monitor's worker thread.
class InotifyDispatcher {
 public:
  using Sink = std::function<void(InotifyEvent)>;

  static constexpr std::int64_t kTimeLimitNs = 50 * 1000 * 1000;
  static constexpr std::uint32_t kCountLimit = 16;

  explicit InotifyDispatcher(Sink sink) : sink_(std::move(sink)) {}

  // Handles the complete records of a read, then expires pending renames. now_ns is the monotonic clock.
  // An exception from the sink ends the call; pending renames stay.
  void Process(const char* buffer, std::size_t length, std::int64_t now_ns);
  // Reports the pending renames that are due.
  void Expire(std::int64_t now_ns);
  // Reports every pending rename as a deletion, oldest first.
  void Finalize();

  std::size_t PendingCount() const { return pending_.size(); }
  // When the oldest pending rename falls due by time; meaningful only with pending renames.
  std::int64_t NextDeadlineNs() const;

  static std::int64_t NowNs();

 private:
  struct Pending {
    InotifyEvent event;
    std::uint32_t cookie;
    std::wstring name;
    std::uint32_t counter;
    std::int64_t arrivalNs;
  };
  using PendingList = std::list<Pending>;

  void NotifyCreated(InotifyEvent event);
  void CacheMovedFrom(InotifyEvent event, std::uint32_t cookie, std::int64_t now_ns);
  void PairMovedTo(InotifyEvent event, std::uint32_t cookie);
  void FlushAsDeleted(PendingList::iterator it, std::uint32_t isdir);
  void Remove(PendingList::iterator it);

  Sink sink_;
  PendingList pending_;
  std::map<std::uint32_t, PendingList::iterator> by_cookie_;
  std::map<std::wstring, PendingList::iterator> by_name_;
  std::uint32_t counter_ = 0;
};
