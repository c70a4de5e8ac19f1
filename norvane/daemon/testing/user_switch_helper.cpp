// Test program: initialises the agent daemon with its command line (directories, user switch, log), says
// "ready" on standard output and waits until its standard input closes, so that a test can look at the
// process from outside. With "--prepare-only <data> <log>" first, it runs only the user switch
// (AgentDaemon::Prepare) on those directories, as they are, with the rest of the command line.
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "common/utils/command_line.h"
#include "common/utils/logger.h"
#include "norvane/daemon/agent_daemon.h"

int main(int argc, char** argv) {
  const bool prepareOnly = argc >= 4 && std::string(argv[1]) == "--prepare-only";
  AgentDaemon* daemon = AgentDaemon::Create(prepareOnly ? argv[2] : "/nonexistent/data",
                                            prepareOnly ? argv[3] : "/nonexistent/log",
                                            [](AgentDaemon*, int, const char* const*) {});
  try {
    if (prepareOnly) {
      std::vector<const char*> args{argv[0]};
      args.insert(args.end(), argv + 4, argv + argc);
      CommandLineArgs::Parse(static_cast<int>(args.size()), args.data());
      daemon->Prepare();
    } else {
      daemon->Init(argc, argv);
    }
  } catch (const std::exception& e) {
    std::printf("error: %s\n", e.what());
    AgentDaemon::Destroy();
    return 1;
  }
  LOG_TRACE(L"User switch helper initialised");
  std::printf("ready\n");
  std::fflush(stdout);
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  AgentDaemon::Destroy();
  return 0;
}
