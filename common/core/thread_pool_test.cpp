/*
 * Drives ThreadPool through its public calls: the default and capped thread count, four tasks
 * running at once, order on one worker, logged task errors, tasks that submit to their own pool,
 * delayed tasks and destruction. Tasks report through an Events recorder, and each test blocks on
 * WaitFor with a deadline rather than sleeping, so a stuck pool fails the test instead of hanging
 * it.
 */
#include "common/core/thread_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "common/utils/testing/log_capture.h"

namespace {

using namespace std::chrono_literals;
using norvane::ThreadPool;

// Counts events and lets a test wait, with a deadline, until enough have happened.
class Events {
 public:
  void Add(int value = 0) {
    std::lock_guard<std::mutex> lock(mutex_);
    values_.push_back(value);
    // notify_all wakes every waiter, and each one rechecks its own count.
    changed_.notify_all();
  }
  bool WaitFor(std::size_t count, std::chrono::milliseconds deadline = 5000ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate form absorbs spurious wakeups; false means the deadline passed first.
    return changed_.wait_for(lock, deadline, [&] { return values_.size() >= count; });
  }
  std::vector<int> Values() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Returns a copy, so callers can index it after the lock is released.
    return values_;
  }

 private:
  std::mutex mutex_;  // guards values_
  std::condition_variable changed_;
  std::vector<int> values_;
};

// Uses the steady clock, so clock adjustments cannot shorten a measured delay.
std::int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

TEST(ThreadPoolTest, ThreadCountDefaultsAndCap) {
  const struct {
    unsigned requested;
    unsigned expected;
  } cases[] = {{0, 4}, {1, 1}, {32, 32}, {100, 32}};
  for (const auto& c : cases) {
    ThreadPool pool(c.requested);
    EXPECT_EQ(c.expected, pool.ThreadCount()) << c.requested;
  }
}

TEST(ThreadPoolTest, DefaultPoolRunsFourTasksAtOnce) {
  ThreadPool pool;
  std::mutex mutex;
  std::condition_variable cv;
  int arrived = 0;
  Events done;
  for (int i = 0; i < 4; ++i) {
    pool.Submit([&] {
      std::unique_lock<std::mutex> lock(mutex);
      ++arrived;
      cv.notify_all();
      // Only returns once all four run at the same time.
      if (cv.wait_for(lock, 5s, [&] { return arrived == 4; })) done.Add();
    });
  }
  EXPECT_TRUE(done.WaitFor(4));
}

TEST(ThreadPoolTest, SingleWorkerRunsInPostedOrder) {
  Events events;
  {
    ThreadPool pool(1);
    for (int i = 0; i < 200; ++i) pool.Submit([&events, i] { events.Add(i); });
    ASSERT_TRUE(events.WaitFor(200));
  }
  std::vector<int> values = events.Values();
  // With one worker, tasks run in submission order, so index i holds i.
  for (int i = 0; i < 200; ++i) ASSERT_EQ(i, values[i]);
}

TEST(ThreadPoolTest, TaskErrorsAreLoggedAndWorkerContinues) {
  testing_util::LogCapture capture;
  Events events;
  ThreadPool pool(1);
  // A throwing task and an empty function must each log one error without stopping the only
  // worker; the third task shows that the worker carried on.
  pool.Submit([] { throw std::runtime_error("task failed: disk gone"); });
  pool.Submit(boost::function<void()>());
  pool.Submit([&] { events.Add(); });
  ASSERT_TRUE(events.WaitFor(1));

  std::size_t errors = 0;
  for (const auto& line : capture.Lines()) {
    if (line.level == Logger::kError) {
      ++errors;
      EXPECT_TRUE(line.message == "task failed: disk gone" || line.message == "call to empty boost::function")
          << line.message;
    }
  }
  EXPECT_EQ(2u, errors);
}

TEST(ThreadPoolTest, TasksMaySubmitToTheirOwnPool) {
  Events events;
  ThreadPool pool(2);
  // Submitting from inside a running task must not deadlock.
  pool.Submit([&] { pool.Submit([&] { events.Add(); }); });
  EXPECT_TRUE(events.WaitFor(1));
}

TEST(ThreadPoolTest, DelayedTaskNeverRunsBeforeItsDelay) {
  Events events;
  std::vector<std::int64_t> ran(2);
  const auto delay = 80ms;
  std::int64_t built = NowNs();
  ThreadPool pool(2);
  pool.Submit(ThreadPool::DelayedTaskFn(
      [&] {
        ran[0] = NowNs();
        events.Add();
      },
      delay));
  pool.Submit(ThreadPool::DelayedTaskFn(
      [&] {
        ran[1] = NowNs();
        events.Add();
      },
      0ms));
  ASSERT_TRUE(events.WaitFor(2));
  // built is taken before the task is constructed, so the bound holds even if the delay counts
  // from a slightly later moment.
  EXPECT_GE(ran[0] - built, std::chrono::nanoseconds(delay).count());
  EXPECT_GE(ran[1], built);
}

TEST(ThreadPoolTest, DelayAlreadyElapsedRunsAtOnce) {
  Events events;
  ThreadPool::DelayedTaskFn task([&] { events.Add(); }, std::chrono::hours(1));
  // Built an hour and a second ago: nothing is left to wait for.
  task.postedAt -= std::chrono::nanoseconds(std::chrono::hours(1) + 1s).count();
  ThreadPool pool(1);
  pool.Submit(task);
  EXPECT_TRUE(events.WaitFor(1));
}

TEST(ThreadPoolTest, DestructionDiscardsQueuedAndInterruptsSleepingTasks) {
  testing_util::LogCapture capture;
  Logger::SetLevel(1);
  std::atomic<int> ran{0};
  Events started;
  {
    ThreadPool pool(2);
    pool.Submit([&] {
      started.Add();
      // The test expects destruction to interrupt this sleep, so the ++ran after it never runs.
      boost::this_thread::sleep_for(boost::chrono::hours(1));
      ++ran;
    });
    pool.Submit(ThreadPool::DelayedTaskFn([&] { ++ran; }, std::chrono::hours(1)));
    // Neither the hour-delayed task nor the ten queued tasks may run once the pool is destroyed.
    for (int i = 0; i < 10; ++i) pool.Submit([&] { ++ran; });
    ASSERT_TRUE(started.WaitFor(1));
  }
  Logger::SetLevel(0);
  EXPECT_EQ(0, ran.load());
  // Two lines, matching the pool's two workers.
  EXPECT_EQ(2u, capture.Count("Exiting..."));
}
