/*
 * Checks that an open gate never blocks, that Resume releases every blocked thread, and that
 * interrupting a waiter ends its wait without opening the gate.
 */
#include "common/utils/pause_gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/thread/thread.hpp>
#include <vector>

TEST(PauseGateTest, NewGateIsOpenAndPauseResumeBeforeWaitersLeavesItOpen) {
  PauseGate gate;
  EXPECT_FALSE(gate.IsPaused());
  // On an open gate this returns at once, so a single-threaded test cannot hang here.
  gate.WaitWhilePaused();
  gate.Pause();
  EXPECT_TRUE(gate.IsPaused());
  gate.Resume();
  gate.WaitWhilePaused();
  EXPECT_FALSE(gate.IsPaused());
}

TEST(PauseGateTest, ResumeReleasesEveryWaiter) {
  PauseGate gate;
  gate.Pause();
  std::atomic<int> released{0};
  std::vector<boost::thread> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&] {
      gate.WaitWhilePaused();
      ++released;
    });
  }
  // The waiters cannot pass a closed gate whenever they arrive at it.
  EXPECT_EQ(0, released.load());
  gate.Resume();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(3, released.load());
}

TEST(PauseGateTest, InterruptionEndsWaitAndGateStaysPaused) {
  PauseGate gate;
  gate.Pause();
  std::atomic<bool> interrupted{false};
  boost::thread waiter([&] {
    try {
      gate.WaitWhilePaused();
    } catch (const boost::thread_interrupted&) {
      interrupted = true;
    }
  });
  // The interruption ends the wait whether it arrives before or during the wait, because the wait
  // is an interruption point.
  waiter.interrupt();
  waiter.join();
  EXPECT_TRUE(interrupted.load());
  EXPECT_TRUE(gate.IsPaused());
}
