// Several collector threads feed one queue while a transport drains it, fails now and then, and is
// replaced midway; configuration passes check the store's state meanwhile. Every event must come out once,
// in id order. Small enough to run under ThreadSanitizer in a few seconds.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/storage/db_storage.h"
#include "common/storage/event_queue.h"
#include "common/storage/storage_test_util.h"
#include "common/storage/testing/fake_transport.h"
#include "common/utils/pause_gate.h"
#include "common/utils/testing/temp_dir.h"

using namespace storage_test;

namespace {

constexpr int kProducers = 4;
constexpr int kBatchesPerProducer = 300;

TEST(EventQueueStressTest, ProducersAndOneConsumerLoseAndDuplicateNothing) {
  testing_util::TempDir dir;
  auto store = std::make_shared<DbStorage>(dir / "norvane.db");
  store->Init();
  auto stats = std::make_shared<EventStats>(60000, 5000);
  PauseGate gate;
  // A window of 64 test events, refilled 16 at a time: the queue keeps switching to storage-only mode.
  EventQueue::Options options;
  options.memoryLimit = 64 * Event::kBaseSize;
  options.loadBatch = 16 * Event::kBaseSize;
  EventQueue queue(store, stats, &gate, options);

  std::atomic<int> attempts{0};
  auto sender = [&attempts](const Event::List&) { return attempts.fetch_add(1) % 10 != 9; };
  auto first = std::make_unique<FakeTransport>(stats, 16, sender);
  first->Start(&queue);

  std::atomic<int> total{0};
  std::atomic<bool> producing{true};
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      std::mt19937 random(p + 1);
      const EventBookmarkKey key{"filelog", "section", "p" + std::to_string(p)};
      int seq = 0;
      for (int b = 0; b < kBatchesPerProducer; ++b) {
        Event::List events;
        const int count = static_cast<int>(random() % 6);  // empty batches too
        for (int i = 0; i < count; ++i) {
          events.push_back(MakeEvent("p" + std::to_string(p) + ":" + std::to_string(++seq)));
        }
        total += count;
        EXPECT_TRUE(queue.AddEvents(
            events, key, EventBookmark{key.collectorId, key.sectionId, key.sourceId, std::to_string(seq)}));
      }
    });
  }
  std::thread configurationPasses([&] {
    while (producing.load()) {
      queue.CheckStorageState();
      std::this_thread::yield();
    }
  });

  // Replace the transport while the producers run.
  ASSERT_TRUE(first->WaitForDelivered(200));
  first->Stop();
  FakeTransport second(stats, 16, sender);
  second.Start(&queue);

  for (std::thread& t : producers) t.join();
  producing = false;
  configurationPasses.join();
  const std::size_t fromFirst = first->Delivered().size();
  ASSERT_TRUE(second.WaitForDelivered(static_cast<std::size_t>(total.load()) - fromFirst));
  second.Stop();

  Event::List delivered = first->Delivered();
  Event::List rest = second.Delivered();
  delivered.insert(delivered.end(), rest.begin(), rest.end());
  ASSERT_EQ(static_cast<std::size_t>(total.load()), delivered.size());

  std::map<std::string, int> lastSeq;
  EventId lastId = 0;
  for (const Event::Ptr& event : delivered) {
    EXPECT_LT(lastId, event->GetId());
    lastId = event->GetId();
    const std::string& text = event->GetText();
    const std::size_t colon = text.find(':');
    const std::string producer = text.substr(0, colon);
    const int seq = std::stoi(text.substr(colon + 1));
    EXPECT_EQ(lastSeq[producer] + 1, seq) << text;  // per producer: none lost, none twice, in order
    lastSeq[producer] = seq;
  }
  for (int p = 0; p < kProducers; ++p) {
    const std::string name = "p" + std::to_string(p);
    EXPECT_EQ(std::to_string(lastSeq[name]),
              store->GetBookmark(EventBookmarkKey{"filelog", "section", name}));
  }
  EXPECT_EQ(static_cast<std::uint64_t>(total.load()), stats->collected.load());
  EXPECT_EQ(0u, stats->dropped.load());
  EXPECT_FALSE(queue.HasEvents());
  Event::List left;
  store->GetEvents(0, 1 << 30, left);
  EXPECT_TRUE(left.empty());
}

}  // namespace
