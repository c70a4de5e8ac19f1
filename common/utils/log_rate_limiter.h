// Limits one repeating log statement to two lines per 30-second window while the debug level is 0.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

// Thread-safe. One per rate-limited statement (a function-local static).
class LogRateLimiter {
 public:
  static constexpr std::int64_t kWindowNs = 30LL * 1000 * 1000 * 1000;

  LogRateLimiter();
  // Starts the first window at now_ns (monotonic nanoseconds).
  explicit LogRateLimiter(std::int64_t now_ns);
  LogRateLimiter(const LogRateLimiter&) = delete;
  LogRateLimiter& operator=(const LogRateLimiter&) = delete;

  // True when the statement is to be logged; may then set suffix to the notice or the report text.
  bool Check(std::wstring& suffix);
  // Check at a given instant of the monotonic clock, in nanoseconds.
  bool CheckAt(std::int64_t now_ns, std::wstring& suffix);

  static std::int64_t NowNs();

 private:
  std::mutex mutex_;
  // Guarded by mutex_.
  bool suppressing_ = false;
  std::uint64_t count_ = 0;
  std::int64_t deadline_;
};
