#include "common/storage/event_queue.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <iterator>
#include <stdexcept>
#include <string>

#include "common/storage/db_storage.h"
#include "common/utils/logger.h"
#include "common/utils/pause_gate.h"
#include "common/utils/perf_counters.h"
#include "common/utils/system_log.h"

namespace {

[[noreturn]] void Fatal(const std::exception& e) {
  LOG_FATAL(L"EventQueue: " << e.what());
  ReportToSystemLogAndTerminate(e.what());
}

}  // namespace

EventQueue::EventQueue(std::shared_ptr<DbStorage> storage, std::shared_ptr<EventStats> stats, PauseGate* gate,
                       Options options)
    : storage_(std::move(storage)), stats_(std::move(stats)), options_(options), gate_(gate) {
  readPosition_ = memory_.end();
  EventId minId = 0;
  EventId maxId = 0;
  storage_->GetEventIdRange(minId, maxId);
  lastLoadedId_ = minId == 0 ? 0 : minId - 1;
  storageOnly_ = lastLoadedId_ != maxId;
  if (storageOnly_) {
    std::lock_guard<std::mutex> storageLock(storageMutex_);
    std::lock_guard<std::mutex> memoryLock(memoryMutex_);
    LoadEventsFromStorage();
  }
  CheckStorageState();
  // A gate closed for a full disk opens on the store's own clock, also while no transport looks at the
  // queue (a receiver that is down).
  storage_->SetDiskRoomCallback(this, [this] { ResumeIfStorageReady(); });
}

EventQueue::~EventQueue() {
  storage_->RemoveDiskRoomCallback(this);
  std::lock_guard<std::mutex> lock(callbackMutex_);
  if (newEventsCallback_) {
    LOG_ERROR(
        L"EventQueue destroyed with a new-events callback still installed: its transport did not clear "
        L"it when it stopped.");
    newEventsCallback_.clear();
  }
}

void EventQueue::AddEvent(Event::Ptr) {
  throw std::runtime_error(
      "EventQueue::AddEvent(Event::Ptr events) should not be called. Call AddEvent() with event bookmark "
      "handling instead.");
}

void EventQueue::AddEvents(Event::List&) {
  throw std::runtime_error(
      "EventQueue::AddEvents(std::list<Event::Ptr>& events) should not be called. Call AddEvents() with "
      "event "
      "bookmark handling instead.");
}

bool EventQueue::AddEvents(Event::List& events, const EventBookmarkKey& key, const EventBookmark& bookmark) {
  PERF_TIME_FUNCTION();
  try {
    if (events.empty()) {
      storage_->StoreBookmark(key, bookmark);
      return true;
    }
    bool notify = false;
    {
      std::lock_guard<std::mutex> storageLock(storageMutex_);
      const std::size_t count = events.size();
      const DbStorage::AddResult result = storage_->AddEvents(events, key, bookmark);
      if (result.refused) {
        // The disk refused writes lately: nothing is stored or counted, and the collector offers the
        // batch again once the gate opens.
        PauseIfStorageFull();
        return false;
      }
      const std::size_t stored = result.stored;
      stats_->collected += stored;
      if (stored < count) {
        stats_->dropped += count - stored;
        LOG_DEBUG(L"EventQueue: storage dropped " << (count - stored) << L" events");
        // The store writes a prefix of the list; only those events have ids.
        events.resize(stored);
      }
      // A store that drops events is full too: collectors must stop reading.
      PauseIfStorageFull();
      // The written events of a partly refused batch go to memory like a whole batch: left only in the
      // store, they would be skipped by the next load once later events set the last loaded id.
      if (!events.empty() && !storageOnly_) {
        std::lock_guard<std::mutex> memoryLock(memoryMutex_);
        const bool wasAtEnd = readPosition_ == memory_.end();
        AddToMemory(events);
        notify = wasAtEnd;
      }
      events.clear();
    }
    if (notify) NotifyNewEvents();
    return true;
  } catch (const std::exception& e) {
    Fatal(e);
  }
}

bool EventQueue::AddEvent(Event::Ptr event, const EventBookmarkKey& key, const EventBookmark& bookmark) {
  PERF_TIME_FUNCTION();
  try {
    bool notify = false;
    {
      std::lock_guard<std::mutex> storageLock(storageMutex_);
      const DbStorage::AddResult result = storage_->AddEvent(event, key, bookmark);
      if (result.refused) {
        PauseIfStorageFull();
        return false;
      }
      if (result.stored == 1) {
        ++stats_->collected;
        PauseIfStorageFull();
        if (!storageOnly_) {
          std::lock_guard<std::mutex> memoryLock(memoryMutex_);
          const std::uint64_t size = event->GetSizeEstimate();
          if (memorySize_ + size > options_.memoryLimit) {
            storageOnly_ = true;
            LOG_DEBUG(L"EventQueue: memory limit reached, skipping in memory store");
          } else {
            memorySize_ += size;
            lastLoadedId_ = event->GetId();
            memory_.push_back(std::move(event));
            if (readPosition_ == memory_.end()) {
              readPosition_ = std::prev(memory_.end());
              notify = true;
            }
          }
        }
      } else {
        ++stats_->dropped;
        LOG_DEBUG(L"EventQueue: storage dropped 1 event");
        PauseIfStorageFull();
      }
    }
    if (notify) NotifyNewEvents();
    return true;
  } catch (const std::exception& e) {
    Fatal(e);
  }
}

// Moves events (ascending ids, all above those in memory) to the end of the memory list, up to and
// including the one that crosses the memory limit. Returns true when all of them were moved.
bool EventQueue::AddToMemory(Event::List& events) {
  if (events.empty()) return true;
  std::uint64_t sum = 0;
  std::size_t take = events.size();
  for (std::size_t i = 0; i < events.size(); ++i) {
    sum += events[i]->GetSizeEstimate();
    if (memorySize_ + sum > options_.memoryLimit) {
      take = i + 1;
      storageOnly_ = true;
      LOG_DEBUG(L"skipping memory store from EventId=" << events[take < events.size() ? take : i]->GetId());
      break;
    }
  }
  const bool wasAtEnd = readPosition_ == memory_.end();
  MemoryList::iterator first =
      memory_.insert(memory_.end(), std::make_move_iterator(events.begin()),
                     std::make_move_iterator(events.begin() + static_cast<std::ptrdiff_t>(take)));
  memorySize_ += sum;
  lastLoadedId_ = memory_.back()->GetId();
  if (wasAtEnd) readPosition_ = first;
  return take == events.size();
}

// Both locks held (or during construction).
void EventQueue::LoadEventsFromStorage() {
  PERF_TIME_FUNCTION();
  EventId minId = 0;
  EventId maxId = 0;
  storage_->GetEventIdRange(minId, maxId);
  const bool room = memorySize_ + options_.loadBatch <= options_.memoryLimit;
  if (maxId == lastLoadedId_) {
    // Everything stored is in memory. A batch whose last event crossed the limit set the flag; it is
    // cleared once a load would have room, so that new events enter memory again. Cleared sooner, every
    // later batch would move one more event into a full window.
    if (room) storageOnly_ = false;
    return;
  }
  if (!room) return;
  const std::uint64_t request = std::min(options_.memoryLimit + 1 - memorySize_, options_.loadBatch);

  const auto start = std::chrono::steady_clock::now();
  Event::List loaded;
  const std::size_t unreadable =
      storage_->GetEvents(lastLoadedId_, static_cast<std::size_t>(request), loaded);
  if (unreadable > 0) stats_->dropped += unreadable;
  const auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
  LOG_DEBUG(L"Loaded " << loaded.size() << L" events(" << (loaded.empty() ? 0 : loaded.front()->GetId())
                       << L"," << (loaded.empty() ? 0 : loaded.back()->GetId())
                       << L") from storage (requested " << request << L" bytes). Duration: " << micros
                       << L" mcs");

  // The store reads until the budget is reached or the table ends; unreadable rows (dropped and deleted by
  // the store) do not count against the budget. Short of the budget, nothing readable is left up to the
  // largest id, so the last loaded id moves there even when the last rows were unreadable: otherwise every
  // later load would look for them again.
  std::uint64_t total = 0;
  for (const Event::Ptr& event : loaded) total += event->GetSizeEstimate();
  const bool reachedEnd = total < request;
  const bool allMoved = AddToMemory(loaded);
  if (allMoved && reachedEnd) lastLoadedId_ = maxId;

  storageOnly_ = maxId != lastLoadedId_;
  if (!storageOnly_) LOG_DEBUG(L"EventQueue::LoadEventsFromStorage - loaded all events.");
}

Event::Ptr EventQueue::TakeNextLocked() {
  Event::Ptr event = *readPosition_;
  ++readPosition_;
  LOG_DEBG2(L"EventQueue::GetEvent Event id=" << event->GetId());
  return event;
}

Event::Ptr EventQueue::GetEvent() {
  try {
    Event::Ptr event = TakeNext();
    // An event leaves for its destination only once it is durable, so that a crash after sending it
    // cannot lose it and read it again from its file. When the disk refuses the commit it is sent all the
    // same: its delivery is what frees the space, and the store keeps it in memory meanwhile.
    if (event) storage_->CommitThrough(event->GetId());
    return event;
  } catch (const std::exception& e) {
    Fatal(e);
  }
}

Event::Ptr EventQueue::TakeNext() {
  bool storageOnly = false;
  {
    std::lock_guard<std::mutex> memoryLock(memoryMutex_);
    if (readPosition_ != memory_.end()) return TakeNextLocked();
    storageOnly = storageOnly_;
  }
  if (storageOnly) {
    std::lock_guard<std::mutex> storageLock(storageMutex_);
    std::lock_guard<std::mutex> memoryLock(memoryMutex_);
    if (readPosition_ == memory_.end() && storageOnly_) LoadEventsFromStorage();
    if (readPosition_ != memory_.end()) return TakeNextLocked();
  }
  ResumeIfStorageReady();
  return Event::Ptr();
}

bool EventQueue::HasEvents() {
  bool has = false;
  {
    std::lock_guard<std::mutex> memoryLock(memoryMutex_);
    has = readPosition_ != memory_.end();
  }
  if (!has) ResumeIfStorageReady();
  return has;
}

void EventQueue::UngetLastEvent() {
  std::lock_guard<std::mutex> memoryLock(memoryMutex_);
  if (readPosition_ == memory_.begin()) {
    LOG_ERROR(L"EventQueue::UngetLastEvent() - there isn't any event in queue");
    return;
  }
  --readPosition_;
  LOG_DEBG2(L"EventQueue::UngetLastEvent _nextEvent id=" << (*readPosition_)->GetId());
}

void EventQueue::Rewind() {
  try {
    std::lock_guard<std::mutex> memoryLock(memoryMutex_);
    readPosition_ = memory_.begin();
  } catch (const std::exception& e) {
    Fatal(e);
  }
}

void EventQueue::RemoveOldEvents(EventId last) {
  PERF_TIME_FUNCTION();
  try {
    bool notify = false;
    // The delivered events leave memory under the locks and are freed after them.
    MemoryList delivered;
    {
      std::lock_guard<std::mutex> storageLock(storageMutex_);
      std::lock_guard<std::mutex> memoryLock(memoryMutex_);
      MemoryList::iterator end = memory_.begin();
      for (; end != memory_.end() && (*end)->GetId() <= last; ++end) {
        memorySize_ -= (*end)->GetSizeEstimate();
        if (readPosition_ == end) readPosition_ = std::next(end);
      }
      delivered.splice(delivered.end(), memory_, memory_.begin(), end);
      storage_->RemoveEvents(last);
      LOG_DEBG2(L"EventQueue::RemoveOldEvents removed all old events up to id=" << last);
      const bool wasAtEnd = readPosition_ == memory_.end();
      LoadEventsFromStorage();
      if (gate_->IsPaused() && !storage_->IsFull()) {
        LOG_TRACE_RL(L"Event storage is ready to accept data. Restarting collection of events.");
        gate_->Resume();
      }
      notify = wasAtEnd && readPosition_ != memory_.end();
    }
    if (notify) NotifyNewEvents();
  } catch (const std::exception& e) {
    Fatal(e);
  }
}

bool EventQueue::CheckStorageState() {
  if (storage_->IsFull()) {
    if (!gate_->IsPaused()) {
      LOG_WARNG_RL(
          L"Event storage is full. Stopping collection of new events (is server unavailable or slow?)");
      gate_->Pause();
    }
  } else if (gate_->IsPaused()) {
    LOG_TRACE_RL(L"Event storage is ready to accept data. Restarting collection of events.");
    gate_->Resume();
  }
  return true;
}

// Storage lock held.
void EventQueue::PauseIfStorageFull() {
  if (!gate_->IsPaused() && storage_->IsFull()) {
    LOG_WARNG_RL(
        L"Event storage is full. Stopping collection of new events (is server unavailable or slow?)");
    gate_->Pause();
  }
}

// Called by the transport's look at an empty window and by the store once its disk takes writes again,
// with no queue lock held. A gate closed by a store that refused writes (a full disk) opens again here
// when no acknowledgement is due to open it.
void EventQueue::ResumeIfStorageReady() {
  if (gate_->IsPaused() && !storage_->IsFull()) {
    LOG_TRACE_RL(L"Event storage is ready to accept data. Restarting collection of events.");
    gate_->Resume();
  }
}

void EventQueue::SetNewEventsCallback(const boost::function<void()>& callback) {
  std::lock_guard<std::mutex> lock(callbackMutex_);
  if (newEventsCallback_) {
    LOG_ERROR(
        L"EventQueue: a new-events callback replaces one that was never cleared: a transport did not "
        L"clear it when it stopped.");
  }
  newEventsCallback_ = callback;
}

void EventQueue::ResetNewEventsCallback() {
  std::lock_guard<std::mutex> lock(callbackMutex_);
  newEventsCallback_.clear();
}

void EventQueue::NotifyNewEvents() {
  std::lock_guard<std::mutex> lock(callbackMutex_);
  if (newEventsCallback_) newEventsCallback_();
}
