// The ar reader: the bytes are an archive file; every member's name and data are read.
#include <cstddef>
#include <cstdint>
#include <stdexcept>

#include "fuzz/input_file.h"
#include "updater/daemon/ar_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Static, so each process keeps one file and Write truncates it for every input before the
  // archive opens it.
  static const FuzzInputFile input("ar", ".deb");
  input.Write(data, size);
  try {
    ArArchive archive(input.path());
    char buffer[512];
    // At most 64 members are walked, so an archive whose NextMember keeps succeeding still ends.
    for (int members = 0; members < 64; ++members) {
      try {
        // A name that fails to read is ignored and that member's data is still read.
        archive.GetMemberName();
      } catch (const std::runtime_error&) {
      }
      std::uint64_t total = 0;
      while (true) {
        const std::int64_t n = archive.Read(buffer, sizeof(buffer));
        // Any count below zero or above the buffer size traps.
        if (n < 0 || n > static_cast<std::int64_t>(sizeof(buffer))) __builtin_trap();
        if (n == 0) break;
        total += static_cast<std::uint64_t>(n);
        // The members' data together can never exceed the input's own bytes.
        if (total > size) __builtin_trap();
      }
      if (!archive.NextMember()) break;
    }
    archive.Rewind();
  } catch (const std::runtime_error&) {
  }
  return 0;
}
