// The process's limit on open file descriptors (RLIMIT_NOFILE).
#pragma once

#include <cstdint>

struct DescriptorLimit {
  std::uint64_t soft = 0;  // what the process may hold now
  std::uint64_t hard = 0;  // how far the soft limit may be raised without privileges
};

// The limit now; both figures 0 when it cannot be read. An unlimited figure reads as UINT64_MAX.
DescriptorLimit GetDescriptorLimit();

// Raises the soft limit to the hard limit (to the kernel's ceiling, /proc/sys/fs/nr_open, when the hard
// limit is above it), as daemons do that hold a descriptor per followed file, and logs both figures.
// Returns the limit in force afterwards. Never throws.
DescriptorLimit RaiseDescriptorLimit();
