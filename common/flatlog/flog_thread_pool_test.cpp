/*
 * Tests FLogThreadPool with tasks that write to a Journal. A TracedTask writes "run <name>" when
 * its function runs and "gone <name>" when it is destroyed, so a test can tell a task that ran
 * from one that was only discarded. Each test posts tasks, starts the pool, waits on the Journal
 * with a deadline and then checks the entries. Where two workers may interleave, the checks use
 * counts instead of order.
 */
#include "common/flatlog/flog_thread_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/utils/testing/log_capture.h"

namespace {

using namespace std::chrono_literals;

// Records what tasks did and lets a test wait for it with a deadline.
class Journal {
 public:
  void Add(const std::string& entry) {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.push_back(entry);
    changed_.notify_all();
  }
  // Returns false when the deadline passes with fewer than count entries. The predicate form also
  // covers spurious wake-ups.
  bool WaitFor(std::size_t count, std::chrono::milliseconds deadline = 5000ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, deadline, [&] { return entries_.size() >= count; });
  }
  std::vector<std::string> Entries() {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_;
  }

 private:
  std::mutex mutex_;  // guards entries_
  std::condition_variable changed_;
  std::vector<std::string> entries_;
};

// A task whose destruction is recorded too.
class TracedTask : public FLogThreadPool::Task {
 public:
  TracedTask(const std::string& key, Journal& journal, const std::string& name)
      : Task(key, [&journal, name] { journal.Add("run " + name); }), journal_(journal), name_(name) {}
  ~TracedTask() override { journal_.Add("gone " + name_); }

 private:
  Journal& journal_;
  std::string name_;
};

std::unique_ptr<FLogThreadPool::Task> MakeTask(const std::string& key, Journal& journal,
                                               const std::string& name) {
  return std::make_unique<TracedTask>(key, journal, name);
}

}  // namespace

TEST(FLogThreadPoolTest, ThreadCountDefaultsAndCap) {
  const struct {
    unsigned requested;
    unsigned expected;
  } cases[] = {{0, 4}, {1, 1}, {16, 16}, {17, 16}, {1000, 16}};
  for (const auto& c : cases) {
    FLogThreadPool pool(c.requested);
    EXPECT_EQ(c.expected, pool.ThreadCount()) << c.requested;
  }
}

TEST(FLogThreadPoolTest, WaitingDuplicateIsRefusedAndDestroyed) {
  Journal journal;
  FLogThreadPool pool(2);
  pool.Post(MakeTask("k", journal, "first"));
  pool.Post(MakeTask("k", journal, "second"));
  pool.Post(MakeTask("other", journal, "third"));
  // The duplicate is destroyed at once, before any worker runs.
  EXPECT_EQ(std::vector<std::string>{"gone second"}, journal.Entries());
  pool.Start();
  // Five entries are expected: "gone second", then "run" and "gone" for both first and third. With
  // two workers those four may interleave, so the checks below count entries instead of checking
  // order.
  ASSERT_TRUE(journal.WaitFor(5));
  pool.Stop();
  std::vector<std::string> entries = journal.Entries();
  EXPECT_EQ(1, std::count(entries.begin(), entries.end(), "run first"));
  EXPECT_EQ(1, std::count(entries.begin(), entries.end(), "run third"));
  EXPECT_EQ(0, std::count(entries.begin(), entries.end(), "run second"));
}

TEST(FLogThreadPoolTest, RunningTaskMayRepostItsOwnKey) {
  Journal journal;
  FLogThreadPool pool(1);
  std::atomic<int> runs{0};
  std::function<void()> body;
  body = [&] {
    journal.Add("run");
    // The key "self" was freed when the worker took this task, so the repost is accepted. Runs 1
    // and 2 repost; the third run does not, because ++runs gives 3, so exactly three runs happen.
    if (++runs < 3) pool.Post(std::make_unique<FLogThreadPool::Task>("self", body));
  };
  pool.Post(std::make_unique<FLogThreadPool::Task>("self", body));
  pool.Start();
  ASSERT_TRUE(journal.WaitFor(3));
  pool.Stop();
  EXPECT_EQ(3, runs.load());
}

TEST(FLogThreadPoolTest, StopDiscardsWaitingTasksAndFreesTheirKeys) {
  Journal journal;
  FLogThreadPool pool(1);
  pool.Start();
  std::mutex gate;
  std::unique_lock<std::mutex> hold(gate);
  // A task that blocks the only worker until the test lets it go or interrupts it.
  pool.Post(std::make_unique<FLogThreadPool::Task>("blocker", [&] {
    journal.Add("blocking");
    // A boost sleep is an interruption point, so Stop's interrupt ends it long before the 30
    // seconds pass.
    boost::this_thread::sleep_for(boost::chrono::seconds(30));
  }));
  ASSERT_TRUE(journal.WaitFor(1));
  pool.Post(MakeTask("k", journal, "waiting"));
  pool.Stop();  // interrupts the sleeping task
  // The blocker is a plain Task and writes nothing when destroyed. The waiting task is destroyed
  // without ever running.
  EXPECT_EQ((std::vector<std::string>{"blocking", "gone waiting"}), journal.Entries());

  pool.Post(MakeTask("k", journal, "again"));
  pool.Start();
  // Entries three and four are "run again" and "gone again". Key k could be posted again because
  // Stop cleared the queued keys.
  ASSERT_TRUE(journal.WaitFor(4));
  EXPECT_EQ("run again", journal.Entries()[2]);
}

TEST(FLogThreadPoolTest, ExceptionIsLoggedAndWorkerGoesOn) {
  testing_util::LogCapture log;
  Journal journal;
  FLogThreadPool pool(1);
  pool.Post(std::make_unique<FLogThreadPool::Task>("a", [] { throw std::runtime_error("task broke"); }));
  // Calling an empty boost::function throws boost::bad_function_call, which the worker logs as an
  // error just like the first task's exception.
  pool.Post(std::make_unique<FLogThreadPool::Task>("b", boost::function<void()>()));
  pool.Post(MakeTask("c", journal, "after"));
  pool.Start();
  // The two entries are "run after" and "gone after". The single worker takes tasks in order, so
  // "run after" comes first.
  ASSERT_TRUE(journal.WaitFor(2));
  pool.Stop();
  EXPECT_EQ(1u, log.Count("task broke"));
  EXPECT_EQ("run after", journal.Entries()[0]);
  int errors = 0;
  for (const auto& line : log.Lines()) errors += line.level == Logger::kError;
  EXPECT_EQ(2, errors);  // the throwing task and the empty function
}

TEST(FLogThreadPoolTest, StartTwiceAndDestroyWhileRunning) {
  Journal journal;
  {
    FLogThreadPool pool(3);
    pool.Start();
    // The second Start does nothing, so three workers run.
    pool.Start();
    for (int i = 0; i < 10; ++i) pool.Post(MakeTask(std::to_string(i), journal, std::to_string(i)));
    // Ten distinct keys give ten runs and ten destructions. Leaving the block destroys the pool,
    // and its destructor stops the workers.
    ASSERT_TRUE(journal.WaitFor(20));
  }
  EXPECT_EQ(20u, journal.Entries().size());
}

TEST(FLogThreadPoolTest, KeyOfDistinguishesObjects) {
  int a = 0, b = 0;
  // The key holds exactly the bytes of the pointer.
  EXPECT_EQ(sizeof(void*), FLogThreadPool::Task::KeyOf(&a).size());
  EXPECT_EQ(FLogThreadPool::Task::KeyOf(&a), FLogThreadPool::Task::KeyOf(&a));
  EXPECT_NE(FLogThreadPool::Task::KeyOf(&a), FLogThreadPool::Task::KeyOf(&b));
}
