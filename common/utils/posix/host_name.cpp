/*
 * Gets the host name from gethostname and the fully qualified name from the resolver's canonical
 * name, and caches each through CachedName. GetHostName and GetFQDN each keep a function-local
 * static CachedName around the matching Compute function. Get runs the computation under the
 * object's mutex on the first call, and again once the clock has moved more than kRefreshAfterNs
 * since the last run.
 */
#include "common/utils/posix/host_name.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

namespace {

constexpr std::int64_t kRefreshAfterNs = 999999999;

}  // namespace

CachedName::CachedName(std::function<std::string()> compute, Clock clock)
    : compute_(std::move(compute)), clock_(std::move(clock)) {}

std::int64_t CachedName::SteadyNanoseconds() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::string CachedName::Get() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::int64_t now = clock_();
  // With refreshed_ns_ at 5, a call at 1,000,000,004 (difference 999,999,999) returns the cached
  // name, while a call at 1,000,000,005 recomputes. computed_ makes the first call compute even
  // when the clock reads 0.
  if (!computed_ || now - refreshed_ns_ > kRefreshAfterNs) {
    refreshed_ns_ = now;
    computed_ = true;
    name_ = compute_();
  }
  return name_;
}

std::string ComputeHostName() {
  char name[1025];
  if (::gethostname(name, sizeof name) != 0) return std::string();
  // gethostname may leave a truncated name without a terminator, so the last byte is forced to
  // NUL.
  name[sizeof name - 1] = '\0';
  return name;
}

std::string ComputeFQDN() {
  std::string host = ComputeHostName();
  if (host.empty()) return host;
  addrinfo hints;
  std::memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_UNSPEC;
  hints.ai_flags = AI_CANONNAME;
  addrinfo* list = nullptr;
  // When the resolver fails, the plain host name is returned. Otherwise the first entry with a
  // non-empty canonical name wins.
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0) return host;
  std::string fqdn = host;
  for (addrinfo* entry = list; entry; entry = entry->ai_next) {
    if (entry->ai_canonname && entry->ai_canonname[0] != '\0') {
      fqdn = entry->ai_canonname;
      break;
    }
  }
  ::freeaddrinfo(list);
  return fqdn;
}

std::string GetFQDN() {
  static CachedName cache(ComputeFQDN);
  return cache.Get();
}

std::string GetHostName() {
  static CachedName cache(ComputeHostName);
  return cache.Get();
}
