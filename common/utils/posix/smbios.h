// Read-only memory mappings of a file, and the SMBIOS tables of physical memory read through them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

// A read-only, shared mapping of one region of a file at a time. Mapping again releases the previous
// region, so a pointer returned earlier is invalid after the next Map. Confined to one thread at a time.
class MemoryMap {
 public:
  // Opens the file read-only. Throws std::runtime_error.
  explicit MemoryMap(const std::string& path);
  ~MemoryMap();
  MemoryMap(const MemoryMap&) = delete;
  MemoryMap& operator=(const MemoryMap&) = delete;

  // Maps `length` bytes from `offset` (any alignment) and returns the address of the byte at `offset`.
  // A region beyond the end of a regular file is refused (touching it would raise SIGBUS). Throws
  // std::runtime_error.
  const std::uint8_t* Map(std::uint64_t offset, std::uint64_t length);

 private:
  void Unmap();

  std::string path_;
  int fd_ = -1;
  void* address_ = nullptr;
  std::uint64_t mapped_length_ = 0;
  bool regular_file_ = false;
  std::uint64_t file_size_ = 0;
};

constexpr const char* kPhysicalMemoryDevice = "/dev/mem";
constexpr std::uint64_t kSmbiosEntryPointBase = 0xF0000;

// Finds the SMBIOS 32-bit entry point in the window of physical memory at `entry_point_base` of
// `device_path` and walks its structure table. Never reads outside the regions it has mapped. Confined to
// one thread at a time.
class SmbiosReader {
 public:
  explicit SmbiosReader(const std::string& device_path = kPhysicalMemoryDevice,
                        std::uint64_t entry_point_base = kSmbiosEntryPointBase);
  ~SmbiosReader();
  SmbiosReader(const SmbiosReader&) = delete;
  SmbiosReader& operator=(const SmbiosReader&) = delete;

  // Locates the entry point and maps the structure table. Throws std::runtime_error.
  void Load();
  // Reloads the table and returns the first structure of `type`. The formatted part of the structure
  // (its length is byte 1) lies inside the mapping; the pointer is valid until the next call. Throws
  // std::runtime_error.
  const std::uint8_t* FindStructure(std::uint8_t type);

 private:
  std::string device_path_;
  std::uint64_t entry_point_base_;
  std::unique_ptr<MemoryMap> map_;
  const std::uint8_t* table_ = nullptr;
  std::uint64_t table_length_ = 0;
};

// The system UUID of the SMBIOS system information structure: 36 characters, lower-case hexadecimal
// digits in the stored byte order grouped 8-4-4-4-12. Needs read access to the device (root for
// /dev/mem). Throws std::runtime_error.
std::wstring GetSystemUuid(const std::string& device_path = kPhysicalMemoryDevice,
                           std::uint64_t entry_point_base = kSmbiosEntryPointBase);
