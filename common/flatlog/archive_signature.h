// Tells compressed files and archives from text by their first bytes, so that the file collectors never
// read one as text, whatever its name.
#pragma once

#include <cstddef>
#include <vector>

// The number of first bytes that decide every file (a tar header's).
constexpr std::size_t kArchiveProbeSize = 512;

struct ArchiveProbe {
  enum Kind {
    kText,       // no signature: read the file
    kUndecided,  // too few bytes yet, and all of them agree with a signature: look again when it grows
    kArchive,    // a compressor's or an archive format's signature: do not read it as text
  };
  Kind kind;
  const char* format;  // for kArchive, the format's name ("gzip", "xz", "tar", ...); null otherwise
};

// Judges a file by its first bytes (all it holds so far, or at least its first kArchiveProbeSize): the
// signatures of gzip, compress (.Z), bzip2, xz, lzma, zstd, lz4, lzip, lzop, zip, 7-Zip, RAR and tar. A
// file is judged only once it holds a whole signature: an empty file, or one whose first bytes are a
// signature's beginning, is undecided. Text (UTF-8 or UTF-16 lines) never carries a signature; a tar
// header, which begins with a name padded with NUL bytes and holds its own checksum, is taken as whole once
// its name field shows the padding. Thread-safe.
ArchiveProbe ProbeArchive(const char* data, std::size_t size);
inline ArchiveProbe ProbeArchive(const std::vector<char>& head) {
  return ProbeArchive(head.data(), head.size());
}
