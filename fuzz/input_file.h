// The file through which a fuzz target hands each input to a reader that takes a path: one per process in
// /tmp, named after the target and the process, and removed when the process exits. A crash ends the
// process without that; libFuzzer keeps the input that caused it among its artifacts.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <fstream>
#include <string>

class FuzzInputFile {
 public:
  FuzzInputFile(const std::string& name, const std::string& extension)
      : path_("/tmp/norvane-fuzz-" + name + "-" + std::to_string(::getpid()) + extension) {}
  ~FuzzInputFile() { std::remove(path_.c_str()); }
  FuzzInputFile(const FuzzInputFile&) = delete;
  FuzzInputFile& operator=(const FuzzInputFile&) = delete;

  const std::string& path() const { return path_; }

  // Replaces the file's content.
  void Write(const void* data, std::size_t size) const {
    std::ofstream out(path_, std::ios::binary | std::ios::trunc);
    out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
  }

 private:
  const std::string path_;
};
