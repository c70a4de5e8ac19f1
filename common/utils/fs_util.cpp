/*
 * Works on the file system through boost::filesystem and POSIX calls. CopyDirectoryRecursive walks
 * the source tree, recursing into real directories. It skips any file whose target already has the
 * same size and bytes. RemoveAllForced removes a tree bottom-up without following links.
 * FindMatchingFiles lists one directory level and reports errors by its return value instead of
 * throwing.
 */
#include "common/utils/fs_util.h"

#include <unistd.h>

#include <boost/filesystem/operations.hpp>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "common/utils/logger.h"
#include "common/utils/text_conv.h"

namespace fs = boost::filesystem;

namespace {

// Compares the two files in 64 KiB blocks and fails on any difference in block length or bytes.
// For example, two equal 65536-byte files each fill one block without reaching end-of-file. The
// next read then gets 0 bytes from both and sets end-of-file on both, giving true.
bool SameContent(const fs::path& a, const fs::path& b) {
  std::ifstream left(a.string(), std::ios::binary);
  std::ifstream right(b.string(), std::ios::binary);
  if (!left || !right) return false;
  char left_buf[65536];
  char right_buf[65536];
  while (true) {
    left.read(left_buf, sizeof(left_buf));
    right.read(right_buf, sizeof(right_buf));
    const std::streamsize got = left.gcount();
    if (got != right.gcount() || std::memcmp(left_buf, right_buf, static_cast<std::size_t>(got)) != 0) {
      return false;
    }
    if (got == 0 || left.eof() || right.eof()) return left.eof() == right.eof();
  }
}

bool IsUnchangedCopy(const fs::path& source, const fs::path& target) {
  return fs::file_size(source) == fs::file_size(target) && SameContent(source, target);
}

}  // namespace

bool CopyDirectoryRecursive(const fs::path& source, const fs::path& destination) {
  if (!fs::exists(source)) {
    throw std::runtime_error("Source path " + source.string() + " does not exist");
  }
  if (!fs::is_directory(source)) {
    throw fs::filesystem_error("CopyDirectoryRecursive: source is not a directory", source, destination,
                               boost::system::errc::make_error_code(boost::system::errc::not_a_directory));
  }
  if (fs::exists(destination)) {
    if (!fs::is_directory(destination)) {
      throw std::runtime_error("Cannot overwrite non-directory '" + destination.string() +
                               "' with directory '" + source.string() + "'");
    }
  } else {
    fs::copy_directory(source, destination);
  }

  for (fs::directory_iterator it(source), end; it != end; ++it) {
    const fs::path& entry = it->path();
    const fs::path target = destination / entry.filename();
    // status() follows links and symlink_status() does not, so a link to a directory is never
    // entered. It falls through to copy_file, which throws.
    if (fs::is_directory(it->status()) && !fs::is_symlink(it->symlink_status())) {
      CopyDirectoryRecursive(entry, target);
      continue;
    }
    if (fs::exists(target)) {
      if (IsUnchangedCopy(entry, target)) continue;
      // Removing the target first gives the copy a new file. Other hard links to the old target
      // therefore keep the old content.
      fs::remove(target);
    }
    fs::copy_file(entry, target, fs::copy_options::overwrite_existing);
  }
  return true;
}

bool RemoveAllForced(const fs::path& path) {
  if (path.empty()) return false;
  const fs::file_status link_status = fs::symlink_status(path);
  if (!fs::exists(link_status)) return false;

  if (fs::is_symlink(link_status)) {
    fs::remove(path);
    return true;
  }
  bool result = true;
  if (fs::is_directory(link_status)) {
    // Entries are gathered before any is removed, so the removals cannot disturb the listing. An
    // entry that vanishes in between makes the result false.
    const std::vector<fs::path> entries{fs::directory_iterator(path), fs::directory_iterator()};
    for (const fs::path& entry : entries) {
      if (!RemoveAllForced(entry)) result = false;
    }
  }
  // This runs only after the entries are gone, so a directory without write permission still
  // cannot have its entries removed. For a file, this turns 0444 into 0644 just before removal.
  if ((link_status.permissions() & fs::owner_write) == 0) {
    fs::permissions(path, fs::add_perms | fs::owner_write);
  }
  fs::remove(path);
  return result;
}

bool FindMatchingFiles(const fs::path& directory, const boost::regex& pattern, std::vector<fs::path>& files,
                       std::uint64_t* total) {
  boost::system::error_code ec;
  std::uint64_t sum = 0;
  fs::directory_iterator it(directory, ec);
  // A failed increment sets ec and ends the loop; the check after the loop then returns false.
  for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
    // status() follows links, so a link to a regular file is listed and its target's size is added
    // to the sum.
    const fs::file_status status = it->status(ec);
    if (ec) return false;
    if (!fs::is_regular_file(status)) continue;
    if (!boost::regex_match(it->path().filename().string(), pattern)) continue;
    const std::uintmax_t size = fs::file_size(it->path(), ec);
    if (ec) return false;
    files.push_back(it->path());
    sum += size;
  }
  if (ec) return false;
  if (total != nullptr) *total = sum;
  return true;
}

bool IsPathPrefix(const fs::path& prefix, const fs::path& path) {
  fs::path::const_iterator p = path.begin();
  for (fs::path::const_iterator a = prefix.begin(); a != prefix.end(); ++a, ++p) {
    if (p == path.end() || *a != *p) return false;
  }
  return true;
}

std::wstring GetExecutablePath() {
  char buffer[4096];
  const ssize_t length = ::readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
  if (length < 0) {
    const int error = errno;
    LOG_ERROR(L"Cannot read the link /proc/self/exe: " << std::strerror(error));
    return std::wstring();
  }
  return NarrowToWide(std::string(buffer, static_cast<std::size_t>(length)));
}

std::wstring GetExecutableName() {
  // The exact inverse of NarrowToWide, so that non-ASCII bytes of the path survive.
  const std::wstring wide = GetExecutablePath();
  std::string narrow;
  narrow.reserve(wide.size());
  for (wchar_t c : wide) narrow += static_cast<char>(c);
  return NarrowToWide(fs::path(narrow).stem().string());
}
