// The ar reader: the bytes are an archive file; every member's name and data are read.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>

#include "updater/daemon/ar_reader.h"

namespace {

const std::string& ArchivePath() {
  static const std::string path = "/tmp/norvane-fuzz-ar-" + std::to_string(::getpid()) + ".deb";
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  {
    std::ofstream out(ArchivePath(), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  try {
    ArArchive archive(ArchivePath());
    char buffer[512];
    for (int members = 0; members < 64; ++members) {
      try {
        archive.GetMemberName();
      } catch (const std::runtime_error&) {
      }
      std::uint64_t total = 0;
      while (true) {
        const std::int64_t n = archive.Read(buffer, sizeof(buffer));
        if (n < 0 || n > static_cast<std::int64_t>(sizeof(buffer))) __builtin_trap();
        if (n == 0) break;
        total += static_cast<std::uint64_t>(n);
        if (total > size) __builtin_trap();
      }
      if (!archive.NextMember()) break;
    }
    archive.Rewind();
  } catch (const std::runtime_error&) {
  }
  return 0;
}
