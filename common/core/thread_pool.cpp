/*
 * A fixed set of workers runs tasks from a shared queue. The constructor starts the workers, and
 * each one runs WorkerLoop: it blocks in TakeTask on the condition variable, then runs the task
 * outside the lock. Submit goes through Post, which appends a task and wakes one worker. The
 * destructor interrupts and joins every worker, then drops any tasks still queued.
 */
#include "common/core/thread_pool.h"

#include <exception>

#include "common/utils/logger.h"
#include "common/utils/text_conv.h"

namespace norvane {

namespace {

unsigned EffectiveThreadCount(unsigned requested) {
  if (requested == 0) return ThreadPool::kDefaultThreads;
  // For example, 0 gives 4, 50 is capped to 32, and 10 stays 10.
  return requested > ThreadPool::kMaxThreads ? ThreadPool::kMaxThreads : requested;
}

std::int64_t SteadyNowNanoseconds() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

void ThreadPool::DelayedTaskFn::operator()() {
  const std::int64_t elapsed = SteadyNowNanoseconds() - postedAt;
  // With a 100 ms delay and 30 ms already elapsed, the task sleeps 70 ms. If the delay has already
  // passed, the task runs at once.
  if (elapsed < delay) boost::this_thread::sleep_for(boost::chrono::nanoseconds(delay - elapsed));
  task();
}

ThreadPool::ThreadPool(unsigned threads) : thread_count_(EffectiveThreadCount(threads)) { StartThreads(); }

ThreadPool::~ThreadPool() { StopThreads(); }

void ThreadPool::Submit(boost::function<void()> task) { Post(std::move(task)); }

void ThreadPool::Post(boost::function<void()> task) {
  boost::unique_lock<boost::mutex> lock(queue_mutex_);
  queue_.push_back(std::move(task));
  task_available_.notify_one();
}

boost::function<void()> ThreadPool::TakeTask() {
  boost::unique_lock<boost::mutex> lock(queue_mutex_);
  while (queue_.empty()) task_available_.wait(lock);
  boost::function<void()> task = std::move(queue_.front());
  queue_.pop_front();
  return task;
}

void ThreadPool::WorkerLoop() {
  LogThreadId("ThreadPool");
  for (;;) {
    try {
      boost::function<void()> task = TakeTask();
      task();
    } catch (const boost::thread_interrupted&) {
      LOG_DEBUG(L"Exiting...");
      return;
    } catch (const std::exception& e) {
      LOG_ERROR(Utf8ToWide(e.what()));
    }
  }
}

void ThreadPool::StartThreads() {
  boost::lock_guard<boost::mutex> lock(threads_mutex_);
  // A second call leaves the running workers alone.
  if (!threads_.empty()) return;
  try {
    for (unsigned i = 0; i < thread_count_; ++i) {
      threads_.push_back(std::make_unique<boost::thread>([this] { WorkerLoop(); }));
    }
  } catch (...) {
    // The destructor does not run when the constructor throws: stop what was started.
    for (auto& thread : threads_) thread->interrupt();
    for (auto& thread : threads_) thread->join();
    threads_.clear();
    throw;
  }
}

void ThreadPool::StopThreads() {
  {
    boost::lock_guard<boost::mutex> lock(threads_mutex_);
    // Every thread is interrupted before any join, so the joins do not stop one worker at a time.
    for (auto& thread : threads_) thread->interrupt();
    for (auto& thread : threads_) thread->join();
    threads_.clear();
  }
  // The queue is cleared only after all workers are joined, so no task can start meanwhile.
  boost::lock_guard<boost::mutex> lock(queue_mutex_);
  queue_.clear();
}

}  // namespace norvane
