/*
 * Runs the agent as a single process-wide daemon object: Create and Destroy manage one instance
 * through an atomic pointer, and Prepare can hand the data and log directories and the update
 * channel file to another user and then switch to that user. Start opens the default store, starts
 * the configuration file monitor and launches MainLoop on its own thread. Under configMutex_, that
 * thread runs configuration passes whenever configChanged_ is set, backs off after failed passes
 * and prints statistics each period. A pass merges the server configuration held in the store with
 * the local norvane.ini, then sets FIPS mode, the update helper, the parsers and up to three
 * destinations, each a DataController with a DbStorage. daemonMutex_ guards destinations and
 * factories, storeMutex_ guards the default store and idMutex_ guards the agent id.
 */
#include "norvane/daemon/agent_daemon.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/thread/exceptions.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "common/core/config.h"
#include "common/parsers/parser_manager.h"
#include "common/service/posix/directory_walk.h"
#include "common/utils/command_line.h"
#include "common/utils/lib_versions.h"
#include "common/utils/logger.h"
#include "common/utils/misc_util.h"
#include "common/utils/perf_counters.h"
#include "common/utils/posix/descriptor_limit.h"
#include "common/utils/posix/smbios.h"
#include "common/utils/posix/user.h"
#include "common/utils/system_log.h"
#include "common/utils/text_conv.h"
#include "common/utils/zipping_collector.h"
#include "norvane/daemon/config_key_check.h"
#include "norvane/daemon/fips_mode.h"

namespace fs = boost::filesystem;

namespace {

const ConfigBoolParam kCentralConfigParam = {L"server", L"central_config", true, 0};
const ConfigBoolParam kSmartStatsParam = {L"logging", L"smart_stats", false, 1};
const ConfigIntParam kDebugLevelParam = {L"logging", L"debug_level", 0, 0, 2, 1};
const ConfigIntParam kStatsPeriodParam = {L"logging", L"stats_period", 15, 1, 1440, 1};
const ConfigIntParam kFipsModeParam = {L"server", L"ssl_fips_mode", 1, 0, 1, 0};
const ConfigBoolParam kAutoUpdateParam = {L"update", L"auto_update", true, 0};
const ConfigStringParam kHostnameParam = {L"server", L"hostname", L"", 0};
// Two disk-buffer settings. The per-server one counts units of 1048576 bytes and applies when that
// server section has the key; otherwise the storage one, in units of 1000000 bytes, is used (see
// ApplyDiskBufferLimit).
const ConfigIntParam kServerDiskBufferParam = {L"server", L"max_disk_buffer", 150, 50, 8000, 1};
const ConfigIntParam kStorageDiskBufferParam = {L"storage", L"max_disk_buffer", 200, 100, 2000, 1};
const ConfigStringParam kSyncModeParam = {L"storage", L"sync_mode", L"off", 1};

// This count includes the default destination, because wanted always starts with "", so at most
// two named server sections join it.
constexpr std::size_t kMaxDestinations = 3;
// Written by WriteLogHeader and followed by a run of dashes.
const char kLogHeader[] = "--- Dravik Ossaric Varnoth Agent log continuation ";

// Set by Create, cleared by Destroy, and read by Instance and the static WriteLogHeader.
std::atomic<AgentDaemon*> g_instance{nullptr};

// The child `key` of the node at `path` ("" for the root) exists.
bool HasKey(const Config::Tree& tree, const std::wstring& section, const std::wstring& name,
            const std::wstring& key) {
  // Paths are split at '|', not '.', so a key with dots stays one segment. An empty name skips the
  // middle level: HasKey(tree, "server", "", "ssl_fips_mode") looks only at the direct children of
  // [server].
  auto node = tree.get_child_optional(Config::Tree::path_type(section, L'|'));
  if (!node) return false;
  if (!name.empty()) {
    auto named = node->get_child_optional(Config::Tree::path_type(name, L'|'));
    if (!named) return false;
    node = named;
  }
  return node->get_child_optional(Config::Tree::path_type(key, L'|')).is_initialized();
}

struct UserIds {
  uid_t uid;
  gid_t gid;
};

// The user id and primary group of a user name. Throws std::runtime_error.
UserIds LookUpUser(const std::string& name) {
  // sysconf gives -1 when the system states no size, and a 16384-byte buffer is used then.
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd entry;
  struct passwd* found = nullptr;
  // getpwnam_r returns an error number instead of setting errno; an unknown user is result 0 with
  // found left null, so that case gets its own message.
  int result = ::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found);
  if (result != 0)
    throw std::runtime_error("Unable to retrieve the user " + name + ": " + std::strerror(result));
  if (found == nullptr) throw std::runtime_error("Unable to retrieve the user " + name + ": no such user");
  return UserIds{found->pw_uid, found->pw_gid};
}

std::string DescribeError(int error) { return std::strerror(error); }

// Gives the directory at `path` to the user (see OpenDirectoryWithoutForeignLinks); returns its descriptor.
int HandOverDirectory(const std::string& path, const UserIds& ids) {
  ScopedFd fd(OpenDirectoryWithoutForeignLinks(path, false));
  struct stat info;
  // fchown runs only when the owner or the group differs, so a directory that is already the
  // user's is not changed.
  if (::fstat(fd.get(), &info) != 0 ||
      ((info.st_uid != ids.uid || info.st_gid != ids.gid) && ::fchown(fd.get(), ids.uid, ids.gid) != 0)) {
    // errno is saved before the message is built, because the string operations may change it.
    const int error = errno;
    throw std::runtime_error("Cannot set user (id " + std::to_string(ids.uid) + " " +
                             std::to_string(ids.gid) + ") as owner of file " + path + ": " +
                             DescribeError(error));
  }
  // Release gives the open descriptor to the caller; Prepare keeps it in a ScopedFd.
  return fd.Release();
}

// The update channel file in the data directory (given by its descriptor): created when missing, and given
// to the user with mode 0600 when it is a regular file with one link. Anything else (a symbolic link, a
// hard link, a pipe) was not made by the agent and may stand for a file of root's: it is left as it is,
// and the reason is returned for the log; empty when the file was handed over. Throws std::runtime_error
// when the file cannot be created or changed.
std::string HandOverChannelFile(int dataFd, const std::string& path, const UserIds& ids) {
  // The name is resolved inside the directory descriptor opened earlier, not by walking path
  // again. O_NOFOLLOW makes a symbolic link fail with ELOOP, O_NONBLOCK keeps a FIFO from blocking
  // the open, and O_CREAT makes a missing file with mode 0600.
  ScopedFd fd(::openat(dataFd, "update.dat",
                       O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                       S_IRUSR | S_IWUSR));
  if (fd.get() < 0) {
    const int error = errno;
    if (error == ELOOP) return "The update channel file " + path + " is a symbolic link";
    throw std::runtime_error("Cannot create " + path + ": " + DescribeError(error));
  }
  struct stat info;
  if (::fstat(fd.get(), &info) != 0) throw std::runtime_error("Cannot read the status of " + path);
  // Every check is made on the opened descriptor, so the file that is checked is the same one that
  // would be changed.
  if (!S_ISREG(info.st_mode)) return "The update channel file " + path + " is not a regular file";
  // More than one link means the same file can also be reached by another name.
  if (info.st_nlink != 1) {
    return "The update channel file " + path + " has " + std::to_string(info.st_nlink) + " links";
  }
  // 07777 keeps the permission bits and the setuid, setgid and sticky bits, so any difference
  // among them triggers fchmod. For example, mode 0644 is changed to 0600, and a file already at
  // 0600 is left alone.
  if (((info.st_uid != ids.uid || info.st_gid != ids.gid) && ::fchown(fd.get(), ids.uid, ids.gid) != 0) ||
      ((info.st_mode & 07777) != (S_IRUSR | S_IWUSR) && ::fchmod(fd.get(), S_IRUSR | S_IWUSR) != 0)) {
    const int error = errno;
    throw std::runtime_error("Cannot set user (id " + std::to_string(ids.uid) + " " +
                             std::to_string(ids.gid) + ") as owner of file " + path + ": " +
                             DescribeError(error));
  }
  return std::string();
}

}  // namespace

// ---- creation

AgentDaemon* AgentDaemon::Create(const fs::path& dataDir, const fs::path& logDir,
                                 RegistrationFunction registration, Options options) {
  // A second call returns the existing instance and ignores its own arguments.
  AgentDaemon* existing = g_instance.load();
  if (existing != nullptr) return existing;
  AgentDaemon* daemon = new AgentDaemon(dataDir, logDir, std::move(registration), std::move(options));
  g_instance.store(daemon);
  return daemon;
}

void AgentDaemon::Destroy() {
  // exchange clears the pointer, so a repeated Destroy deletes null, which does nothing.
  AgentDaemon* daemon = g_instance.exchange(nullptr);
  delete daemon;
}

AgentDaemon* AgentDaemon::Instance() { return g_instance.load(); }

AgentDaemon::AgentDaemon(const fs::path& dataDir, const fs::path& logDir, RegistrationFunction registration,
                         Options options)
    : Daemon(dataDir.string(), logDir.string()),
      registration_(std::move(registration)),
      options_(std::move(options)),
      lastStatsTime_(Clock::now()),
      configMonitor_([this] { NotifyConfigChanged(); }, options_.configSettleDelay),
      perfMonitor_(AgentPerformanceMonitor::Agent{
                       [this] { return GetCpuUsage(); }, [this] { return IsAnyCollectionPaused(); },
                       [this](int minutes) { SetStatsPeriod(minutes); }, [this] { RestoreStatsPeriod(); }},
                   options_.perfMonitorInterval) {}

AgentDaemon::~AgentDaemon() {
  // The handler reads agentInfo_ through the instance, so it is removed before the members go
  // away.
  Logger::SetFileOpenHandler(nullptr);
  bool running;
  {
    std::lock_guard<std::mutex> lock(daemonMutex_);
    // Stop runs only after a Start that was never followed by a Stop.
    running = started_ && !stopped_;
  }
  if (running) {
    try {
      Stop();
    } catch (const std::exception& e) {
      LOG_ERROR(L"AgentDaemon stop failed: " << e.what());
    }
  }
  perfMonitor_.Stop();
  configMonitor_.Stop();
  // This covers a thread left running when Stop was not called or threw before its join.
  if (mainThread_.joinable()) {
    {
      std::lock_guard<std::mutex> lock(configMutex_);
      stopRequested_ = true;
    }
    wakeUp_.notify_all();
    mainThread_.join();
  }
}

// ---- init, user switch

void AgentDaemon::Init(int argc, const char* const* argv) {
  // exchange makes Init run once; later calls return at once.
  if (initialized_.exchange(true)) return;
  Daemon::Init(argc, argv);
  // Prepare kept its warnings as text, and they are logged only after the base Init has run.
  for (const std::string& warning : prepareWarnings_) LOG_WARNG(Utf8ToWide(warning));
  prepareWarnings_.clear();
  // An empty registration throws std::bad_function_call after the base Init has already run.
  if (!registration_) throw std::bad_function_call();
  registration_(this, argc, argv);
}

void AgentDaemon::Prepare() {
  const std::string current = WideToUtf8(GetCurrentUserName());
  // Without the "user" option, or when it names the current user, nothing is handed over or
  // switched.
  const std::string target = CommandLineArgs::IsSet("user") ? CommandLineArgs::GetValue("user", 0) : current;
  if (target == current) return;

  // An unknown user throws here, before any ownership changes.
  const UserIds ids = LookUpUser(target);
  // The directories belong to the user from here on: what lies in them is opened without following links.
  ScopedFd dataDir(HandOverDirectory(GetDataDir(), ids));
  ScopedFd logDir(HandOverDirectory(GetLogDir(), ids));
  const std::string channel = (fs::path(GetDataDir()) / "update.dat").string();
  const std::string refused = HandOverChannelFile(dataDir.get(), channel, ids);
  // A refused channel file does not stop the switch; the warning is logged later by Init.
  if (!refused.empty()) {
    prepareWarnings_.push_back(refused + "; it is left as it is and not handed to the user " + target +
                               ". Remove it so that the agent can create the channel.");
  }
  // The directory descriptors stay open across the switch and close when this scope ends.
  SwitchUserAndGroup(ids.uid, ids.gid);
}

Logger::CollectorFactory AgentDaemon::LogFileCollector() const { return &Logger::MakeZippingCollector; }

// ---- start and stop

fs::path AgentDaemon::StoreDirectory() const { return fs::path(GetDataDir()) / "storage"; }

void AgentDaemon::Start() {
  LOG_TRACE(L"AgentDaemon start requested.");
  std::lock_guard<std::mutex> daemonLock(daemonMutex_);
  // started_ is never cleared, so Start works only once per object, even after Stop.
  if (started_) throw std::runtime_error("AgentDaemon is already started");

  agentInfo_.SetStartTime(boost::posix_time::microsec_clock::local_time());
  // WriteLogHeader is set as the logger's file-open handler before the agent information is
  // logged.
  Logger::SetFileOpenHandler(&AgentDaemon::WriteLogHeader);
  agentInfo_.LogInfo();
  LogLibraryVersions();
  RaiseDescriptorLimit();
  LOG_TRACE(L"Data directory: " << Utf8ToWide(GetDataDir()));

  fs::create_directories(StoreDirectory());
  {
    // The store is built outside storeMutex_ and then placed under it, so GetDefaultStore callers
    // never wait for the open.
    std::shared_ptr<DbStorage> store =
        std::make_shared<DbStorage>(StoreDirectory() / "norvane.db", options_.storageOptions);
    std::lock_guard<std::mutex> lock(storeMutex_);
    defaultStore_ = store;
  }
  {
    std::lock_guard<std::mutex> lock(configMutex_);
    // A pending change makes the first loop iteration run a configuration pass; stopRequested_ is
    // cleared in case of an earlier stop.
    configChanged_ = true;
    stopRequested_ = false;
  }
  try {
    // A monitor failure is only a warning: server configurations and retries still start passes.
    configMonitor_.Start(GetDataDir(), L"norvane.ini");
  } catch (const std::exception& e) {
    LOG_WARNG(L"Failed to start the configuration file monitor: "
              << e.what() << L"\n Manual changes of the local configuration may not be sensed properly."
              << L"\n Please restart the agent if manual configuration changes are considered critical.");
  }
  LOG_TRACE(L"Starting AgentDaemon configuration thread");
  // The thread starts while daemonMutex_ is held, so its first Configure waits for that mutex
  // until Start returns.
  mainThread_ = std::thread(&AgentDaemon::MainLoop, this);
  started_ = true;
}

void AgentDaemon::Stop() {
  LOG_TRACE(L"AgentDaemon stop requested. Stopping configuration thread...");
  if (mainThread_.joinable()) {
    // A join of the main thread from inside itself could never finish, so this throws instead.
    if (mainThread_.get_id() == std::this_thread::get_id())
      throw boost::thread_resource_error(EDEADLK, "boost thread: trying joining itself");
    {
      // The flag is set under configMutex_, so the loop cannot check it and then sleep past the
      // notify.
      std::lock_guard<std::mutex> lock(configMutex_);
      stopRequested_ = true;
    }
    wakeUp_.notify_all();
    mainThread_.join();
  }
  // The monitors stop after the join; a late NotifyConfigChanged only sets flags that nobody
  // reads.
  configMonitor_.Stop();
  perfMonitor_.Stop();

  // Taken only after the join: the main thread's Configure takes daemonMutex_ too, so holding it
  // during the join would deadlock.
  std::lock_guard<std::mutex> daemonLock(daemonMutex_);
  LOG_TRACE(L"Stopping data controllers...");
  Snapshot snapshot;
  // Controllers stop first, the last statistics are printed from this snapshot, and only then are
  // the controllers destroyed.
  for (const auto& destination : destinations_) {
    destination.second.controller->Stop();
    snapshot.emplace_back(destination.first, destination.second.controller);
  }
  PrintStats(snapshot);
  snapshot.clear();
  LOG_TRACE(L"Destroying data controllers...");
  destinations_.clear();
  LOG_TRACE(L"Closing storage...");
  {
    std::shared_ptr<DbStorage> store;
    {
      std::lock_guard<std::mutex> lock(storeMutex_);
      // The daemon's reference leaves under the lock and is released outside it; from then on
      // GetDefaultStore returns null, which ConfigurationPass and OnServerConfig check.
      store.swap(defaultStore_);
    }
  }
  if (updateHelper_) {
    LOG_TRACE(L"Stopping auto-updater...");
    updateHelper_->Stop();
  }
  // started_ stays set, so the destructor does not call Stop again.
  stopped_ = true;
  LOG_TRACE(L"AgentDaemon stopped successfully");
}

void AgentDaemon::AddCollectorFactory(const boost::shared_ptr<EventCollectorFactory>& factory) {
  std::lock_guard<std::mutex> lock(daemonMutex_);
  // Factories are handed to each DataController as it is built, so later additions reach only
  // destinations created afterwards.
  factories_.push_back(factory);
}

// ---- main thread

void AgentDaemon::MainLoop() {
  LogThreadId("AgentDaemon Main");
  LOG_TRACE(L"AgentDaemon main thread started");
  try {
    std::shared_ptr<DbStorage> store = GetDefaultStore();
    // Any failure to open the store or read the uid ends the process through
    // ReportToSystemLogAndTerminate.
    store->Init();
    std::wstring stored = store->GetProperty(L"uid");
    {
      std::lock_guard<std::mutex> lock(idMutex_);
      agentId_ = stored;
    }
    if (!stored.empty()) {
      LOG_TRACE(L"Read from storage Agent UID: " << stored);
    } else {
      // GetAgentUid falls back to the machine id, or generates and stores a new uid.
      LOG_TRACE(L"Agent UID:" << GetAgentUid());
    }
  } catch (const std::exception& e) {
    LOG_ERROR(L"AgentDaemon - EXCEPTION: " << e.what());
    ReportToSystemLogAndTerminate((std::string("Cannot start AgentDaemon: ") + e.what()).c_str());
  }

  // The loop holds configMutex_ except while printing statistics, while waiting, and during the
  // Configure part of a pass.
  std::unique_lock<std::mutex> lock(configMutex_);
  while (!stopRequested_) {
    try {
      const Clock::time_point now = Clock::now();
      // Example: with a period of 15 and the last statistics 10 minutes ago, untilStats is 5
      // minutes; when overdue it is clamped to zero.
      Clock::duration untilStats = std::chrono::minutes(statsPeriod_) - (now - lastStatsTime_);
      if (untilStats < Clock::duration::zero()) untilStats = Clock::duration::zero();
      const Clock::time_point statsDeadline = now + untilStats;

      // A pending statistics request goes first, and a failed pass waits until retryAt_; the zero
      // time point means at once.
      if (configChanged_ && !statsRequested_ && now >= retryAt_) {
        RunConfigurationPass(lock);
        continue;
      }
      // A request from SetStatsPeriod or RestoreStatsPeriod prints at once and restarts the
      // period.
      if (statsRequested_ || now >= statsDeadline) {
        lastStatsTime_ = now;
        statsRequested_ = false;
        // The lock is released because PrintStats takes daemonMutex_ and idMutex_, and
        // OnServerConfig must not wait on a long report.
        lock.unlock();
        PrintStats();
        lock.lock();
        continue;
      }
      Clock::time_point wakeAt = statsDeadline;
      // The loop wakes for retryAt_ only when a pass is pending.
      if (configChanged_ && retryAt_ < wakeAt) wakeAt = retryAt_;
      // Notifies from OnServerConfig, NotifyConfigChanged, the statistics setters and Stop end the
      // wait early; a spurious wakeup just loops again.
      wakeUp_.wait_until(lock, wakeAt);
    } catch (const std::exception& e) {
      // The exception may come while the lock is released, and the loop condition needs it held.
      if (!lock.owns_lock()) lock.lock();
      LOG_ERROR(L"EXCEPTION caught on agent configure: " << e.what());
    }
  }
  LOG_TRACE(L"AgentDaemon main thread exited.");
}

void AgentDaemon::RunConfigurationPass(std::unique_lock<std::mutex>& lock) {
  bool applied = false;
  try {
    applied = ConfigurationPass(lock);
  } catch (const std::exception& e) {
    // ConfigurationPass releases the lock before Configure, so an exception can arrive while it is
    // not held.
    if (!lock.owns_lock()) lock.lock();
    LOG_ERROR(L"EXCEPTION caught on agent configure: " << e.what());
  }
  if (!lock.owns_lock()) lock.lock();
  // Success resets the backoff and counts the pass for GetCompletedPasses.
  if (applied) {
    retryDelay_ = std::chrono::milliseconds(0);
    retryAt_ = Clock::time_point();
    ++completedPasses_;
    return;
  }
  // Try again after a pause that grows with each failure, or at once when the configuration changes.
  configChanged_ = true;
  // The delays run retryDelayMin, then double on each failure up to retryDelayMax, for example
  // min, 2×min, 4×min, and so on. A new change resets retryAt_, so it runs before the delay ends.
  retryDelay_ =
      retryDelay_.count() == 0 ? options_.retryDelayMin : std::min(retryDelay_ * 2, options_.retryDelayMax);
  retryAt_ = Clock::now() + retryDelay_;
  LOG_WARNG(L"The configuration was not applied in full; trying again in " << retryDelay_.count()
                                                                           << L" ms or when it changes.");
}

// Returns false when the local file cannot be read or Configure reports an incomplete result;
// throws when the store is closed.
bool AgentDaemon::ConfigurationPass(std::unique_lock<std::mutex>& lock) {
  std::shared_ptr<DbStorage> store = GetDefaultStore();
  if (!store) throw std::runtime_error("The default store is closed");
  const fs::path localFile = fs::path(GetDataDir()) / "norvane.ini";

  UTF8String hash;
  UTF8String text;
  if (store->LoadConfig(hash, text)) {
    configHash_ = hash;
    LOG_TRACE(L"Reading configuration received from server. Hash = " << Utf8ToWide(hash));
  } else {
    configHash_.clear();
    text.clear();
    LOG_TRACE(L"There's no config received from the server");
  }

  // The local file combined with the server text; text is empty when nothing was received.
  std::unique_ptr<Config> config(new Config(localFile, text));
  // What the read named is followed also when it failed, so that a file that is missing or unreadable
  // now starts a pass as soon as it changes.
  configMonitor_.AddFiles(config->GetIncludedFiles());
  // The configuration already in force is kept; the files were added to the monitor just before
  // this, so fixing the file starts a pass.
  if (!config->LocalFileError().empty()) {
    LOG_ERROR(L"The configuration in force is kept, since the local configuration could not be read: "
              << config->LocalFileError());
    return false;
  }
  // With central_config off, the stored server configuration is deleted and the configuration is
  // rebuilt from the local file alone.
  if (!config->GetBool(L"", kCentralConfigParam)) {
    LOG_TRACE(
        L"Server side configuration is disabled and will be ignored. Only agent-side configuration will be "
        L"applied.");
    if (!text.empty()) {
      // The local file is read again on its own first, so the server copy is deleted only when
      // that read works.
      Config local(localFile);
      if (!local.LocalFileError().empty()) {
        LOG_ERROR(L"The configuration in force is kept, since the local configuration could not be read: "
                  << local.LocalFileError());
        return false;
      }
      store->DeleteConfig();
      text.clear();
      config.reset(new Config(localFile));
      if (!config->LocalFileError().empty()) return false;
      configHash_.clear();
    }
  }

  // Unknown keys are checked against the local tree before the comments are removed and the
  // effective configuration is written out.
  WarnUnknownKeys(config->GetLocalTree());
  const bool smart = config->GetBool(L"", kSmartStatsParam);
  config->DumpEffectiveConfig(fs::path(GetDataDir()) / "norvane-effective.ini");
  config->RemoveComments();
  WarnSwitchedOffSections(config->GetTree(), options_.features);
  Logger::SetLevel(static_cast<unsigned>(config->GetInt(L"", kDebugLevelParam)));
  const int period = config->GetInt(L"", kStatsPeriodParam);
  statsPeriod_ = period;
  configuredStatsPeriod_ = period;
  // The performance monitor starts only with smart statistics on and a period other than 1 minute.
  if (smart && period != 1) {
    LOG_TRACE(L"AgentDaemon: Smart Stats will be used");
    try {
      perfMonitor_.Start();
    } catch (const std::exception& e) {
      LOG_WARNG(L"Failed to start agent Performance Monitor: " << e.what());
    }
  }
  // The flags are cleared before the unlock, so a change that arrives during Configure sets
  // configChanged_ again and leads to another pass.
  configChanged_ = false;
  statsRequested_ = false;
  lock.unlock();

  configMonitor_.AddFiles(config->GetIncludedFiles());
  // Configure runs under daemonMutex_ only, and OnServerConfig and the statistics setters stay
  // responsive meanwhile.
  const bool complete = Configure(*config);
  config.reset();

  // Logged once, after the first pass reaches Configure, even when that pass was incomplete.
  if (!startedLogged_) {
    startedLogged_ = true;
    LOG_TRACE(L"AgentDaemon started successfully");
  }
  return complete;
}

// ---- configuration

bool AgentDaemon::Configure(const Config& config) {
  LOG_TRACE(L"AgentDaemon Configuring...");
  std::lock_guard<std::mutex> daemonLock(daemonMutex_);

  const Config::Tree& tree = config.GetTree();
  if (config.GetInt(L"", kFipsModeParam) != 0) {
    LOG_TRACE(L"Enabling FIPS mode...");
    // kOn when ssl_fips_mode is written in [server]; kDefaultOn when the non-zero value comes only
    // from the parameter's own default.
    SetFipsMode(HasKey(tree, L"server", L"", L"ssl_fips_mode") ? FipsRequest::kOn : FipsRequest::kDefaultOn);
  } else {
    LOG_TRACE(L"Disabling FIPS mode...");
    SetFipsMode(FipsRequest::kOff);
  }

  bool forceNewTransport = false;
  // Stays true when auto-update is off or a helper is already running; only a failed new helper
  // clears it.
  bool helperStarted = true;
  std::shared_ptr<DbStorage> store = GetDefaultStore();
  if (config.GetBool(L"", kAutoUpdateParam)) {
    LOG_TRACE(L"Auto update enabled...");
    if (!updateHelper_) {
      const fs::path channel = fs::path(GetDataDir()) / "update.dat";
      std::shared_ptr<UpdateHelperInterface> helper =
          options_.updateHelperCreator ? options_.updateHelperCreator(channel) : nullptr;
      if (!helper) helper = std::make_shared<NoUpdateHelper>();
      // A helper that cannot start (the channel's semaphore of another user, a data directory it cannot
      // write) is dropped: the destinations are configured without it, and the pass counts as failed, so
      // that a new helper is tried again after the pause of a failed pass.
      try {
        helper->Start(store, config);
        updateHelper_ = helper;
        // A new helper changes the update handler, so the controllers rebuild their transports.
        forceNewTransport = true;
      } catch (const std::exception& e) {
        LOG_ERROR(L"The update helper could not start; self-update is off until it does: " << e.what());
        helperStarted = false;
      }
    }
    // A helper that has just started is configured in the same pass.
    if (updateHelper_) {
      LOG_TRACE(L"Reconfiguring update helper...");
      updateHelper_->Configure(store, config);
    }
  } else {
    LOG_TRACE(L"Auto update disabled...");
    if (updateHelper_) {
      updateHelper_->Stop();
      updateHelper_.reset();
      forceNewTransport = true;
    }
  }

  // Parsers are configured before the controllers that use them.
  ParserManager::Instance().configure(config);

  LOG_TRACE(L"Configuring Data Controllers...");
  ConfigureDataControllers(config, forceNewTransport);
  LOG_TRACE(L"AgentDaemon configured successfully");
  // False only when a new update helper failed to start.
  return helperStarted;
}

void AgentDaemon::ConfigureDataControllers(const Config& config, bool forceNewTransport) {
  const Config::Tree& tree = config.GetTree();
  std::set<std::wstring> wanted;
  // The default destination, named "", is always wanted.
  wanted.insert(std::wstring());
  auto servers = tree.get_child_optional(Config::Tree::path_type(L"server", L'|'));
  if (!servers) {
    LOG_WARNG(L"Cannot find any section <server> in the configuration. The default will be configured.");
  } else {
    for (const auto& child : *servers) {
      // A child with no children of its own is a plain key of [server], such as hostname, not a
      // named section.
      if (child.second.empty()) continue;
      const std::wstring& name = child.first;
      if (name.find_first_of(L"\\/|") != std::wstring::npos) {
        LOG_ERROR(L"Section [server|"
                  << name
                  << L"] name is invalid. Server name cannot contain the following characters: "
                     L"\\/| ignoring the section.");
        continue;
      }
      if (config.GetString(name, kHostnameParam).empty()) {
        LOG_ERROR(L"Configuration key 'hostname' is not specified for section [server|"
                  << name << L"], will ignore the section.");
        continue;
      }
      // Duplicates are skipped before the limit check, so they do not use up a slot.
      if (wanted.count(name) != 0) continue;
      // Example: the default plus two named sections reach 3, so a third named section is ignored
      // with a warning.
      if (wanted.size() >= kMaxDestinations) {
        LOG_WARNG(L"server sections count reached max supported limit 3. Ignoring section [server|" << name
                                                                                                    << L"].");
        continue;
      }
      wanted.insert(name);
    }
  }

  const UpdateHandlerPtr updateHandler =
      updateHelper_ ? updateHelper_->GetUpdateHandler() : UpdateHandlerPtr();
  std::shared_ptr<DbStorage> defaultStore = GetDefaultStore();
  std::set<fs::path> storesInUse;
  // The path of the default store is always in use.
  storesInUse.insert(defaultStore->GetPath());

  // Wanted names that already exist are reconfigured and removed from wanted, so the loop below
  // creates only the new ones.
  for (auto it = destinations_.begin(); it != destinations_.end();) {
    if (wanted.count(it->first) != 0) {
      LOG_TRACE(L"Reconfiguring data controller for '" << it->first << L"'.");
      ApplyDiskBufferLimit(it->second.store, config, it->first);
      it->second.controller->Configure(config, updateHandler, forceNewTransport);
      storesInUse.insert(it->second.store->GetPath());
      wanted.erase(it->first);
      ++it;
    } else {
      LOG_TRACE(L"Server section '" << it->first << L"' removed. Deleting appropriate event queue.");
      // Collectors, then the transport, stop before the queue and gate go with the controller.
      it->second.controller->Stop();
      it = destinations_.erase(it);
    }
  }

  for (const std::wstring& name : wanted) {
    Destination destination;
    // The default destination shares the default store; a named one gets its own ouv_<name>.db in
    // the storage directory.
    if (name.empty()) {
      destination.store = defaultStore;
    } else {
      destination.store = std::make_shared<DbStorage>(StoreDirectory() / ("ouv_" + WideToUtf8(name) + ".db"),
                                                      options_.storageOptions);
      destination.store->Init();
      storesInUse.insert(destination.store->GetPath());
    }
    ApplyDiskBufferLimit(destination.store, config, name);
    destination.controller = std::make_shared<DataController>(GetDataDir(), name, destination.store,
                                                              factories_, options_.transports);
    // operator[] makes the entry before the assignment, and Configure runs on the controller once
    // it is in the map.
    Destination& entry = destinations_[name];
    entry = destination;
    entry.controller->Configure(config, updateHandler, forceNewTransport);
  }

  // Deletes ouv_ store files, and the files beside them, that no destination uses now.
  RemoveUnusedDbFiles(storesInUse);
}

void AgentDaemon::ApplyDiskBufferLimit(const std::shared_ptr<DbStorage>& store, const Config& config,
                                       const std::wstring& name) {
  std::uint64_t size;
  // Example: a value of 150 in [server|x] gives 150 × 1048576 = 157286400 bytes; without the key,
  // a storage value of 200 gives 200 × 1000000 − 52428800 = 147571200 bytes.
  if (HasKey(config.GetTree(), L"server", name, L"max_disk_buffer")) {
    size = static_cast<std::uint64_t>(config.GetInt(name, kServerDiskBufferParam)) * 1048576;
  } else {
    size = static_cast<std::uint64_t>(config.GetInt(L"", kStorageDiskBufferParam)) * 1000000 - 52428800;
  }
  // Any sync_mode value other than "off" counts as synchronous.
  const bool synchronous = config.GetString(L"", kSyncModeParam) != L"off";
  if (store->SetMaxSize(size, synchronous)) {
    // Logs only when SetMaxSize returns true.
    LOG_TRACE(L"Events disk storage size limit set to " << store->GetMaxSize() << L" for <"
                                                        << (name.empty() ? std::wstring(L"DEFAULT") : name)
                                                        << L"> server.");
  }
}

namespace {

// True when the name is that of a named destination's store, "ouv_<name>.db", or of a file SQLite keeps
// beside it (journal, write-ahead log, its index); storeName receives the store's own name. Copies of a store
// moved aside end with their time stamp and are never taken for one.
bool NamedStoreFile(const std::string& name, std::string& storeName) {
  if (name.compare(0, 4, "ouv_") != 0) return false;
  // Example: "ouv_a.db-wal" gives storeName "ouv_a.db", while "ouv_a.db.bak" matches no suffix and
  // is kept.
  for (const char* suffix : {".db", ".db-journal", ".db-wal", ".db-shm"}) {
    const std::size_t length = std::strlen(suffix);
    if (name.size() > length && name.compare(name.size() - length, length, suffix) == 0) {
      storeName = name.substr(0, name.size() - length) + ".db";
      return true;
    }
  }
  return false;
}

}  // namespace

void AgentDaemon::RemoveUnusedDbFiles(const std::set<fs::path>& storesInUse) {
  boost::system::error_code ec;
  // The error_code overloads make a missing directory or a failed step end the walk quietly
  // instead of throwing.
  for (fs::directory_iterator it(StoreDirectory(), ec), end; !ec && it != end; it.increment(ec)) {
    boost::system::error_code entryError;
    // Entries whose status cannot be read, and entries that are not regular files, are skipped.
    if (!fs::is_regular_file(it->status(entryError)) || entryError) continue;
    const fs::path path = it->path();
    std::string storeName;
    if (!NamedStoreFile(path.filename().string(), storeName)) continue;
    // Compared by fs::equivalent, not by string, so different spellings of a path still match. A
    // journal whose store file is gone matches no store and is removed.
    const fs::path compared = path.parent_path() / storeName;
    bool inUse = false;
    for (const fs::path& store : storesInUse) {
      boost::system::error_code sameError;
      if (fs::equivalent(compared, store, sameError) && !sameError) inUse = true;
    }
    if (inUse) continue;
    LOG_TRACE(L"Removing unused db file: " << path.wstring());
    boost::system::error_code removeError;
    fs::remove(path, removeError);
    if (removeError)
      LOG_ERROR(L"Cannot delete file: " << path.wstring() << L" " << Utf8ToWide(removeError.message()));
  }
}

// ---- identity and server configuration

std::wstring AgentDaemon::ReadMachineId() {
  // The machineIdReader option replaces GetMachineId.
  return options_.machineIdReader ? options_.machineIdReader() : GetMachineId();
}

// Order of lookup: the stored or generated agentId_, then the current machine id (cached), then
// the last machine id seen, and otherwise a new uid.
std::wstring AgentDaemon::GetAgentUid() {
  std::lock_guard<std::mutex> lock(idMutex_);
  if (!agentId_.empty()) return agentId_;
  std::wstring machine = ReadMachineId();
  if (!machine.empty()) {
    machineId_ = machine;
    return machineId_;
  }
  if (!machineId_.empty()) return machineId_;
  // Called with idMutex_ held; GenerateAgentUid does not lock on its own.
  return GenerateAgentUid();
}

void AgentDaemon::ResetAgentUid() {
  std::lock_guard<std::mutex> lock(idMutex_);
  // Replaces the id whether one exists or not, and stores it.
  GenerateAgentUid();
}

std::wstring AgentDaemon::GenerateAgentUid() {
  boost::uuids::random_generator generator;
  agentId_ = NarrowToWide(boost::uuids::to_string(generator()));
  LOG_TRACE(L"Generated new UID: " << agentId_);
  std::shared_ptr<DbStorage> store = GetDefaultStore();
  // After Stop the new id lives only in memory.
  if (store) store->SetProperty(L"uid", agentId_);
  return agentId_;
}

std::string AgentDaemon::GetConfigHash() {
  std::lock_guard<std::mutex> lock(configMutex_);
  return configHash_;
}

void AgentDaemon::OnServerConfig(const std::string& hash, const std::string& config) {
  std::unique_lock<std::mutex> lock(configMutex_);
  std::shared_ptr<DbStorage> store = GetDefaultStore();
  if (!store) {
    LOG_WARNG(L"Configuration received from server while the agent is stopped; ignoring it.");
    return;
  }
  // An empty configuration on the first connect, with nothing stored, only records the hash and
  // starts no pass.
  if (config.empty() && configHash_.empty()) {
    UTF8String storedHash;
    UTF8String storedText;
    if (!store->LoadConfig(storedHash, storedText) || storedText.empty()) {
      LOG_TRACE(L"Received empty configuration from server on first connect, ignoring...");
      store->SaveConfig(hash, config);
      configHash_ = hash;
      return;
    }
  }
  store->SaveConfig(hash, config);
  configChanged_ = true;
  // The reset of retryAt_ makes the pass run at once, even during a backoff.
  retryAt_ = Clock::time_point();
  // The lock is released before notify, so the woken thread can take the mutex right away.
  lock.unlock();
  wakeUp_.notify_all();
}

// Called by configMonitor_ when a watched file changes.
void AgentDaemon::NotifyConfigChanged() {
  {
    std::lock_guard<std::mutex> lock(configMutex_);
    configChanged_ = true;
    retryAt_ = Clock::time_point();
  }
  wakeUp_.notify_all();
}

// ---- statistics

void AgentDaemon::SetStatsPeriod(int minutes) {
  {
    std::lock_guard<std::mutex> lock(configMutex_);
    // The request makes the loop print at once and start the new period from now; a pending pass
    // waits for it.
    statsRequested_ = true;
    statsPeriod_ = minutes;
  }
  wakeUp_.notify_all();
}

void AgentDaemon::RestoreStatsPeriod() {
  {
    std::lock_guard<std::mutex> lock(configMutex_);
    statsRequested_ = true;
    // configuredStatsPeriod_ is the value from the last configuration pass.
    statsPeriod_ = configuredStatsPeriod_;
  }
  wakeUp_.notify_all();
}

int AgentDaemon::GetStatsPeriod() {
  std::lock_guard<std::mutex> lock(configMutex_);
  return statsPeriod_;
}

std::uint64_t AgentDaemon::GetCompletedPasses() {
  std::lock_guard<std::mutex> lock(configMutex_);
  return completedPasses_;
}

double AgentDaemon::GetCpuUsage() { return cpuMeter_.GetCpuUsage(); }

AgentDaemon::Snapshot AgentDaemon::TakeSnapshot() {
  // The names and shared pointers are copied under daemonMutex_, so callers use the controllers
  // without the lock, and the controllers outlive an erase.
  std::lock_guard<std::mutex> lock(daemonMutex_);
  Snapshot snapshot;
  for (const auto& destination : destinations_)
    snapshot.emplace_back(destination.first, destination.second.controller);
  return snapshot;
}

std::vector<std::pair<std::wstring, std::shared_ptr<DataController>>> AgentDaemon::GetDestinations() {
  return TakeSnapshot();
}

std::shared_ptr<DbStorage> AgentDaemon::GetDefaultStore() {
  std::lock_guard<std::mutex> lock(storeMutex_);
  return defaultStore_;
}

// Called by the performance monitor.
bool AgentDaemon::IsAnyCollectionPaused() {
  for (const auto& destination : TakeSnapshot()) {
    if (destination.second->IsCollectionPaused()) return true;
  }
  return false;
}

void AgentDaemon::PrintStats() { PrintStats(TakeSnapshot()); }

void AgentDaemon::PrintStats(const Snapshot& destinations) {
  std::wstring text;
  for (const auto& destination : destinations) {
    text += L"\n";
    text += destination.first.empty() ? std::wstring(L"    Destination     : <DEFAULT>")
                                      : L"    Destination     : " + destination.first;
    text += L"\n";
    try {
      // A failure for one destination is written into the text, and the other destinations still
      // report.
      text += destination.second->GetStatsText();
    } catch (const std::exception& e) {
      text += L"    (statistics not available: " + Utf8ToWide(e.what()) + L")\n";
    }
  }
  std::function<std::wstring()> systemUuid = options_.systemUuidReader;
  // The systemUuidReader option replaces GetSystemUuid.
  if (!systemUuid) systemUuid = [] { return GetSystemUuid(); };
  const std::wstring agentText = agentInfo_.GetStatsText(cpuMeter_, GetDataDir(), GetAgentUid(), systemUuid);
  std::string report;
  try {
    report = PerfMon::GetReport(true);
  } catch (const std::exception& e) {
    report = std::string("Stats: not available: ") + e.what();
  }

  auto& logger = sOuvLogger::get();
  // open_record returns an empty record when the trace level is filtered out, and then nothing is
  // built.
  if (boost::log::record record = logger.open_record(boost::log::keywords::severity = Logger::kTrace)) {
    {
      // The stream is closed before push_record, so all of its text is in the record.
      boost::log::wrecord_ostream stream(record);
      stream << L"\n\n" << agentText << L"\n" << text << L"\n" << Utf8ToWide(report) << L"\n";
      stream.flush();
    }
    logger.push_record(boost::move(record));
  }
}

void AgentDaemon::WriteLogHeader(std::ostream& stream) {
  AgentDaemon* daemon = Instance();
  // This static handler has no daemon before Create or after Destroy, and then it writes nothing.
  if (daemon == nullptr) return;
  const std::string info = WideToUtf8(daemon->agentInfo_.GetInfoText());
  stream << kLogHeader << std::string(67, '-') << "\n" << std::flush;
  stream << "\n" << std::flush;
  stream << info << "\n" << std::flush;
}
