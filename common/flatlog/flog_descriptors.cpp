/*
 * Keeps one count of the descriptors held by followed files and a map of the files that wait for
 * one, and turns a shortage into rate-limited log lines. Open and Close adjust an atomic count
 * without a lock and check it against Share, which recomputes the reserve from the limit function
 * on each call. Wait, Done and Forget edit the waiting map under the mutex and keep an atomic copy
 * of its size for Open and Wanted. Report reads the same map and the stored times to decide
 * whether an error, a summary or the end line is due.
 */
#include "common/flatlog/flog_descriptors.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <limits>

#include "common/utils/logger.h"
#include "common/utils/posix/descriptor_limit.h"

namespace {

// What followed files leave to the rest of the agent: an eighth of the limit, at least 64 and at most 256
// descriptors, and never more than half of the limit.
std::uint64_t ReserveOfLimit(std::uint64_t limit) {
  // Worked examples: limit 1024 gives 128. Limit 128 gives 16, raised to 64, and half is 64, so
  // 64. Limit 100 gives 64, capped by half to 50. Limit 8192 gives 1024, capped to 256.
  const std::uint64_t reserve = std::min<std::uint64_t>(std::max<std::uint64_t>(limit / 8, 64), 256);
  return std::min(reserve, limit / 2);
}

std::uint64_t SoftDescriptorLimit() { return GetDescriptorLimit().soft; }

long long SecondsOf(std::chrono::nanoseconds duration) {
  return static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(duration).count());
}

}  // namespace

// Out-of-class definitions that the language requires before C++17 when these constexpr members
// are odr-used.
constexpr std::chrono::milliseconds FLogDescriptors::kIdleTime;
constexpr std::chrono::milliseconds FLogDescriptors::kTurn;
constexpr std::chrono::minutes FLogDescriptors::kSummaryInterval;
constexpr std::chrono::seconds FLogDescriptors::kQuietTime;

FLogDescriptors::FLogDescriptors(LimitFunction limit, ClockFunction clock)
    : limit_(std::move(limit)), clock_(std::move(clock)) {}

FLogDescriptors& FLogDescriptors::Process() {
  // Created on first use; C++11 makes that initialisation thread-safe. The soft limit is read anew
  // on each Share call.
  static FLogDescriptors descriptors(SoftDescriptorLimit);
  return descriptors;
}

std::uint64_t FLogDescriptors::Share() const {
  const std::uint64_t limit = limit_();
  // A zero limit leaves no share, and the largest value passes through with no reserve taken.
  if (limit == 0 || limit == std::numeric_limits<std::uint64_t>::max()) return limit;
  return limit - ReserveOfLimit(limit);
}

int FLogDescriptors::Open(const std::string& path, bool waits) {
  // An open that does not wait counts every waiting file as if it already held a descriptor.
  const std::uint64_t ahead = waits ? 0 : waiting_count_.load();
  // Incrementing before the comparison claims the slot atomically, so two concurrent opens cannot
  // both take the last one; the old value is the one compared. Example: with a share of 64, 61
  // held and 2 waiting, 61+2 < 64 opens, then 62+2 is refused.
  if (held_.fetch_add(1) + ahead >= Share()) {
    held_.fetch_sub(1);
    errno = EMFILE;
    return -1;
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Keeps open's errno for the caller across the count update.
    const int error = errno;
    held_.fetch_sub(1);
    errno = error;
  }
  return fd;
}

void FLogDescriptors::Close(int fd) {
  // A failed Open's -1 is ignored, so it is never subtracted.
  if (fd < 0) return;
  ::close(fd);
  held_.fetch_sub(1);
}

bool FLogDescriptors::MayGiveUp(const Holder& holder, Clock::time_point now) {
  // The edges count: a holder unchanged for exactly kIdleTime, or open for exactly kTurn, may give
  // up.
  return holder.changed <= now - kIdleTime || holder.opened <= now - kTurn;
}

std::vector<std::size_t> FLogDescriptors::TurnOrder(const std::vector<Holder>& holders,
                                                    Clock::time_point now) {
  std::vector<std::size_t> idle;
  std::vector<std::size_t> over;
  for (std::size_t i = 0; i < holders.size(); ++i) {
    // A holder that is both idle and past its turn goes only into the idle group.
    if (holders[i].changed <= now - kIdleTime) {
      idle.push_back(i);
    } else if (holders[i].opened <= now - kTurn) {
      over.push_back(i);
    }
  }
  // stable_sort keeps index order among equal times.
  std::stable_sort(idle.begin(), idle.end(),
                   [&](std::size_t a, std::size_t b) { return holders[a].changed < holders[b].changed; });
  std::stable_sort(over.begin(), over.end(),
                   [&](std::size_t a, std::size_t b) { return holders[a].opened < holders[b].opened; });
  idle.insert(idle.end(), over.begin(), over.end());
  return idle;
}

std::size_t FLogDescriptors::Wanted() const {
  const std::size_t waiting = waiting_count_.load();
  if (waiting == 0) return 0;
  const std::uint64_t share = Share();
  const std::uint64_t held = held_.load();
  const std::uint64_t free = held < share ? share - held : 0;
  // Example: with a share of 64, 62 held and 3 waiting, 2 are free and 1 is wanted.
  return free >= waiting ? 0 : static_cast<std::size_t>(waiting - free);
}

void FLogDescriptors::Wait(const void* owner, const std::wstring& path) {
  const Clock::time_point now = clock_();
  std::lock_guard<std::mutex> lock(mutex_);
  // emplace leaves an existing entry untouched, so a file that waits again keeps its first start
  // time. The key includes the owner, so two sessions waiting for one path count twice.
  waiting_.emplace(std::make_pair(owner, path), now);
  waiting_count_.store(waiting_.size());
}

void FLogDescriptors::Ended(WaitingFiles::iterator it, Clock::time_point now) {
  const std::chrono::nanoseconds waited = now - it->second;
  longest_ended_ = std::max(longest_ended_, waited);
  longest_ = std::max(longest_, waited);
  ++ended_;
  waiting_.erase(it);
  waiting_count_.store(waiting_.size());
  // Marks the start of the quiet time that Report measures.
  if (waiting_.empty()) empty_since_ = now;
}

void FLogDescriptors::Done(const void* owner, const std::wstring& path) {
  const Clock::time_point now = clock_();
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = waiting_.find(std::make_pair(owner, path));
  if (it != waiting_.end()) Ended(it, now);
}

void FLogDescriptors::Forget(const void* owner) {
  const Clock::time_point now = clock_();
  std::lock_guard<std::mutex> lock(mutex_);
  // An empty path sorts first, so this finds the owner's first entry. The post-increment advances
  // before Ended erases the entry.
  auto it = waiting_.lower_bound(std::make_pair(owner, std::wstring()));
  while (it != waiting_.end() && it->first.first == owner) Ended(it++, now);
}

bool FLogDescriptors::shortage_reported() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return reported_;
}

void FLogDescriptors::Report() {
  const Clock::time_point now = clock_();
  std::lock_guard<std::mutex> lock(mutex_);
  if (!reported_) {
    if (waiting_.empty()) return;
    reported_ = true;
    started_ = summarised_ = now;
    longest_ended_ = longest_ = std::chrono::nanoseconds(0);
    ended_ = 0;
    // The hard limit is read only for the message; the soft limit comes from limit_.
    const DescriptorLimit limit = GetDescriptorLimit();
    LOG_ERROR(L"Too many open files: the limit of open file descriptors is "
              << limit_() << L" (hard limit " << limit.hard << L"), followed log files hold " << held_.load()
              << L" of them, and " << waiting_.size()
              << L" log files wait for a descriptor. They are read as soon as descriptors are free.");
    return;
  }
  if (waiting_.empty()) {
    // Ends the shortage only after kQuietTime with no waiting file. A file that waits again in
    // between sends Report back to the summary path, with no second error.
    if (now - empty_since_ < kQuietTime) return;
    reported_ = false;
    LOG_TRACE(L"Every log file that waited for a file descriptor is open. The shortage lasted "
              << SecondsOf(empty_since_ - started_) << L" s; the longest wait was " << SecondsOf(longest_)
              << L" s.");
    return;
  }
  // Summaries are spaced from the error or from the previous summary.
  if (now - summarised_ < kSummaryInterval) return;
  Clock::time_point oldest = now;
  // Finds the earliest start among the files still waiting, to report the longest current wait.
  for (const auto& entry : waiting_) oldest = std::min(oldest, entry.second);
  LOG_WARNG(L"Log files still wait for a file descriptor: "
            << waiting_.size() << L" wait now, the longest for " << SecondsOf(now - oldest) << L" s; "
            << ended_ << L" waits ended since the last report, the longest " << L"after "
            << SecondsOf(longest_ended_) << L" s. The limit of open file descriptors is " << limit_()
            << L".");
  // Resets the per-summary counters; longest_ keeps its value until the end line.
  summarised_ = now;
  longest_ended_ = std::chrono::nanoseconds(0);
  ended_ = 0;
}
