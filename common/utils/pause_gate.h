// Lets a destination stop the collection of new events and start it again; collectors block in
// WaitWhilePaused at a safe point. Thread-safe. Owned by the destination; the queue and the collectors
// borrow it.
#pragma once

#include <boost/thread/condition_variable.hpp>
#include <boost/thread/lock_guard.hpp>
#include <boost/thread/mutex.hpp>

class PauseGate {
 public:
  PauseGate() = default;
  PauseGate(const PauseGate&) = delete;
  PauseGate& operator=(const PauseGate&) = delete;

  void Pause();
  // Opens the gate and wakes every waiter.
  void Resume();
  bool IsPaused() const;
  // Blocks while the gate is closed. An interruption point: throws boost::thread_interrupted.
  void WaitWhilePaused();

 private:
  mutable boost::mutex mutex_;
  boost::condition_variable opened_;  // signalled by Resume
  bool paused_ = false;               // guarded by mutex_
};
