// A fixed set of worker threads that run tasks from one first-in first-out queue.
#pragma once

#include <boost/function.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

namespace norvane {

// Workers start in the constructor and are interrupted and joined in the destructor; tasks still queued
// then are discarded without running. Tasks run with no pool lock held and may submit further tasks, but
// a pool must never be destroyed by one of its own tasks. A std::exception thrown by a task is logged and
// the worker goes on. Thread-safe.
class ThreadPool {
 public:
  // A task that runs no earlier than `delay` after the moment it was built. Its sleep occupies the worker
  // and is an interruption point, so stopping the pool cancels it.
  struct DelayedTaskFn {
    template <typename Rep, typename Period>
    DelayedTaskFn(boost::function<void()> task, std::chrono::duration<Rep, Period> delay)
        : task(std::move(task)),
          postedAt(std::chrono::duration_cast<std::chrono::nanoseconds>(
                       std::chrono::steady_clock::now().time_since_epoch())
                       .count()),
          delay(std::chrono::duration_cast<std::chrono::nanoseconds>(delay).count()) {}

    void operator()();

    boost::function<void()> task;
    std::int64_t postedAt;  // steady-clock nanoseconds
    std::int64_t delay;     // nanoseconds
  };

  static constexpr unsigned kDefaultThreads = 4;
  static constexpr unsigned kMaxThreads = 32;

  // 0 threads means kDefaultThreads; more than kMaxThreads are capped. Throws boost::thread_resource_error
  // when a thread cannot be created.
  explicit ThreadPool(unsigned threads = 0);
  virtual ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  void Submit(boost::function<void()> task);

  unsigned ThreadCount() const { return thread_count_; }

 protected:
  virtual void WorkerLoop();
  virtual void Post(boost::function<void()> task);
  // Blocks until a task is queued; the wait is an interruption point.
  virtual boost::function<void()> TakeTask();

 private:
  void StartThreads();
  void StopThreads();

  boost::mutex queue_mutex_;  // guards queue_
  std::deque<boost::function<void()>> queue_;
  boost::mutex threads_mutex_;  // guards threads_; never held together with queue_mutex_
  std::vector<std::unique_ptr<boost::thread>> threads_;
  boost::condition_variable task_available_;  // waited on with queue_mutex_
  const unsigned thread_count_;
};

}  // namespace norvane
