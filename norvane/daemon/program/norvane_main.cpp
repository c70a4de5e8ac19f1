// The agent program "norvane".
//
// The transports and the collectors are plugged in here: each is registered under its [server] proto or
// collector kind. A kind that is not registered is reported in the log when the agent starts.
#include <boost/make_shared.hpp>
#include <cstdlib>

#include "common/cfapi/agent_services.h"
#include "common/cfapi/cfapi_transport.h"
#include "common/flatlog/flog_collector.h"
#include "common/flatlog/flog_collector_ex.h"
#include "common/flatlog/flog_event.h"
#include "common/journaldlog/posix/journald_collector.h"
#include "common/journaldlog/posix/journald_log_event.h"
#include "common/scriptlog/script_log_collector.h"
#include "common/scriptlog/script_log_event.h"
#include "common/syslog/syslog_transport.h"
#include "common/syslog/syslog_udp_transport.h"
#include "common/update/update_helper.h"
#include "common/utils/logger.h"
#include "norvane/daemon/agent_daemon.h"
#include "norvane/daemon/agent_program.h"

namespace {

// The HTTP transport's calls into the agent, answered by the running daemon (nothing before it exists).
class DaemonServices : public AgentServices {
 public:
  std::wstring GetAgentUid() override {
    AgentDaemon* daemon = AgentDaemon::Instance();
    return daemon ? daemon->GetAgentUid() : std::wstring();
  }
  std::string GetConfigHash() override {
    AgentDaemon* daemon = AgentDaemon::Instance();
    return daemon ? daemon->GetConfigHash() : std::string();
  }
  void OnServerConfig(const std::string& hash, const std::string& config) override {
    if (AgentDaemon* daemon = AgentDaemon::Instance()) daemon->OnServerConfig(hash, config);
  }
  void ResetAgentUid() override {
    if (AgentDaemon* daemon = AgentDaemon::Instance()) daemon->ResetAgentUid();
  }
};

// The options of the update helper: the time limit of a hand-over from NORVANE_HANDOVER_LIMIT when it is
// set (the tests shorten it), else the default.
UpdateHelperOptions HelperOptions() {
  UpdateHelperOptions options;
  const char* limit = std::getenv("NORVANE_HANDOVER_LIMIT");
  if (limit != nullptr && !ParseHandOverLimit(limit, &options.hand_over_limit)) {
    LOG_ERROR(L"NORVANE_HANDOVER_LIMIT "
              << Logger::Escaped(limit) << L" is not a number of seconds from 1 to "
              << UpdateHandlerOptions::kMaxHandOverLimit.count()
              << L"; a hand-over to the updater is given up after " << options.hand_over_limit.count()
              << L" seconds.");
  }
  return options;
}

class AgentUpdateHelper : public UpdateHelperInterface {
 public:
  explicit AgentUpdateHelper(const boost::filesystem::path& channel_file)
      : helper_(channel_file.string(), HelperOptions()) {}
  void Start(const std::shared_ptr<DbStorage>& store, const Config& config) override {
    helper_.Start(store, config);
  }
  void Configure(const std::shared_ptr<DbStorage>& store, const Config& config) override {
    helper_.Configure(store, config);
  }
  void Stop() override { helper_.Stop(); }
  UpdateHandlerPtr GetUpdateHandler() override { return helper_.GetUpdateHandler(); }

 private:
  UpdateHelper helper_;
};

}  // namespace

#ifdef NORVANE_JEMALLOC
// Read by jemalloc when the process starts. One arena in place of four per processor: the agent has few
// busy threads, and every further arena keeps freed pages of its own. Freed pages go back to the system
// within a tenth of a second, by jemalloc's own thread rather than by the threads that free them: otherwise
// a backlog's burst would stay resident for the default ten seconds, and purging at once on every free
// costs several times the agent's CPU. The threads keep their default caches: smaller ones saved about
// 1.5 MiB but cost a tenth more CPU per event.
extern "C" {
const char* malloc_conf = "narenas:1,background_thread:true,dirty_decay_ms:100,muzzy_decay_ms:0";
}
#endif

int main(int argc, char** argv) {
  // The event classes of the stored events must be known before a store is opened.
  RegisterFLogEvent();
  RegisterScriptLogEvent();
  RegisterJournaldLogEvent();

  static DaemonServices services;
  AgentProgramSetup setup;
  TransportFactory& transports = setup.daemonOptions.transports;
  transports.Register(L"cfapi", [](const TransportParams& params) {
    return std::unique_ptr<TransportBase>(new CFApiTransport(
        params.stats, params.certDir, params.mainDestination, params.updateHandler, &services));
  });
  transports.Register(L"syslog", [](const TransportParams& params) {
    return std::unique_ptr<TransportBase>(new SyslogTransport(params.stats, params.certDir));
  });
  transports.Register(L"syslog_udp", [](const TransportParams& params) {
    return std::unique_ptr<TransportBase>(new SyslogUdpTransport(params.stats));
  });
  setup.daemonOptions.updateHelperCreator = [](const boost::filesystem::path& channel_file) {
    return std::shared_ptr<UpdateHelperInterface>(new AgentUpdateHelper(channel_file));
  };
  setup.collectors.fileLogEx = [] {
    // Relative directories of file sections are taken relative to the agent's data directory.
    AgentDaemon* daemon = AgentDaemon::Instance();
    return boost::shared_ptr<EventCollectorFactory>(boost::make_shared<FLogCollectorExFactory>(
        daemon != nullptr ? boost::filesystem::path(daemon->GetDataDir()) : boost::filesystem::path()));
  };
  setup.collectors.fileLog = [] {
    if (AgentDaemon* daemon = AgentDaemon::Instance()) SetFileCollectorBaseDirectory(daemon->GetDataDir());
    return boost::shared_ptr<EventCollectorFactory>(boost::make_shared<FLogCollectorFactory>());
  };
  setup.collectors.scriptLog = [](const std::string& script_dir) {
    return boost::shared_ptr<EventCollectorFactory>(
        boost::make_shared<ScriptLogCollectorFactory>(script_dir));
  };
  setup.collectors.journald = [] { return boost::make_shared<JournaldCollectorFactory>(); };
  return AgentMain(argc, argv, setup);
}
