// The event queue over a real store: hand-out and acknowledgement, the memory window and its refills from
// the store, restarts, unreadable rows, the pause gate and the transport's wake-up callback.
#include "common/storage/event_queue.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/storage/db_storage.h"
#include "common/storage/storage_test_util.h"
#include "common/storage/testing/fake_transport.h"
#include "common/utils/logger.h"
#include "common/utils/pause_gate.h"
#include "common/utils/perf_counters.h"
#include "common/utils/testing/child_process.h"
#include "common/utils/testing/log_capture.h"
#include "common/utils/testing/temp_dir.h"

namespace fs = boost::filesystem;
using namespace storage_test;
using testing_util::DebugLevel;
using testing_util::LogCapture;
using testing_util::TempDir;

namespace {

constexpr std::uint64_t KiB = 1024;
const char* const kFullText =
    "Event storage is full. Stopping collection of new events (is server unavailable or slow?)";
const char* const kReadyText = "Event storage is ready to accept data. Restarting collection of events.";
const char* const kUngetError = "EventQueue::UngetLastEvent() - there isn't any event in queue";

std::vector<EventId> Ids(EventId first, EventId last) {
  std::vector<EventId> ids;
  for (EventId id = first; id <= last; ++id) ids.push_back(id);
  return ids;
}

std::vector<EventId> IdsOf(const Event::List& events) {
  std::vector<EventId> ids;
  for (const Event::Ptr& event : events) ids.push_back(event->GetId());
  return ids;
}

std::string RandomText(std::size_t size) {
  static std::mt19937 random(11);
  std::string text(size, ' ');
  for (char& c : text) c = static_cast<char>('a' + random() % 26);
  return text;
}

class EventQueueTest : public ::testing::Test {
 protected:
  // Every test event has the size estimate 80: ten fill the window, a load brings back three.
  static EventQueue::Options SmallWindow() {
    EventQueue::Options options;
    options.memoryLimit = 800;
    options.loadBatch = 240;
    return options;
  }

  void SetUp() override { OpenStore(); }

  void OpenStore() {
    DbStorage::Options options;
    options.clock = clock_.Fn();
    options.tick = std::chrono::hours(1);
    store_ = std::make_shared<DbStorage>(dir_ / "norvane.db", options);
    store_->Init();
  }

  // Thresholds shrunk a thousandfold: hard maximum 768 KiB, nearly full 640 KiB, resume 512 KiB.
  void OpenSmallStore() {
    DbStorage::Options options;
    options.clock = clock_.Fn();
    options.tick = std::chrono::hours(1);
    options.minConfiguredSize = 256 * KiB;
    options.hardMargin = 64 * KiB;
    options.nearlyFullMargin = 128 * KiB;
    options.resumeMargin = 256 * KiB;
    store_ = std::make_shared<DbStorage>(dir_ / "small.db", options);
    store_->Init();
    ASSERT_TRUE(store_->SetMaxSize(832 * KiB, false));
  }

  std::unique_ptr<EventQueue> MakeQueue(EventQueue::Options options = SmallWindow()) {
    return std::make_unique<EventQueue>(store_, stats_, &gate_, options);
  }

  // One batch of count events "e<n>" with the bookmark "<last n>".
  void AddBatch(EventQueue& queue, int count, std::size_t textSize = 0) {
    Event::List events;
    for (int i = 0; i < count; ++i) {
      ++added_;
      events.push_back(MakeEvent(textSize == 0 ? "e" + std::to_string(added_) : RandomText(textSize)));
    }
    EXPECT_TRUE(queue.AddEvents(events, kKey, Bookmark(std::to_string(added_))));
    EXPECT_TRUE(events.empty());
  }

  // Takes every event the queue hands out now.
  static std::vector<EventId> TakeAll(EventQueue& queue) {
    std::vector<EventId> ids;
    while (Event::Ptr event = queue.GetEvent()) ids.push_back(event->GetId());
    return ids;
  }

  // Plays the transport: takes batches of four and acknowledges each, until the queue hands out nothing.
  static std::vector<EventId> DrainAll(EventQueue& queue) {
    std::vector<EventId> ids;
    for (;;) {
      EventId last = 0;
      for (int i = 0; i < 4; ++i) {
        Event::Ptr event = queue.GetEvent();
        if (!event) break;
        last = event->GetId();
        ids.push_back(last);
      }
      if (last == 0) return ids;
      queue.RemoveOldEvents(last);
    }
  }

  std::vector<EventId> StoredIds() {
    Event::List events;
    store_->GetEvents(0, 1 << 30, events);
    return IdsOf(events);
  }

  TempDir dir_;
  FakeClock clock_;
  std::shared_ptr<DbStorage> store_;
  std::shared_ptr<EventStats> stats_ = std::make_shared<EventStats>(60000, 5000);
  PauseGate gate_;
  int added_ = 0;
};

TEST_F(EventQueueTest, EventsEnterOnlyWithTheirBookmark) {
  auto queue = MakeQueue();
  EventQueueBase& base = *queue;
  Event::List events{MakeEvent("x")};
  try {
    base.AddEvent(MakeEvent("x"));
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(
        "EventQueue::AddEvent(Event::Ptr events) should not be called. Call AddEvent() with event bookmark "
        "handling instead.",
        e.what());
  }
  try {
    base.AddEvents(events);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(
        "EventQueue::AddEvents(std::list<Event::Ptr>& events) should not be called. Call AddEvents() with "
        "event bookmark handling instead.",
        e.what());
  }
  EXPECT_TRUE(StoredIds().empty());

  // An empty batch moves the bookmark on and does nothing else.
  int calls = 0;
  queue->SetNewEventsCallback([&] { ++calls; });
  Event::List none;
  EXPECT_TRUE(queue->AddEvents(none, kKey, Bookmark("7")));
  EXPECT_EQ("7", store_->GetBookmark(kKey));
  EXPECT_EQ(0, calls);
  EXPECT_EQ(0u, stats_->collected.load());
  EXPECT_FALSE(queue->HasEvents());
  EXPECT_FALSE(queue->GetEvent());
  EXPECT_TRUE(StoredIds().empty());
  queue->ResetNewEventsCallback();
}

TEST_F(EventQueueTest, HandOutGiveBackRewindAndAcknowledge) {
  LogCapture log;
  auto queue = MakeQueue();
  queue->UngetLastEvent();  // empty queue
  AddBatch(*queue, 5);
  EXPECT_EQ("5", store_->GetBookmark(kKey));
  EXPECT_EQ(5u, stats_->collected.load());
  EXPECT_TRUE(queue->HasEvents());

  queue->UngetLastEvent();  // nothing handed out yet
  EXPECT_EQ(1u, queue->GetEvent()->GetId());
  EXPECT_EQ(2u, queue->GetEvent()->GetId());
  queue->UngetLastEvent();
  EXPECT_EQ(2u, queue->GetEvent()->GetId());
  EXPECT_EQ(3u, queue->GetEvent()->GetId());

  queue->Rewind();
  queue->UngetLastEvent();  // right after a rewind
  EXPECT_EQ(3u, log.Count(kUngetError));
  EXPECT_EQ(1u, queue->GetEvent()->GetId());

  // Acknowledging events never handed out moves the read position to the first one left.
  queue->RemoveOldEvents(3);
  EXPECT_EQ(Ids(4, 5), StoredIds());
  EXPECT_EQ(4u, queue->GetEvent()->GetId());

  // An id below every id in memory removes nothing.
  queue->RemoveOldEvents(2);
  queue->Rewind();
  EXPECT_EQ(Ids(4, 5), TakeAll(*queue));
  EXPECT_FALSE(queue->HasEvents());

  queue->RemoveOldEvents(5);
  EXPECT_TRUE(StoredIds().empty());
  queue->Rewind();
  EXPECT_FALSE(queue->GetEvent());
  EXPECT_EQ(3u, log.Count(kUngetError));
}

// A crash right after an event was handed out must not lose it from the store (its file would be read
// again and the event sent twice), and one right after an acknowledgement must not send the batch again.
TEST_F(EventQueueTest, HandedOutEventsAndAcknowledgementsAreDurableSoon) {
  auto queue = MakeQueue();
  const auto crashed = [&] {
    return Sqlite(CrashCopy(dir_ / "norvane.db", "crash.db"),
                  "SELECT COUNT(*), MIN(id), (SELECT value FROM bookmarks) FROM events");
  };
  // The second write within the second after the store's start only sets the commit pending.
  AddBatch(*queue, 3);
  AddBatch(*queue, 2);
  EXPECT_EQ("0||\n", crashed());

  EXPECT_EQ(1u, queue->GetEvent()->GetId());
  EXPECT_EQ("5|1|5\n", crashed());
  // Taking more committed events commits nothing new.
  AddBatch(*queue, 1);
  EXPECT_EQ(2u, queue->GetEvent()->GetId());
  EXPECT_EQ("5|1|5\n", crashed());

  // An acknowledgement within 10 ms of the last commit waits for the next commit; one 10 ms after it
  // commits, and with it the batch stored meanwhile.
  queue->RemoveOldEvents(2);
  EXPECT_EQ("5|1|5\n", crashed());
  clock_.AdvanceMs(10);
  queue->RemoveOldEvents(3);
  EXPECT_EQ("3|4|6\n", crashed());

  // Within the 10 ms, the removal that makes 1,000 delivered events wait for their commit commits.
  AddBatch(*queue, 1000);
  queue->RemoveOldEvents(1002);  // 999 events: 4 to 1002
  EXPECT_EQ("3|4|6\n", crashed());
  queue->RemoveOldEvents(1003);
  EXPECT_EQ("3|1004|1006\n", crashed());
}

TEST_F(EventQueueTest, CallbackFiresOncePerEmptyToNonEmptyChange) {
  auto queue = MakeQueue();
  int calls = 0;
  queue->SetNewEventsCallback([&] { ++calls; });
  AddBatch(*queue, 2);
  EXPECT_EQ(1, calls);
  AddBatch(*queue, 1);
  EXPECT_TRUE(queue->AddEvent(MakeEvent("single"), kKey, Bookmark("single")));
  EXPECT_EQ(1, calls);
  EXPECT_EQ(4u, stats_->collected.load());
  EXPECT_EQ("single", store_->GetBookmark(kKey));

  queue->GetEvent();
  AddBatch(*queue, 1);
  EXPECT_EQ(1, calls);  // events were still waiting
  EXPECT_EQ(Ids(2, 5), TakeAll(*queue));
  AddBatch(*queue, 1);
  EXPECT_EQ(2, calls);
  EXPECT_TRUE(queue->AddEvent(MakeEvent("single"), kKey, Bookmark("single")));
  EXPECT_EQ(2, calls);
  EXPECT_EQ(Ids(6, 7), TakeAll(*queue));
  EXPECT_TRUE(queue->AddEvent(MakeEvent("single"), kKey, Bookmark("single")));
  EXPECT_EQ(3, calls);

  queue->ResetNewEventsCallback();
  AddBatch(*queue, 1);
  EXPECT_EQ(3, calls);
}

TEST_F(EventQueueTest, MemoryWindowAndStorageOnlyRefills) {
  DebugLevel debug;
  LogCapture log;
  auto queue = MakeQueue();
  int calls = 0;
  queue->SetNewEventsCallback([&] { ++calls; });

  // 10 events fill 800 bytes exactly; the 11th crosses the limit and still goes in, the 12th does not.
  AddBatch(*queue, 12);
  EXPECT_EQ(1u, log.Count("skipping memory store from EventId=12"));
  // Storage-only now: later events are stored only.
  AddBatch(*queue, 3);
  EXPECT_EQ(1, calls);
  std::vector<EventId> taken;
  for (int i = 0; i < 8; ++i) taken.push_back(queue->GetEvent()->GetId());
  EXPECT_EQ(Ids(1, 8), taken);

  // 8 events (640 bytes) left: no room for a 240-byte load.
  queue->RemoveOldEvents(3);
  EXPECT_EQ(Ids(9, 11), TakeAll(*queue));
  EXPECT_FALSE(queue->HasEvents());  // the store's events do not count
  EXPECT_EQ(0u, log.Count("Loaded "));

  // 7 events (560 bytes): a load of 240 bytes brings three, and the transport is woken.
  queue->RemoveOldEvents(4);
  EXPECT_EQ(1u, log.Count("Loaded 3 events(12,14) from storage (requested 240 bytes). Duration: "));
  EXPECT_EQ(2, calls);
  EXPECT_EQ(Ids(12, 14), TakeAll(*queue));  // the empty window is full (800 bytes): nothing more loads
  EXPECT_EQ(1u, log.Count("Loaded "));

  // The load that reaches the store's newest event ends storage-only mode.
  queue->RemoveOldEvents(14);
  EXPECT_EQ(1u, log.Count("EventQueue::LoadEventsFromStorage - loaded all events."));
  EXPECT_EQ(3, calls);
  EXPECT_EQ(Ids(15, 15), TakeAll(*queue));
  AddBatch(*queue, 1);
  EXPECT_EQ(4, calls);
  EXPECT_EQ(Ids(16, 16), TakeAll(*queue));
  queue->RemoveOldEvents(16);
  EXPECT_TRUE(StoredIds().empty());
  EXPECT_EQ(16u, stats_->collected.load());
  EXPECT_EQ(0u, stats_->dropped.load());

  // A single event that would cross the limit stays in the store.
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(queue->AddEvent(MakeEvent("s"), kKey, Bookmark("s")));
  EXPECT_TRUE(queue->AddEvent(MakeEvent("over"), kKey, Bookmark("s")));
  EXPECT_EQ(1u, log.Count("EventQueue: memory limit reached, skipping in memory store"));
  EXPECT_TRUE(queue->AddEvent(MakeEvent("after"), kKey, Bookmark("s")));
  EXPECT_EQ(Ids(17, 26), TakeAll(*queue));
  queue->RemoveOldEvents(26);
  EXPECT_EQ(Ids(27, 28), TakeAll(*queue));
  queue->ResetNewEventsCallback();

  for (const char* name : {"EventQueue::AddEvent", "EventQueue::AddEvents",
                           "EventQueue::LoadEventsFromStorage", "EventQueue::RemoveOldEvents"}) {
    EXPECT_NE(nullptr, PerfMon::FindCounter(name)) << name;
  }
}

// The event that crosses the limit is the last of its batch: memory then holds everything the store has,
// and once it is acknowledged, new events must reach the transport again.
TEST_F(EventQueueTest, WindowFilledByTheLastEventOfABatchStrandsNothing) {
  auto queue = MakeQueue();
  int calls = 0;
  queue->SetNewEventsCallback([&] { ++calls; });
  AddBatch(*queue, 11);
  EXPECT_EQ(Ids(1, 11), TakeAll(*queue));
  queue->RemoveOldEvents(11);
  AddBatch(*queue, 2);
  EXPECT_EQ(2, calls);
  EXPECT_TRUE(queue->HasEvents());
  EXPECT_EQ(Ids(12, 13), DrainAll(*queue));
  queue->ResetNewEventsCallback();
}

TEST_F(EventQueueTest, EventsComeOutInIdOrderAcrossRestart) {
  {
    auto queue = MakeQueue();
    AddBatch(*queue, 14);
    AddBatch(*queue, 6);
    for (int i = 0; i < 4; ++i) queue->GetEvent();
    queue->RemoveOldEvents(2);
  }
  store_.reset();
  OpenStore();

  // The queue starts storage-only with the oldest unacknowledged events loaded.
  auto queue = MakeQueue();
  EXPECT_TRUE(queue->HasEvents());
  AddBatch(*queue, 2);
  EXPECT_EQ(Ids(3, 22), DrainAll(*queue));
  EXPECT_TRUE(StoredIds().empty());
  EXPECT_EQ("22", store_->GetBookmark(kKey));
}

TEST_F(EventQueueTest, UnreadableStoredEventsAreDroppedAndCounted) {
  {
    auto queue = MakeQueue();
    AddBatch(*queue, 6);
  }
  store_.reset();
  ASSERT_EQ(
      "",
      Sqlite(dir_ / "norvane.db",
             "UPDATE events SET data = x'23FF' WHERE id = 2; UPDATE events SET data = NULL WHERE id = 6;"));
  OpenStore();

  auto queue = MakeQueue();
  int calls = 0;
  queue->SetNewEventsCallback([&] { ++calls; });
  EXPECT_EQ((std::vector<EventId>{1, 3, 4, 5}), DrainAll(*queue));
  EXPECT_EQ(2u, stats_->dropped.load());

  // The unreadable last row does not keep the queue storage-only: a new event goes to memory at once.
  AddBatch(*queue, 1);
  EXPECT_EQ(1, calls);
  EXPECT_TRUE(queue->HasEvents());
  EXPECT_EQ(Ids(7, 7), DrainAll(*queue));
  EXPECT_EQ(2u, stats_->dropped.load());
  queue->ResetNewEventsCallback();
}

TEST_F(EventQueueTest, GateClosesWhenTheStoreIsFullAndOpensWhenItHasRoom) {
  OpenSmallStore();
  DebugLevel debug;
  LogCapture log;
  auto queue = MakeQueue();
  EXPECT_FALSE(gate_.IsPaused());
  while (!gate_.IsPaused()) {
    clock_.AdvanceMs(2000);  // every write commits, so the store sees the file's size
    AddBatch(*queue, 1, 16000);
    ASSERT_LT(added_, 100);
  }
  EXPECT_TRUE(store_->IsFull());
  EXPECT_EQ(0u, stats_->dropped.load());  // nearly full: collection pauses, nothing is lost
  EXPECT_EQ(1u, log.Count(kFullText));
  EXPECT_TRUE(queue->CheckStorageState());
  EXPECT_EQ(1u, log.Count(kFullText));

  // A configuration pass closes a gate that was opened while the store is full.
  gate_.Resume();
  EXPECT_TRUE(queue->CheckStorageState());
  EXPECT_TRUE(gate_.IsPaused());
  EXPECT_EQ(2u, log.Count(kFullText));

  // Acknowledgements make room and open the gate once.
  clock_.AdvanceMs(2000);
  EXPECT_EQ(Ids(1, added_), DrainAll(*queue));
  EXPECT_FALSE(gate_.IsPaused());
  EXPECT_EQ(1u, log.Count(kReadyText));
  EXPECT_TRUE(queue->CheckStorageState());
  EXPECT_EQ(1u, log.Count(kReadyText));

  // And a configuration pass opens a gate left closed while the store has room.
  gate_.Pause();
  EXPECT_TRUE(queue->CheckStorageState());
  EXPECT_FALSE(gate_.IsPaused());
  EXPECT_EQ(2u, log.Count(kReadyText));
  EXPECT_EQ(2u, log.Count(kFullText));
}

// One batch that takes the store from empty past its hard maximum: the store writes part of it.
TEST_F(EventQueueTest, PartlyRefusedBatchClosesTheGateAndItsWrittenEventsAreDelivered) {
  OpenSmallStore();
  DebugLevel debug;
  LogCapture log;
  auto queue = MakeQueue();
  int calls = 0;
  queue->SetNewEventsCallback([&] { ++calls; });
  AddBatch(*queue, 80, 16000);
  const std::uint64_t stored = stats_->collected.load();
  ASSERT_GT(stored, 0u);
  ASSERT_LT(stored, 80u);
  EXPECT_EQ(80u - stored, stats_->dropped.load());
  EXPECT_EQ(1u, log.Count("EventQueue: storage dropped " + std::to_string(80 - stored) + " events"));
  EXPECT_EQ("80", store_->GetBookmark(kKey));  // the refused events are not read again

  EXPECT_TRUE(gate_.IsPaused());
  EXPECT_EQ(1u, log.Count(kFullText));

  // The written events reach the transport, also with nothing acknowledged yet.
  EXPECT_EQ(1, calls);
  EXPECT_TRUE(queue->HasEvents());
  clock_.AdvanceMs(2000);
  EXPECT_EQ(Ids(1, stored), DrainAll(*queue));
  EXPECT_FALSE(gate_.IsPaused());
  EXPECT_EQ(1u, log.Count(kReadyText));
  queue->ResetNewEventsCallback();
}

constexpr int kCollected = 300;  // e1 to e300, in batches of ten
constexpr int kNoMountNamespace = 77;

// Runs in a process of its own (arg: "<directory> <flags>"), as a collector and a transport would: collects
// numbered events into the queue over the store in the directory, from the position its bookmark holds.
// Flags: l: after event 50 the files may grow by a few pages only (RLIMIT_FSIZE), until three offers of a
// batch were refused; q: then quit instead of lifting the limit; w: a small memory window, so that the
// queue is storage-only; a: once the limit is set, the transport takes and acknowledges seven events
// after every batch, and all it can get while collection waits; d: in place of the size limit, a real full
// disk: the directory is a small tmpfs in a mount namespace of the child's own, which a file fills again
// after every refusal and whose removal frees it (applying the kept writes again then fails as well, so that
// the transport reads them from memory). Every batch's write commits. Unless told to quit, the transport then
// takes every event, which must come in order, each once. Returns 0 when all went as expected.
int CollectMain(const std::string& arg) {
  const std::string dir = arg.substr(0, arg.find(' '));
  const std::string flags = arg.substr(arg.find(' ') + 1);
  const auto has = [&](char flag) { return flags.find(flag) != std::string::npos; };
  const bool realDisk = has('d'), limited = has('l') || realDisk, quit = has('q'), acks = has('a');
  signal(SIGXFSZ, SIG_IGN);
  const fs::path filler = fs::path(dir) / "filler";
  if (realDisk &&
      (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
       mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=2m") != 0)) {
    return kNoMountNamespace;
  }

  FakeClock clock;
  DbStorage::Options options;
  options.clock = clock.Fn();
  options.tick = std::chrono::hours(1);
  const fs::path db = fs::path(dir) / "norvane.db";
  auto store = std::make_shared<DbStorage>(db, options);
  store->Init();
  auto stats = std::make_shared<EventStats>(60000, 5000);
  PauseGate gate;
  EventQueue::Options window;
  if (has('w')) {
    window.memoryLimit = 800;
    window.loadBatch = 240;
  }
  EventQueue queue(store, stats, &gate, window);

  int delivered = 0;
  // The transport: takes up to count events, acknowledging each; false on an event out of order.
  const auto take = [&](int count) {
    for (int i = 0; i < count; ++i) {
      Event::Ptr event = queue.GetEvent();
      if (!event) break;
      if (event->GetText().compare(0, event->GetText().find(' '), "e" + std::to_string(delivered + 1)) != 0)
        return false;
      ++delivered;
      queue.RemoveOldEvents(event->GetId());
    }
    return true;
  };

  // Takes what is left of the disk, as another process would.
  const auto fill = [&] {
    const int fd = open(filler.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    const std::string block(4096, 'f');
    while (fd >= 0 && write(fd, block.data(), block.size()) > 0) {
    }
    const bool full = fd >= 0 && errno == ENOSPC;
    if (fd >= 0) close(fd);
    return full;
  };

  const std::string padding(2000, 'p');
  int next = std::atoi(store->GetBookmark(kKey).c_str()) + 1;
  const int first = next;
  int refusals = 0;
  bool limitSet = false;
  rlimit limit{RLIM_INFINITY, RLIM_INFINITY};
  while (next <= kCollected) {
    if (limited && !limitSet && next > 50) {
      if (realDisk) {
        if (!fill()) return 2;
      } else {
        limit.rlim_cur = static_cast<rlim_t>(fs::file_size(db) + 16384);
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 2;
      }
      limitSet = true;
    }
    clock.AdvanceMs(1100);  // the batch's write commits
    Event::List batch;
    for (int n = next; n < next + 10; ++n)
      batch.push_back(MakeEvent("e" + std::to_string(n) + " " + padding));
    while (!queue.AddEvents(batch, kKey, Bookmark(std::to_string(next + 9)))) {
      // Refused as a whole: the collector keeps the batch, its position and waits for the gate.
      if (batch.size() != 10 || batch.front()->GetId() != 0 || !gate.IsPaused()) return 3;
      if (stats->dropped.load() != 0) return 4;
      if (++refusals == 3) {
        if (quit) return 0;
        limit.rlim_cur = RLIM_INFINITY;
        setrlimit(RLIMIT_FSIZE, &limit);
        fs::remove(filler);
      } else if (realDisk && !fill()) {
        return 2;  // what a rollback freed is taken again
      }
      clock.AdvanceMs(6000);
      if (acks && !take(kCollected)) return 5;  // the transport goes on while collection waits
      queue.CheckStorageState();
      if (refusals >= 3 && gate.IsPaused()) return 6;
    }
    next += 10;
    // Acknowledged events free pages that later writes reuse: only once the files are limited.
    if (acks && limitSet && !take(7)) return 5;
  }
  if (limited && refusals < 3) return 7;
  if (quit) return 8;
  while (delivered < kCollected) {
    const int before = delivered;
    if (!take(50)) return 5;
    if (delivered == before) return 9;
  }
  if (queue.GetEvent()) return 10;
  if (stats->collected.load() != static_cast<std::uint64_t>(kCollected - first + 1)) return 11;
  if (stats->dropped.load() != 0) return 12;
  return 0;
}
const bool kCollectRegistered = testing_util::RegisterChildMain("collect", &CollectMain);

// A full disk loses nothing, whether the disk gets room again or the agent restarts meanwhile: refused
// batches are offered again, and the writes that SQLite rolled back are applied again.
TEST(EventQueueFullDiskTest, CollectionThroughAFullDiskLosesNothing) {
  struct Case {
    const char* label;
    std::vector<const char*> runs;
  } cases[] = {
      {"room again", {"la"}},
      {"storage-only window", {"lwa"}},
      {"restart while full", {"lwq", "w"}},
      {"full tmpfs, storage-only window", {"dwa"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    const fs::path db = dir / "norvane.db";
    // The tmpfs of a "d" run ends with its child, which checks itself what it delivered.
    bool fileLeft = true;
    for (const char* run : c.runs) {
      const std::string flags = run;
      const int code =
          testing_util::WaitForExitCode(testing_util::SpawnChild("collect", dir.str() + " " + run));
      if (code == kNoMountNamespace) {
        std::printf("skipped \"%s\": the child cannot have a mount namespace of its own (needs root)\n",
                    c.label);
        fileLeft = false;
        break;
      }
      ASSERT_EQ(0, code) << run;
      fileLeft = flags.find('d') == std::string::npos;
      // What the file holds belongs together: the events up to the bookmark, none more.
      if (flags.find('q') != std::string::npos) {
        const std::string bookmark = Sqlite(db, "SELECT value FROM bookmarks");
        EXPECT_EQ(bookmark, Sqlite(db, "SELECT COUNT(*) FROM events"));
        EXPECT_LT(std::atoi(bookmark.c_str()), kCollected);
      }
    }
    if (!fileLeft) continue;
    EXPECT_EQ(std::to_string(kCollected) + "\n", Sqlite(db, "SELECT value FROM bookmarks"));
    EXPECT_EQ("0\n", Sqlite(db, "SELECT COUNT(*) FROM events"));
    EXPECT_EQ("ok\n", Sqlite(db, "PRAGMA integrity_check"));
  }
}

// Runs in a process of its own (arg: "<directory> <mode>"): a collector stores batches in a queue until the
// disk fills, and then nobody looks at the queue, as when the receiver is down: no transport, no
// configuration pass. Modes: l: a file size limit, so that the commit of a stored batch fails and its
// writes are kept (while the limit holds, the store's retry finds the disk still full); s: the same limit
// with a small page cache and a batch larger than it, so that the write itself fails and nothing is kept
// (only the store's own retry then ends the refusal); d: a small tmpfs of the child's own mount namespace
// filled by a file. Once the disk has room again, the gate must open on the store's own clock, and the
// collector's batches go on in order. Returns 0 when all went as expected.
int DiskRoomMain(const std::string& arg) {
  const std::string dir = arg.substr(0, arg.find(' '));
  const char mode = arg.back();
  signal(SIGXFSZ, SIG_IGN);
  const fs::path filler = fs::path(dir) / "filler";
  if (mode == 'd' &&
      (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
       mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=2m") != 0)) {
    return kNoMountNamespace;
  }
  LogCapture log;
  FakeClock clock;
  DbStorage::Options options;
  options.clock = clock.Fn();
  options.tick = std::chrono::milliseconds(5);
  options.maxCacheBytes = 262144;  // 64 pages, once SetMaxSize applies it
  const fs::path db = fs::path(dir) / "norvane.db";
  auto store = std::make_shared<DbStorage>(db, options);
  store->Init();
  if (mode == 's' && !store->SetMaxSize(64 * 1048576, false)) return 2;
  auto stats = std::make_shared<EventStats>(60000, 5000);
  PauseGate earlierGate;
  auto earlier = std::make_unique<EventQueue>(store, stats, &earlierGate);
  PauseGate gate;
  EventQueue queue(store, stats, &gate);
  earlier.reset();  // replaced by a newer queue over the same store, as a transport's test does

  const auto batch = [&](int first, std::size_t size) {
    Event::List events;
    for (int n = first; n < first + 10; ++n) {
      events.push_back(MakeEvent("e" + std::to_string(n) + " " + std::string(size, 'p')));
    }
    return events;
  };
  // Waits, with a deadline, for what the maintenance thread does on its own.
  const auto waitFor = [](const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!condition()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  };

  clock.AdvanceMs(2000);
  Event::List first = batch(1, 2000);
  if (!queue.AddEvents(first, kKey, Bookmark("10"))) return 2;  // committed

  rlimit limit{RLIM_INFINITY, RLIM_INFINITY};
  if (mode == 'd') {
    const int fd = open(filler.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    const std::string block(4096, 'f');
    while (fd >= 0 && write(fd, block.data(), block.size()) > 0) {
    }
    if (fd < 0 || errno != ENOSPC) return 3;
    close(fd);
  } else {
    limit.rlim_cur = static_cast<rlim_t>(fs::file_size(db) + 16384);
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 3;
  }
  clock.AdvanceMs(2000);
  Event::List second = batch(11, mode == 's' ? 60000 : 2000);
  // Stored with its commit refused (l), or refused as a whole (s): collection pauses either way.
  const bool stored = queue.AddEvents(second, kKey, Bookmark("20"));
  if ((mode == 'l' && !stored) || (mode == 's' && stored)) return 4;
  if (!gate.IsPaused()) return 5;
  if (mode == 'l') {
    // The store's retry, once due, finds the disk still full: the gate stays closed.
    clock.AdvanceMs(6000);
    const char* const refused = "Cannot commit changes of the event storage";
    if (!waitFor([&] { return log.Count(refused) >= 2; })) return 6;
    store->GetLimits();  // waits for the retry to end: it notes its time after the message
    if (!gate.IsPaused()) return 7;
  }

  if (mode == 'd') {
    fs::remove(filler);
  } else {
    limit.rlim_cur = RLIM_INFINITY;
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 3;
  }
  clock.AdvanceMs(6000);
  if (!waitFor([&] { return !gate.IsPaused(); })) return 8;
  if (!stored && !queue.AddEvents(second, kKey, Bookmark("20"))) return 9;
  Event::List third = batch(21, 2000);
  if (!queue.AddEvents(third, kKey, Bookmark("30"))) return 9;
  for (int n = 1; n <= 30; ++n) {
    Event::Ptr event = queue.GetEvent();
    if (!event || event->GetText().compare(0, event->GetText().find(' '), "e" + std::to_string(n)) != 0)
      return 10;
    queue.RemoveOldEvents(event->GetId());
  }
  if (queue.GetEvent()) return 10;
  if (stats->dropped.load() != 0) return 11;
  return 0;
}
const bool kDiskRoomRegistered = testing_util::RegisterChildMain("disk-room", &DiskRoomMain);

// Collection paused for a full disk goes on once the disk has room, without waiting for the transport to
// look at the queue (a receiver that is down may not be tried again for minutes).
TEST(EventQueueFullDiskTest, GateOpensOnTheStoresClockOnceTheDiskHasRoom) {
  struct Case {
    const char* label;
    char mode;
  } cases[] = {
      {"commit refused, writes kept", 'l'},
      {"write refused, nothing kept", 's'},
      {"full tmpfs", 'd'},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    const int code = testing_util::WaitForExitCode(
        testing_util::SpawnChild("disk-room", dir.str() + " " + std::string(1, c.mode)));
    if (code == kNoMountNamespace) {
      std::printf("skipped \"%s\": the child cannot have a mount namespace of its own (needs root)\n",
                  c.label);
      continue;
    }
    EXPECT_EQ(0, code);
  }
}

// A transport that takes every event but acknowledges none: the window stays at its limit (plus the one
// event that crossed it) however many batches follow.
TEST_F(EventQueueTest, WindowTakenButNotAcknowledgedDoesNotGrow) {
  auto queue = MakeQueue();
  AddBatch(*queue, 11);
  EXPECT_EQ(Ids(1, 11), TakeAll(*queue));
  for (int i = 0; i < 5; ++i) {
    AddBatch(*queue, 1);
    EXPECT_TRUE(TakeAll(*queue).empty());
  }
  queue->RemoveOldEvents(11);
  EXPECT_EQ(Ids(12, 16), DrainAll(*queue));
}

// A transport that breaks the contract: it never clears its callback.
class ForgetfulTransport : public TransportBase, private boost::noncopyable {
 public:
  using TransportBase::TransportBase;
  std::wstring GetName() const override { return L"forgetful"; }
  void Configure(const Config&, const std::wstring&) override {}
  void Start(EventQueue* queue) override {
    queue->SetNewEventsCallback([] {});
  }
  void Stop() override {}
};

TEST_F(EventQueueTest, StoppedTransportsLeaveNoCallbackBehind) {
  LogCapture log;
  const char* const kLeftInstalled = "EventQueue destroyed with a new-events callback still installed";
  const char* const kReplaced = "EventQueue: a new-events callback replaces one that was never cleared";
  {
    auto queue = MakeQueue();
    auto transport = std::make_unique<FakeTransport>(stats_, 10);
    transport->Start(queue.get());
    AddBatch(*queue, 3);
    ASSERT_TRUE(transport->WaitForDelivered(3));
    transport->Stop();
    transport.reset();
    AddBatch(*queue, 2);  // would call into the destroyed transport if its callback were left

    // A replacement starts where the old one stopped.
    FakeTransport next(stats_, 10);
    next.Start(queue.get());
    ASSERT_TRUE(next.WaitForDelivered(2));
    EXPECT_EQ(Ids(4, 5), IdsOf(next.Delivered()));
    next.Stop();
  }
  EXPECT_EQ(0u, log.Count(kLeftInstalled));
  EXPECT_EQ(0u, log.Count(kReplaced));

  {
    auto queue = MakeQueue();
    ForgetfulTransport forgetful(stats_);
    forgetful.Start(queue.get());
    forgetful.Stop();
    FakeTransport next(stats_, 10);
    next.Start(queue.get());
    EXPECT_EQ(1u, log.Count(kReplaced));
    next.Stop();
    forgetful.Start(queue.get());
    forgetful.Stop();
  }
  EXPECT_EQ(1u, log.Count(kLeftInstalled));
}

TEST_F(EventQueueTest, TransportDrainsAcknowledgesAndResendsAfterRewind) {
  auto queue = MakeQueue();
  int attempts = 0;
  std::vector<EventId> failed;
  // Every third send fails; the transport rewinds and sends those events again.
  FakeTransport transport(stats_, 4, [&](const Event::List& batch) {
    if (++attempts % 3 != 0) return true;
    failed.push_back(batch.front()->GetId());
    return false;
  });
  transport.Start(queue.get());
  AddBatch(*queue, 5);
  AddBatch(*queue, 7);
  AddBatch(*queue, 13);  // more than the window: refills from the store
  ASSERT_TRUE(transport.WaitForDelivered(25));
  transport.Stop();

  EXPECT_EQ(Ids(1, 25), IdsOf(transport.Delivered()));
  EXPECT_FALSE(failed.empty());
  EXPECT_TRUE(StoredIds().empty());
  boost::posix_time::ptime start;
  std::uint64_t sent = 0, dropped = 0;
  double rate = 0;
  stats_->GetStats(start, sent, dropped, rate);
  EXPECT_EQ(25u, sent);
  EXPECT_EQ(0u, dropped);
}

}  // namespace
