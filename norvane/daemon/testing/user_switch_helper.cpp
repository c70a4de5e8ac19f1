// Test program: initialises the agent daemon with its command line (directories, user switch, log), says
// "ready" on standard output and waits until its standard input closes, so that a test can look at the
// process from outside.
#include <unistd.h>

#include <cstdio>
#include <exception>

#include "common/utils/logger.h"
#include "norvane/daemon/agent_daemon.h"

int main(int argc, char** argv) {
  AgentDaemon* daemon = AgentDaemon::Create("/nonexistent/data", "/nonexistent/log",
                                            [](AgentDaemon*, int, const char* const*) {});
  try {
    daemon->Init(argc, argv);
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
