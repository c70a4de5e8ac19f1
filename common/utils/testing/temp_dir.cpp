/*
 * Creates a uniquely named directory under a parent and removes its whole tree on destruction.
 * Also provides whole-file write and read helpers that throw std::runtime_error when the file
 * cannot be opened.
 */
#include "common/utils/testing/temp_dir.h"

#include <boost/filesystem/operations.hpp>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace testing_util {

TempDir::TempDir() : TempDir(boost::filesystem::temp_directory_path()) {}

TempDir::TempDir(const boost::filesystem::path& parent)
    : path_(parent / boost::filesystem::unique_path("norvane-test-%%%%-%%%%-%%%%")) {
  boost::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
  // Errors go into ec instead of being thrown, because a destructor must not throw; a failed step
  // leaves part of the tree behind.
  boost::system::error_code ec;
  // Tests may leave read-only directories behind; make them writable so the tree can go.
  for (boost::filesystem::recursive_directory_iterator it(path_, ec), end; !ec && it != end;
       it.increment(ec)) {
    // symlink_status looks at the entry itself, so a link to a directory elsewhere is not given
    // new permissions.
    if (it->symlink_status(ec).type() == boost::filesystem::directory_file) {
      // add_perms keeps the existing bits and adds owner read, write and search, which removal
      // needs in order to list and delete entries inside.
      boost::filesystem::permissions(it->path(), boost::filesystem::add_perms | boost::filesystem::owner_all,
                                     ec);
    }
  }
  boost::filesystem::remove_all(path_, ec);
}

void WriteFile(const boost::filesystem::path& path, const std::string& content) {
  std::ofstream out(path.string(), std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + path.string());
  out << content;
}

std::string ReadFile(const boost::filesystem::path& path) {
  std::ifstream in(path.string(), std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace testing_util
