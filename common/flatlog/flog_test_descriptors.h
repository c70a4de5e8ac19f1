// Test helpers of the file collectors under a descriptor shortage: a lowered limit of open descriptors, and
// which files the process holds open.
#pragma once

#include <sys/resource.h>
#include <unistd.h>

#include <boost/filesystem/operations.hpp>
#include <cstdlib>
#include <map>
#include <set>
#include <string>

namespace flatlog_testing {

// Lowers the soft limit of open descriptors of this process while it lives, and puts the old one back.
class LoweredDescriptorLimit {
 public:
  explicit LoweredDescriptorLimit(rlim_t soft) {
    lowered_ = ::getrlimit(RLIMIT_NOFILE, &saved_) == 0 && soft <= saved_.rlim_cur;
    if (!lowered_) return;
    struct rlimit limit = saved_;
    limit.rlim_cur = soft;
    lowered_ = ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
  }
  ~LoweredDescriptorLimit() {
    if (lowered_) ::setrlimit(RLIMIT_NOFILE, &saved_);
  }
  LoweredDescriptorLimit(const LoweredDescriptorLimit&) = delete;
  LoweredDescriptorLimit& operator=(const LoweredDescriptorLimit&) = delete;

  bool lowered() const { return lowered_; }

 private:
  struct rlimit saved_ {};
  bool lowered_ = false;
};

// The targets of this process's descriptors, by descriptor.
inline std::map<int, std::string> DescriptorTargets() {
  std::map<int, std::string> targets;
  boost::system::error_code ec;
  for (boost::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    boost::system::error_code link_ec;
    const boost::filesystem::path target = boost::filesystem::read_symlink(it->path(), link_ec);
    if (!link_ec) targets.emplace(std::atoi(it->path().filename().c_str()), target.string());
  }
  return targets;
}

// The files in `directory` that this process holds a descriptor of, by path.
inline std::set<std::string> OpenFilesIn(const boost::filesystem::path& directory) {
  std::set<std::string> open;
  const std::string prefix = boost::filesystem::canonical(directory).string() + "/";
  for (const auto& fd_target : DescriptorTargets()) {
    if (fd_target.second.rfind(prefix, 0) == 0) open.insert(fd_target.second);
  }
  return open;
}

}  // namespace flatlog_testing
