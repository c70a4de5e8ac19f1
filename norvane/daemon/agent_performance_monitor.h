// Watches the agent's health while smart statistics are on: every interval it asks whether the agent uses
// more than a fifth of the machine's processor capacity or whether any destination's collection is
// paused; while either holds, the statistics period is 1 minute, and the configured period returns once
// neither does.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

// Owned by the agent daemon, which starts it from a configuration pass and stops it before the daemon's
// own parts go. Start and Stop may be called from any thread; the checks run on the thread
// "AgentPerformanceMonitor".
class AgentPerformanceMonitor {
 public:
  // What the monitor asks of the agent; every function is called on the monitor's thread.
  struct Agent {
    std::function<double()> getCpuUsage;
    std::function<bool()> isAnyCollectionPaused;
    std::function<void(int minutes)> setStatsPeriod;
    std::function<void()> restoreStatsPeriod;
  };

  AgentPerformanceMonitor(Agent agent, std::chrono::milliseconds interval = std::chrono::seconds(330),
                          std::function<unsigned()> processorCount = nullptr);
  ~AgentPerformanceMonitor();
  AgentPerformanceMonitor(const AgentPerformanceMonitor&) = delete;
  AgentPerformanceMonitor& operator=(const AgentPerformanceMonitor&) = delete;

  // Starts the thread unless it runs; throws std::system_error when it cannot be created.
  void Start();
  // Ends and joins the thread; does nothing when none runs. Must not be called from the thread itself.
  void Stop();
  bool IsRunning() const;

  // True when the agent's performance is abnormal.
  bool CheckPerformance();

 private:
  void Execute();
  // Waits one interval; false when stopping.
  bool Sleep();

  const Agent agent_;
  const std::chrono::milliseconds interval_;
  const std::function<unsigned()> processorCount_;

  mutable std::mutex mutex_;  // guards thread_ and stopping_
  std::condition_variable stopCondition_;
  bool stopping_ = false;
  std::thread thread_;
};
