// The queue of one destination between its collectors and its transport.
//
// Collectors hand over batches of finished events with one bookmark; the queue writes both to the
// destination's store in one operation, so that after a crash reading resumes right after the last stored
// event. The stored events that still await delivery are kept in an in-memory window of bounded size, from
// which the transport takes them one by one; when the window is full, new events live only in the store
// and are loaded back in batches as delivered events are acknowledged. The queue closes the destination's
// PauseGate while the store is full or refuses events, and opens it again when the store has room: after
// an acknowledgement, or, for a disk that refused writes, as soon as the store's maintenance finds that it
// takes them again, whatever the transport does.
//
// Thread-safe: any number of collector threads, the transport's thread and the configuration pass call it
// at once. Lock order: the storage lock, then the memory lock, then the store's own mutex. The transport's
// fast path takes only the memory lock. The new-events callback runs with neither queue lock held.
//
// Owned by the destination's data controller, which destroys it only after its collectors and its
// transport have stopped; the store and the statistics are shared, the gate is borrowed and must outlive
// the queue. The queue holds the store's disk-room callback while it lives (the last queue made over a
// store holds it).
//
// A store error or any other std::exception in AddEvent, AddEvents, GetEvent, RemoveOldEvents and Rewind is
// reported to the system log and terminates the process; a stored event that cannot be read back is
// dropped and counted in EventStats::dropped instead.
#pragma once

#include <boost/function.hpp>
#include <boost/noncopyable.hpp>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>

#include "common/core/event.h"
#include "common/core/event_stats.h"
#include "common/storage/event_bookmark.h"

class DbStorage;
class PauseGate;

// The queue as a transport sees it.
class EventQueueBase {
 public:
  virtual ~EventQueueBase() = default;

  // Events enter only with their bookmark (see EventQueue); both throw std::runtime_error.
  virtual void AddEvent(Event::Ptr event) = 0;
  virtual void AddEvents(Event::List& events) = 0;
  // Installed by a transport's Start before its thread runs, cleared by its Stop after the thread ended.
  // The callback only wakes the transport; it must not call the queue. Resetting waits for an invocation
  // in progress to return, so it must not be called under a lock that the callback takes.
  virtual void SetNewEventsCallback(const boost::function<void()>& callback) = 0;
  virtual void ResetNewEventsCallback() = 0;
  // True when the memory window holds an event not yet handed out.
  virtual bool HasEvents() = 0;
  // Acknowledges every event with an id up to and including last.
  virtual void RemoveOldEvents(EventId last) = 0;
  // The next event, or null when there is none.
  virtual Event::Ptr GetEvent() = 0;
  // Gives back the event handed out last.
  virtual void UngetLastEvent() = 0;
  // Hands out every unacknowledged event again, in the same order.
  virtual void Rewind() = 0;
};

// Window sizes, with their production values; tests shrink them.
struct EventQueueOptions {
  // A memory total above this does not fit.
  std::uint64_t memoryLimit = 8388607;
  // Bytes of events loaded back from the store at a time.
  std::uint64_t loadBatch = 2097152;
};

class EventQueue : public EventQueueBase, private boost::noncopyable {
 public:
  typedef EventQueueOptions Options;

  // Loads what the store holds from an earlier run (it is handed out first, in id order) and sets the
  // gate from the store's state. Throws what the store throws.
  EventQueue(std::shared_ptr<DbStorage> storage, std::shared_ptr<EventStats> stats, PauseGate* gate,
             Options options = Options());
  ~EventQueue() override;

  void AddEvent(Event::Ptr event) override;
  void AddEvents(Event::List& events) override;

  // Stores the events and the bookmark (only the bookmark for an empty list) and returns true; `events` is
  // empty afterwards. Events that a store over its hard maximum drops are counted as dropped. False when
  // the store refused the batch as a whole because the disk refused writes lately: nothing is stored or
  // counted, `events` is left as given (without ids) and the gate is closed; the caller keeps its position
  // and offers the batch again once the gate opens.
  [[nodiscard]] bool AddEvents(Event::List& events, const EventBookmarkKey& key,
                               const EventBookmark& bookmark);
  // As AddEvents, for one event.
  [[nodiscard]] bool AddEvent(Event::Ptr event, const EventBookmarkKey& key, const EventBookmark& bookmark);

  void SetNewEventsCallback(const boost::function<void()>& callback) override;
  void ResetNewEventsCallback() override;

  bool HasEvents() override;
  void RemoveOldEvents(EventId last) override;
  // The next event, committed to the store first when it is not yet durable.
  Event::Ptr GetEvent() override;
  void UngetLastEvent() override;
  void Rewind() override;

  // Closes or opens the gate from the store's state. Called on every configuration pass; returns true.
  bool CheckStorageState();

 private:
  typedef std::list<Event::Ptr> MemoryList;

  void LoadEventsFromStorage();
  bool AddToMemory(Event::List& events);
  Event::Ptr TakeNextLocked();
  Event::Ptr TakeNext();
  void PauseIfStorageFull();
  void ResumeIfStorageReady();
  void NotifyNewEvents();

  const std::shared_ptr<DbStorage> storage_;
  const std::shared_ptr<EventStats> stats_;
  const Options options_;

  // Guards the memory list and the read position. The memory size, the storage-only flag and the last
  // loaded id change only while both locks are held, so either lock suffices to read them.
  std::mutex memoryMutex_;
  // Serialises the operations that write to the store or load from it.
  std::mutex storageMutex_;
  // Stored, unacknowledged events in ascending id order.
  MemoryList memory_;
  // The next event that GetEvent hands out; memory_.end() when all have been handed out.
  MemoryList::iterator readPosition_;
  std::uint64_t memorySize_ = 0;
  // Set while new events go to the store only and memory is refilled from it.
  bool storageOnly_ = false;
  EventId lastLoadedId_ = 0;

  // Guards the callback; held while it runs, so that clearing it waits for a running invocation.
  std::mutex callbackMutex_;
  boost::function<void()> newEventsCallback_;

  PauseGate* const gate_;
};
