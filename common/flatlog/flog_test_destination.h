// Test helper: a destination of the file collector tests, made of the real store, queue and gate, with a
// sink that hands batches to the queue as the agent's destination sink does.
#pragma once

#include <boost/filesystem/path.hpp>
#include <chrono>
#include <list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/core/collector.h"
#include "common/core/event_stats.h"
#include "common/storage/db_storage.h"
#include "common/storage/event_bookmark.h"
#include "common/storage/event_queue.h"
#include "common/utils/pause_gate.h"

namespace flatlog_testing {

class StoreSink : public EventCollector::EventSink {
 public:
  StoreSink(EventQueue& queue, DbStorage& storage, PauseGate& gate, EventStats& stats)
      : queue_(queue), storage_(storage), gate_(gate), stats_(stats) {}

  bool AddEvents(std::list<Event::Ptr>& events, const EventBookmarkKey& key,
                 const EventBookmark& bookmark) override {
    Event::List list(events.begin(), events.end());
    events.clear();
    if (queue_.AddEvents(list, key, bookmark)) return true;
    events.assign(list.begin(), list.end());
    return false;
  }
  void StoreBookmark(const EventBookmarkKey& key, const EventBookmark& bookmark) override {
    storage_.StoreBookmark(key, bookmark);
  }
  EventBookmarkValue GetBookmark(const EventBookmarkKey& key) const override {
    return storage_.GetBookmark(key);
  }
  std::vector<EventBookmark> GetBookmarks(const UTF8String& collector,
                                          const UTF8String& section) const override {
    return storage_.GetBookmarks(collector, section);
  }
  void RemoveBookmark(const EventBookmarkKey& key) override { storage_.RemoveBookmark(key); }
  void RemoveBookmarks(const std::vector<EventBookmark>& bookmarks) override {
    storage_.RemoveBookmarks(bookmarks);
  }
  PauseGate* GetPauseGate() override { return &gate_; }
  EventStats* GetEventStats() override { return &stats_; }
  bool IsEventAccepted(const Event::Ptr&) override { return true; }

 private:
  EventQueue& queue_;
  DbStorage& storage_;
  PauseGate& gate_;
  EventStats& stats_;
};

// One agent run's view of a store file: opening it again is a restart.
class TestDestination {
 public:
  explicit TestDestination(const boost::filesystem::path& db)
      : storage(std::make_shared<DbStorage>(db)), stats(std::make_shared<EventStats>(60000, 5000)) {
    storage->Init();
    queue.reset(new EventQueue(storage, stats, &gate));
    sink = std::make_shared<StoreSink>(*queue, *storage, gate, *stats);
  }

  EventCollector::SinkFactory Factory() {
    return [this](const std::wstring&) -> std::shared_ptr<EventCollector::EventSink> { return sink; };
  }

  // The stored events, oldest first.
  Event::List Events() const {
    Event::List events;
    storage->GetEvents(0, std::size_t(1) << 40, events);
    return events;
  }
  std::vector<std::string> Texts() const {
    std::vector<std::string> texts;
    for (const Event::Ptr& event : Events()) texts.push_back(event->GetText());
    return texts;
  }

  std::shared_ptr<DbStorage> storage;
  std::shared_ptr<EventStats> stats;
  PauseGate gate;
  std::unique_ptr<EventQueue> queue;
  std::shared_ptr<StoreSink> sink;
};

// Polls the condition until it holds or the time is up; returns the last answer. The default limit only
// guards against a hang: a test that waits for something not to happen gives its own.
template <class Condition>
bool WaitFor(Condition condition, std::chrono::milliseconds timeout = std::chrono::seconds(120)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace flatlog_testing
