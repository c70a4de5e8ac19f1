// kelvane-agent-support: packs the agent's configuration and logs and the system log files into a zip
// archive in the current directory. Takes no arguments.
#include <cstdlib>
#include <iostream>

#include "support/support_collector.h"

int main() {
  ::setenv("LC_ALL", "C", 1);
  // The agent's directories are looked up below this root; only tests point it elsewhere.
  const char* root = std::getenv("NORVANE_SUPPORT_ROOT");
  return RunSupportTool(root != nullptr && *root != '\0' ? root : "/", std::cout, std::cerr);
}
