// Test helpers: a scoped time zone and running a shell command for its output.
#pragma once

#include <string>

namespace testing_util {

// Sets TZ for the life of the object.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz);
  ~ScopedTimeZone();
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  std::string old_;
  bool had_ = false;
};

// Runs a fixed command text through the shell; returns its standard output and stores the wait status.
std::string RunCommandOutput(const std::string& command, int* status);

}  // namespace testing_util
