// The worker pool on which the file collectors read their files.
#pragma once

#include <boost/function.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>
#include <cstddef>
#include <deque>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

// Named workers ("FLogThreadPool") taking keyed tasks from one first-in first-out queue. A task is refused
// (and destroyed at once) while a task with an equal key still waits in the queue; once a worker has taken
// a task its key may be queued again, also by the running task itself. The pool does not keep two tasks of
// one key from running at once: users serialise the work of a key themselves. Posting is accepted in every
// state; tasks posted while no worker runs wait for Start. Thread-safe, except that Stop must not be called
// from one of the pool's own tasks.
class FLogThreadPool {
 public:
  // A unit of work: `function` runs on a worker, whatever it returns is ignored. Owned by the pool once
  // posted.
  class Task {
   public:
    Task(std::string key, boost::function<void()> function);
    virtual ~Task();
    Task(const Task&) = delete;
    Task& operator=(const Task&) = delete;

    // The raw bytes of a pointer: the key of the tasks that serve one object.
    static std::string KeyOf(const void* object);

    std::string key;
    boost::function<void()> function;
  };

  static constexpr unsigned kDefaultThreads = 4;
  static constexpr unsigned kMaxThreads = 16;

  // 0 threads means kDefaultThreads; more than kMaxThreads are capped. Starts no thread.
  explicit FLogThreadPool(unsigned threads);
  // Stops the workers first.
  virtual ~FLogThreadPool();
  FLogThreadPool(const FLogThreadPool&) = delete;
  FLogThreadPool& operator=(const FLogThreadPool&) = delete;

  // Creates the workers unless they run already. Throws boost::thread_resource_error when a thread cannot
  // be created; the workers made before then keep running.
  void Start();
  // Interrupts and joins every worker (a running task ends at its next interruption point), then destroys
  // every waiting task without running it. The pool may be started again.
  void Stop();
  // Queues the task unless a task with an equal key waits already, in which case it is destroyed.
  void Post(std::unique_ptr<Task> task);

  unsigned ThreadCount() const { return thread_count_; }

 protected:
  virtual void WorkerLoop();
  // Takes the task over (leaving `task` empty) unless a task with an equal key is queued.
  virtual void PostTask(std::unique_ptr<Task>& task);
  // Blocks until a task is queued; the wait is an interruption point.
  virtual std::unique_ptr<Task> TakeTask();

 private:
  boost::mutex queue_mutex_;  // guards queue_ and queued_keys_
  std::deque<std::unique_ptr<Task>> queue_;
  std::unordered_set<std::string> queued_keys_;  // the key of every queued task
  boost::mutex threads_mutex_;                   // guards threads_
  std::vector<std::unique_ptr<boost::thread>> threads_;
  boost::condition_variable task_available_;  // waited on with queue_mutex_
  const unsigned thread_count_;
};
