// The base of the two long-running programs, the agent and the updater.
#pragma once

#include <string>

#include "common/utils/logger.h"

// Holds the data and log directories and the program name, turns the command line into the directories,
// creates them, runs the derived daemon's preparation hook and starts the program's log. The drivers (the
// console loop and the daemon runner) call Init once, then Start, and at the end Stop, all from the
// program's main thread. The destructor shuts the log down, so a daemon is deleted only after everything
// that logs has stopped.
class Daemon {
 public:
  Daemon(const std::string& data_dir, const std::string& log_dir);
  virtual ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  virtual void Start() = 0;
  virtual void Stop() = 0;

  // Reads "--datadir" and "--logdir", makes a relative directory absolute against the working directory
  // (the one the program was started from), creates both directories (as root, without following a link
  // that another user could have planted on the way; missing parents with mode 0755), calls Prepare and
  // starts the log with LogFileCollector.
  // Throws std::runtime_error "Invalid start parameters: ..." for a bad command line and "Preparing failed
  // during daemon initialization: ..." when Prepare throws; file-system and logger errors pass unchanged.
  virtual void Init(int argc, const char* const* argv);

  // Runs after the directories exist and before the log starts (for example to switch the user, so that
  // the log files belong to it). Empty here.
  virtual void Prepare() {}

  const std::string& GetDataDir() const { return data_dir_; }
  const std::string& GetLogDir() const { return log_dir_; }
  // The executable's file name without directory and extension; it names the log files.
  const std::wstring& GetProgramName() const { return program_name_; }

 protected:
  // The collector that Init gives the log for each file it closes at rotation. None here: the log's own
  // keeps the rotated files as they are and deletes the oldest.
  virtual Logger::CollectorFactory LogFileCollector() const { return Logger::CollectorFactory(); }

 private:
  std::string log_dir_;
  std::string data_dir_;
  std::wstring program_name_;
};
