// Where a followed file is now, against the name it was last known under: the rule by which both file
// collectors follow a file that leaves its name while it still has one.
#pragma once

#include <cstdint>
#include <string>

enum class FilePlace {
  kAtName,     // the name still holds the file
  kRenamed,    // another name of the same directory holds it: the file is followed under that name
  kOutOfView,  // no name of that directory holds it (moved to another directory): it is read to its end
               // through the descriptor held, again while it grows, and let go once it has been quiet
};

// Where the regular file (device, inode), last known as `name`, is now; for kRenamed, its path in the
// directory of `name` goes to `renamed`. A file whose identity is not known yet (0, 0) counts as at its
// name. A file with no name left (deleted) is the follower's to tell: here it counts as out of view.
FilePlace LocateFollowedFile(std::uint64_t device, std::uint64_t inode, const std::wstring& name,
                             std::wstring* renamed);

// The path of the regular file (device, inode) in the directory; empty when the directory holds it under
// no name (or cannot be read).
std::wstring FindFileInDirectory(const std::wstring& directory, std::uint64_t device, std::uint64_t inode);
