// The agent program "norvane".
//
// The transports and the collectors are plugged in here: each is registered under its [server] proto or
// collector kind. A kind that is not registered is reported in the log when the agent starts.
#include "norvane/daemon/agent_program.h"

int main(int argc, char** argv) {
  AgentProgramSetup setup;
  return AgentMain(argc, argv, setup);
}
