// Where a followed file is now, against the name it was last known under: the rule by which both file
// collectors follow a file that leaves its name, for another name, another directory or none at all.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "common/flatlog/file_bookmark.h"

enum class FilePlace {
  kAtName,     // the name still holds the file
  kRenamed,    // another name of the same directory holds it: the file is followed under that name
  kOutOfView,  // no name of that directory holds it (moved to another directory, or deleted while still
               // open): it is read to its end through the descriptor held, again while it grows, and let go
               // once it has been quiet for kOutOfViewQuiet
};

// How long a file out of view is read on after it last grew: a writer that still holds a file moved away
// or deleted appends to it until it opens its log again.
constexpr std::chrono::milliseconds kOutOfViewQuiet(1000);

// Whether a file out of view that was read to its end and last grew at `grown` may be let go now.
inline bool MayLetGo(std::chrono::steady_clock::time_point grown, std::chrono::steady_clock::time_point now) {
  return now - grown >= kOutOfViewQuiet;
}

// Where the regular file (device, inode), last known as `name`, is now; for kRenamed, its path in the
// directory of `name` goes to `renamed`. A file whose identity is not known yet (0, 0) counts as at its
// name. A file with no name left (deleted while the follower holds it open) is out of view.
FilePlace LocateFollowedFile(std::uint64_t device, std::uint64_t inode, const std::wstring& name,
                             std::wstring* renamed);

// The path by which the open file is reached now; empty when it has no name left (deleted) or the path
// cannot be told. Where a file out of view was last seen, so that a restart can find it there.
std::wstring CurrentPathOf(int fd);

// A stored bookmark of a file last seen out of view, whose place still holds what was read of it.
struct BookmarkAtPlace {
  std::wstring path;
  std::uint64_t position;
  EventBookmark row;  // as stored: the reader that reads on takes it over
};
// Of the stored bookmarks that carry the place where their file was last seen out of view, one per place
// whose file still holds the content read (head and anchor bytes): the newest such bookmark, taken out of
// the map.
std::vector<BookmarkAtPlace> TakeBookmarksAtPlaces(FileBookmarkMap& bookmarks);

// The path of the regular file (device, inode) in the directory; empty when the directory holds it under
// no name (or cannot be read).
std::wstring FindFileInDirectory(const std::wstring& directory, std::uint64_t device, std::uint64_t inode);
