// Runs a Daemon as a detached background process, with a start-up lock, a pid file and a handshake that
// lets the starting process learn whether the daemon came up.
#pragma once

#include <chrono>
#include <string>

class Daemon;

// Where the runner keeps its files; the defaults are the system's own places.
struct DaemonRunnerOptions {
  // The start-up lock "<lock_dir>/<program>", or "<fallback_lock_dir>/<program>" when the first cannot
  // be locked.
  std::string lock_dir = "/var/lock/subsys";
  std::string fallback_lock_dir = "/var/lock";
  // Holds "<program>.pid" of every program run this way; created without following a link at its own
  // name, with mode 0755 and owned by the starting user (not "--user"), so that only that user can replace
  // a pid file in it. A daemon that switched to another user cannot remove its pid file when it stops.
  std::string pid_dir = "/var/run/norvane";
  // How long the starting process waits for the daemon to report that it started.
  std::chrono::milliseconds start_timeout{30000};
};

// Forks. The starting process waits until the daemon process has started (exit code 0) or failed (exit
// code 1, "Error: ..." on standard output, where the daemon process also writes why it failed, up to the
// moment it releases the starting process) and never returns. The daemon process writes and locks the pid
// file, calls daemon->Init, detaches from the terminal and session, calls daemon->Start, releases the
// starting process, waits for SIGTERM, calls daemon->Stop, removes the pid file (see pid_dir) and returns 0;
// a failure after detaching ends it with code 1 and a system log entry. Call it from the main thread before
// any other thread exists. The daemon must outlive the call.
int RunAsDaemon(Daemon* daemon, int argc, const char* const* argv,
                const DaemonRunnerOptions& options = DaemonRunnerOptions());
