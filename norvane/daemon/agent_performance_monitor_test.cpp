/*
 * Drives the monitor with a scripted agent whose callbacks count each check and record each period
 * change. The tests check that repeated abnormal or normal readings give a single lowering and a
 * single restore. They also check that an unknown processor count makes any use abnormal, and that
 * Stop cuts a long wait short. All scripted state sits under one mutex because the monitor calls
 * the callbacks from its own thread while the test reads them.
 */
#include "norvane/daemon/agent_performance_monitor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "common/utils/testing/log_capture.h"

namespace {

// An agent whose health follows a script of (cpu, paused) readings, one per check.
class ScriptedAgent {
 public:
  explicit ScriptedAgent(std::deque<std::pair<double, bool>> script) : script_(std::move(script)) {}

  AgentPerformanceMonitor::Agent Calls() {
    return AgentPerformanceMonitor::Agent{[this] {
                                            std::lock_guard<std::mutex> lock(mutex_);
                                            // Once the script is used up the agent reads as idle
                                            // and not paused, and checks are no longer counted.
                                            if (script_.empty()) return 0.0;
                                            // The paused flag is read from current_, which is set
                                            // here, so this relies on the monitor asking for CPU
                                            // use before asking about pauses.
                                            current_ = script_.front();
                                            script_.pop_front();
                                            ++checks_;
                                            return current_.first;
                                          },
                                          [this] {
                                            std::lock_guard<std::mutex> lock(mutex_);
                                            return current_.second;
                                          },
                                          [this](int minutes) {
                                            std::lock_guard<std::mutex> lock(mutex_);
                                            calls_.push_back(minutes);
                                          },
                                          [this] {
                                            std::lock_guard<std::mutex> lock(mutex_);
                                            calls_.push_back(0);
                                          }};
  }
  int Checks() {
    std::lock_guard<std::mutex> lock(mutex_);
    return checks_;
  }
  // 1 for each lowering to one minute, 0 for each restore.
  std::vector<int> RecordedCalls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }

 private:
  std::mutex mutex_;
  std::deque<std::pair<double, bool>> script_;
  std::pair<double, bool> current_{0.0, false};
  int checks_ = 0;
  std::vector<int> calls_;
};

TEST(AgentPerformanceMonitorTest, LowersThePeriodOnceAndRestoresItOnce) {
  // Four processors: more than 80 percent is abnormal; a paused destination is abnormal at any load.
  ScriptedAgent agent({{10, false}, {81, false}, {80, true}, {10, false}, {80, false}, {0, false}});
  AgentPerformanceMonitor monitor(agent.Calls(), std::chrono::milliseconds(1), [] { return 4u; });
  monitor.Start();
  // The second Start finds the thread running and returns without a second thread.
  monitor.Start();
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Waits for all six scripted checks, with a ten-second limit so a stuck monitor fails instead of
  // hanging.
  while (agent.Checks() < 6 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  monitor.Stop();
  EXPECT_FALSE(monitor.IsRunning());
  EXPECT_EQ((std::vector<int>{1, 0}), agent.RecordedCalls());
}

TEST(AgentPerformanceMonitorTest, UnknownProcessorCountMakesAnyUseAbnormal) {
  ScriptedAgent agent({{0.5, false}});
  AgentPerformanceMonitor monitor(agent.Calls(), std::chrono::hours(1), [] { return 0u; });
  // With zero processors the threshold is 0, so 0.5 exceeds it. The check is called directly,
  // without starting a thread.
  EXPECT_TRUE(monitor.CheckPerformance());
}

TEST(AgentPerformanceMonitorTest, StopEndsTheWaitAtOnce) {
  ScriptedAgent agent({});
  // No processor count is given, so the host's online count is used. The hour-long interval means
  // only Stop can end the wait.
  AgentPerformanceMonitor monitor(agent.Calls(), std::chrono::hours(1));
  monitor.Start();
  auto begin = std::chrono::steady_clock::now();
  monitor.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(2));
  // Sleep comes before the first check, so stopping during it leaves no check done.
  EXPECT_EQ(0, agent.Checks());
}

}  // namespace
