// The process-wide store of the command line: options written "--name" followed by their values.
#pragma once

#include <cstddef>
#include <string>

// Filled once by the main thread before other threads start, then only read; not locked.
class CommandLineArgs {
 public:
  // Replaces the store with the options of argv (argv[0] is the program path). Throws std::runtime_error
  // on bad syntax and then leaves the store as it was.
  static void Parse(int argc, const char* const* argv);

  static bool IsSet(const std::string& name);
  // Throws std::runtime_error when the option was not given.
  static bool HasValue(const std::string& name);
  // Throws std::runtime_error when the option was not given or has no value at `index`.
  static std::string GetValue(const std::string& name, std::size_t index = 0);
};
