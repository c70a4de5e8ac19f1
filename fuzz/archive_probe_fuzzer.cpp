// The file collectors' archive test: any first bytes of a file, judged whole and by every shorter
// beginning. A beginning taken for an archive is that archive whatever follows, and a file as long as the
// test reads is always decided.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/flatlog/archive_signature.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const char* bytes = reinterpret_cast<const char*>(data);
  const ArchiveProbe whole = ProbeArchive(bytes, size);
  if ((whole.kind == ArchiveProbe::kArchive) != (whole.format != nullptr)) __builtin_trap();
  if (size >= kArchiveProbeSize && whole.kind == ArchiveProbe::kUndecided) __builtin_trap();
  for (std::size_t part = 0; part < std::min(size, kArchiveProbeSize); ++part) {
    const ArchiveProbe beginning = ProbeArchive(bytes, part);
    if (beginning.kind != ArchiveProbe::kArchive) continue;
    if (whole.kind != ArchiveProbe::kArchive || std::strcmp(beginning.format, whole.format) != 0) {
      __builtin_trap();
    }
  }
  return 0;
}
