// The agent program "norvane".
//
// The transports and the collectors are plugged in here: each is registered under its [server] proto or
// collector kind. A kind that is not registered is reported in the log when the agent starts.
#include <boost/make_shared.hpp>

#include "common/flatlog/flog_collector_ex.h"
#include "norvane/daemon/agent_program.h"

int main(int argc, char** argv) {
  AgentProgramSetup setup;
  setup.collectors.fileLogEx = [] {
    // Relative directory settings are taken against the agent's data directory.
    AgentDaemon* daemon = AgentDaemon::Instance();
    return boost::shared_ptr<EventCollectorFactory>(boost::make_shared<FLogCollectorExFactory>(
        daemon != nullptr ? boost::filesystem::path(daemon->GetDataDir()) : boost::filesystem::path()));
  };
  return AgentMain(argc, argv, setup);
}
