/*
 * Tests LibLoader against libsystemd.so.0 as installed. Each fixture copies the system's file into
 * a temporary lib directory with mode 0644. The copy serves as a library outside the system
 * directories that must be refused, or, with that directory passed as allowed, as a file whose
 * owner and mode alone decide. Whether a file was opened is read from /proc/self/maps.
 */
#include "common/utils/posix/lib_loader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <fstream>
#include <stdexcept>
#include <string>

#include "common/utils/testing/temp_dir.h"

namespace fs = boost::filesystem;
using testing::HasSubstr;
using testing::StartsWith;
using testing_util::TempDir;

namespace {

const char kLibrary[] = "libsystemd.so.0";

// The message of the runtime error that constructing a loader throws; empty when it succeeds.
std::string LoadError(const std::string& name, const std::vector<std::string>* allowed = nullptr) {
  try {
    if (allowed) {
      LibLoader loader(name.c_str(), *allowed);
    } else {
      LibLoader loader(name.c_str());
    }
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return std::string();
}

// True when the process has the file mapped, i.e. the loader opened it.
bool IsMapped(const fs::path& path) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    if (line.find(path.string()) != std::string::npos) return true;
  }
  return false;
}

class LibLoaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Loading by bare name proves the library is present and yields the canonical system path to
    // copy from.
    system_copy_ = LibLoader(kLibrary).path();
    copy_ = dir_ / "lib" / kLibrary;
    fs::create_directories(copy_.parent_path());
    fs::copy_file(system_copy_, copy_);
    // Owner read and write, group and others read only, so the others-write check passes until a
    // test adds that bit.
    fs::permissions(copy_, fs::owner_read | fs::owner_write | fs::group_read | fs::others_read);
  }

  TempDir dir_;
  std::string system_copy_;
  fs::path copy_;
};

}  // namespace

TEST_F(LibLoaderTest, LoadsSystemLibraryByBareNameAndResolvesFunctions) {
  LibLoader loader(kLibrary);
  EXPECT_THAT(loader.path(), testing::AnyOf(StartsWith("/usr/lib/"), StartsWith("/lib/"),
                                            StartsWith("/usr/lib64/"), StartsWith("/lib64/")));
  EXPECT_EQ(loader.path(), fs::canonical(loader.path()).string());
  EXPECT_TRUE(IsMapped(loader.path()));

  int (*open_journal)(void**, int) = nullptr;
  loader.GetFunction("sd_journal_open", open_journal);
  EXPECT_NE(nullptr, open_journal);

  // A non-null sentinel shows that a failed lookup leaves the output untouched.
  void* missing = reinterpret_cast<void*>(0x1);
  try {
    loader.GetFunction("sd_no_such_function", missing);
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_THAT(e.what(), StartsWith("Cannot find function 'sd_no_such_function' in shared library "
                                     "'libsystemd.so.0'. "));
  }
  EXPECT_EQ(reinterpret_cast<void*>(0x1), missing);

  // The same library named by a path: the soname link in the system directory.
  LibLoader by_path((fs::path(loader.path()).parent_path() / kLibrary).c_str());
  EXPECT_EQ(loader.path(), by_path.path());
}

TEST_F(LibLoaderTest, RefusesPathsOutsideSystemDirectoriesWithoutOpeningThem) {
  fs::path link = dir_ / "link.so";
  fs::create_symlink(copy_, link);
  const std::string unexpected =
      " from unexpected directory.. For security reason the agent may load shared library "
      "only located within the following direcories: /lib, /lib64, /usr/lib and /usr/lib64";
  const std::string system_dir = fs::path(system_copy_).parent_path().string();
  struct Case {
    std::string name;
    std::string error;
  } cases[] = {
      {copy_.string(), "dlopen() function loaded shared library " + copy_.string() + unexpected},
      // A link is judged by the file it leads to.
      {link.string(), "dlopen() function loaded shared library " + copy_.string() + unexpected},
      // A name with ".." is refused even where it would lead into a system directory.
      {"/usr/lib/../.." + copy_.string(), "Cannot load shared library /usr/lib/../.." + copy_.string() +
                                              ". A \"..\" part is not allowed in its name"},
      {system_dir + "/../" + fs::path(system_dir).filename().string() + "/" + kLibrary,
       "Cannot load shared library " + system_dir + "/../"},
      {"/usrlib/x.so", "Cannot load shared library /usrlib/x.so. No such file or directory"},
      {"libnorvane-no-such-library.so.0",
       "Cannot load shared library libnorvane-no-such-library.so.0. Not found in the system library "
       "directories"},
  };
  for (const auto& c : cases) EXPECT_THAT(LoadError(c.name), StartsWith(c.error)) << c.name;
  // None of the refused names may have been mapped, including the link that leads to the copy.
  EXPECT_FALSE(IsMapped(copy_));
}

TEST_F(LibLoaderTest, ChecksOwnerAndPermissionsOfTheFile) {
  // With the copy's directory allowed, only the file's owner and mode decide.
  const std::vector<std::string> allowed = {(dir_ / "lib").string()};
  // Without root the copy belongs to the test's user, so only the owner refusal can be checked.
  if (::geteuid() != 0) {
    EXPECT_THAT(LoadError(copy_.string(), &allowed), HasSubstr(": it is not owned by root"));
    GTEST_SKIP() << "the remaining cases need a file owned by root";
  }
  fs::permissions(copy_, fs::others_write | fs::add_perms);
  EXPECT_THAT(
      LoadError(copy_.string(), &allowed),
      StartsWith("Refusing to load shared library " + copy_.string() + ": it is writable by others."));
  fs::permissions(copy_, fs::others_write | fs::remove_perms);
  // Hands the file to a non-root user and group so that the owner check refuses it.
  ASSERT_EQ(0, ::chown(copy_.c_str(), 65534, 65534));
  EXPECT_THAT(LoadError(copy_.string(), &allowed), HasSubstr(": it is not owned by root."));
  EXPECT_FALSE(IsMapped(copy_));

  ASSERT_EQ(0, ::chown(copy_.c_str(), 0, 0));
  // Search directories outside the allowed list are skipped, so the bare name resolves to the copy
  // in the temporary lib directory.
  LibLoader loader(kLibrary, allowed);  // the bare name is found in the allowed directory
  EXPECT_EQ(copy_.string(), loader.path());
  EXPECT_TRUE(IsMapped(copy_));
}
