/*
 * Runs keyed tasks on a fixed number of boost threads that all take from one shared queue. Post
 * hands a task to PostTask, which queues it under queue_mutex_ and records its key in
 * queued_keys_, so a second task with an equal waiting key is refused. TakeTask frees the key as
 * soon as a worker takes the task, which is what lets a running task post its own key again. Start
 * and Stop share threads_mutex_. Stop interrupts the workers, whose wait in TakeTask is an
 * interruption point, and then empties the queue.
 */
#include "common/flatlog/flog_thread_pool.h"

#include <exception>

#include "common/utils/logger.h"
#include "common/utils/text_conv.h"

namespace {

// Maps the request to a worker count: 0 gives kDefaultThreads, 17 or 1000 give kMaxThreads (16),
// and 1 to 16 stay as asked.
unsigned EffectiveThreadCount(unsigned requested) {
  if (requested == 0) return FLogThreadPool::kDefaultThreads;
  return requested > FLogThreadPool::kMaxThreads ? FLogThreadPool::kMaxThreads : requested;
}

}  // namespace

FLogThreadPool::Task::Task(std::string key_, boost::function<void()> function_)
    : key(std::move(key_)), function(std::move(function_)) {}

FLogThreadPool::Task::~Task() = default;

// Copies the bytes of the pointer itself and never reads the object, so every key is sizeof(void*)
// bytes long and two live objects never share one.
std::string FLogThreadPool::Task::KeyOf(const void* object) {
  return std::string(reinterpret_cast<const char*>(&object), sizeof(object));
}

FLogThreadPool::FLogThreadPool(unsigned threads) : thread_count_(EffectiveThreadCount(threads)) {}

FLogThreadPool::~FLogThreadPool() { Stop(); }

void FLogThreadPool::Start() {
  boost::lock_guard<boost::mutex> lock(threads_mutex_);
  // A second Start does nothing while threads exist, so the worker count never exceeds
  // thread_count_.
  if (!threads_.empty()) return;
  for (unsigned i = 0; i < thread_count_; ++i) {
    threads_.push_back(std::make_unique<boost::thread>([this] { WorkerLoop(); }));
  }
}

void FLogThreadPool::Stop() {
  {
    boost::lock_guard<boost::mutex> lock(threads_mutex_);
    for (auto& thread : threads_) thread->interrupt();
    for (auto& thread : threads_) thread->join();
    threads_.clear();
  }
  std::deque<std::unique_ptr<Task>> discarded;
  {
    boost::lock_guard<boost::mutex> lock(queue_mutex_);
    discarded.swap(queue_);
    queued_keys_.clear();
  }
  // The tasks go outside the lock: their destructors may post.
}

void FLogThreadPool::Post(std::unique_ptr<Task> task) {
  if (task) PostTask(task);
}

void FLogThreadPool::PostTask(std::unique_ptr<Task>& task) {
  boost::lock_guard<boost::mutex> lock(queue_mutex_);
  // A refused task stays in the caller's pointer, and Post's parameter destroys it on return; this
  // is why a duplicate is destroyed at once.
  if (!queued_keys_.insert(task->key).second) return;
  queue_.push_back(std::move(task));
  task_available_.notify_one();
}

std::unique_ptr<FLogThreadPool::Task> FLogThreadPool::TakeTask() {
  boost::unique_lock<boost::mutex> lock(queue_mutex_);
  while (queue_.empty()) task_available_.wait(lock);
  std::unique_ptr<Task> task = std::move(queue_.front());
  queue_.pop_front();
  // The key is freed before the task runs, so the task itself may post the same key again.
  queued_keys_.erase(task->key);
  return task;
}

void FLogThreadPool::WorkerLoop() {
  LogThreadId("FLogThreadPool");
  for (;;) {
    std::unique_ptr<Task> task;
    try {
      task = TakeTask();
      // Calling an empty function throws here as well, and it is logged like any other
      // std::exception.
      task->function();
    } catch (const boost::thread_interrupted&) {
      // The task is destroyed before the worker leaves or logs, so its destructor runs on the
      // worker. A task that returns normally is destroyed at the end of its iteration, outside
      // queue_mutex_.
      task.reset();
      LOG_DEBUG(L"Exiting...");
      return;
    } catch (const std::exception& e) {
      task.reset();
      LOG_ERROR(Utf8ToWide(e.what()));
    }
  }
}
