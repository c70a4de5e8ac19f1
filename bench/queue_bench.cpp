// End-to-end throughput of the event queue over a real store file: producer threads add batches of events
// with their bookmark while a consumer thread, woken by the queue's callback, takes the events and
// acknowledges them in batches of 100. The baseline does the same store work on one thread without the
// queue: write a batch with its bookmark, read it back, remove it.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/core/event.h"
#include "common/core/event_stats.h"
#include "common/storage/db_storage.h"
#include "common/storage/event_queue.h"
#include "common/utils/pause_gate.h"
#include "common/utils/testing/temp_dir.h"

namespace {

// In each iteration every producer adds 50 batches of 100 events, 5000 events in all; with 4
// producers that makes 20000.
constexpr int kBatchSize = 100;
constexpr int kBatchesPerProducer = 50;
constexpr std::size_t kAckBatch = 100;

// resize pads or cuts the text to exactly 200 characters, so every event has the same size
// whatever i is.
Event::Ptr MakeEvent(std::int64_t i) {
  Event::Ptr event(new Event());
  std::string text = "2024-05-01T12:00:00Z host app[1234]: request " + std::to_string(i) +
                     " served in 12 ms, status 200, path /api/v1/items?id=";
  text.resize(200, 'x');
  event->SetText(text);
  return event;
}

// n carries on across calls, so event texts stay distinct across producers and iterations.
std::vector<Event::List> MakeBatches(int batches, std::int64_t& n) {
  std::vector<Event::List> result(static_cast<std::size_t>(batches));
  for (Event::List& batch : result) {
    for (int i = 0; i < kBatchSize; ++i) batch.push_back(MakeEvent(n++));
  }
  return result;
}

// Takes events as a transport does and acknowledges them in batches.
class Consumer {
 public:
  // The callback only sets a flag under the mutex. A wake-up that comes before the thread waits is
  // therefore not lost, because the wait checks the flag first.
  explicit Consumer(EventQueue& queue) : queue_(queue) {
    queue_.SetNewEventsCallback([this] {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        woken_ = true;
      }
      wake_.notify_one();
    });
    thread_ = std::thread(&Consumer::Run, this);
  }
  ~Consumer() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    wake_.notify_one();
    thread_.join();
    // Removed last; until then the queue's callback still refers to this object's mutex and
    // condition variable.
    queue_.ResetNewEventsCallback();
  }

  void WaitForAcknowledged(std::uint64_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    // count is a running total across iterations, not the events of one iteration.
    acknowledged_changed_.wait(lock, [&] { return acknowledged_ >= count; });
  }

 private:
  void Run() {
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait(lock, [this] { return stop_ || woken_; });
        if (stop_) return;
        // Cleared before draining, so events added during the drain set it again and cause one
        // more pass.
        woken_ = false;
      }
      while (queue_.HasEvents()) {
        EventId last = 0;
        std::size_t taken = 0;
        // Takes at most 100 events at a time; for example, 250 ready events are acknowledged as
        // 100, 100 and 50.
        while (taken < kAckBatch) {
          Event::Ptr event = queue_.GetEvent();
          if (!event) break;
          last = event->GetId();
          ++taken;
        }
        // Nothing could be taken even though HasEvents was true, so leave and wait for the next
        // callback instead of spinning.
        if (taken == 0) break;
        // Acknowledges everything up to the newest id taken, in one store call.
        queue_.RemoveOldEvents(last);
        {
          std::lock_guard<std::mutex> lock(mutex_);
          acknowledged_ += taken;
        }
        acknowledged_changed_.notify_all();
      }
    }
  }

  EventQueue& queue_;
  std::thread thread_;
  std::mutex mutex_;  // guards the flags and the count
  std::condition_variable wake_;
  std::condition_variable acknowledged_changed_;
  bool woken_ = false;
  bool stop_ = false;
  std::uint64_t acknowledged_ = 0;
};

void BM_EventQueueEndToEnd(benchmark::State& state) {
  const int producers = static_cast<int>(state.range(0));
  testing_util::TempDir dir;
  auto store = std::make_shared<DbStorage>(dir / "bench.db");
  store->Init();
  store->SetMaxSize(17179869184ULL, false);
  auto stats = std::make_shared<EventStats>(60000, 5000);
  PauseGate gate;
  // The store, queue and consumer live across all iterations. Only building the batches runs with
  // the timer paused.
  EventQueue queue(store, stats, &gate);
  std::int64_t n = 0;
  std::uint64_t expected = 0;
  {
    // Destroyed at the end of this block, before the queue it reaches by reference.
    Consumer consumer(queue);
    for (auto _ : state) {
      state.PauseTiming();
      std::vector<std::vector<Event::List>> work;
      for (int p = 0; p < producers; ++p) work.push_back(MakeBatches(kBatchesPerProducer, n));
      state.ResumeTiming();
      std::vector<std::thread> threads;
      for (int p = 0; p < producers; ++p) {
        // Each producer uses its own bookmark key (p0, p1 and so on), with values counting from 1
        // to 50 within an iteration.
        threads.emplace_back([&queue, &work, p] {
          const EventBookmarkKey key{"filelog", "section", "p" + std::to_string(p)};
          int i = 0;
          for (Event::List& batch : work[static_cast<std::size_t>(p)]) {
            if (!queue.AddEvents(batch, key,
                                 EventBookmark{"filelog", "section", key.sourceId, std::to_string(++i)})) {
              // A failed add would leave the consumer waiting forever for a count that never
              // arrives.
              std::abort();
            }
          }
        });
      }
      for (std::thread& t : threads) t.join();
      expected += static_cast<std::uint64_t>(producers) * kBatchesPerProducer * kBatchSize;
      consumer.WaitForAcknowledged(expected);
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(expected));
}

// The same store work without the queue and without threads.
void BM_StoreRoundTripBaseline(benchmark::State& state) {
  testing_util::TempDir dir;
  DbStorage store(dir / "bench.db");
  store.Init();
  store.SetMaxSize(17179869184ULL, false);
  const EventBookmarkKey key{"filelog", "section", "p0"};
  std::int64_t n = 0;
  std::int64_t processed = 0;
  EventId last = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<Event::List> work = MakeBatches(kBatchesPerProducer, n);
    state.ResumeTiming();
    int i = 0;
    for (Event::List& batch : work) {
      store.AddEvents(batch, key, EventBookmark{"filelog", "section", "p0", std::to_string(++i)});
      Event::List read;
      store.GetEvents(last, 2097152, read);
      // The newest id read is both where the next read starts and the point up to which rows are
      // removed.
      last = read.back()->GetId();
      store.RemoveEvents(last);
      // Counts the events actually read back, not the events written.
      processed += static_cast<std::int64_t>(read.size());
    }
  }
  state.SetItemsProcessed(processed);
}

BENCHMARK(BM_StoreRoundTripBaseline)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EventQueueEndToEnd)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
