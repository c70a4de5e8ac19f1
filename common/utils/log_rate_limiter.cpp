/*
 * When the debug level is 0, lets a statement through twice per 30-second window and silently
 * counts further calls. The second line carries a notice. After the window, the next call is
 * logged with the count of suppressed calls and starts another suppressing window. A window with
 * no suppressed calls ends suppression.
 */
#include "common/utils/log_rate_limiter.h"

#include <chrono>

#include "common/utils/logger.h"

LogRateLimiter::LogRateLimiter() : LogRateLimiter(NowNs()) {}

LogRateLimiter::LogRateLimiter(std::int64_t now_ns) : deadline_(now_ns + kWindowNs) {}

std::int64_t LogRateLimiter::NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool LogRateLimiter::Check(std::wstring& suffix) {
  // Any nonzero level skips limiting and takes no lock.
  if (Logger::GetLevel() != 0) return true;
  return CheckAt(NowNs(), suffix);
}

bool LogRateLimiter::CheckAt(std::int64_t now, std::wstring& suffix) {
  // Repeated here because CheckAt can be called directly with a chosen instant.
  if (Logger::GetLevel() != 0) return true;
  std::lock_guard<std::mutex> lock(mutex_);
  if (!suppressing_) {
    // The first call after an expired window opens a new window and counts as its first line.
    if (now > deadline_) {
      deadline_ = now + kWindowNs;
      count_ = 1;
      return true;
    }
    // The second call in the window raises count_ to 2, so it gets the notice and suppression
    // begins.
    if (++count_ > 1) {
      count_ = 0;
      suffix = L" \t[Suppressing further messages like this]";
      suppressing_ = true;
    }
    return true;
  }
  if (now <= deadline_) {
    ++count_;
    return false;
  }
  // After a window with suppressed calls, the report goes out and suppression continues in a new
  // window.
  if (count_ != 0) {
    suffix = L" \t[" + std::to_wstring(count_) + L" messages like this suppressed since last output]";
    count_ = 0;
    deadline_ = now + kWindowNs;
    return true;
  }
  // Only a window with no suppressed calls ends suppression, and this call becomes the first of a
  // fresh window.
  suppressing_ = false;
  count_ = 1;
  deadline_ = now + kWindowNs;
  return true;
}
