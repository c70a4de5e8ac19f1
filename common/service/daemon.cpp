#include "common/service/daemon.h"

#include <unistd.h>

#include <boost/filesystem/operations.hpp>
#include <stdexcept>

#include "common/service/posix/directory_walk.h"
#include "common/utils/command_line.h"
#include "common/utils/fs_util.h"
#include "common/utils/logger.h"

namespace {

// mkdir -p; run as root, without following a link that another user could have planted on the way (the
// agent's log directory may lie in its data directory, which belongs to the agent's user).
void CreateDirectory(const std::string& path) {
  if (::geteuid() != 0) {
    boost::filesystem::create_directories(path);
    return;
  }
  ::close(OpenDirectoryWithoutForeignLinks(path, true));
}

// A relative directory names a place under the directory the program was started from. The daemon runner
// changes to "/" once the daemon is initialised, so the directory is made absolute first.
std::string AbsoluteDirectory(const std::string& path) {
  if (path.empty() || path[0] == '/') return path;
  boost::system::error_code error;
  const boost::filesystem::path start = boost::filesystem::current_path(error);
  if (error) {
    throw std::runtime_error("Cannot resolve the relative directory " + path +
                             ": the working directory cannot be read: " + error.message());
  }
  return (start / path).string();
}

}  // namespace

Daemon::Daemon(const std::string& data_dir, const std::string& log_dir)
    : log_dir_(log_dir), data_dir_(data_dir), program_name_(GetExecutableName()) {}

Daemon::~Daemon() { Logger::Shutdown(); }

void Daemon::Init(int argc, const char* const* argv) {
  try {
    CommandLineArgs::Parse(argc, argv);
    if (CommandLineArgs::IsSet("datadir")) data_dir_ = CommandLineArgs::GetValue("datadir", 0);
    if (CommandLineArgs::IsSet("logdir")) log_dir_ = CommandLineArgs::GetValue("logdir", 0);
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("Invalid start parameters: ") + e.what());
  }
  data_dir_ = AbsoluteDirectory(data_dir_);
  log_dir_ = AbsoluteDirectory(log_dir_);

  CreateDirectory(data_dir_);
  CreateDirectory(log_dir_);

  try {
    Prepare();
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("Preparing failed during daemon initialization: ") + e.what());
  }

  Logger::Init(log_dir_, program_name_, LogFileCollector());
}
