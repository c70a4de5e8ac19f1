// Test helper: a unique temporary directory, removed with its content when the object goes (also when an
// assertion ends the test early), in the system's temporary directory or in `parent`.
#pragma once

#include <boost/filesystem/path.hpp>
#include <string>

namespace testing_util {

class TempDir {
 public:
  TempDir();
  explicit TempDir(const boost::filesystem::path& parent);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const boost::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }
  boost::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  boost::filesystem::path path_;
};

// Writes content to path (created or truncated); reads a whole file.
void WriteFile(const boost::filesystem::path& path, const std::string& content);
std::string ReadFile(const boost::filesystem::path& path);

}  // namespace testing_util
