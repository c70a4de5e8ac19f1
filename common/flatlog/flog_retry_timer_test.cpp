#include "common/flatlog/flog_retry_timer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

namespace {

// Stop drops the callbacks still waiting, also the one the timer's thread is waiting for.
TEST(FLogRetryTimerTest, StopWhileWaitingForACallbackDropsIt) {
  FLogRetryTimer timer;
  timer.Start();
  std::promise<void> waiting;
  bool late_ran = false;
  timer.Schedule("first", FLogRetryTimer::Clock::now(), [&] {
    // Runs on the timer's thread, which then waits for the late callback.
    timer.Schedule("late", FLogRetryTimer::Clock::now() + std::chrono::hours(1), [&] { late_ran = true; });
    waiting.set_value();
  });
  ASSERT_EQ(std::future_status::ready, waiting.get_future().wait_for(std::chrono::seconds(60)));
  timer.Stop();
  EXPECT_FALSE(late_ran);
}

}  // namespace
