// Helpers shared by the script collection tests: script files, waiting with a deadline, and a destination
// made of a real store, queue and pause gate behind an event sink.
#pragma once

#include <sys/stat.h>

#include <boost/filesystem.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/core/collector.h"
#include "common/core/event_stats.h"
#include "common/storage/db_storage.h"
#include "common/storage/event_queue.h"
#include "common/utils/pause_gate.h"
#include "common/utils/testing/temp_dir.h"

namespace script_test {

inline void WriteScript(const boost::filesystem::path& path, const std::string& body, mode_t mode = 0755) {
  boost::filesystem::create_directories(path.parent_path());
  testing_util::WriteFile(path, "#!/bin/sh\n" + body);
  ::chmod(path.c_str(), mode);
}

// Polls the condition every 10 ms; false when it still fails after the timeout.
inline bool WaitFor(const std::function<bool()>& condition,
                    std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// The event sink of one destination: the queue stores events with their bookmark, the store keeps the
// bookmarks, the queue's gate pauses collection.
class StoreSink : public EventCollector::EventSink {
 public:
  StoreSink(std::shared_ptr<DbStorage> store, EventQueue* queue, PauseGate* gate)
      : store_(std::move(store)), queue_(queue), gate_(gate) {}

  bool AddEvents(std::list<Event::Ptr>& events, const EventBookmarkKey& key,
                 const EventBookmark& bookmark) override {
    Event::List list(events.begin(), events.end());
    if (!queue_->AddEvents(list, key, bookmark)) return false;
    events.clear();
    return true;
  }
  void StoreBookmark(const EventBookmarkKey& key, const EventBookmark& bookmark) override {
    store_->StoreBookmark(key, bookmark);
  }
  EventBookmarkValue GetBookmark(const EventBookmarkKey& key) const override {
    return store_->GetBookmark(key);
  }
  std::vector<EventBookmark> GetBookmarks(const UTF8String& collectorId,
                                          const UTF8String& sectionId) const override {
    return store_->GetBookmarks(collectorId, sectionId);
  }
  void RemoveBookmark(const EventBookmarkKey& key) override { store_->RemoveBookmark(key); }
  void RemoveBookmarks(const std::vector<EventBookmark>& bookmarks) override {
    store_->RemoveBookmarks(bookmarks);
  }
  PauseGate* GetPauseGate() override { return gate_; }
  EventStats* GetEventStats() override { return nullptr; }
  bool IsEventAccepted(const Event::Ptr&) override { return true; }

 private:
  std::shared_ptr<DbStorage> store_;
  EventQueue* queue_;
  PauseGate* gate_;
};

// A destination: a store file in a temporary directory, its queue and gate.
struct Destination {
  explicit Destination(const boost::filesystem::path& file, DbStorage::Options options = DbStorage::Options())
      : store(std::make_shared<DbStorage>(file, options)) {
    store->Init();
    queue = std::make_unique<EventQueue>(store, stats, &gate);
  }

  std::shared_ptr<EventCollector::EventSink> MakeSink() {
    return std::make_shared<StoreSink>(store, queue.get(), &gate);
  }

  // The texts of the events the queue hands out now.
  std::vector<std::string> TakeTexts() {
    std::vector<std::string> texts;
    while (Event::Ptr event = queue->GetEvent()) texts.push_back(event->GetText());
    return texts;
  }

  std::shared_ptr<EventStats> stats = std::make_shared<EventStats>(60000, 5000);
  PauseGate gate;
  std::shared_ptr<DbStorage> store;
  std::unique_ptr<EventQueue> queue;
};

}  // namespace script_test
