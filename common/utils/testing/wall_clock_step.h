// Test helper: steps the wall clock that this process sees, and only this process: the test binary that
// links it replaces clock_gettime (the realtime clocks), gettimeofday and time with versions that add a
// step to the real time. The monotonic clocks are left alone, and the machine's clock is never touched.
//
// Everything that reads the wall clock through those functions sees the step at once, as after a real
// step of the clock: std::chrono::system_clock, boost::chrono::system_clock, boost::posix_time's clocks
// and the waits built on them. Timers that the kernel keeps against an absolute CLOCK_REALTIME time do not
// see it. Thread-safe; one object at a time.
#pragma once

#include <chrono>

namespace testing_util {

class WallClockStep {
 public:
  WallClockStep() = default;
  // Puts the clock back to the real time.
  ~WallClockStep();
  WallClockStep(const WallClockStep&) = delete;
  WallClockStep& operator=(const WallClockStep&) = delete;

  // Moves the wall clock by `by`, forward or (negative) back, on top of earlier steps.
  void Step(std::chrono::nanoseconds by);
};

}  // namespace testing_util
