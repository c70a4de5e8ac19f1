/*
 * Reads RLIMIT_NOFILE and raises its soft value toward the hard value, capped by the kernel's
 * nr_open when that can be read. Figures are kept as uint64 with RLIM_INFINITY mapped to the
 * maximum, so an unlimited figure compares as the largest. Failures are only logged.
 * RaiseDescriptorLimit rereads the limit afterwards and reports what is actually in force.
 */
#include "common/utils/posix/descriptor_limit.h"

#include <sys/resource.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>

#include "common/utils/logger.h"

namespace {

// RLIM_INFINITY maps to UINT64_MAX, which LimitText prints as "unlimited".
std::uint64_t LimitFigure(rlim_t value) {
  return value == RLIM_INFINITY ? std::numeric_limits<std::uint64_t>::max()
                                : static_cast<std::uint64_t>(value);
}

// The most descriptors any process may be allowed; 0 when unknown.
std::uint64_t KernelDescriptorCeiling() {
  std::ifstream file("/proc/sys/fs/nr_open");
  std::uint64_t ceiling = 0;
  // A missing file or unreadable text gives 0, which means no cap.
  if (!(file >> ceiling)) return 0;
  return ceiling;
}

std::wstring LimitText(std::uint64_t figure) {
  return figure == std::numeric_limits<std::uint64_t>::max() ? std::wstring(L"unlimited")
                                                             : std::to_wstring(figure);
}

}  // namespace

DescriptorLimit GetDescriptorLimit() {
  struct rlimit limit;
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return DescriptorLimit();
  DescriptorLimit result;
  result.soft = LimitFigure(limit.rlim_cur);
  result.hard = LimitFigure(limit.rlim_max);
  return result;
}

DescriptorLimit RaiseDescriptorLimit() {
  struct rlimit limit;
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    // errno is saved before logging, which could change it.
    const int error = errno;
    LOG_ERROR(L"Cannot read the limit of open file descriptors: " << std::strerror(error));
    return DescriptorLimit();
  }
  const DescriptorLimit before{LimitFigure(limit.rlim_cur), LimitFigure(limit.rlim_max)};
  rlim_t target = limit.rlim_max;
  const std::uint64_t ceiling = KernelDescriptorCeiling();
  // For example, with a hard limit of 2^20 + 1 and nr_open of 1048576, the target becomes 1048576.
  if (ceiling != 0 && LimitFigure(target) > ceiling) target = static_cast<rlim_t>(ceiling);
  // An unlimited soft limit is left alone, and the soft limit is only ever raised, never lowered.
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < target) {
    struct rlimit raised = limit;
    raised.rlim_cur = target;
    // A refused raise is only logged. The reread below shows the limit that holds.
    if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) {
      const int error = errno;
      LOG_WARNG(L"Cannot raise the soft limit of open file descriptors from "
                << LimitText(before.soft) << L" to " << LimitText(LimitFigure(target)) << L": "
                << std::strerror(error));
    }
  }
  // The limit is reread rather than assuming the target took effect.
  const DescriptorLimit after = GetDescriptorLimit();
  if (after.soft != before.soft) {
    LOG_TRACE(L"Limit of open file descriptors: soft " << LimitText(after.soft) << L" (raised from "
                                                       << LimitText(before.soft) << L"), hard "
                                                       << LimitText(after.hard) << L".");
  } else {
    LOG_TRACE(L"Limit of open file descriptors: soft " << LimitText(after.soft) << L", hard "
                                                       << LimitText(after.hard) << L".");
  }
  return after;
}
