/*
 * Exercises the file-system helpers inside temporary directories. Hard links serve as witnesses: a
 * second name for a file shows whether a copy replaced it and what mode a removal gave it. The
 * copy tests share a fixture tree of three files at three depths.
 */
#include "common/utils/fs_util.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/filesystem/operations.hpp>
#include <stdexcept>

#include "common/utils/testing/temp_dir.h"
#include "common/utils/text_conv.h"

namespace fs = boost::filesystem;
using testing_util::ReadFile;
using testing_util::TempDir;
using testing_util::WriteFile;

namespace {

// lstat does not follow links, so these helpers report on the name itself. A failing call is
// recorded as a test failure, and the helper then reads the zeroed struct.
nlink_t LinkCount(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_nlink;
}

mode_t Mode(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  // Keeps the permission and set-id bits and drops the file-type bits.
  return st.st_mode & 07777;
}

class CopyDirectoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(source_ / "sub" / "deeper");
    WriteFile(source_ / "a.txt", "alpha");
    WriteFile(source_ / "sub" / "b.txt", "bravo");
    WriteFile(source_ / "sub" / "deeper" / "c.txt", "charlie");
  }

  TempDir dir_;
  // These are declared after dir_, so dir_ is built first and these paths can use it.
  const fs::path source_ = dir_ / "source";
  const fs::path destination_ = dir_ / "destination";
};

}  // namespace

TEST_F(CopyDirectoryTest, CopiesTreeAndThenOnlyChangedFiles) {
  fs::create_directory(destination_);
  ASSERT_TRUE(CopyDirectoryRecursive(source_, destination_));
  EXPECT_EQ(ReadFile(destination_ / "a.txt"), "alpha");
  EXPECT_EQ(ReadFile(destination_ / "sub" / "b.txt"), "bravo");
  EXPECT_EQ(ReadFile(destination_ / "sub" / "deeper" / "c.txt"), "charlie");

  // A copy replaces the target file: a second name of a file that was left alone still refers to it.
  const fs::path witnesses = dir_ / "witnesses";
  fs::create_directory(witnesses);
  for (const char* name : {"a.txt", "b.txt", "c.txt"}) {
    const fs::path target = name[0] == 'a'   ? destination_ / name
                            : name[0] == 'b' ? destination_ / "sub" / name
                                             : destination_ / "sub" / "deeper" / name;
    fs::create_hard_link(target, witnesses / name);
  }
  // Nothing changed, so no file is replaced and each keeps both of its links.
  ASSERT_TRUE(CopyDirectoryRecursive(source_, destination_));
  EXPECT_EQ(LinkCount(destination_ / "a.txt"), 2u);
  EXPECT_EQ(LinkCount(destination_ / "sub" / "b.txt"), 2u);
  EXPECT_EQ(LinkCount(destination_ / "sub" / "deeper" / "c.txt"), 2u);

  // "BRAVO" has the same size as "bravo", so only the byte comparison sees this change. The change
  // to c.txt also changes its size.
  WriteFile(source_ / "sub" / "b.txt", "BRAVO");  // same size, new content
  WriteFile(source_ / "sub" / "deeper" / "c.txt", "charlie, longer");
  ASSERT_TRUE(CopyDirectoryRecursive(source_, destination_));
  EXPECT_EQ(ReadFile(destination_ / "sub" / "b.txt"), "BRAVO");
  EXPECT_EQ(ReadFile(destination_ / "sub" / "deeper" / "c.txt"), "charlie, longer");
  EXPECT_EQ(LinkCount(destination_ / "a.txt"), 2u);
  // The old b.txt was removed and a new file was written, so its witness still holds "bravo".
  EXPECT_EQ(ReadFile(witnesses / "b.txt"), "bravo");
}

TEST_F(CopyDirectoryTest, CreatesMissingDestinationWithSourceAttributes) {
  // copy_directory gives the missing destination the source's attributes, so the 0750 mode appears
  // on it.
  fs::permissions(source_, fs::perms(0750));
  ASSERT_TRUE(CopyDirectoryRecursive(source_, destination_));
  EXPECT_EQ(Mode(destination_), 0750u);
  EXPECT_EQ(ReadFile(destination_ / "sub" / "deeper" / "c.txt"), "charlie");
}

TEST_F(CopyDirectoryTest, FileLinksAreCopiedAsFilesAndDirectoryLinksAreNotEntered) {
  WriteFile(dir_ / "outside.txt", "outside");
  fs::create_symlink(dir_ / "outside.txt", source_ / "file-link");
  ASSERT_TRUE(CopyDirectoryRecursive(source_, destination_));
  // The link is read through, which leaves a regular file holding the target's content.
  EXPECT_FALSE(fs::is_symlink(destination_ / "file-link"));
  EXPECT_EQ(ReadFile(destination_ / "file-link"), "outside");

  // Handed to the file copy, which refuses a directory.
  fs::create_directory(dir_ / "outside-dir");
  WriteFile(dir_ / "outside-dir" / "x.txt", "x");
  fs::create_directory_symlink(dir_ / "outside-dir", source_ / "dir-link");
  // status() sees the directory behind the link, but the symlink check keeps recursion out. As a
  // result, copy_file receives the link and throws.
  EXPECT_THROW(CopyDirectoryRecursive(source_, destination_), fs::filesystem_error);
  EXPECT_FALSE(fs::exists(destination_ / "dir-link" / "x.txt"));
}

TEST_F(CopyDirectoryTest, Errors) {
  try {
    CopyDirectoryRecursive(dir_ / "missing", destination_);
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "Source path " + (dir_ / "missing").string() + " does not exist");
  }

  // The destination now exists as a file, and a directory may not replace it.
  WriteFile(destination_, "a file");
  try {
    CopyDirectoryRecursive(source_, destination_);
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "Cannot overwrite non-directory '" + destination_.string() +
                                         "' with directory '" + source_.string() + "'");
  }

  // A source that is no directory fails before the destination is touched.
  EXPECT_THROW(CopyDirectoryRecursive(source_ / "a.txt", destination_), fs::filesystem_error);
  EXPECT_EQ(ReadFile(destination_), "a file");
}

TEST(RemoveAllForcedTest, RemovesReadOnlyTreeGivingOnlyTheOwnerWrite) {
  TempDir dir;
  const fs::path tree = dir / "tree";
  fs::create_directories(tree / "sub");
  WriteFile(tree / "sub" / "read-only.txt", "r");
  fs::permissions(tree / "sub" / "read-only.txt", fs::perms(0444));
  // A second name of the same file shows what happened to its permissions.
  fs::create_hard_link(tree / "sub" / "read-only.txt", dir / "witness");
  // 0555 plus owner write gives 0755, so the sub directory stays writable and its entry can be
  // removed.
  fs::permissions(tree / "sub", fs::perms(0555) | fs::owner_write);

  EXPECT_TRUE(RemoveAllForced(tree));
  EXPECT_FALSE(fs::exists(tree));
  // 0444 plus owner write is 0644. The file gained write permission just before removal, and the
  // witness still shows that mode.
  EXPECT_EQ(Mode(dir / "witness"), 0644u);
}

TEST(RemoveAllForcedTest, LinksAreRemovedWithoutTouchingTheirTargets) {
  TempDir dir;
  const fs::path tree = dir / "tree";
  fs::create_directories(tree);
  fs::create_directory(dir / "outside");
  WriteFile(dir / "outside" / "keep.txt", "keep");
  fs::permissions(dir / "outside" / "keep.txt", fs::perms(0444));
  // The target directory and file are read-only. The checks below show that neither was made
  // writable or emptied.
  fs::permissions(dir / "outside", fs::perms(0555));
  fs::create_directory_symlink(dir / "outside", tree / "dir-link");
  fs::create_symlink(dir / "outside" / "keep.txt", tree / "file-link");
  // A link whose target is missing is still removed, because the link itself is examined.
  fs::create_symlink(dir / "nowhere", tree / "dangling");

  EXPECT_TRUE(RemoveAllForced(tree));
  EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
  EXPECT_EQ(ReadFile(dir / "outside" / "keep.txt"), "keep");
  EXPECT_EQ(Mode(dir / "outside" / "keep.txt"), 0444u);
  EXPECT_EQ(Mode(dir / "outside"), 0555u);

  // A link given as the top path is removed on its own, and the directory it points to is not
  // entered.
  fs::create_symlink(dir / "outside", dir / "top-link");
  EXPECT_TRUE(RemoveAllForced(dir / "top-link"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "top-link")));
  EXPECT_TRUE(fs::exists(dir / "outside" / "keep.txt"));
}

TEST(RemoveAllForcedTest, MissingPathAndSingleFile) {
  TempDir dir;
  EXPECT_FALSE(RemoveAllForced(fs::path()));
  EXPECT_FALSE(RemoveAllForced(dir / "missing"));

  const fs::path single = dir / "single.txt";
  WriteFile(single, "x");
  EXPECT_TRUE(RemoveAllForced(single));
  EXPECT_FALSE(fs::exists(single));
}

// Write permission is added to a directory only after its entries are gone.
TEST(RemoveAllForcedTest, EntriesOfLockedDirectoryCannotGo) {
  // root can remove entries from a directory without write permission, so the expected throw would
  // not happen.
  if (::geteuid() == 0) GTEST_SKIP() << "root ignores directory permissions";
  TempDir dir;
  fs::create_directories(dir / "locked");
  WriteFile(dir / "locked" / "f.txt", "f");
  fs::permissions(dir / "locked", fs::perms(0555));
  EXPECT_THROW(RemoveAllForced(dir / "locked"), fs::filesystem_error);
  EXPECT_TRUE(fs::exists(dir / "locked" / "f.txt"));
}

TEST(FindMatchingFilesTest, ListsWholeNameMatchesAndSumsTheirSizes) {
  TempDir dir;
  WriteFile(dir / "norvane_2024-01-01_00.log.zip", "12345");
  WriteFile(dir / "norvane_2024-01-02_01.log.zip", "123");
  // Both names are rejected because the expression must match the whole name: one has a trailing
  // ".tmp" and the other a leading 'x'.
  WriteFile(dir / "norvane_2024-01-02_01.log.zip.tmp", "1234567");
  WriteFile(dir / "xnorvane_2024-01-02_01.log.zip", "1234567");
  WriteFile(dir / "norvane_2024-01-03_00.log", "1234567");
  // A directory with a matching name, and the matching file inside it, are both left out. Only
  // regular files directly in the directory count.
  fs::create_directory(dir / "norvane_2024-01-04_00.log.zip");
  WriteFile(dir / "norvane_2024-01-04_00.log.zip" / "norvane_2024-01-05_00.log.zip", "1234567");
  // The link is followed, so it counts with its target's 5 bytes.
  fs::create_symlink(dir / "norvane_2024-01-01_00.log.zip", dir / "norvane_2024-01-06_00.log.zip");

  const boost::regex pattern("norvane_\\d{4}-\\d{2}-\\d{2}_\\d{2,}\\.log\\.zip");
  // Entries already in the vector stay, because results are appended. total starts at 99 to show
  // that it is overwritten.
  std::vector<fs::path> files{dir / "already-there"};
  std::uint64_t total = 99;
  ASSERT_TRUE(FindMatchingFiles(dir.path(), pattern, files, &total));
  // Sorted because directory listing order is unspecified.
  std::sort(files.begin(), files.end());
  const std::vector<fs::path> expected{dir / "already-there", dir / "norvane_2024-01-01_00.log.zip",
                                       dir / "norvane_2024-01-02_01.log.zip",
                                       dir / "norvane_2024-01-06_00.log.zip"};
  EXPECT_EQ(files, expected);
  // 5 + 3 + 5 = 13: the two matching files plus the link's target.
  EXPECT_EQ(total, 5u + 3u + 5u);
}

TEST(FindMatchingFilesTest, EmptyAndMissingDirectories) {
  TempDir dir;
  const boost::regex pattern(".*");
  std::vector<fs::path> files;
  std::uint64_t total = 99;
  EXPECT_TRUE(FindMatchingFiles(dir.path(), pattern, files, &total));
  EXPECT_TRUE(files.empty());
  EXPECT_EQ(total, 0u);

  total = 99;
  EXPECT_FALSE(FindMatchingFiles(dir / "missing", pattern, files, &total));
  // A failure leaves total unchanged.
  EXPECT_EQ(total, 99u);
  EXPECT_TRUE(FindMatchingFiles(dir.path(), pattern, files));
}

TEST(IsPathPrefixTest, ComparesElements) {
  struct Case {
    const char* prefix;
    const char* path;
    bool expected;
  } cases[] = {
      {"/var/lib", "/var/lib/x", true},  {"/var/lib", "/var/library", false},
      {"/var/lib", "/var/lib", true},    {"/var/lib/x/", "/var/lib/x/y", false},
      {"/var/lib/x", "/var/lib", false}, {"", "/var", true},
      {"var/lib", "/var/lib", false},    {"/", "/var", true},
  };
  // Elements are compared whole, so "lib" differs from "library". An empty prefix matches anything
  // because the loop never runs. A leading "/" is an element of its own, so "var/lib" is no prefix
  // of "/var/lib". A trailing '/' adds one more element, which "y" does not equal.
  for (const Case& c : cases)
    EXPECT_EQ(IsPathPrefix(c.prefix, c.path), c.expected) << c.prefix << " " << c.path;
}

TEST(ExecutableTest, NamesTheRunningProgram) {
  const fs::path self = fs::read_symlink("/proc/self/exe");
  EXPECT_EQ(WideToUtf8(GetExecutablePath()), self.string());
  // The stem of the test program's own file name.
  EXPECT_EQ(WideToUtf8(GetExecutableName()), "common_utils_test");
}
