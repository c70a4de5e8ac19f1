// The agent's daemon and central object: it owns the default store, the destinations with their data
// controllers, the registered collector factories, the update helper, the configuration monitor and the
// agent's identity, and runs the thread "AgentDaemon Main", which runs the configuration passes and
// writes the periodic statistics reports.
#pragma once

#include <atomic>
#include <boost/filesystem/path.hpp>
#include <boost/shared_ptr.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/core/collector.h"
#include "common/service/daemon.h"
#include "common/storage/db_storage.h"
#include "norvane/daemon/agent_info.h"
#include "norvane/daemon/agent_performance_monitor.h"
#include "norvane/daemon/config_key_check.h"
#include "norvane/daemon/config_monitor.h"
#include "norvane/daemon/data_controller.h"
#include "norvane/daemon/transport_factory.h"
#include "norvane/daemon/update_helper_interface.h"

class Config;

// What the program plugs into the daemon, and the timings; the defaults are the production ones.
struct AgentDaemonOptions {
  // The transports by [server] proto.
  TransportFactory transports;
  // Makes the update helper while auto update is on; a helper that does nothing when empty.
  UpdateHelperCreator updateHelperCreator;
  // The machine's SMBIOS system UUID, empty when it cannot be read (GetMachineId when empty).
  std::function<std::wstring()> machineIdReader;
  // The same for the statistics block, throwing the reason when it cannot be read (GetSystemUuid when
  // empty).
  std::function<std::wstring()> systemUuidReader;
  // How long a configuration file must stay unchanged before a change counts.
  std::chrono::milliseconds configSettleDelay{500};
  // A configuration pass that fails is tried again after this delay, doubled after each further failure
  // up to the maximum, or at once when the configuration changes.
  std::chrono::milliseconds retryDelayMin{1000};
  std::chrono::milliseconds retryDelayMax{300000};
  // Between two checks of the performance monitor.
  std::chrono::milliseconds perfMonitorInterval{330000};
  // The stores of the destinations.
  DbStorageOptions storageOptions;
  // The feature switches the program was started with: every configuration pass warns about the sections
  // that they turn off.
  FeatureSwitches features;
};

// Threads: the program's main thread (create, init, start, stop, destroy), "AgentDaemon Main", the
// configuration monitor's thread (NotifyConfigChanged), the server API transport's threads (agent id,
// configuration hash, server configuration) and the performance monitor's thread.
//
// Locks, taken in this order and never the other way round: the configuration lock (hash, request flags,
// statistics period, retry state; the main thread waits with it), then the store lock (the default store
// pointer) or the id lock (agent and machine ids). The daemon lock (destinations, factories, update
// helper) is taken by the main thread only after it released the configuration lock, and by Stop only
// after the main thread ended.
class AgentDaemon : public Daemon {
 public:
  typedef std::function<void(AgentDaemon*, int, const char* const*)> RegistrationFunction;
  typedef AgentDaemonOptions Options;

  // The process-wide daemon: made by the first call, returned by later ones (their arguments unused).
  static AgentDaemon* Create(const boost::filesystem::path& dataDir, const boost::filesystem::path& logDir,
                             RegistrationFunction registration, Options options = Options());
  // Deletes the daemon (stopping it first when it still runs). Call from the thread that created it.
  static void Destroy();
  // Null before Create and after Destroy.
  static AgentDaemon* Instance();

  ~AgentDaemon() override;

  // Runs once: Daemon::Init (options, directories, Prepare, log), then the registration function. Throws
  // std::bad_function_call for an empty registration function.
  void Init(int argc, const char* const* argv) override;
  // Switches to the user named by "--user" (the user's primary group and supplementary groups), after
  // giving it the data and log directories and the update channel file. Nothing is changed through a
  // symbolic link that another user could have put in place: such a directory path fails the start, and
  // an update channel file that is not a regular file with one link is left alone and logged. Throws.
  void Prepare() override;
  // Creates the default store, starts the configuration monitor and the main thread; the first pass of
  // that thread builds everything else. Throws when the store or the thread cannot be created.
  void Start() override;
  // Ends the main thread, the configuration monitor and the performance monitor, stops every destination
  // (collectors, then transport), writes the final statistics, destroys the destinations, closes the
  // default store and stops the update helper. Call once, from the thread that called Start.
  void Stop() override;

  void AddCollectorFactory(const boost::shared_ptr<EventCollectorFactory>& factory);

  // The configuration monitor's callback: a pass is due.
  void NotifyConfigChanged();
  // The agent id: the stored "uid", else the machine's SMBIOS UUID, else a generated one (then stored).
  std::wstring GetAgentUid();
  // Generates and stores a new random agent id.
  void ResetAgentUid();
  // The hash of the server configuration last stored; empty when there is none.
  std::string GetConfigHash();
  // Configuration received from the server: stored, and a pass is run. Throws what the store throws.
  void OnServerConfig(const std::string& hash, const std::string& config);

  // The performance monitor's calls: the period in minutes and a report at once.
  void SetStatsPeriod(int minutes);
  void RestoreStatsPeriod();
  double GetCpuUsage();
  bool IsAnyCollectionPaused();
  // Writes the statistics report.
  void PrintStats();

  // Applies one configuration: FIPS mode, update helper, parsers, destinations. Takes the daemon lock.
  // False when the update helper that the configuration asks for could not start (the rest is applied).
  bool Configure(const Config& config);

  // The log-file-open handler: the header line and the information block.
  static void WriteLogHeader(std::ostream& stream);

  // The destination names with their data controllers, in name order (a snapshot).
  std::vector<std::pair<std::wstring, std::shared_ptr<DataController>>> GetDestinations();
  std::shared_ptr<DbStorage> GetDefaultStore();
  int GetStatsPeriod();
  const AgentInfo& GetAgentInfo() const { return agentInfo_; }
  ConfigMonitor& GetConfigMonitor() { return configMonitor_; }
  AgentPerformanceMonitor& GetPerformanceMonitor() { return perfMonitor_; }
  // Configuration passes that reached their end.
  std::uint64_t GetCompletedPasses();

 private:
  // Zips each log file closed at rotation, and at the start the files earlier runs left.
  Logger::CollectorFactory LogFileCollector() const override;

  struct Destination {
    std::shared_ptr<DbStorage> store;  // declared first, so released after the controller
    std::shared_ptr<DataController> controller;
  };
  typedef std::vector<std::pair<std::wstring, std::shared_ptr<DataController>>> Snapshot;
  typedef std::chrono::steady_clock Clock;

  AgentDaemon(const boost::filesystem::path& dataDir, const boost::filesystem::path& logDir,
              RegistrationFunction registration, Options options);

  void MainLoop();
  // Entered and left with the configuration lock held; releases it while the configuration is applied.
  void RunConfigurationPass(std::unique_lock<std::mutex>& lock);
  // False when the configuration was not applied because the local file could not be read, or was applied
  // without the update helper it asks for, which could not start: the pass is then tried again.
  bool ConfigurationPass(std::unique_lock<std::mutex>& lock);
  void ConfigureDataControllers(const Config& config, bool forceNewTransport);
  void ApplyDiskBufferLimit(const std::shared_ptr<DbStorage>& store, const Config& config,
                            const std::wstring& name);
  // Deletes the store files of named destinations that are not in use, with the files SQLite keeps beside
  // them; anything else in the store directory, copies of stores moved aside among them, is left alone.
  void RemoveUnusedDbFiles(const std::set<boost::filesystem::path>& storesInUse);
  void PrintStats(const Snapshot& destinations);
  // With the id lock held.
  std::wstring GenerateAgentUid();
  std::wstring ReadMachineId();
  boost::filesystem::path StoreDirectory() const;
  Snapshot TakeSnapshot();

  const RegistrationFunction registration_;
  const Options options_;
  std::atomic<bool> initialized_{false};

  // Guards everything up to the configuration lock.
  std::mutex daemonMutex_;
  std::map<std::wstring, Destination> destinations_;
  std::vector<boost::shared_ptr<EventCollectorFactory>> factories_;
  std::shared_ptr<UpdateHelperInterface> updateHelper_;
  bool started_ = false;
  bool stopped_ = false;

  // Guards defaultStore_.
  std::mutex storeMutex_;
  std::shared_ptr<DbStorage> defaultStore_;

  // Guards everything up to the main thread; wakeUp_ is signalled whenever a request flag is set.
  std::mutex configMutex_;
  std::condition_variable wakeUp_;
  std::string configHash_;
  bool configChanged_ = false;
  bool statsRequested_ = false;
  bool stopRequested_ = false;
  int statsPeriod_ = 15;
  int configuredStatsPeriod_ = 15;
  Clock::time_point lastStatsTime_;
  Clock::time_point retryAt_;
  std::chrono::milliseconds retryDelay_{0};
  std::uint64_t completedPasses_ = 0;
  std::thread mainThread_;

  // Guards the two ids.
  std::mutex idMutex_;
  std::wstring agentId_;
  std::wstring machineId_;

  // Touched only by the main thread.
  bool startedLogged_ = false;
  // What Prepare refused to touch, logged once the log has started (Init's thread only).
  std::vector<std::string> prepareWarnings_;

  AgentInfo agentInfo_;
  CpuUsageMeter cpuMeter_;
  ConfigMonitor configMonitor_;
  AgentPerformanceMonitor perfMonitor_;
};
