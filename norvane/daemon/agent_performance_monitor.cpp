/*
 * Runs one background thread that sleeps for an interval and then asks the agent callbacks for CPU
 * use and paused collections. It lowers the statistics period to one minute on the first abnormal
 * check and restores it on the first normal one after that. Start, Stop and the sleeping thread
 * share mutex_, stopping_ and a condition variable. Stop wakes the sleep so the thread exits
 * without waiting out the interval.
 */
#include "norvane/daemon/agent_performance_monitor.h"

#include <unistd.h>

#include "common/utils/logger.h"

namespace {

unsigned OnlineProcessors() {
  // A failed lookup (-1) becomes 0, which makes any positive CPU reading abnormal.
  long count = ::sysconf(_SC_NPROCESSORS_ONLN);
  return count > 0 ? static_cast<unsigned>(count) : 0;
}

}  // namespace

AgentPerformanceMonitor::AgentPerformanceMonitor(Agent agent, std::chrono::milliseconds interval,
                                                 std::function<unsigned()> processorCount)
    : agent_(std::move(agent)),
      interval_(interval),
      processorCount_(processorCount ? std::move(processorCount)
                                     : std::function<unsigned()>(OnlineProcessors)) {}

// Stopping here joins the thread before the members it uses are destroyed.
AgentPerformanceMonitor::~AgentPerformanceMonitor() { Stop(); }

void AgentPerformanceMonitor::Start() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (thread_.joinable()) return;
  LOG_TRACE(L"Start AgentPerformanceMonitor::Execute thread.");
  // Reset so that a monitor stopped earlier can be started again.
  stopping_ = false;
  thread_ = std::thread(&AgentPerformanceMonitor::Execute, this);
}

void AgentPerformanceMonitor::Stop() {
  std::thread thread;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!thread_.joinable()) return;
    stopping_ = true;
    // The thread is moved out and joined after the lock is released. The waking thread must take
    // mutex_ to leave Sleep, so joining under the lock would block both.
    thread = std::move(thread_);
  }
  stopCondition_.notify_all();
  thread.join();
}

bool AgentPerformanceMonitor::IsRunning() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return thread_.joinable();
}

bool AgentPerformanceMonitor::Sleep() {
  std::unique_lock<std::mutex> lock(mutex_);
  // The predicate is checked before waiting, so a Stop that came first returns at once, and
  // spurious wakeups go back to waiting.
  stopCondition_.wait_for(lock, interval_, [this] { return stopping_; });
  return !stopping_;
}

bool AgentPerformanceMonitor::CheckPerformance() {
  LOG_TRACE(L"Checking agent performance.");
  const unsigned cores = processorCount_();
  // The threshold is a fifth of capacity in integer arithmetic: four processors give 80, so 81 is
  // abnormal and 80 is not. isAnyCollectionPaused is asked only when CPU use is not above it.
  if (agent_.getCpuUsage() > static_cast<double>(cores * 100 / 5)) return true;
  return agent_.isAnyCollectionPaused();
}

void AgentPerformanceMonitor::Execute() {
  LogThreadId("AgentPerformanceMonitor");
  LOG_TRACE(L"Started Agent Performance Monitoring thread.");
  // Kept local, so each run starts as normal, and the period callbacks fire only when the state
  // changes.
  bool abnormal = false;
  try {
    while (Sleep()) {
      if (CheckPerformance()) {
        if (!abnormal) {
          LOG_TRACE(L"Abnormal processing was detected for the agent. Decreasing agent's stats period to 1.");
          agent_.setStatsPeriod(1);
          abnormal = true;
        } else {
          LOG_TRACE(
              L"Agent is still experiencing abnormal performance. Agent's stats period will remain equal to "
              L"1.");
        }
      } else if (abnormal) {
        LOG_TRACE(L"Agent performance was normalized. Configured stats period will be restored.");
        agent_.restoreStatsPeriod();
        abnormal = false;
      }
    }
    LOG_TRACE(L"AgentPerformanceMonitor::Execute() thread has been stopped.");
  } catch (const std::exception& e) {
    // An exception from a callback ends the loop and the thread, but thread_ stays joinable until
    // Stop.
    LOG_ERROR(L"An exception was raised: " << e.what());
  }
}
