#include "common/flatlog/flog_file_place.h"

#include <dirent.h>
#include <sys/stat.h>

#include "common/utils/text_conv.h"

namespace {

bool IsFileAt(const std::string& path, std::uint64_t device, std::uint64_t inode) {
  struct stat status;
  return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
         static_cast<std::uint64_t>(status.st_dev) == device &&
         static_cast<std::uint64_t>(status.st_ino) == inode;
}

}  // namespace

FilePlace LocateFollowedFile(std::uint64_t device, std::uint64_t inode, const std::wstring& name,
                             std::wstring* renamed) {
  if (device == 0 && inode == 0) return FilePlace::kAtName;
  if (IsFileAt(WideToUtf8(name), device, inode)) return FilePlace::kAtName;
  const std::size_t slash = name.find_last_of(L'/');
  const std::wstring directory = slash == std::wstring::npos ? std::wstring(L".") : name.substr(0, slash);
  std::wstring found = FindFileInDirectory(directory, device, inode);
  if (found.empty()) return FilePlace::kOutOfView;
  if (renamed != nullptr) *renamed = std::move(found);
  return FilePlace::kRenamed;
}

std::wstring FindFileInDirectory(const std::wstring& directory, std::uint64_t device, std::uint64_t inode) {
  const std::string native = WideToUtf8(directory.empty() ? std::wstring(L"/") : directory);
  DIR* listing = ::opendir(native.c_str());
  if (listing == nullptr) return std::wstring();
  std::wstring found;
  while (dirent* entry = ::readdir(listing)) {
    if (static_cast<std::uint64_t>(entry->d_ino) != inode) continue;
    const std::string path =
        (directory.empty() ? std::string() : WideToUtf8(directory)) + "/" + entry->d_name;
    if (IsFileAt(path, device, inode)) {
      found = Utf8ToWide(path);
      break;
    }
  }
  ::closedir(listing);
  return found;
}
