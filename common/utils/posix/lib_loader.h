// A shared library loaded at run time, and the functions resolved in it.
#pragma once

#include <string>
#include <vector>

// Loads a shared library only from the system library directories (/lib, /lib64, /usr/lib, /usr/lib64 and
// their subdirectories), and only a file owned by root and not writable by others. The library is opened by
// the canonical absolute path of that file, never by a bare name through the loader's search path.
// Owns the library's handle and unloads the library when destroyed. Not copyable.
class LibLoader {
 public:
  // A bare file name (no "/") is looked for in those of the loader's search directories that lie in the
  // allowed directories, then in the allowed directories themselves; a path is taken as given. A name with
  // a ".." part is refused. Every failure throws std::runtime_error; a refused file is never opened.
  explicit LibLoader(const char* name);
  // As above with other allowed directories in place of the system ones.
  LibLoader(const char* name, const std::vector<std::string>& allowed_dirs);
  ~LibLoader();
  LibLoader(const LibLoader&) = delete;
  LibLoader& operator=(const LibLoader&) = delete;

  // Resolves a function by name; throws std::runtime_error when it is missing or resolves to null, and then
  // leaves address unchanged.
  void GetFunction(const char* function_name, void*& address) const;
  template <typename Function>
  void GetFunction(const char* function_name, Function*& function) const {
    void* address = nullptr;
    GetFunction(function_name, address);
    function = reinterpret_cast<Function*>(address);
  }

  // The canonical path the library was loaded from.
  const std::string& path() const { return path_; }

 private:
  std::string name_;
  std::string path_;
  void* handle_ = nullptr;
};
