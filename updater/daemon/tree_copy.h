// Copying directory trees for the updater's backup and rollback, which run as root over directories that
// the agent's user can write to.
#pragma once

#include <string>
#include <vector>

namespace Updater {

// Makes `destination` hold every entry of `source`: directories are created (or kept), and every regular
// file and symbolic link is written anew, whatever the destination held. Nothing is ever followed: a
// symbolic link is copied as a link, in the source and in the destination a link never leads the copy
// elsewhere (a link or file standing where a directory or file belongs is replaced), and every step works
// relative to an open directory, so a path swapped during the copy cannot redirect it. Owners, groups and
// permission bits are kept. Sockets, pipes and devices are skipped. Entries of the destination that the
// source lacks are left alone. Creates `destination` (mode 0700 until its own mode is copied) when missing.
// Throws std::runtime_error naming the path and the system's reason on the first failure.
void CopyTree(const std::string& source, const std::string& destination);

// Makes `destination` equal to `source`: as CopyTree, after first removing every entry of `destination`
// that `source` lacks (SQLite's "-journal", "-wal" and "-shm" files before anything else). The entries named
// in `keep` directly inside `destination` are neither removed nor replaced. Throws as CopyTree does.
void RestoreTree(const std::string& source, const std::string& destination,
                 const std::vector<std::string>& keep);

// Makes sure `path` is a directory that only the calling user can enter: creates it with mode 0700 when
// missing, and refuses (std::runtime_error) anything else: a link, a non-directory, another owner, or any
// group or other permission.
void EnsurePrivateDirectory(const std::string& path);

}  // namespace Updater
