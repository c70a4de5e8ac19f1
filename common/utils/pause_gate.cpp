/*
 * Keeps one paused_ flag under mutex_, with the condition variable opened_. Resume clears the flag
 * and wakes every waiter, and WaitWhilePaused rechecks the flag after each wakeup.
 */
#include "common/utils/pause_gate.h"

void PauseGate::Pause() {
  boost::lock_guard<boost::mutex> lock(mutex_);
  paused_ = true;
}

void PauseGate::Resume() {
  {
    boost::lock_guard<boost::mutex> lock(mutex_);
    paused_ = false;
  }
  opened_.notify_all();
}

bool PauseGate::IsPaused() const {
  boost::lock_guard<boost::mutex> lock(mutex_);
  return paused_;
}

void PauseGate::WaitWhilePaused() {
  boost::unique_lock<boost::mutex> lock(mutex_);
  while (paused_) opened_.wait(lock);
}
