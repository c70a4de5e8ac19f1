/*
 * Finds files by device and inode rather than by name: at their recorded name, under another name
 * in the same directory, or nowhere in view. It also recovers the path of an open descriptor
 * through /proc/self/fd, and claims the stored bookmarks whose value is an absolute place whose
 * file still holds their content.
 */
#include "common/flatlog/flog_file_place.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>

#include "common/utils/text_conv.h"

namespace {

// Only a regular file matches; stat follows symbolic links, so a link to the file matches as well.
bool IsFileAt(const std::string& path, std::uint64_t device, std::uint64_t inode) {
  struct stat status;
  return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
         static_cast<std::uint64_t>(status.st_dev) == device &&
         static_cast<std::uint64_t>(status.st_ino) == inode;
}

}  // namespace

FilePlace LocateFollowedFile(std::uint64_t device, std::uint64_t inode, const std::wstring& name,
                             std::wstring* renamed) {
  // With no known identity, the name is taken as it stands without a look.
  if (device == 0 && inode == 0) return FilePlace::kAtName;
  if (IsFileAt(WideToUtf8(name), device, inode)) return FilePlace::kAtName;
  const std::size_t slash = name.find_last_of(L'/');
  // "/var/log/app.log" gives "/var/log", "app.log" gives ".", and "/app.log" gives "", which
  // FindFileInDirectory reads as the root.
  const std::wstring directory = slash == std::wstring::npos ? std::wstring(L".") : name.substr(0, slash);
  // Only the name's own directory is searched; a file moved anywhere else counts as out of view.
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
    // The inode number is compared first to spare a stat per entry; IsFileAt then confirms the
    // device, since an entry on another mount can share the number.
    if (static_cast<std::uint64_t>(entry->d_ino) != inode) continue;
    // For the root, the path becomes "/" plus the entry's name.
    const std::string path =
        (directory.empty() ? std::string() : WideToUtf8(directory)) + "/" + entry->d_name;
    if (IsFileAt(path, device, inode)) {
      found = Utf8ToWide(path);
      // The first match in readdir order wins, even when the directory holds several hard links to
      // the file.
      break;
    }
  }
  ::closedir(listing);
  return found;
}

std::wstring CurrentPathOf(int fd) {
  struct stat held;
  // A link count of 0 means the open file has no name left.
  if (fd < 0 || ::fstat(fd, &held) != 0 || held.st_nlink == 0) return std::wstring();
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  std::string path(4096, '\0');
  const ssize_t size = ::readlink(link.c_str(), &path[0], path.size());
  // A result that fills the whole buffer may be cut short, so it is rejected.
  if (size <= 0 || static_cast<std::size_t>(size) >= path.size()) return std::wstring();
  path.resize(static_cast<std::size_t>(size));
  // The link names the file only while that name still holds it (not " (deleted)", not a renamed copy).
  if (path[0] != '/' ||
      !IsFileAt(path, static_cast<std::uint64_t>(held.st_dev), static_cast<std::uint64_t>(held.st_ino))) {
    return std::wstring();
  }
  return Utf8ToWide(path);
}

std::vector<BookmarkAtPlace> TakeBookmarksAtPlaces(FileBookmarkMap& bookmarks) {
  // The bookmarks with a place, newest (largest position) first per place.
  std::map<std::string, std::vector<FileBookmarkMap::iterator>> by_place;
  for (auto it = bookmarks.begin(); it != bookmarks.end(); ++it) {
    // Only values starting with '/' are places; every other bookmark stays in the map untouched.
    if (!it->second.value.empty() && it->second.value[0] == '/') by_place[it->second.value].push_back(it);
  }
  std::vector<BookmarkAtPlace> found;
  for (auto& place : by_place) {
    std::vector<FileBookmarkMap::iterator>& rows = place.second;
    // The stable sort keeps the map's order among rows with equal positions.
    std::stable_sort(rows.begin(), rows.end(), [](FileBookmarkMap::iterator a, FileBookmarkMap::iterator b) {
      return ParseHexField(a->second.sourceId, 34, 16) > ParseHexField(b->second.sourceId, 34, 16);
    });
    std::ifstream bytes(place.first, std::ios_base::binary);
    // When the place cannot be opened, all of its bookmarks stay in the map.
    if (!bytes) continue;
    for (const FileBookmarkMap::iterator& row : rows) {
      if (!HoldsBookmarkedContent(bytes, row->second.sourceId)) continue;
      found.push_back(
          BookmarkAtPlace{Utf8ToWide(place.first), ParseHexField(row->second.sourceId, 34, 16), row->second});
      // Erasing invalidates only this iterator, and the break leaves at once, so at most one row
      // per place is taken and the others remain.
      bookmarks.erase(row);
      break;
    }
  }
  return found;
}
