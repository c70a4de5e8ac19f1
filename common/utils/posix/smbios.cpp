/*
 * Reads the SMBIOS system UUID out of a memory device through read-only file mappings. MemoryMap
 * holds one mapping at a time. It aligns each requested offset down to a page and refuses regions
 * past the end of a regular file. SmbiosReader::Load maps the entry-point window, scans it for an
 * anchored candidate and reads the table length and address from it, then remaps to the structure
 * table. FindStructure walks that table by structure lengths and string sets, and GetSystemUuid
 * formats the 16 UUID bytes of the type 1 structure as text.
 */
#include "common/utils/posix/smbios.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace {

// Offsets passed to mmap are rounded down to a multiple of this size.
constexpr std::uint64_t kPageSize = 4096;
constexpr std::uint64_t kEntryPointWindow = 0xFFFE;
// Candidates are tried at 16-byte steps below this offset, so 0xFFD0 is the last one scanned.
constexpr std::uint64_t kEntryPointScanEnd = 0xFFE0;
// The table length at 0x16 and the table address at 0x18, the only fields Load reads, end before
// this offset.
constexpr std::uint64_t kEntryPointFieldsEnd = 0x1C;
constexpr std::uint8_t kSystemInformationType = 1;
constexpr std::uint8_t kMinSystemInformationLength = 0x19;
constexpr std::size_t kUuidOffset = 8;

std::string ErrorText(int error) { return std::strerror(error); }

// Assembles little-endian values byte by byte, so the result does not depend on host byte order.
std::uint16_t ReadUint16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }

std::uint32_t ReadUint32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

}  // namespace

MemoryMap::MemoryMap(const std::string& path) : path_(path) {
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ == -1) {
    int error = errno;
    throw std::runtime_error("Cannot open " + path + ". " + ErrorText(error));
  }
  struct stat info;
  // Only a regular file gets a size bound. For a device node, or when fstat fails, Map relies on
  // mmap alone to reject bad regions.
  if (::fstat(fd_, &info) == 0 && S_ISREG(info.st_mode)) {
    regular_file_ = true;
    file_size_ = static_cast<std::uint64_t>(info.st_size);
  }
}

MemoryMap::~MemoryMap() {
  if (address_) ::munmap(address_, mapped_length_);
  ::close(fd_);
}

// Clears address_ before munmap, so that after a failure the destructor does not unmap the same
// region again.
void MemoryMap::Unmap() {
  if (!address_) return;
  void* address = address_;
  address_ = nullptr;
  if (::munmap(address, mapped_length_) == -1) {
    int error = errno;
    throw std::runtime_error("munmap failed. " + ErrorText(error));
  }
}

const std::uint8_t* MemoryMap::Map(std::uint64_t offset, std::uint64_t length) {
  // The previous region is released first, so pointers from an earlier call are invalid even when
  // this call throws.
  Unmap();
  // Example: offset 5000 gives delta 904 and start 4096. mmap covers length + 904 bytes from 4096,
  // and the returned pointer is advanced by 904 to the byte at 5000.
  std::uint64_t delta = offset % kPageSize;
  std::uint64_t start = offset - delta;
  // Rejects an offset + length that would overflow before it is compared with the file size.
  if (length > UINT64_MAX - offset) throw std::runtime_error("mmap failed. " + ErrorText(EINVAL));
  if (regular_file_ && offset + length > file_size_)
    throw std::runtime_error("mmap failed. The region lies beyond the end of " + path_ + ".");
  std::uint64_t total = length + delta;
  void* address = ::mmap(nullptr, total, PROT_READ, MAP_SHARED, fd_, static_cast<off_t>(start));
  if (address == MAP_FAILED) {
    int error = errno;
    throw std::runtime_error("mmap failed. " + ErrorText(error));
  }
  address_ = address;
  mapped_length_ = total;
  return static_cast<const std::uint8_t*>(address) + delta;
}

SmbiosReader::SmbiosReader(const std::string& device_path, std::uint64_t entry_point_base)
    : device_path_(device_path), entry_point_base_(entry_point_base) {}

SmbiosReader::~SmbiosReader() = default;

void SmbiosReader::Load() {
  // Clearing the table first means a throw below never leaves table_ pointing into a released
  // mapping.
  table_ = nullptr;
  table_length_ = 0;
  // The device is opened once, and its MemoryMap is reused by later loads.
  if (!map_) map_.reset(new MemoryMap(device_path_));
  const std::uint8_t* window = map_->Map(entry_point_base_, kEntryPointWindow);

  const std::uint8_t* entry_point = nullptr;
  // The first candidate with a valid checksum wins; otherwise the last anchored candidate seen is
  // kept. Example: an anchor at 0x10 with a bad checksum and one at 0x100 with a good one select
  // 0x100, and two bad ones also select 0x100.
  for (std::uint64_t offset = 0; offset < kEntryPointScanEnd; offset += 16) {
    const std::uint8_t* candidate = window + offset;
    if (std::memcmp(candidate, "_SM_", 4) != 0) continue;
    // Byte 5 holds the entry point's length. The checksum covers that many bytes and must sum to
    // zero modulo 256. A length of zero sums nothing and so passes, and a length reaching past the
    // window skips the check.
    std::uint64_t length = candidate[5];
    if (offset + length <= kEntryPointWindow) {
      std::uint8_t sum = 0;
      for (std::uint64_t i = 0; i < length; ++i) sum = static_cast<std::uint8_t>(sum + candidate[i]);
      if (sum == 0) {
        entry_point = candidate;
        break;
      }
    }
    entry_point = candidate;
  }
  if (!entry_point) throw std::runtime_error("Cannot find SMBIOS Entry Point Structure.");
  // With the last candidate at 0xFFD0, the fields end at 0xFFEC, inside the 0xFFFE-byte window.
  static_assert(kEntryPointScanEnd - 16 + kEntryPointFieldsEnd <= kEntryPointWindow,
                "the table fields of every candidate lie inside the window");

  // Both fields are read before the next Map, which releases the window that entry_point points
  // into.
  std::uint64_t table_length = ReadUint16(entry_point + 0x16);
  std::uint64_t table_address = ReadUint32(entry_point + 0x18);
  // A zero length leaves table_ null and table_length_ zero, which FindStructure reports as the
  // type not being found.
  if (table_length == 0) return;
  table_ = map_->Map(table_address, table_length);
  table_length_ = table_length;
}

const std::uint8_t* SmbiosReader::FindStructure(std::uint8_t type) {
  // Each call remaps the table, invalidating the pointer returned by the previous call.
  Load();
  std::uint64_t offset = 0;
  while (offset < table_length_) {
    const std::uint8_t* structure = table_ + offset;
    std::uint64_t left = table_length_ - offset;
    // Byte 0 (type) and byte 1 (formatted length) must both lie inside the table before they are
    // read.
    if (left < 2) break;
    std::uint8_t length = structure[1];
    // The type is matched before the length check, so a matching structure with length 3 or less
    // is still returned; GetSystemUuid rejects it by its own length test.
    if (structure[0] == type) {
      if (length > left) {
        throw std::runtime_error("Structure type = " + std::to_string(type) +
                                 " runs past the end of the SMBIOS Structure Table.");
      }
      return structure;
    }
    // A formatted part needs at least the type, length and two handle bytes; anything shorter is
    // reported as a broken table.
    if (length <= 3) {
      throw std::runtime_error("Invalid structure length " + std::to_string(length) +
                               ". SMBIOS table is broken.");
    }
    offset += length;
    // The string set ends with two zero bytes.
    while (offset + 1 < table_length_ && !(table_[offset] == 0 && table_[offset + 1] == 0)) ++offset;
    offset += 2;
  }
  throw std::runtime_error("Cannot find structure type = " + std::to_string(type) +
                           " in SMBIOS Structure Table.");
}

std::wstring GetSystemUuid(const std::string& device_path, std::uint64_t entry_point_base) {
  SmbiosReader reader(device_path, entry_point_base);
  const std::uint8_t* info = reader.FindStructure(kSystemInformationType);
  // Structures whose formatted length is below 0x19 are treated as lacking the UUID field, which
  // spans offsets 8 to 0x17.
  if (info[1] < kMinSystemInformationLength)
    throw std::runtime_error("Old version SMBIOS, doesn't contain system uuid.");
  static const wchar_t kDigits[] = L"0123456789abcdef";
  std::wstring text;
  // Bytes are printed in stored order, high nibble first, with a dash after bytes 3, 5, 7 and 9.
  // Bytes 0x00 to 0x0F give 00010203-0405-0607-0809-0a0b0c0d0e0f.
  for (std::size_t i = 0; i < 16; ++i) {
    std::uint8_t byte = info[kUuidOffset + i];
    text += kDigits[byte >> 4];
    text += kDigits[byte & 0x0F];
    if (i == 3 || i == 5 || i == 7 || i == 9) text += L'-';
  }
  return text;
}
