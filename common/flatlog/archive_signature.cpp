#include "common/flatlog/archive_signature.h"

#include <algorithm>
#include <iterator>

namespace {

// One byte of a signature: a value, or any value from low to high.
struct SignatureByte {
  SignatureByte(int value)  // NOLINT(google-explicit-constructor): the table below lists plain bytes
      : low(static_cast<unsigned char>(value)), high(static_cast<unsigned char>(value)) {}
  SignatureByte(int low_value, int high_value)
      : low(static_cast<unsigned char>(low_value)), high(static_cast<unsigned char>(high_value)) {}
  unsigned char low;
  unsigned char high;
};

// Bytes at the start of a file.
struct ArchiveSignature {
  const char* format;
  std::vector<SignatureByte> bytes;
};

// A tar header: a name padded with NUL bytes, ..., the header's checksum, ..., "ustar" and a NUL (POSIX)
// or a space (older GNU).
constexpr std::size_t kTarNameSize = 100;
constexpr std::size_t kTarChecksumOffset = 148;
constexpr std::size_t kTarChecksumSize = 8;
constexpr std::size_t kTarMagicOffset = 257;
constexpr std::size_t kTarHeaderSize = 512;
const unsigned char kTarMagic[] = {'u', 's', 't', 'a', 'r'};

const std::vector<ArchiveSignature>& ArchiveSignatures() {
  static const std::vector<ArchiveSignature> signatures = {
      {"gzip", {0x1F, 0x8B}},
      {"compress", {0x1F, 0x9D}},
      // "BZh", the block size, then the magic of the first block or of the end of an empty stream.
      {"bzip2", {'B', 'Z', 'h', {'1', '9'}, 0x31, 0x41, 0x59, 0x26, 0x53, 0x59}},
      {"bzip2", {'B', 'Z', 'h', {'1', '9'}, 0x17, 0x72, 0x45, 0x38, 0x50, 0x90}},
      {"xz", {0xFD, '7', 'z', 'X', 'Z', 0x00}},
      // The properties byte of the usual settings and the low bytes of a dictionary of 64 KiB or more.
      {"lzma", {0x5D, 0x00, 0x00}},
      {"zstd", {0x28, 0xB5, 0x2F, 0xFD}},
      // A skippable frame, which some writers put first.
      {"zstd", {{0x50, 0x5F}, 0x2A, 0x4D, 0x18}},
      {"lz4", {0x04, 0x22, 0x4D, 0x18}},
      {"lz4", {0x02, 0x21, 0x4C, 0x18}},
      {"lzip", {'L', 'Z', 'I', 'P', {0x00, 0x01}}},
      {"lzop", {0x89, 'L', 'Z', 'O', 0x00, 0x0D, 0x0A, 0x1A, 0x0A}},
      {"zip", {'P', 'K', 0x03, 0x04}},
      {"zip", {'P', 'K', 0x05, 0x06}},
      {"zip", {'P', 'K', 0x07, 0x08}},
      {"7-Zip", {'7', 'z', 0xBC, 0xAF, 0x27, 0x1C}},
      {"RAR", {'R', 'a', 'r', '!', 0x1A, 0x07}},
  };
  return signatures;
}

// How a file's first bytes compare with a signature.
enum class SignatureMatch { kNo, kSoFar, kWhole };

SignatureMatch MatchSignature(const ArchiveSignature& signature, const unsigned char* data,
                              std::size_t size) {
  for (std::size_t i = 0; i < signature.bytes.size(); ++i) {
    if (i >= size) return SignatureMatch::kSoFar;
    const SignatureByte& expected = signature.bytes[i];
    if (data[i] < expected.low || data[i] > expected.high) return SignatureMatch::kNo;
  }
  return SignatureMatch::kWhole;
}

// Whether the bytes may begin a tar header that is still being written: a name, then only NUL bytes up to
// the end of the name field, and the magic as far as the bytes go. A name without its NUL yet, or text (no
// NUL, or NUL bytes between others, as in UTF-16), does not.
bool MayBeginTarHeader(const unsigned char* data, std::size_t size) {
  const std::size_t name_bytes = std::min(size, kTarNameSize);
  if (name_bytes == 0 || data[0] == 0) return false;
  const unsigned char* end = data + name_bytes;
  const unsigned char* nul = std::find(data, end, 0);
  if (nul == end || !std::all_of(nul, end, [](unsigned char c) { return c == 0; })) return false;
  for (std::size_t i = 0; i < sizeof(kTarMagic) && kTarMagicOffset + i < size; ++i) {
    if (data[kTarMagicOffset + i] != kTarMagic[i]) return false;
  }
  return true;
}

// Whether the 512 bytes are a tar header: the magic, and the checksum (octal, in its field) of the header's
// bytes with the checksum field counted as spaces.
bool IsTarHeader(const unsigned char* data) {
  if (!std::equal(std::begin(kTarMagic), std::end(kTarMagic), data + kTarMagicOffset)) return false;
  const unsigned char after = data[kTarMagicOffset + sizeof(kTarMagic)];
  if (after != 0 && after != ' ') return false;
  const unsigned char* field = data + kTarChecksumOffset;
  std::size_t i = 0;
  while (i < kTarChecksumSize && field[i] == ' ') ++i;
  const std::size_t digits = i;
  unsigned long stored = 0;
  for (; i < kTarChecksumSize && field[i] >= '0' && field[i] <= '7'; ++i) {
    stored = stored * 8 + static_cast<unsigned long>(field[i] - '0');
  }
  if (i == digits) return false;
  for (; i < kTarChecksumSize; ++i) {
    if (field[i] != 0 && field[i] != ' ') return false;
  }
  unsigned long sum = 0;
  for (std::size_t at = 0; at < kTarHeaderSize; ++at) {
    const bool in_field = at >= kTarChecksumOffset && at < kTarChecksumOffset + kTarChecksumSize;
    sum += in_field ? ' ' : data[at];
  }
  return sum == stored;
}

}  // namespace

ArchiveProbe ProbeArchive(const char* data, std::size_t size) {
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(data);
  bool undecided = false;
  for (const ArchiveSignature& signature : ArchiveSignatures()) {
    switch (MatchSignature(signature, bytes, size)) {
      case SignatureMatch::kWhole:
        return ArchiveProbe{ArchiveProbe::kArchive, signature.format};
      case SignatureMatch::kSoFar:
        undecided = true;
        break;
      case SignatureMatch::kNo:
        break;
    }
  }
  if (size >= kTarHeaderSize) {
    if (IsTarHeader(bytes)) return ArchiveProbe{ArchiveProbe::kArchive, "tar"};
  } else if (MayBeginTarHeader(bytes, size)) {
    undecided = true;
  }
  return ArchiveProbe{undecided ? ArchiveProbe::kUndecided : ArchiveProbe::kText, nullptr};
}
