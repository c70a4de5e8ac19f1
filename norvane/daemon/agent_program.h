// The agent program: its command line, the console driver and the registration of the collector
// factories. main only builds an AgentProgramSetup and calls AgentMain.
#pragma once

#include <boost/filesystem/path.hpp>
#include <functional>
#include <string>

#include "common/core/collector.h"
#include "norvane/daemon/agent_daemon.h"

class Daemon;

// The collector factories the program can make, by kind; an empty maker means that kind is not built
// into this program (logged once at registration).
struct CollectorFactoryMakers {
  // The file collector with several directories or a wildcard path (feature "Globbing" on).
  std::function<boost::shared_ptr<EventCollectorFactory>()> fileLogEx;
  // The file collector with one directory (feature "Globbing" off).
  std::function<boost::shared_ptr<EventCollectorFactory>()> fileLog;
  // The script collector, given the script base directory (feature "ScriptedInput" on).
  std::function<boost::shared_ptr<EventCollectorFactory>(const std::string& scriptDir)> scriptLog;
  // The journal collector (always).
  std::function<boost::shared_ptr<EventCollectorFactory>()> journald;
};

// What the program plugs into the agent daemon.
struct AgentProgramSetup {
  CollectorFactoryMakers collectors;
  // The transports and the update helper; the timings keep their defaults.
  AgentDaemonOptions daemonOptions;
  // The feature flags (the process-wide ones by default).
  bool globbing;
  bool scriptedInput;

  AgentProgramSetup();
};

constexpr const char* kDefaultDataDir = "/var/lib/kelvane-agent";
constexpr const char* kDefaultLogDir = "/var/log/kelvane-agent";
constexpr const char* kDefaultScriptDir = "/usr/lib/kelvane-agent/bin";

// Registers the collector factories with the daemon in the order file, script, journal. Throws what
// the makers and the command line throw.
void RegisterCollectorFactories(AgentDaemon* daemon, int argc, const char* const* argv,
                                const AgentProgramSetup& setup);

// The process's setup, used by CreateDaemon; set by AgentMain.
void SetAgentProgramSetup(const AgentProgramSetup& setup);
// The agent's daemon with the collector registration of the process's setup.
Daemon* CreateDaemon(const boost::filesystem::path& dataDir, const boost::filesystem::path& logDir);

// Runs the agent in the foreground until Q (or q) on standard input, SIGTERM or SIGINT; without input (at
// its end, or when it is closed or not readable) it runs on until one of the signals. Returns 0 after an
// ordered stop, 1 after an unexpected error.
int RunAsConsole(int argc, const char* const* argv);

// The program: "--console", "--daemon" or "--version" with their options. Returns the exit code.
int AgentMain(int argc, const char* const* argv, const AgentProgramSetup& setup);

// The usage text, ten lines.
std::wstring UsageText();
