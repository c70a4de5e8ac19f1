// Test helper: collects the log statements made while it lives, as UTF-8 text without the location.
#pragma once

#include <boost/shared_ptr.hpp>
#include <mutex>
#include <string>
#include <vector>

#include "common/utils/logger.h"

namespace testing_util {

struct CapturedLine {
  int level;
  std::string message;  // without the location column
  std::string suffix;
};

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<CapturedLine> Lines() const;
  // True when a captured message contains text.
  bool Contains(const std::string& text) const;
  std::size_t Count(const std::string& text) const;
  void Clear();

  class Backend;

 private:
  boost::shared_ptr<void> sink_;
  boost::shared_ptr<Backend> backend_;
};

// Debug level 1 for the test's duration: the debug messages are written and the rate limiters, which act
// only at level 0, let every message through.
class DebugLevel {
 public:
  DebugLevel() : saved_(Logger::GetLevel()) { Logger::SetLevel(1); }
  ~DebugLevel() { Logger::SetLevel(saved_); }
  DebugLevel(const DebugLevel&) = delete;
  DebugLevel& operator=(const DebugLevel&) = delete;

 private:
  unsigned saved_;
};

}  // namespace testing_util
