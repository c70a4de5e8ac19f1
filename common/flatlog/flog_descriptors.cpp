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
  const std::uint64_t reserve = std::min<std::uint64_t>(std::max<std::uint64_t>(limit / 8, 64), 256);
  return std::min(reserve, limit / 2);
}

std::uint64_t SoftDescriptorLimit() { return GetDescriptorLimit().soft; }

}  // namespace

FLogDescriptors::FLogDescriptors(LimitFunction limit) : limit_(std::move(limit)) {}

FLogDescriptors& FLogDescriptors::Process() {
  static FLogDescriptors descriptors(SoftDescriptorLimit);
  return descriptors;
}

std::uint64_t FLogDescriptors::Share() const {
  const std::uint64_t limit = limit_();
  if (limit == 0 || limit == std::numeric_limits<std::uint64_t>::max()) return limit;
  return limit - ReserveOfLimit(limit);
}

int FLogDescriptors::Open(const std::string& path) {
  if (held_.fetch_add(1) >= Share()) {
    held_.fetch_sub(1);
    errno = EMFILE;
    return -1;
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    held_.fetch_sub(1);
    errno = error;
  }
  return fd;
}

void FLogDescriptors::Close(int fd) {
  if (fd < 0) return;
  ::close(fd);
  held_.fetch_sub(1);
}

void FLogDescriptors::Wait(const void* owner, const std::wstring& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  waiting_.emplace(owner, path);
}

void FLogDescriptors::Done(const void* owner, const std::wstring& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (waiting_.erase(std::make_pair(owner, path)) != 0) EndEpisodeIfOver();
}

void FLogDescriptors::Forget(const void* owner) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto first = waiting_.lower_bound(std::make_pair(owner, std::wstring()));
  auto last = first;
  while (last != waiting_.end() && last->first == owner) ++last;
  if (first == last) return;
  waiting_.erase(first, last);
  EndEpisodeIfOver();
}

std::size_t FLogDescriptors::waiting() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return waiting_.size();
}

void FLogDescriptors::Report() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (reported_ || waiting_.empty()) return;
  reported_ = true;
  const DescriptorLimit limit = GetDescriptorLimit();
  LOG_ERROR(L"Too many open files: the limit of open file descriptors is "
            << limit_() << L" (hard limit " << limit.hard << L"), followed log files hold " << held_.load()
            << L" of them, and " << waiting_.size()
            << L" log files wait for a descriptor. They are read as soon as descriptors are free.");
}

void FLogDescriptors::EndEpisodeIfOver() {
  if (!waiting_.empty() || !reported_) return;
  reported_ = false;
  LOG_TRACE(L"Every log file that waited for a file descriptor is open.");
}
