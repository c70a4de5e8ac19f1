// The host's name and fully qualified name, each kept for about a second so that frequent callers do not
// ask the resolver each time. Depends on the C library only.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

// The cached fully qualified host name. Thread-safe; may block while another caller waits for the resolver.
std::string GetFQDN();
// The cached host name (gethostname). Thread-safe.
std::string GetHostName();

// The canonical name that the resolver gives for the host name, else the host name; empty when
// gethostname fails. Not cached.
std::string ComputeFQDN();
// The host name, empty when gethostname fails. Not cached.
std::string ComputeHostName();

// A text recomputed when more than 999,999,999 ns have passed since its last computation, whatever the
// computation yields (an empty result replaces a good one). Thread-safe: the computation runs under the
// object's mutex, so concurrent callers wait for one computation.
class CachedName {
 public:
  // Monotonic time in nanoseconds.
  using Clock = std::function<std::int64_t()>;

  explicit CachedName(std::function<std::string()> compute, Clock clock = SteadyNanoseconds);
  CachedName(const CachedName&) = delete;
  CachedName& operator=(const CachedName&) = delete;

  std::string Get();

  static std::int64_t SteadyNanoseconds();

 private:
  const std::function<std::string()> compute_;
  const Clock clock_;

  std::mutex mutex_;  // guards the members below
  std::string name_;
  std::int64_t refreshed_ns_ = 0;
  bool computed_ = false;
};
