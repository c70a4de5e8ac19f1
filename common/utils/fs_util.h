// File-system operations shared by the programs: copying and removing directory trees, listing matching
// files, path prefixes and the running program's name. Stateless; callable from any thread.
#pragma once

#include <boost/filesystem/path.hpp>
#include <boost/regex.hpp>
#include <cstdint>
#include <string>
#include <vector>

// Copies the tree under source into destination, creating destination (with source's attributes) when
// missing. A file is copied unless the destination already holds one with identical content; symbolic
// links are copied as the files they point to. Returns true on completion. Throws std::runtime_error
// when source does not exist or a directory would replace a non-directory destination, and
// boost::filesystem::filesystem_error when source is not a directory (before destination is touched)
// or a file-system call fails.
bool CopyDirectoryRecursive(const boost::filesystem::path& source,
                            const boost::filesystem::path& destination);

// Removes a file, a symbolic link or a whole tree, giving each entry owner write permission just before
// removing it. A symbolic link is removed itself: its target is neither entered nor changed. Returns
// false for an empty or missing path. Throws boost::filesystem::filesystem_error when a permission
// change or removal fails.
bool RemoveAllForced(const boost::filesystem::path& path);

// Appends to files every regular file (following links) directly in directory whose file name fully
// matches pattern, and stores the sum of their sizes in *total when total is given. Returns false when
// the listing or a status or size query fails (files keeps what was appended; *total is not written).
bool FindMatchingFiles(const boost::filesystem::path& directory, const boost::regex& pattern,
                       std::vector<boost::filesystem::path>& files, std::uint64_t* total = nullptr);

// True when every element of prefix equals the element of path at the same position.
bool IsPathPrefix(const boost::filesystem::path& prefix, const boost::filesystem::path& path);

// The target of /proc/self/exe; empty (and the reason logged) when it cannot be read.
std::wstring GetExecutablePath();

// The file name of GetExecutablePath without its extension; empty when the path cannot be read.
std::wstring GetExecutableName();
