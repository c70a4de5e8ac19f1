#include "updater/daemon/updater_daemon.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/bind/bind.hpp>
#include <boost/chrono.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/regex.hpp>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "common/ipc/message.h"
#include "common/service/posix/daemon_runner.h"
#include "common/utils/command_line.h"
#include "common/utils/feature_flags.h"
#include "common/utils/fs_util.h"
#include "common/utils/logger.h"
#include "common/utils/misc_util.h"
#include "common/utils/text_conv.h"
#include "updater/daemon/tree_copy.h"

namespace {

namespace fs = boost::filesystem;

constexpr char kDefaultDataDir[] = "/var/lib/kelvane-agent";
constexpr char kDefaultLogDir[] = "/var/log/kelvane-agent";
constexpr char kDownloadDirPattern[] = "norvane_updates_.+";
constexpr char kAgentProgram[] = "norvane";
constexpr long kMaxAgentWatchSeconds = 3600;
constexpr std::chrono::milliseconds kAgentStartAllowance{5000};
static_assert(Updater::kDebPackage == IPC::UpdateMessage::kDeb &&
                  Updater::kRpmPackage == IPC::UpdateMessage::kRpm,
              "the package types of the channel and of the installer agree");

// A path in double quotes, with a double quote or an ampersand inside it preceded by an ampersand.
std::string Quote(const std::string& path) {
  std::string quoted = "\"";
  for (char c : path) {
    if (c == '"' || c == '&') quoted += '&';
    quoted += c;
  }
  return quoted + "\"";
}

std::wstring Wide(const std::string& text) { return Utf8ToWide(text); }

// A duration in seconds as a log line gives it: whole seconds, or with tenths ("0.1", "12.3").
std::wstring Seconds(boost::chrono::milliseconds duration) {
  const std::int64_t tenths = duration.count() / 100;
  std::wstring text = std::to_wstring(tenths / 10);
  if (duration.count() % 1000 != 0) text += L"." + std::to_wstring(tenths % 10);
  return text;
}

// The backup directory's name for a download directory "norvane_updates_<x>": "norvane_backup_<x>".
std::string BackupName(const std::string& download_dir) {
  return "norvane_backup" + download_dir.substr(download_dir.rfind('_'));
}

// Logs a text at level 2 without the source-location column.
void LogBanner(const std::wstring& text) {
  auto& logger = ::sOuvLogger::get();
  if (boost::log::record record = logger.open_record(boost::log::keywords::severity = Logger::kTrace)) {
    {
      boost::log::wrecord_ostream stream(record);
      stream << text;
      stream.flush();
    }
    logger.push_record(boost::move(record));
  }
}

// Puts "UpdateMessage" back on the listener however the worker ends.
class Resubscribe {
 public:
  explicit Resubscribe(IPC::MessageListener& listener) : listener_(listener) {}
  ~Resubscribe() { listener_.Subscribe(IPC::kUpdateMessageType); }
  Resubscribe(const Resubscribe&) = delete;
  Resubscribe& operator=(const Resubscribe&) = delete;

 private:
  IPC::MessageListener& listener_;
};

}  // namespace

UpdaterDaemon* UpdaterDaemon::instance_ = nullptr;

UpdaterDaemon* UpdaterDaemon::Create(const std::string& data_dir, const std::string& log_dir,
                                     const UpdaterOptions& options) {
  if (!instance_) instance_ = new UpdaterDaemon(data_dir, log_dir, options);
  return instance_;
}

void UpdaterDaemon::Destroy() {
  delete instance_;
  instance_ = nullptr;
}

UpdaterDaemon::UpdaterDaemon(const std::string& data_dir, const std::string& log_dir,
                             const UpdaterOptions& options)
    : Daemon(data_dir, log_dir),
      options_(options),
      channel_path_((fs::path(data_dir) / "update.dat").string()),
      listener_(channel_path_, options.channel_poll, options.channel_timing, IPC::IsForUpdater) {}

UpdaterDaemon::~UpdaterDaemon() {
  if (worker_thread_) worker_thread_->detach();
}

void UpdaterDaemon::Start() {
  boost::lock_guard<boost::mutex> lock(daemon_mutex_);
  if (started_) return;
  std::wstring banner = L"\n\n    Updater version : " + Wide(GetVersionString()) +
                        L"\n    Running as user : " + GetUserDomainPrefix() + GetCurrentUserName() +
                        L"\n    Our Process ID  : " + std::to_wstring(::getpid()) + L"\n";
  LogBanner(Utf8ToWide(WideToUtf8(banner)));
  LOG_TRACE(L"UpdaterDaemon start requested.");
  listener_.RegisterHandler(IPC::kUpdateMessageType,
                            boost::bind(&UpdaterDaemon::OnUpdateMessage, this, boost::placeholders::_1));
  listener_.RegisterHandler(IPC::kAgentStoppedMessageType,
                            boost::bind(&UpdaterDaemon::OnAgentStopped, this, boost::placeholders::_1));
  RemoveEarlierWorkDirectories();
  // An upgrade that an earlier updater left between its stop request and the installation is ended first.
  // No other thread exists yet that could touch the worker.
  boost::system::error_code ec;
  if (!worker_thread_ && fs::exists(fs::symlink_status(InterruptedUpgradePath(), ec))) {
    worker_thread_ = std::make_unique<boost::thread>(&UpdaterDaemon::EndInterruptedUpgrade, this);
  }
  listener_.Start();
  started_ = true;
  LOG_TRACE(L"UpdaterDaemon started successfully.");
}

void UpdaterDaemon::Stop() {
  LOG_TRACE(L"UpdaterDaemon stop requested.");
  {
    boost::lock_guard<boost::mutex> lock(daemon_mutex_);
    stop_requested_ = true;
    stop_condition_.notify_all();
  }
  listener_.Stop();
  // The listener thread, the only one that creates workers, has ended: the pointer no longer changes.
  if (worker_thread_) {
    worker_thread_->interrupt();
    worker_thread_->join();
  }
  boost::lock_guard<boost::mutex> lock(daemon_mutex_);
  started_ = false;
  LOG_TRACE(L"UpdaterDaemon stopped successfully.");
}

void UpdaterDaemon::OnUpdateMessage(std::shared_ptr<IPC::Message> message) {
  boost::lock_guard<boost::mutex> lock(worker_mutex_);
  // No second delivery of the same record until the worker has handled it: the listener would otherwise
  // wait here for the running worker, and that worker waits for the listener to deliver the agent's stop
  // confirmation. The worker subscribes again before it gives worker_mutex_ up.
  listener_.Unsubscribe(IPC::kUpdateMessageType);
  std::unique_ptr<boost::thread> worker;
  try {
    worker = std::make_unique<boost::thread>(&UpdaterDaemon::ProcessUpdateMessage, this, message);
  } catch (...) {
    listener_.Subscribe(IPC::kUpdateMessageType);
    throw;
  }
  if (worker_thread_) worker_thread_->detach();
  worker_thread_ = std::move(worker);
}

void UpdaterDaemon::OnAgentStopped(std::shared_ptr<IPC::Message> message) {
  {
    boost::lock_guard<boost::mutex> lock(agent_stopped_mutex_);
    if (awaiting_agent_stop_) {
      LOG_TRACE(L"Stopping notification received from agent");
      agent_stopped_ = true;
      agent_stopped_condition_.notify_one();
      return;
    }
  }
  // A confirmation that came after its upgrade gave up: left in place it would be read at every poll and
  // taken for the answer to the next stop request.
  LOG_WARNG(L"The agent confirmed a stop that no upgrade waits for; the confirmation is removed.");
  IPC::UpdateChannel channel(options_.channel_timing);
  channel.Open(channel_path_, IPC::UpdateChannel::kWrite | IPC::UpdateChannel::kBlocking);
  channel.Remove(*message);
}

void UpdaterDaemon::ProcessUpdateMessage(std::shared_ptr<IPC::Message> message) {
  LOG_TRACE(L"New worker function call is requested.");
  boost::unique_lock<boost::mutex> worker_lock(worker_mutex_);
  boost::unique_lock<boost::mutex> daemon_lock(daemon_mutex_);
  listener_.Unsubscribe(IPC::kUpdateMessageType);
  Resubscribe resubscribe(listener_);
  if (stop_requested_) return;

  auto update = std::dynamic_pointer_cast<IPC::UpdateMessage>(message);
  if (!update) {
    LOG_ERROR(L"Upgrade failed: the channel delivered a message that is not an update message.");
    return;
  }
  IPC::UpdateMessage copy(*update);
  IPC::UpdateChannel channel(options_.channel_timing);
  bool agent_stopped = false;
  std::string failure;
  try {
    channel.Open(channel_path_,
                 IPC::UpdateChannel::kRead | IPC::UpdateChannel::kWrite | IPC::UpdateChannel::kBlocking);
    // The listener may hand over a record that it read before an earlier worker took it out.
    std::vector<std::shared_ptr<IPC::Message>> messages;
    std::vector<std::string> refused;
    channel.ReadAll(messages, refused);
    const std::string record = copy.Serialize();
    if (std::none_of(messages.begin(), messages.end(), [&](const std::shared_ptr<IPC::Message>& message) {
          return message->GetType() == IPC::kUpdateMessageType && message->Serialize() == record;
        })) {
      LOG_TRACE(L"The message has been handled already.");
      return;
    }
    RunUpgrade(copy, channel, daemon_lock, agent_stopped);
  } catch (const boost::thread_interrupted&) {
    LOG_TRACE(L"The upgrade worker was interrupted.");
    return;
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown error";
  }
  if (failure.empty()) return;

  LOG_ERROR(L"Upgrade failed: " << Logger::Escaped(failure));
  try {
    // The record that was being handled goes, in whichever state it was written last; other records stay.
    channel.Remove(*update);
    channel.Remove(copy);
    if (!backup_directory_.empty()) RemoveAllForced(backup_directory_);
    WriteStatus(copy, channel, IPC::UpdateMessage::kFailed);
  } catch (const std::exception& e) {
    LOG_ERROR(L"Cannot report the failed upgrade: " << Logger::Escaped(e.what()));
  }
  // The agent was stopped for this upgrade and nothing of it was installed: it must run again.
  if (agent_stopped) {
    try {
      StartAgent();
    } catch (const std::exception& e) {
      LOG_ERROR(L"Cannot restart the agent: " << Logger::Escaped(e.what()));
    }
  }
  ClearInterruptedUpgrade();
}

void UpdaterDaemon::RunUpgrade(IPC::UpdateMessage& copy, IPC::UpdateChannel& channel,
                               boost::unique_lock<boost::mutex>& daemon_lock, bool& agent_stopped) {
  const IPC::UpdateMessage received(copy);
  const std::string& path = copy.GetPath();
  const int status = copy.GetStatus();
  // A hand-over whose package is gone was never acted on: a restart of the system emptied the temporary
  // directory between the hand-over and this updater's answer.
  boost::system::error_code unreadable;
  const bool package_gone = status == IPC::UpdateMessage::kDownloaded &&
                            fs::symlink_status(path, unreadable).type() == fs::file_not_found;
  // An upgrade found in progress is finished or rolled back whether or not its download is still there: the
  // earlier updater stopped the agent, and only that path restarts it.
  ValidateUpdateMessage(copy, status != IPC::UpdateMessage::kInProgress && !package_gone);
  std::string download_dir = fs::path(path).parent_path().filename().string();
  if (!boost::regex_match(download_dir, boost::regex(kDownloadDirPattern))) {
    throw std::runtime_error("The package path " + path +
                             " does not match the pattern: " + kDownloadDirPattern);
  }
  if (package_gone) {
    // Nothing was tried, and nothing is answered, so that the version is not marked bad: the agent that the
    // restart started fetches it again at its next offer, and an agent that still waits gives the hand-over
    // up at its time limit and fetches it again.
    channel.Remove(received);
    LOG_WARNG(L"The package " << Logger::Escaped(path) << L" that the agent handed over for version "
                              << Logger::Escaped(copy.GetVersion())
                              << L" is gone (a restart of the system empties the temporary directory): "
                                 L"nothing was installed, and the hand-over is dropped. The agent downloads "
                                 L"the version again when it is offered next.");
    return;
  }
  backup_directory_ = (fs::path(BackupRoot()) / BackupName(download_dir)).string();
  if (status != IPC::UpdateMessage::kDownloaded) UseEarlierVersionsBackup(BackupName(download_dir));

  upgrade_package_ = Updater::PackageIdentity();
  if (status == IPC::UpdateMessage::kDownloaded) {
    // Judged against the agent that runs: after an upgrade that this updater, brought by the package, rolled
    // back, the agent is older than this updater.
    const std::string running = RunningAgentVersion();
    if (!IsVersionLess(running, copy.GetVersion())) {
      channel.Remove(received);
      // Nothing was installed: answering "completed" would tell the agent an upgrade happened.
      LOG_ERROR(L"The package version " << Logger::Escaped(copy.GetVersion()) << L" is not newer than "
                                        << Wide(running)
                                        << L", the version of the agent; it is not installed.");
      WriteStatus(copy, channel, IPC::UpdateMessage::kFailed);
      return;
    }
  } else if (!IsNewerThanAgentVersion(copy.GetVersion())) {
    ResumeUpgrade(copy, channel, daemon_lock);
    return;
  } else if (status == IPC::UpdateMessage::kInProgress) {
    Rollback(copy, channel, daemon_lock);
    return;
  }

  auto work_dir = Updater::CreateUniqueTempDir(WorkParent());
  Updater::PackageIdentity identity;
  const std::string package = PreparePackage(copy, *work_dir, &identity);
  upgrade_package_ = identity;
  // Without this record an updater killed during the stop handshake would leave the agent stopped for good.
  SaveInterruptedUpgrade("stopping", copy);
  channel.Remove(received);
  LOG_TRACE(L"New available version detected. Starting the upgrade process...");
  StopAgent(channel);
  agent_stopped = true;
  SaveInterruptedUpgrade("stopped", copy);
  BackupFiles();
  WriteStatus(copy, channel, IPC::UpdateMessage::kInProgress);
  // From here on the status-2 record tells the next updater what to do.
  ClearInterruptedUpgrade();
  // The package tool reads the verified package where it outlives this worker's work directory: the
  // package's scripts may stop this updater in the middle of the installation.
  const std::string held = HeldPackage("installing", copy.GetPackageType());
  pid_t installer = -1;
  boost::system::error_code ec;
  fs::rename(package, held, ec);
  if (ec) {
    LOG_ERROR(L"Cannot move the verified package to "
              << Logger::Escaped(held) << L": " << Logger::Escaped(ec.message()) << L"; rolling back...");
  } else {
    installer = InstallPackage(held, copy.GetPackageType(), false);
  }
  bool succeeded = false;
  if (installer > 0) {
    LOG_TRACE(L"Waiting for installer to request a stop...");
    if (WaitForInstaller(installer, daemon_lock, &succeeded)) {
      LOG_TRACE(L"Stop requested");
      agent_stopped = false;
      return;
    }
  }
  agent_stopped = false;
  // A tool may end without error and install nothing (dpkg skips a downgrade).
  if (succeeded) succeeded = IsInstalled(identity, copy.GetPackageType());
  if (succeeded) {
    // Installed is not yet upgraded: the new agent must come up and stay up.
    CompleteOnceTheAgentRuns(copy, channel, false, daemon_lock);
    return;
  }
  Rollback(copy, channel, daemon_lock);
}

void UpdaterDaemon::ResumeUpgrade(IPC::UpdateMessage& copy, IPC::UpdateChannel& channel,
                                  boost::unique_lock<boost::mutex>& daemon_lock) {
  const int type = copy.GetPackageType();
  std::string problem;
  try {
    auto work_dir = Updater::CreateUniqueTempDir(WorkParent());
    // The agent's download lies in the temporary directory, which a restart of the system empties; the
    // package that the package tool installed from stays in the updater's own directory.
    std::string source = copy.GetPath();
    const std::string held = HeldPackage("installing", type);
    boost::system::error_code ec;
    const bool from_held = !fs::is_regular_file(fs::symlink_status(source, ec)) &&
                           fs::is_regular_file(fs::symlink_status(held, ec));
    if (from_held) {
      LOG_TRACE(L"The package " << Logger::Escaped(source) << L" is gone; the upgrade is resumed from "
                                << Logger::Escaped(held) << L".");
      source = held;
    }
    const std::string package = Updater::CopyPackage(source, work_dir->path(), "package");
    if (from_held) VerifyPackage(package, *work_dir, type);
    const Updater::PackageIdentity identity = Updater::ReadPackageIdentity(package, type, options_.install);
    upgrade_package_ = identity;
    Updater::CheckAgentPackage(identity, package, type, AgentProgramInSystem(), options_.install);
    if (Updater::UpstreamVersion(identity.version) != copy.GetVersion()) {
      throw std::runtime_error("The package " + identity.name + " is version " + identity.version +
                               ", not the version " + copy.GetVersion() + " of the upgrade.");
    }
    // The package's scripts may have started this updater while the package tool still runs.
    if (type == IPC::UpdateMessage::kDeb && Updater::IsDpkgRunning(options_.install)) {
      LOG_TRACE(L"Waiting for the package tool to finish...");
      auto deadline =
          boost::chrono::steady_clock::now() + boost::chrono::milliseconds(options_.install_timeout.count());
      while (Updater::IsDpkgRunning(options_.install)) {
        if (stop_requested_) return;
        if (boost::chrono::steady_clock::now() >= deadline) break;
        stop_condition_.wait_for(daemon_lock, boost::chrono::milliseconds(200));
      }
    }
    const Updater::PackageState state = Updater::QueryPackageState(identity.name, type, options_.install);
    if (!state.installed() || state.version != identity.version) {
      problem = "the package tool's database shows " + identity.name + " " +
                (state.status.empty() ? std::string("not installed")
                                      : "\"" + state.status + "\" at version " + state.version) +
                ", not installed at version " + identity.version;
    } else {
      HoldInstalledCopy(package, *work_dir, type);
    }
  } catch (const std::exception& e) {
    problem = e.what();
  }
  if (!problem.empty()) {
    LOG_ERROR(L"The interrupted upgrade did not complete: " << Logger::Escaped(problem));
    Rollback(copy, channel, daemon_lock);
    return;
  }
  CompleteOnceTheAgentRuns(copy, channel, true, daemon_lock);
}

void UpdaterDaemon::CompleteOnceTheAgentRuns(IPC::UpdateMessage& copy, IPC::UpdateChannel& channel,
                                             bool only_when_down,
                                             boost::unique_lock<boost::mutex>& daemon_lock) {
  switch (StartAndCheckAgent(only_when_down, daemon_lock)) {
    case AgentCheck::kRuns:
      Complete(copy, channel);
      return;
    case AgentCheck::kStopRequested:
      // The next updater finds the upgrade in progress and checks again.
      LOG_TRACE(L"Stop requested");
      return;
    case AgentCheck::kDead:
      Rollback(copy, channel, daemon_lock);
      return;
  }
}

UpdaterDaemon::AgentCheck UpdaterDaemon::StartAndCheckAgent(bool only_when_down,
                                                            boost::unique_lock<boost::mutex>& daemon_lock) {
  if (!only_when_down || !AgentRuns()) {
    try {
      StartAgent();
    } catch (const std::exception& e) {
      LOG_ERROR(L"Cannot start the upgraded agent: " << Logger::Escaped(e.what()));
      return AgentCheck::kDead;
    }
  }
  // An agent that cannot work (a missing library, a configuration it refuses) ends within moments of its
  // start; one that fails at its first real work (its first connection, its first files, a store written
  // by the version before) ends later. Until the watch is over the backup stays and the upgrade is only in
  // progress, so that a death is rolled back like a failed start.
  const auto wait = boost::chrono::milliseconds(options_.agent_liveness_wait.count());
  const auto poll =
      boost::chrono::milliseconds(std::max<std::int64_t>(1, options_.agent_liveness_poll.count()));
  LOG_TRACE(L"Watching the upgraded agent for " << Seconds(wait)
                                                << L" seconds before the upgrade counts as completed.");
  // A start command may return before the agent has written its pid file: an agent not seen yet counts as
  // dead only after a few seconds.
  const auto allowance = std::min(wait, boost::chrono::milliseconds(kAgentStartAllowance.count()));
  const auto started = boost::chrono::steady_clock::now();
  const auto deadline = started + wait;
  bool seen = false;
  for (;;) {
    if (stop_requested_) return AgentCheck::kStopRequested;
    const auto now = boost::chrono::steady_clock::now();
    if (AgentRuns()) {
      if (!seen) LOG_TRACE(L"The upgraded agent is running.");
      seen = true;
    } else if (seen) {
      LOG_ERROR(L"The upgraded agent stopped running "
                << Seconds(boost::chrono::duration_cast<boost::chrono::milliseconds>(now - started))
                << L" seconds into the " << Seconds(wait)
                << L" seconds it must run for the upgrade to count, rolling back...");
      return AgentCheck::kDead;
    } else if (now - started >= allowance) {
      LOG_ERROR(L"The upgraded agent is not running " << Seconds(allowance)
                                                      << L" seconds after its start, rolling back...");
      return AgentCheck::kDead;
    }
    // At the deadline the agent has been seen: the allowance is not longer than the watch.
    if (now >= deadline) return AgentCheck::kRuns;
    stop_condition_.wait_until(daemon_lock, std::min(deadline, now + poll));
  }
}

bool UpdaterDaemon::AgentRuns() const {
  std::ifstream file(options_.agent_pid_file);
  long pid = 0;
  if (!(file >> pid) || pid <= 0 || pid > INT_MAX) return false;
  // A process that ended but is not yet reaped no longer runs.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  std::getline(stat, text);
  const auto name_end = text.rfind(')');
  if (name_end == std::string::npos || name_end + 2 >= text.size()) return false;
  const char state = text[name_end + 2];
  return state != 'Z' && state != 'X';
}

void UpdaterDaemon::Complete(IPC::UpdateMessage& copy, IPC::UpdateChannel& channel) {
  channel.Remove(copy);
  WriteStatus(copy, channel, IPC::UpdateMessage::kCompleted);
  LOG_TRACE(L"Upgrade completed successfully");
  RemoveAllForced(backup_directory_);
  KeepInstalledPackage(copy.GetPackageType());
}

void UpdaterDaemon::ValidateUpdateMessage(const IPC::UpdateMessage& message, bool needs_package) const {
  if (message.GetStatus() < IPC::UpdateMessage::kDownloaded ||
      message.GetStatus() > IPC::UpdateMessage::kCompleted) {
    throw std::runtime_error("Unknown status for the update");
  }
  if (message.GetPackageType() != IPC::UpdateMessage::kDeb &&
      message.GetPackageType() != IPC::UpdateMessage::kRpm) {
    throw std::runtime_error("Unknown package type: " + std::to_string(message.GetPackageType()) +
                             ", please check the agent configuration.");
  }
  boost::system::error_code ec;
  if (needs_package && !fs::is_regular_file(fs::symlink_status(message.GetPath(), ec))) {
    throw std::runtime_error("The following package files is not a regular file: " + message.GetPath());
  }
  if (!boost::regex_match(message.GetVersion(), boost::regex("\\d+\\.\\d+\\.\\d+\\.\\d+"))) {
    throw std::runtime_error("Invalid version format: " + message.GetVersion());
  }
}

void UpdaterDaemon::StopAgent(IPC::UpdateChannel& channel) {
  LOG_TRACE(L"Sending stop signal to the agent...");
  const auto is_confirmation = [](const IPC::Message& message) {
    return message.GetType() == IPC::kAgentStoppedMessageType;
  };
  boost::unique_lock<boost::mutex> lock(agent_stopped_mutex_);
  // Only a confirmation written after this request answers it.
  channel.RemoveIf(is_confirmation);
  agent_stopped_ = false;
  awaiting_agent_stop_ = true;
  boost::posix_time::ptime until = boost::posix_time::second_clock::local_time() +
                                   boost::posix_time::seconds(options_.agent_stop_validity.count());
  IPC::AgentStopMessage request(until);
  request.SetSender("updater");
  channel.Write(request);
  auto deadline =
      boost::chrono::steady_clock::now() + boost::chrono::milliseconds(options_.agent_stop_wait.count());
  while (!agent_stopped_) {
    if (agent_stopped_condition_.wait_until(lock, deadline) == boost::cv_status::timeout) break;
  }
  awaiting_agent_stop_ = false;
  const bool stopped = agent_stopped_;
  lock.unlock();
  // The request, when the agent left it, and the confirmation are this exchange's; nothing else goes.
  channel.Remove(request);
  if (!stopped) throw std::runtime_error("Unable to stop the agent.");
  channel.RemoveIf(is_confirmation);
  LOG_TRACE(L"The agent has been successfully stopped.");
}

std::string UpdaterDaemon::ProgramDirectory() const {
  if (!options_.program_directory.empty()) return options_.program_directory;
  return fs::path(WideToUtf8(GetExecutablePath())).parent_path().string();
}

std::string UpdaterDaemon::BackupRoot() const {
  return (fs::path(options_.state_directory) / "backups").string();
}

void UpdaterDaemon::MakeBackupRoot() const {
  Updater::EnsurePrivateDirectory(options_.state_directory);
  Updater::EnsurePrivateDirectory(BackupRoot());
}

void UpdaterDaemon::UseEarlierVersionsBackup(const std::string& name) {
  boost::system::error_code ec;
  if (fs::exists(fs::symlink_status(backup_directory_, ec))) return;
  const fs::path earlier_root = fs::temp_directory_path(ec) / "tembrel-backups";
  if (ec || !fs::is_directory(fs::symlink_status(earlier_root / name, ec))) return;
  try {
    Updater::EnsurePrivateDirectory(earlier_root.string());
  } catch (const std::exception& e) {
    LOG_ERROR(L"The backup in " << Logger::Escaped(earlier_root.string()) << L" is not used: "
                                << Logger::Escaped(e.what()));
    return;
  }
  backup_directory_ = (earlier_root / name).string();
}

void UpdaterDaemon::BackupFiles() {
  LOG_TRACE(L"Backing up the essential files.");
  std::string program_dir = ProgramDirectory();
  LOG_TRACE(L"Trying to backup the following directories:");
  LOG_TRACE(L"       " << Logger::Escaped(Quote(program_dir)));
  LOG_TRACE(L"       " << Logger::Escaped(Quote(GetDataDir())));
  try {
    MakeBackupRoot();
    try {
      RemoveAllForced(backup_directory_);
    } catch (const std::exception&) {
    }
    Updater::EnsurePrivateDirectory(backup_directory_);
    Updater::CopyTree(GetDataDir(), (fs::path(backup_directory_) / "data").string());
    Updater::CopyTree(program_dir, (fs::path(backup_directory_) / "exe").string());
  } catch (const std::exception& e) {
    LOG_ERROR(L"Unable to backup the files: " << Logger::Escaped(e.what()));
    throw std::runtime_error("Backup failed.");
  }
  LOG_TRACE(L"Backup location: " << Logger::Escaped(backup_directory_));
  LOG_TRACE(L"Successfully backed up.");
}

void UpdaterDaemon::RollbackFiles() {
  LOG_TRACE(L"Rolling back the essential files.");
  std::string program_dir = ProgramDirectory();
  LOG_TRACE(L"Trying to roll back the content of the following directories:");
  LOG_TRACE(L"       " << Logger::Escaped(Quote(program_dir)));
  LOG_TRACE(L"       " << Logger::Escaped(Quote(GetDataDir())));
  fs::path backup(backup_directory_);
  if (!fs::is_directory(fs::symlink_status(backup))) {
    throw std::runtime_error("There is no backup in " + Quote(backup_directory_) + ".");
  }
  Updater::EnsurePrivateDirectory(backup_directory_);
  // What the failed version left behind goes too: a journal of its agent would be played into the restored
  // store. The running updater's program file and the live channel file, which holds the report for the
  // agent, stay as they are.
  const std::string own_name = fs::path(WideToUtf8(GetExecutablePath())).filename().string();
  Updater::RestoreTree((backup / "data").string(), GetDataDir(), {"update.dat"});
  Updater::RestoreTree((backup / "exe").string(), program_dir,
                       own_name.empty() ? std::vector<std::string>() : std::vector<std::string>{own_name});
  RemoveAllForced(backup);
  LOG_TRACE(L"Successfully rolled back.");
}

void UpdaterDaemon::Rollback(IPC::UpdateMessage& copy, IPC::UpdateChannel& channel,
                             boost::unique_lock<boost::mutex>& daemon_lock) {
  LOG_ERROR(L"Upgrade was unsuccessful. Rolling back...");
  bool restored = false;
  bool started = false;
  bool reported = false;
  try {
    channel.Remove(copy);
    // The agent of the failed version may run: started by a restart of the system, by an operator or by
    // the package's scripts. Files restored under it would leave it running from deleted files, and it would
    // take the failure report and keep the version's mark in a store that the restore replaces. It stops
    // first; the restored agent takes the report.
    StopRunningAgent();
    WriteStatus(copy, channel, IPC::UpdateMessage::kFailed);
    reported = true;
    RollbackFiles();
    restored = true;
    StartAgent();
    started = true;
    LOG_TRACE(L"Rollback completed successfully");
  } catch (const std::exception& e) {
    LOG_ERROR(L"Rollback failed: " << Logger::Escaped(e.what()));
  }
  if (!reported) {
    try {
      WriteStatus(copy, channel, IPC::UpdateMessage::kFailed);
    } catch (const std::exception& e) {
      LOG_ERROR(L"Cannot report the failed upgrade: " << Logger::Escaped(e.what()));
    }
  }
  if (!started) {
    try {
      StartAgent();
    } catch (const std::exception& e) {
      LOG_ERROR(L"Cannot restart the agent: " << Logger::Escaped(e.what()));
    }
  }
  boost::system::error_code ec;
  fs::remove(HeldPackage("installing", copy.GetPackageType()), ec);
  // A backup that could not be restored is the only good copy of the agent: it stays for the operator.
  if (!restored) {
    LOG_ERROR(L"The backup stays in " << Logger::Escaped(backup_directory_) << L" for a manual restore.");
  } else if (!InstallKeptPackageAgain(copy.GetPackageType(), daemon_lock)) {
    return;
  }
  ReportPackageToolState(copy.GetPackageType());
}

std::string UpdaterDaemon::HeldPackage(const std::string& role, int type) const {
  return (fs::path(options_.state_directory) / (role + (type == IPC::UpdateMessage::kDeb ? ".deb" : ".rpm")))
      .string();
}

std::string UpdaterDaemon::WorkParent() const {
  Updater::EnsurePrivateDirectory(options_.state_directory);
  return options_.state_directory;
}

void UpdaterDaemon::RemoveEarlierWorkDirectories() {
  boost::system::error_code ec;
  if (!fs::exists(fs::symlink_status(options_.state_directory, ec))) return;
  try {
    const std::size_t removed = Updater::RemoveTempDirs(WorkParent());
    if (removed > 0) LOG_TRACE(L"Removed " << removed << L" work directories of earlier runs.");
  } catch (const std::exception& e) {
    LOG_ERROR(L"Cannot remove the work directories of earlier runs: " << Logger::Escaped(e.what()));
  }
}

void UpdaterDaemon::HoldInstalledCopy(const std::string& package, Updater::TempDirHolder& work_dir,
                                      int type) {
  if (type != IPC::UpdateMessage::kDeb) return;
  // The download lies where the agent's user writes: only a copy that is the signer's is kept.
  try {
    Updater::VerifyDebSignature(work_dir.path(), package, options_.install.key_file,
                                options_.install.gpg_program);
    fs::rename(package, HeldPackage("installing", type));
  } catch (const std::exception& e) {
    LOG_WARNG(L"The installed package is not kept for a rollback: " << Logger::Escaped(e.what()));
  }
}

void UpdaterDaemon::KeepInstalledPackage(int type) {
  const std::string installing = HeldPackage("installing", type);
  const std::string installed = HeldPackage("installed", type);
  boost::system::error_code ec;
  if (type == IPC::UpdateMessage::kDeb && fs::is_regular_file(fs::symlink_status(installing, ec))) {
    fs::rename(installing, installed, ec);
    if (!ec) {
      LOG_TRACE(L"The installed package is kept in " << Logger::Escaped(installed) << L" for a rollback.");
      return;
    }
    LOG_WARNG(L"The installed package is not kept for a rollback: " << Logger::Escaped(ec.message()));
  }
  // A package held from before is not the version that runs now.
  fs::remove(installing, ec);
  fs::remove(installed, ec);
}

bool UpdaterDaemon::InstallKeptPackageAgain(int type, boost::unique_lock<boost::mutex>& daemon_lock) {
  const std::string kept = HeldPackage("installed", type);
  boost::system::error_code ec;
  if (type != IPC::UpdateMessage::kDeb || !fs::is_regular_file(fs::symlink_status(kept, ec))) return true;
  Updater::PackageIdentity identity;
  try {
    identity = Updater::ReadPackageIdentity(kept, type, options_.install);
  } catch (const std::exception& e) {
    LOG_ERROR(L"The kept package is not installed again: " << Logger::Escaped(e.what()));
    return true;
  }
  if (!upgrade_package_.name.empty() && identity.name != upgrade_package_.name) return true;
  Updater::PackageState state = Updater::QueryPackageState(identity.name, type, options_.install);
  if (state.installed() && state.version == identity.version) return true;
  const std::string running = RunningAgentVersion();
  if (Updater::UpstreamVersion(identity.version) != running) {
    LOG_WARNG(L"The kept package " << Logger::Escaped(kept) << L" is version "
                                   << Logger::Escaped(identity.version) << L", not " << Wide(running)
                                   << L", the version of the agent; it is not installed again.");
    return true;
  }
  if (Updater::IsDpkgRunning(options_.install)) {
    LOG_ERROR(L"The package tool is at work; the kept package " << Logger::Escaped(kept)
                                                                << L" is not installed again.");
    return true;
  }
  LOG_TRACE(L"Installing the kept package "
            << Logger::Escaped(kept) << L" (" << Logger::Escaped(identity.name) << L" "
            << Logger::Escaped(identity.version)
            << L") again, so that the package tool lists the version that runs.");
  const pid_t tool = InstallPackage(kept, type, true);
  if (tool <= 0) return true;
  int result = -1;
  switch (WaitForPackageTool(tool, daemon_lock, &result)) {
    case ToolWait::kStopRequested:
      LOG_TRACE(L"Stop requested");
      return false;
    case ToolWait::kTimedOut:
      LOG_ERROR(L"The package tool did not end in time installing the kept package again.");
      return true;
    case ToolWait::kEnded:
      break;
  }
  state = Updater::QueryPackageState(identity.name, type, options_.install);
  if (result == 0 && state.installed() && state.version == identity.version) {
    LOG_TRACE(L"The package tool lists " << Logger::Escaped(identity.name) << L" "
                                         << Logger::Escaped(identity.version) << L" as installed again.");
    return true;
  }
  LOG_ERROR(L"Installing the kept package "
            << Logger::Escaped(kept) << L" again failed (result " << result << L"); the package tool lists "
            << Logger::Escaped(identity.name) << L" " << Logger::Escaped(state.version) << L" (\""
            << Logger::Escaped(state.status) << L"\"). To clear it, install that package by hand (dpkg -i "
            << Logger::Escaped(kept) << L").");
  return true;
}

void UpdaterDaemon::ReportPackageToolState(int type) {
  std::string name = upgrade_package_.name;
  try {
    // The failed package could not be read (its download gone): the package that owns the agent's program
    // is the one to look at.
    if (name.empty()) {
      const std::vector<std::string> owners =
          Updater::AgentPackageNames(AgentProgramInSystem(), type, options_.install);
      if (!owners.empty()) name = owners.front();
    }
  } catch (const std::exception& e) {
    LOG_ERROR(L"Cannot tell which package installed the agent: " << Logger::Escaped(e.what()));
  }
  if (name.empty()) return;
  const Updater::PackageState state = Updater::QueryPackageState(name, type, options_.install);
  if (state.status.empty()) return;
  const std::string running = RunningAgentVersion();
  if (state.installed() && Updater::UpstreamVersion(state.version) == running) return;
  LOG_ERROR(
      L"The package tool still lists "
      << Logger::Escaped(name) << L" " << Logger::Escaped(state.version) << L" (\""
      << Logger::Escaped(state.status) << L"\"), while the files and the agent are those of the version "
      << Wide(running)
      << L". The next upgrade replaces that entry; to clear it now, install the package of the version that "
         L"runs again ("
      << (type == IPC::UpdateMessage::kDeb ? L"dpkg -i <package>.deb" : L"rpm -U --oldpackage <package>.rpm")
      << L").");
}

std::string UpdaterDaemon::RunningAgentVersion() const {
  const std::string program = (fs::path(ProgramDirectory()) / kAgentProgram).string();
  if (::access(program.c_str(), X_OK) == 0) {
    Miscutil::ProgramCommand command;
    command.argv = {program, "--version"};
    std::string output;
    if (Miscutil::RunProgramCaptureAll(command, output) == 0) {
      // "<product name> <version>" on the first line.
      const std::string first = output.substr(0, output.find('\n'));
      const std::string version = first.substr(first.rfind(' ') + 1);
      if (boost::regex_match(version, boost::regex("\\d+\\.\\d+\\.\\d+\\.\\d+"))) return version;
    }
  }
  LOG_WARNG(L"Cannot read the version of the agent "
            << Logger::Escaped(program) << L"; taking this updater's own, " << Wide(GetVersionString())
            << L".");
  return GetVersionString();
}

std::string UpdaterDaemon::AgentProgramInSystem() const {
  const std::string program = (fs::path(ProgramDirectory()) / kAgentProgram).string();
  const std::string& root = options_.install.root;
  if (root.empty() || root == "/") return program;
  if (program.compare(0, root.size(), root) != 0 || program[root.size()] != '/') {
    throw std::runtime_error("The agent's program " + program + " is not inside the system " + root + ".");
  }
  return program.substr(root.size());
}

std::string UpdaterDaemon::InterruptedUpgradePath() const {
  return (fs::path(BackupRoot()) / "interrupted-upgrade").string();
}

void UpdaterDaemon::SaveInterruptedUpgrade(const std::string& phase, const IPC::UpdateMessage& message) {
  MakeBackupRoot();
  const std::string path = InterruptedUpgradePath();
  const std::string temporary = path + ".new";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << phase << '\n' << message.Serialize();
    out.flush();
    if (!out) throw std::runtime_error("Cannot record the upgrade in " + temporary + ".");
  }
  boost::system::error_code ec;
  fs::rename(temporary, path, ec);
  if (ec) throw std::runtime_error("Cannot record the upgrade in " + path + ": " + ec.message());
}

void UpdaterDaemon::ClearInterruptedUpgrade() {
  boost::system::error_code ec;
  fs::remove(InterruptedUpgradePath(), ec);
  if (ec) {
    LOG_ERROR(L"Cannot remove " << Logger::Escaped(InterruptedUpgradePath()) << L": "
                                << Logger::Escaped(ec.message()));
  }
}

void UpdaterDaemon::EndInterruptedUpgrade() {
  boost::unique_lock<boost::mutex> worker_lock(worker_mutex_);
  boost::unique_lock<boost::mutex> daemon_lock(daemon_mutex_);
  if (stop_requested_) return;
  std::string phase;
  IPC::UpdateMessage copy;
  try {
    std::ifstream in(InterruptedUpgradePath(), std::ios::binary);
    std::string payload;
    if (!std::getline(in, phase) || !std::getline(in, payload)) throw std::runtime_error("it is incomplete");
    copy.Deserialize(payload);
  } catch (const std::exception& e) {
    LOG_ERROR(L"The record of an interrupted upgrade in " << Logger::Escaped(InterruptedUpgradePath())
                                                          << L" cannot be read (" << Logger::Escaped(e.what())
                                                          << L"); the agent is started.");
    phase.clear();
  }
  LOG_ERROR(L"The upgrade to version " << Logger::Escaped(copy.GetVersion())
                                       << L" was interrupted before its installation began; ending it.");
  try {
    IPC::UpdateChannel channel(options_.channel_timing);
    channel.Open(channel_path_,
                 IPC::UpdateChannel::kRead | IPC::UpdateChannel::kWrite | IPC::UpdateChannel::kBlocking);
    // While the stop request may still be obeyed, the agent may be stopping: it is started only once it has
    // confirmed, or once the request has expired unanswered.
    bool report = !phase.empty();
    // The confirmation is this worker's to take, not the listener's.
    struct Awaiting {
      UpdaterDaemon& daemon;
      explicit Awaiting(UpdaterDaemon& d) : daemon(d) { Set(true); }
      ~Awaiting() { Set(false); }
      void Set(bool value) {
        boost::lock_guard<boost::mutex> lock(daemon.agent_stopped_mutex_);
        daemon.awaiting_agent_stop_ = value;
      }
    } awaiting(*this);
    const auto deadline =
        boost::chrono::steady_clock::now() + boost::chrono::milliseconds(options_.agent_stop_wait.count());
    while (phase == "stopping") {
      std::vector<std::shared_ptr<IPC::Message>> messages;
      std::vector<std::string> refused;
      try {
        channel.ReadAll(messages, refused);
      } catch (const std::exception& e) {
        LOG_ERROR(L"Could not read the update channel: " << Logger::Escaped(e.what()));
        messages.clear();
      }
      bool answered = false;
      bool expired = false;
      for (const std::shared_ptr<IPC::Message>& message : messages) {
        if (std::dynamic_pointer_cast<IPC::AgentStoppedMessage>(message)) {
          answered = true;
        } else if (auto request = std::dynamic_pointer_cast<IPC::AgentStopMessage>(message)) {
          // The agent obeys the request while its local time, in whole seconds, has not passed it.
          if (request->GetTime().is_special() ||
              boost::posix_time::second_clock::local_time() > request->GetTime()) {
            expired = true;
          }
        } else if (IPC::IsForUpdater(*message)) {
          // Written after the interruption: the agent runs, and its record is the listener's to handle.
          report = false;
        }
      }
      if (answered) {
        LOG_TRACE(L"Stopping notification received from agent");
        break;
      }
      if (!report) break;
      if (expired) {
        LOG_TRACE(L"The agent did not take the stop request in time.");
        break;
      }
      if (boost::chrono::steady_clock::now() >= deadline) {
        LOG_ERROR(L"The agent did not confirm its stop.");
        break;
      }
      stop_condition_.wait_for(daemon_lock, boost::chrono::milliseconds(100));
      if (stop_requested_) return;
    }
    if (report) {
      // The interrupted exchange's records go (the stop request, the agent's confirmation); the agent's
      // other records stay.
      channel.RemoveIf([](const IPC::Message& message) {
        return message.GetType() == IPC::kAgentStopMessageType ||
               message.GetType() == IPC::kAgentStoppedMessageType;
      });
      WriteStatus(copy, channel, IPC::UpdateMessage::kFailed);
      // A backup may have been begun.
      std::string download_dir = fs::path(copy.GetPath()).parent_path().filename().string();
      if (boost::regex_match(download_dir, boost::regex(kDownloadDirPattern))) {
        RemoveAllForced((fs::path(BackupRoot()) / BackupName(download_dir)).string());
      }
    }
  } catch (const boost::thread_interrupted&) {
    return;
  } catch (const std::exception& e) {
    LOG_ERROR(L"Cannot report the interrupted upgrade: " << Logger::Escaped(e.what()));
  }
  try {
    StartAgent();
  } catch (const std::exception& e) {
    LOG_ERROR(L"Cannot restart the agent: " << Logger::Escaped(e.what()));
  }
  ClearInterruptedUpgrade();
}

void UpdaterDaemon::StopRunningAgent() {
  Miscutil::ProgramCommand command;
  command.argv = {options_.install.init_script, "stop"};
  const int result = Miscutil::RunProgram(command, false);
  // Asked as the script itself judges a running agent: a pid file that outlived its agent does not count.
  command.argv.back() = "status";
  if (Miscutil::RunProgram(command, false) == 0) {
    throw std::runtime_error("The agent that runs could not be stopped (" + options_.install.init_script +
                             " stop: result " + std::to_string(result) +
                             "); its files are not restored under it.");
  }
}

void UpdaterDaemon::VerifyPackage(const std::string& package, Updater::TempDirHolder& work_dir, int type) {
  const Updater::InstallSettings& settings = options_.install;
  if (type == IPC::UpdateMessage::kDeb) {
    Updater::VerifyDebSignature(work_dir.path(), package, settings.key_file, settings.gpg_program);
  } else {
    Updater::VerifyRpmSignature(work_dir.path(), package, settings.key_file);
  }
}

void UpdaterDaemon::StartAgent() {
  LOG_TRACE(L"Trying to start the agent.");
  Miscutil::ProgramCommand command;
  command.argv = {options_.install.init_script, "start"};
  if (Miscutil::RunProgram(command, true, options_.start_polling) == -1) {
    throw std::runtime_error("Unable to start the agent.");
  }
  LOG_TRACE(L"The agent has been started successfully.");
}

void UpdaterDaemon::WriteStatus(IPC::UpdateMessage& copy, IPC::UpdateChannel& channel, int status) {
  IPC::UpdateMessage record(copy.GetVersion(), copy.GetPath(), copy.GetPackageType(), status);
  record.SetSender("updater");
  copy = record;
  if (!channel.Write(record)) LOG_ERROR(L"Cannot write the status " << status << L" to the update channel.");
}

std::string UpdaterDaemon::PreparePackage(const IPC::UpdateMessage& message, Updater::TempDirHolder& work_dir,
                                          Updater::PackageIdentity* identity) {
  const Updater::InstallSettings& settings = options_.install;
  const int type = message.GetPackageType();
  std::string package;
  if (type == IPC::UpdateMessage::kDeb) {
    package = Updater::CopyPackage(message.GetPath(), work_dir.path(), "package.deb");
    Updater::VerifyDebSignature(work_dir.path(), package, settings.key_file, settings.gpg_program);
  } else {
    package = Updater::CopyPackage(message.GetPath(), work_dir.path(), "package.rpm");
    std::string key_id = Updater::GetKeyId(work_dir.path(), settings.key_file, settings.gpg_program);
    key_id = WideToUtf8(ToLower(Wide(key_id.substr(key_id.size() - 8))));
    LOG_TRACE(L"Checking that the public key : " << Logger::Escaped(settings.key_file)
                                                 << L" with the fingerprint : " << Logger::Escaped(key_id)
                                                 << L" is imported...");
    std::vector<std::string> rpm = {"rpm"};
    rpm.insert(rpm.end(), settings.rpm_arguments.begin(), settings.rpm_arguments.end());
    Miscutil::ProgramCommand query;
    query.argv = rpm;
    query.argv.insert(query.argv.end(), {"-q", "gpg-pubkey-" + key_id});
    std::string output;
    if (Miscutil::RunProgramCaptureAll(query, output) == 0) {
      LOG_TRACE(L"The public key is already imported.");
    } else {
      LOG_TRACE(L"The key was not imported, importing it now...");
      Miscutil::ProgramCommand import;
      import.argv = rpm;
      import.argv.insert(import.argv.end(), {"--import", settings.key_file});
      if (Miscutil::RunProgramCaptureAll(import, output) != 0) {
        throw std::runtime_error("Unable to import the public key: " + settings.key_file);
      }
      LOG_TRACE(L"The public key has been imported.");
    }
    Updater::VerifyRpmSignature(work_dir.path(), package, settings.key_file);
  }
  *identity = Updater::ReadPackageIdentity(package, type, settings);
  Updater::CheckAgentPackage(*identity, package, type, AgentProgramInSystem(), settings);
  Updater::CheckPackageVersion(*identity, message.GetVersion(),
                               Updater::InstalledVersion(identity->name, type, settings));
  return package;
}

pid_t UpdaterDaemon::InstallPackage(const std::string& package, int type, bool allow_downgrade) {
  LOG_TRACE(L"Trying to install the package");
  const Updater::InstallSettings& settings = options_.install;
  Miscutil::ProgramCommand command;
  // The package's scripts learn the agent's user and non-default directories from their environment.
  command.environment.push_back("NORVANEUSER=" + Updater::GetAgentUser(settings.init_script));
  if (GetLogDir() != kDefaultLogDir) command.environment.push_back("NORVANE_LOGDIR=" + GetLogDir());
  if (GetDataDir() != kDefaultDataDir) command.environment.push_back("NORVANE_DATADIR=" + GetDataDir());
  try {
    // The tool's log goes where only root writes, never into the agent's log directory, which belongs to
    // the agent's user.
    const std::string own_dir = Logger::OwnFilesDirectory(GetLogDir(), WideToUtf8(GetProgramName()));
    if (type == IPC::UpdateMessage::kDeb) {
      command.argv = {"dpkg"};
      command.argv.insert(command.argv.end(), settings.dpkg_arguments.begin(), settings.dpkg_arguments.end());
      // dpkg's own log joins its output in the file that the runner opened.
      command.argv.insert(command.argv.end(), {"--log=/dev/stdout", "--force-confold"});
      // Said either way: an updater that a package's scripts started runs with the force options of that
      // dpkg (DPKG_FORCE), which its own dpkg takes as defaults.
      command.argv.push_back(allow_downgrade ? "--force-downgrade" : "--refuse-downgrade");
      command.argv.insert(command.argv.end(), {"-i", package});
      command.output_file = (fs::path(own_dir) / "deb_update.log").string();
    } else {
      command.argv = {"rpm"};
      command.argv.insert(command.argv.end(), settings.rpm_arguments.begin(), settings.rpm_arguments.end());
      command.argv.insert(command.argv.end(), {"-Uvh", package});
      command.output_file = (fs::path(own_dir) / "rpm_update.log").string();
    }
  } catch (const std::exception& e) {
    LOG_ERROR(L"An exception occured while trying to install the package." << Logger::Escaped(e.what()));
    return -1;
  }
  pid_t pid = Miscutil::StartProgram(command);
  if (pid < 0) LOG_ERROR(L"Unable to install the package (error code: -1). ");
  return pid;
}

bool UpdaterDaemon::IsInstalled(const Updater::PackageIdentity& identity, int type) const {
  const std::string installed = Updater::InstalledVersion(identity.name, type, options_.install);
  if (installed == identity.version) return true;
  LOG_ERROR(L"The package tool ended without an error, but the installed version of "
            << Logger::Escaped(identity.name) << L" is "
            << (installed.empty() ? L"none" : Logger::Escaped(installed)) << L", not "
            << Logger::Escaped(identity.version) << L"; rolling back...");
  return false;
}

bool UpdaterDaemon::WaitForInstaller(pid_t installer, boost::unique_lock<boost::mutex>& daemon_lock,
                                     bool* succeeded) {
  int result = -1;
  switch (WaitForPackageTool(installer, daemon_lock, &result)) {
    case ToolWait::kStopRequested:
      return true;
    case ToolWait::kTimedOut:
      LOG_ERROR(L"Timed out, no stop request received, rolling back...");
      return false;
    case ToolWait::kEnded:
      break;
  }
  *succeeded = result == 0;
  if (!*succeeded) LOG_ERROR(L"The package tool failed (result " << result << L"), rolling back...");
  return false;
}

UpdaterDaemon::ToolWait UpdaterDaemon::WaitForPackageTool(pid_t tool,
                                                          boost::unique_lock<boost::mutex>& daemon_lock,
                                                          int* result) {
  auto deadline =
      boost::chrono::steady_clock::now() + boost::chrono::milliseconds(options_.install_timeout.count());
  for (;;) {
    if (stop_requested_) return ToolWait::kStopRequested;
    if (Miscutil::WaitProgram(tool, false, result)) return ToolWait::kEnded;
    if (boost::chrono::steady_clock::now() >= deadline) {
      std::thread([tool] {
        int ignored = 0;
        Miscutil::WaitProgram(tool, true, &ignored);
      }).detach();
      return ToolWait::kTimedOut;
    }
    stop_condition_.wait_for(daemon_lock, boost::chrono::milliseconds(100));
  }
}

bool ParseAgentWatch(const std::string& text, std::chrono::milliseconds* wait) {
  if (text.empty()) return false;
  long seconds = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    seconds = seconds * 10 + (c - '0');
    if (seconds > kMaxAgentWatchSeconds) return false;
  }
  if (seconds < 1) return false;
  *wait = std::chrono::seconds(seconds);
  return true;
}

void PlaceUnderRoot(const std::string& root, UpdaterOptions* options, DaemonRunnerOptions* runner) {
  std::string base = root;
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  auto under = [&base](const std::string& path) { return base + path; };
  Updater::InstallSettings& install = options->install;
  install.init_script = under(install.init_script);
  install.key_file = under(install.key_file);
  // The package's scripts run in this system, told of the root by dpkg's DPKG_ROOT.
  install.dpkg_arguments.insert(install.dpkg_arguments.begin(),
                                {"--root=" + base, "--force-script-chrootless"});
  install.dpkg_query_arguments.insert(install.dpkg_query_arguments.begin(), "--root=" + base);
  install.dpkg_admin_directory = under(install.dpkg_admin_directory);
  install.rpm_arguments.insert(install.rpm_arguments.begin(), {"--root", base});
  install.root = base;
  options->state_directory = under(options->state_directory);
  options->agent_pid_file = under(options->agent_pid_file);
  runner->lock_dir = under(runner->lock_dir);
  runner->fallback_lock_dir = under(runner->fallback_lock_dir);
  runner->pid_dir = under(runner->pid_dir);
}

int UpdaterMain(int argc, const char* const* argv) {
  ::setenv("LC_ALL", "C", 1);
  std::string data_dir = kDefaultDataDir;
  std::string log_dir = kDefaultLogDir;
  try {
    CommandLineArgs::Parse(argc, argv);
    // Parse has refused every argument that is neither an option nor a value; an option the updater does
    // not know must not start it on the default directories.
    for (int i = 1; i < argc; ++i) {
      const std::string arg = argv[i] ? argv[i] : "";
      if (arg.size() < 2 || arg[0] != '-') continue;
      const std::string name = arg.substr(2);
      if (name != "datadir" && name != "logdir" && name != "user" && name != "version") {
        throw std::runtime_error("Unknown option \"" + arg + "\".");
      }
    }
    if (CommandLineArgs::IsSet("version")) {
      if (CommandLineArgs::HasValue("version")) throw std::runtime_error("--version takes no value.");
      std::printf("Dravik Ossaric Varnoth Agent Updater %s\n", GetVersionString().c_str());
      return 0;
    }
    if (CommandLineArgs::IsSet("datadir")) data_dir = CommandLineArgs::GetValue("datadir", 0);
    if (CommandLineArgs::IsSet("logdir")) log_dir = CommandLineArgs::GetValue("logdir", 0);
  } catch (const std::exception& e) {
    std::fprintf(stderr,
                 "Error: %s\nUsage: %s [--datadir <directory>] [--logdir <directory>] [--user <name>]\n"
                 "       %s --version\n",
                 e.what(), argc > 0 ? argv[0] : "tembrel", argc > 0 ? argv[0] : "tembrel");
    return 1;
  }
  UpdaterOptions options;
  DaemonRunnerOptions runner;
  const char* root = std::getenv("TEMBREL_ROOT");
  if (root != nullptr && *root != '\0') {
    // The signer's key and the init script are taken from under this root: only a directory that no other
    // user may change is accepted.
    char resolved[PATH_MAX];
    struct stat info {};
    if (::realpath(root, resolved) == nullptr || ::stat(resolved, &info) != 0 || !S_ISDIR(info.st_mode) ||
        info.st_uid != ::geteuid() || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
      std::fprintf(stderr,
                   "Error: TEMBREL_ROOT %s is not a directory of this user that only it may write to.\n",
                   root);
      return 1;
    }
    PlaceUnderRoot(resolved, &options, &runner);
  }
  const char* watch = std::getenv("TEMBREL_AGENT_WATCH");
  if (watch != nullptr && !ParseAgentWatch(watch, &options.agent_liveness_wait)) {
    std::fprintf(stderr, "Error: TEMBREL_AGENT_WATCH %s is not a number of seconds from 1 to %ld.\n", watch,
                 kMaxAgentWatchSeconds);
    return 1;
  }
  UpdaterDaemon* daemon = UpdaterDaemon::Create(data_dir, log_dir, options);
  int result = RunAsDaemon(daemon, argc, argv, runner);
  UpdaterDaemon::Destroy();
  return result;
}
