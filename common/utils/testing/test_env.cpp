/*
 * Changes TZ for a scope and restores it afterwards, and captures a shell command's standard
 * output through popen.
 */
#include "common/utils/testing/test_env.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace testing_util {

ScopedTimeZone::ScopedTimeZone(const char* tz) {
  if (const char* old = std::getenv("TZ")) {
    old_ = old;
    had_ = true;
  }
  setenv("TZ", tz, 1);
  // tzset re-reads TZ now, so later local-time conversions use the new zone.
  tzset();
}

ScopedTimeZone::~ScopedTimeZone() {
  if (had_) {
    setenv("TZ", old_.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

std::string RunCommandOutput(const std::string& command, int* status) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    *status = -1;
    return out;
  }
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof(buf), pipe)) > 0) out.append(buf, n);
  *status = pclose(pipe);
  return out;
}

}  // namespace testing_util
