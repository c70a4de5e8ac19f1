/*
 * Computes where reading a rotated copy begins.
 */
#include "common/flatlog/copy_start.h"

#include <algorithm>

std::uint64_t CopyReadStart(std::uint64_t held, std::uint64_t read_end, std::uint64_t copy_size) {
  // held 10, read_end 500, copy_size 300 gives 300.
  return std::max(held, std::min(read_end, copy_size));
}
