#include "norvane/daemon/agent_program.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <boost/filesystem/operations.hpp>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>

#include "common/service/posix/daemon_runner.h"
#include "common/utils/command_line.h"
#include "common/utils/feature_flags.h"
#include "common/utils/logger.h"
#include "common/utils/path_codecvt.h"
#include "common/utils/system_log.h"
#include "common/utils/text_conv.h"

namespace {

std::unique_ptr<AgentProgramSetup>& ProcessSetup() {
  static std::unique_ptr<AgentProgramSetup> setup;
  return setup;
}

void Print(const std::string& text) {
  std::fputs(text.c_str(), stdout);
  std::fflush(stdout);
}

// Written by the console's SIGTERM and SIGINT handler; read by the key loop.
int g_stopPipe[2] = {-1, -1};

void OnConsoleStopSignal(int) {
  const int saved = errno;
  const char byte = 's';
  ssize_t written = ::write(g_stopPipe[1], &byte, 1);
  (void)written;
  errno = saved;
}

void InstallConsoleStopSignals() {
  if (g_stopPipe[0] == -1 && ::pipe2(g_stopPipe, O_CLOEXEC | O_NONBLOCK) != 0)
    throw std::runtime_error("Cannot create the console's signal pipe");
  struct sigaction action = {};
  action.sa_handler = OnConsoleStopSignal;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGINT, &action, nullptr);
}

// Waits up to `pause` for a stop signal; true when one came.
bool StopSignalledWithin(int stopFd, std::chrono::milliseconds pause) {
  const auto end = std::chrono::steady_clock::now() + pause;
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    struct pollfd stop = {stopFd, POLLIN, 0};
    const int ready = ::poll(&stop, 1, static_cast<int>(left.count()));
    if (ready > 0) return true;
  }
}

// Whether standard input is open for reading. Taken before the console opens anything, so that a
// descriptor of the agent's own that reuses the number 0 is never taken for its input.
bool InputReadable() {
  const int flags = ::fcntl(0, F_GETFL);
  if (flags == -1) return false;
  const int mode = flags & O_ACCMODE;
  return mode == O_RDONLY || mode == O_RDWR;
}

// Standard input of the console: key reads without echo and line buffering while it is a terminal.
class ConsoleTerminal {
 public:
  // Returns on Q or q, or when stopFd becomes readable. Other keys are swallowed one every 10 ms, so
  // that no input keeps the loop busy. At the end of the input, or when it cannot be read, only stopFd is
  // waited for: a console without a terminal (a container, a service manager's foreground unit) runs on
  // until it is signalled.
  void WaitForStop(int stopFd, bool inputReadable) {
    bool reading = inputReadable;
    const bool terminal = reading && ::isatty(0) == 1;
    struct termios saved;
    if (terminal && ::tcgetattr(0, &saved) == 0) {
      struct termios modified = saved;
      modified.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
      ::tcsetattr(0, TCSANOW, &modified);
    }
    for (;;) {
      struct pollfd fds[2] = {{stopFd, POLLIN, 0}, {0, POLLIN, 0}};
      const int ready = ::poll(fds, reading ? 2 : 1, -1);
      if (ready == -1) {
        if (errno != EINTR && StopSignalledWithin(stopFd, kKeyPause)) break;
        continue;
      }
      if (fds[0].revents != 0) break;
      if (!reading || fds[1].revents == 0) continue;
      char key = 0;
      const ssize_t got = ::read(0, &key, 1);
      if (got == 1) {
        if (key == 'q' || key == 'Q') break;
        if (StopSignalledWithin(stopFd, kKeyPause)) break;
      } else if (got == -1 && errno == EAGAIN) {
        if (StopSignalledWithin(stopFd, kKeyPause)) break;
      } else if (got == 0 || errno != EINTR) {
        reading = false;  // end of input, or input that cannot be read
      }
    }
    if (terminal) ::tcsetattr(0, TCSANOW, &saved);
  }

 private:
  static constexpr std::chrono::milliseconds kKeyPause{10};
};

}  // namespace

AgentProgramSetup::AgentProgramSetup()
    : globbing(g_feature_globbing), scriptedInput(g_feature_scripted_input) {}

std::wstring UsageText() {
  return L"Usage: norvane command [optional_params]\n"
         L"  command:\n"
         L"    --daemon     to run as a daemon.\n"
         L"    --console    to run as console application.\n"
         L"    --version    to print the programs version.\n"
         L"  optional_param:\n"
         L"    --user       <user>  to run with <user> privileges    (default root)\n"
         L"    --datadir    <path>  specifies path to data directory (default /var/lib/kelvane-agent)\n"
         L"    --logdir     <path>  specifies path to logs directory (default /var/log/kelvane-agent)\n"
         L"    --scriptdir  <path>  specifies path to scripts base directory (default "
         L"/usr/lib/kelvane-agent/bin)\n";
}

void RegisterCollectorFactories(AgentDaemon* daemon, int argc, const char* const* argv,
                                const AgentProgramSetup& setup) {
  const CollectorFactoryMakers& makers = setup.collectors;
  if (setup.globbing) {
    if (makers.fileLogEx) {
      daemon->AddCollectorFactory(makers.fileLogEx());
    } else {
      LOG_WARNG(L"The wildcard file collector is not built into this program; log files are not collected.");
    }
  } else if (makers.fileLog) {
    daemon->AddCollectorFactory(makers.fileLog());
  } else {
    LOG_WARNG(L"The file collector is not built into this program; log files are not collected.");
  }

  if (setup.scriptedInput) {
    CommandLineArgs::Parse(argc, argv);
    std::string scriptDir =
        CommandLineArgs::IsSet("scriptdir") ? CommandLineArgs::GetValue("scriptdir", 0) : kDefaultScriptDir;
    // Relative to the directory the program was started from: a daemon works in "/" once it has started.
    if (!scriptDir.empty() && scriptDir[0] != '/')
      scriptDir = (boost::filesystem::current_path() / scriptDir).string();
    if (makers.scriptLog) {
      daemon->AddCollectorFactory(makers.scriptLog(scriptDir));
    } else {
      LOG_WARNG(L"The script collector is not built into this program; scripts are not run.");
    }
  }

  if (makers.journald) {
    daemon->AddCollectorFactory(makers.journald());
  } else {
    LOG_WARNG(L"The journal collector is not built into this program; the journal is not read.");
  }
}

void SetAgentProgramSetup(const AgentProgramSetup& setup) {
  ProcessSetup().reset(new AgentProgramSetup(setup));
}

Daemon* CreateDaemon(const boost::filesystem::path& dataDir, const boost::filesystem::path& logDir) {
  if (!ProcessSetup()) SetAgentProgramSetup(AgentProgramSetup());
  const AgentProgramSetup& setup = *ProcessSetup();
  AgentDaemonOptions options = setup.daemonOptions;
  options.features.globbing = setup.globbing;
  options.features.scriptedInput = setup.scriptedInput;
  return AgentDaemon::Create(
      dataDir, logDir,
      [&setup](AgentDaemon* daemon, int argc, const char* const* argv) {
        RegisterCollectorFactories(daemon, argc, argv, setup);
      },
      options);
}

int RunAsConsole(int argc, const char* const* argv) {
  const bool inputReadable = InputReadable();
  try {
    InstallConsoleStopSignals();
    Daemon* daemon = CreateDaemon(kDefaultDataDir, kDefaultLogDir);
    daemon->Init(argc, argv);
    daemon->Start();
    Print("AgentDaemon running in console mode.\nPress 'Q' to stop\n");
    ConsoleTerminal().WaitForStop(g_stopPipe[0], inputReadable);
    daemon->Stop();
    AgentDaemon::Destroy();
    return 0;
  } catch (const std::exception& e) {
    ReportToSystemLog(e.what());
    Print(std::string("Unexpected error: ") + e.what() + ". Aborting the Agent.\n");
    AgentDaemon::Destroy();
    return 1;
  }
}

int AgentMain(int argc, const char* const* argv, const AgentProgramSetup& setup) {
  ::setenv("LC_ALL", "C", 1);
  // Paths are logged and turned into wide text in many places; the "C" locale would refuse a directory
  // named with a byte outside ASCII.
  UsePathCodeCvt();
  SetAgentProgramSetup(setup);

  static const char* const kCommands[] = {"console", "daemon", "version"};
  int command = 0;
  try {
    CommandLineArgs::Parse(argc, argv);
    for (int i = 0; i < 3; ++i) {
      if (!CommandLineArgs::IsSet(kCommands[i])) continue;
      if (command != 0 || CommandLineArgs::HasValue(kCommands[i])) {
        Print(WideToUtf8(UsageText()));
        return 1;
      }
      command = i + 1;
    }
  } catch (const std::exception& e) {
    Print(std::string("Invalid parameters: ") + e.what());
    Print(WideToUtf8(UsageText()));
    return 1;
  }

  switch (command) {
    case 1:
      return RunAsConsole(argc, argv);
    case 2: {
      Daemon* daemon = CreateDaemon(kDefaultDataDir, kDefaultLogDir);
      int result = RunAsDaemon(daemon, argc, argv);
      AgentDaemon::Destroy();
      return result;
    }
    case 3:
      Print("Dravik Ossaric Varnoth Agent " + GetVersionString() + "\n");
      Print("Copyright (c) Dravik Ossaric. All rights reserved.\n");
      return 0;
    default:
      Print(WideToUtf8(UsageText()));
      return 1;
  }
}
