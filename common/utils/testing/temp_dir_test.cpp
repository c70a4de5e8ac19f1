#include "common/utils/testing/temp_dir.h"

#include <gtest/gtest.h>

#include <boost/filesystem/operations.hpp>
#include <memory>

namespace fs = boost::filesystem;
using testing_util::ReadFile;
using testing_util::TempDir;
using testing_util::WriteFile;

namespace {

// Test runs leave nothing behind: the directory goes with its whole tree, directories that the test made
// unreadable or unwritable included, but nothing that a link in it points to.
TEST(TempDirTest, RemovesItsTreeButNothingOutsideWhenItGoes) {
  const TempDir outside;
  WriteFile(outside / "kept", "kept");
  for (const bool in_parent : {false, true}) {
    SCOPED_TRACE(in_parent ? "in a parent of its own" : "in the temporary directory");
    fs::path path;
    {
      const std::unique_ptr<TempDir> dir(in_parent ? new TempDir(outside.path()) : new TempDir());
      path = dir->path();
      EXPECT_EQ(in_parent ? outside.path() : fs::temp_directory_path(), path.parent_path());
      ASSERT_TRUE(fs::is_directory(path));
      fs::create_directories(*dir / "a" / "b");
      WriteFile(*dir / "a" / "b" / "file", "x");
      fs::create_directories(*dir / "locked" / "inner");
      WriteFile(*dir / "locked" / "inner" / "file", "x");
      fs::permissions(*dir / "locked" / "inner", fs::owner_read);
      fs::permissions(*dir / "locked", fs::no_perms);
      fs::create_directory_symlink(outside.path(), *dir / "link");
    }
    EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
    EXPECT_EQ("kept", ReadFile(outside / "kept"));
  }
}

}  // namespace
