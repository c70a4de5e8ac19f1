/*
 * Replaces clock_gettime, gettimeofday and time for the test binary. Each call forwards to the
 * next clock_gettime that dlsym finds and, for the realtime clocks, adds a process-wide offset.
 * WallClockStep::Step adds to that offset atomically, and the destructor resets it to zero.
 * gettimeofday and time go through the replaced clock_gettime, so all three report the same
 * shifted time.
 */
#include "common/utils/testing/wall_clock_step.h"

#include <dlfcn.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

namespace {

// Offset in nanoseconds added to the wall clocks; zero means real time.
std::atomic<std::int64_t> wall_clock_step_ns{0};

typedef int (*ClockGettimeFunction)(clockid_t, struct timespec*);

// The clock_gettime that this binary's replacement hides: the sanitizer's or the C library's.
int RealClockGettime(clockid_t clock, struct timespec* time) {
  static std::atomic<ClockGettimeFunction> real{nullptr};
  ClockGettimeFunction function = real.load(std::memory_order_acquire);
  if (function == nullptr) {
    function = reinterpret_cast<ClockGettimeFunction>(::dlsym(RTLD_NEXT, "clock_gettime"));
    // When there is no next definition, the kernel is asked directly.
    if (function == nullptr) return static_cast<int>(::syscall(SYS_clock_gettime, clock, time));
    real.store(function, std::memory_order_release);
  }
  return function(clock, time);
}

bool IsWallClock(clockid_t clock) {
  return clock == CLOCK_REALTIME || clock == CLOCK_REALTIME_COARSE || clock == CLOCK_REALTIME_ALARM ||
         clock == CLOCK_TAI;
}

void AddWallClockStep(struct timespec* time) {
  const std::int64_t step = wall_clock_step_ns.load(std::memory_order_relaxed);
  if (step == 0) return;
  std::int64_t ns = static_cast<std::int64_t>(time->tv_sec) * 1000000000 + time->tv_nsec + step;
  std::int64_t sec = ns / 1000000000;
  ns %= 1000000000;
  // Division truncates toward zero, so a negative remainder is borrowed from the seconds. Example:
  // 0 s and 200000000 ns with a step of -500000000 gives ns -300000000, which becomes sec -1 and
  // ns 700000000.
  if (ns < 0) {
    ns += 1000000000;
    --sec;
  }
  time->tv_sec = static_cast<time_t>(sec);
  time->tv_nsec = static_cast<long>(ns);
}

}  // namespace

extern "C" {

int clock_gettime(clockid_t clock, struct timespec* time) noexcept {
  const int result = RealClockGettime(clock, time);
  // Only a successful read of a wall clock is shifted; monotonic clocks and failures pass through
  // unchanged.
  if (result == 0 && IsWallClock(clock)) AddWallClockStep(time);
  return result;
}

int gettimeofday(struct timeval* tv, void* /*tz*/) noexcept {
  struct timespec now;
  const int result = clock_gettime(CLOCK_REALTIME, &now);
  if (result == 0) {
    tv->tv_sec = now.tv_sec;
    // Truncates to whole microseconds.
    tv->tv_usec = static_cast<suseconds_t>(now.tv_nsec / 1000);
  }
  return result;
}

time_t time(time_t* out) noexcept {
  struct timespec now;
  // Returns -1 on failure, as the C function does.
  if (clock_gettime(CLOCK_REALTIME, &now) != 0) return static_cast<time_t>(-1);
  if (out != nullptr) *out = now.tv_sec;
  return now.tv_sec;
}

}  // extern "C"

namespace testing_util {

// Resets the offset rather than subtracting, so every step made by any object is undone.
WallClockStep::~WallClockStep() { wall_clock_step_ns.store(0); }

void WallClockStep::Step(std::chrono::nanoseconds by) { wall_clock_step_ns.fetch_add(by.count()); }

}  // namespace testing_util
