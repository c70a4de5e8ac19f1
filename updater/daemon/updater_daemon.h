// The updater daemon: waits on the update channel for a package that the agent downloaded, verifies it,
// stops the agent, backs up its directories, installs the package, checks that its version is the one
// installed and that the new agent keeps running for a while, and rolls back and restarts the agent when
// either fails.
#pragma once

#include <sys/types.h>

#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>
#include <chrono>
#include <memory>
#include <string>

#include "common/ipc/message_listener.h"
#include "common/ipc/update_channel.h"
#include "common/service/daemon.h"
#include "common/service/posix/daemon_runner.h"
#include "common/utils/posix/shell_command.h"
#include "updater/daemon/package_install.h"

namespace IPC {
class Message;
class UpdateMessage;
}  // namespace IPC

// What the updater works on besides its two directories; the defaults are the system's own, tests move
// everything into private trees and shorten the waits.
struct UpdaterOptions {
  static constexpr std::chrono::seconds kDefaultAgentLivenessWait{60};

  Updater::InstallSettings install;
  // The agent's program directory; empty for the directory of the updater's own executable.
  std::string program_directory;
  // The updater's own directory, root's alone (made with mode 0700 when first needed): its work directories
  // while it checks a package, which each start removes, the agent's package that it last installed, which
  // it installs again when it rolls an upgrade back, and in "backups" the backup of an upgrade and the
  // record of an interrupted one, which must outlive a restart of the system in the middle of an upgrade.
  std::string state_directory = "/var/lib/tembrel";
  // How long the agent may take to act on a stop request, and how long the updater waits for its answer.
  std::chrono::seconds agent_stop_validity{10};
  std::chrono::milliseconds agent_stop_wait{20000};
  // How long the package tool may run before the upgrade is given up and rolled back.
  std::chrono::milliseconds install_timeout{std::chrono::minutes(10)};
  // How the agent's start command is watched before it is left running.
  Miscutil::NoWaitPolling start_polling{5, std::chrono::milliseconds(1000)};
  // The pid file of the running agent (the daemon runner's, named after the agent's program). An upgraded
  // agent must run for agent_liveness_wait, long enough for its start-up and first work, before the upgrade
  // counts as completed; the updater looks at it every agent_liveness_poll meanwhile, and an agent found
  // not running rolls the upgrade back.
  std::string agent_pid_file = DaemonRunnerOptions().pid_dir + "/norvane.pid";
  std::chrono::milliseconds agent_liveness_wait{kDefaultAgentLivenessWait};
  std::chrono::milliseconds agent_liveness_poll{500};
  std::chrono::milliseconds channel_poll{IPC::MessageListener::kPollInterval};
  IPC::UpdateChannelTiming channel_timing;
};

// The one instance is made by Create and deleted by Destroy. Start and Stop run on the daemon runner's
// thread; the listener's handlers run on the listener thread and each upgrade on a worker thread of its
// own, one at a time. Lock order: worker_mutex_, daemon_mutex_, agent_stopped_mutex_.
class UpdaterDaemon final : public Daemon {
 public:
  static UpdaterDaemon* Create(const std::string& data_dir, const std::string& log_dir,
                               const UpdaterOptions& options = UpdaterOptions());
  static void Destroy();
  static UpdaterDaemon* Instance() { return instance_; }

  ~UpdaterDaemon() override;

  void Start() override;
  // Waits for a running upgrade to reach its last wait (or end), then ends it and stops listening.
  void Stop() override;
  // The updater switches no user.
  void Prepare() override {}

  const std::string& channel_path() const { return channel_path_; }
  bool started() const { return started_; }

 private:
  UpdaterDaemon(const std::string& data_dir, const std::string& log_dir, const UpdaterOptions& options);

  // Listener handlers.
  void OnUpdateMessage(std::shared_ptr<IPC::Message> message);
  void OnAgentStopped(std::shared_ptr<IPC::Message> message);

  // The worker thread's body and its steps.
  void ProcessUpdateMessage(std::shared_ptr<IPC::Message> message);
  void RunUpgrade(IPC::UpdateMessage& copy, IPC::UpdateChannel& channel,
                  boost::unique_lock<boost::mutex>& daemon_lock, bool& agent_stopped);
  // Checks the record's fields; with `needs_package` also that its package is a regular file.
  void ValidateUpdateMessage(const IPC::UpdateMessage& message, bool needs_package) const;
  void StopAgent(IPC::UpdateChannel& channel);
  void BackupFiles();
  void RollbackFiles();
  void StartAgent();
  // Stops the agent through its init script when one runs; throws std::runtime_error when it still runs.
  void StopRunningAgent();
  // Checks the signature of the package copied into `work_dir` as a download's is checked; throws
  // std::runtime_error.
  void VerifyPackage(const std::string& package, Updater::TempDirHolder& work_dir, int type);
  // Copies the message's package into `work_dir`, verifies its signature there and checks its own version
  // against the announced and the installed one; returns the verified copy's path. Throws
  // std::runtime_error, before anything is stopped, when the package is refused.
  std::string PreparePackage(const IPC::UpdateMessage& message, Updater::TempDirHolder& work_dir,
                             Updater::PackageIdentity* identity);
  // Starts the package tool on `package`: an upgrade, or with `allow_downgrade` the package of the version
  // that runs installed again after a rollback; returns its process id, or -1 when nothing was started (the
  // reason is logged).
  pid_t InstallPackage(const std::string& package, int type, bool allow_downgrade);
  // Waits until a stop is requested, the package tool ends or the install time runs out. True when the
  // stop came first; otherwise *succeeded tells whether the tool exited with status 0.
  bool WaitForInstaller(pid_t installer, boost::unique_lock<boost::mutex>& daemon_lock, bool* succeeded);
  enum class ToolWait { kEnded, kTimedOut, kStopRequested };
  // Waits as WaitForInstaller does; *result is the tool's exit status once it ended. A tool that runs past
  // the install time is reaped in the background.
  ToolWait WaitForPackageTool(pid_t tool, boost::unique_lock<boost::mutex>& daemon_lock, int* result);
  // True when the package tool's database holds the package's own version as installed (logged otherwise).
  bool IsInstalled(const Updater::PackageIdentity& identity, int type) const;
  // An update found in progress by an updater that is not older than its package: the package's scripts
  // or a restart brought this updater up. The package is read from the agent's download, or, when a restart
  // of the system removed it, from the package that the updater installed from (verified again, and only of
  // the upgrade's version). Completes the upgrade when the package is installed and its agent runs, else
  // rolls back.
  void ResumeUpgrade(IPC::UpdateMessage& copy, IPC::UpdateChannel& channel,
                     boost::unique_lock<boost::mutex>& daemon_lock);
  enum class AgentCheck { kRuns, kDead, kStopRequested };
  // Starts the agent unless it runs already (only_when_down) and watches it for agent_liveness_wait: kDead
  // as soon as it is found not running; a stop request ends the watch.
  AgentCheck StartAndCheckAgent(bool only_when_down, boost::unique_lock<boost::mutex>& daemon_lock);
  bool AgentRuns() const;
  // After a successful installation: completes the upgrade when the agent (started unless it runs already,
  // only_when_down) runs through agent_liveness_wait, rolls it back as soon as it is found not running, and
  // leaves it, backup and status "in progress" included, to the next updater when a stop request ends the
  // watch.
  void CompleteOnceTheAgentRuns(IPC::UpdateMessage& copy, IPC::UpdateChannel& channel, bool only_when_down,
                                boost::unique_lock<boost::mutex>& daemon_lock);
  // Reports the upgrade as completed and removes its backup.
  void Complete(IPC::UpdateMessage& copy, IPC::UpdateChannel& channel);
  // Stops whatever agent runs, reports the failure, restores the backup and starts the restored agent; an
  // agent that cannot be stopped leaves the backup in place, unrestored.
  void Rollback(IPC::UpdateMessage& copy, IPC::UpdateChannel& channel,
                boost::unique_lock<boost::mutex>& daemon_lock);
  // After a rollback: logs what the package tool's database holds of the agent's package (the failed one, or
  // when it could not be read the one that owns the agent's program) when that is not the version that runs,
  // installed, and how an operator clears it.
  void ReportPackageToolState(int type);
  // The agent's packages that the updater holds in its own directory: "installing" while the package tool
  // installs it, "installed" once the upgrade completed (deb packages only).
  std::string HeldPackage(const std::string& role, int type) const;
  // The directory in which work directories are made, root's alone; throws std::runtime_error when it is
  // not (a link, another owner, open to others).
  std::string WorkParent() const;
  // At start: removes the work directories that earlier runs left (the package's scripts stop the updater
  // in the middle of an upgrade).
  void RemoveEarlierWorkDirectories();
  // Verifies the installed package's copy in `work_dir` and holds it as the package being installed, so that
  // the upgrade's completion keeps it; a package that cannot be verified is not held (logged).
  void HoldInstalledCopy(const std::string& package, Updater::TempDirHolder& work_dir, int type);
  // At the upgrade's completion: keeps the package being installed as the installed one, or holds none.
  void KeepInstalledPackage(int type);
  // After a rollback that restored the files: when the package tool does not list the version that runs as
  // installed and the updater holds that version's package, installs it again. False when a stop request
  // ended the wait (the package's scripts restart the updater).
  bool InstallKeptPackageAgain(int type, boost::unique_lock<boost::mutex>& daemon_lock);
  // The version of the agent in the program directory, as it prints it; this updater's own when it cannot
  // be read.
  std::string RunningAgentVersion() const;
  // The agent's program as a path of the system the package tool installs into.
  std::string AgentProgramInSystem() const;
  // The record of an upgrade between the stop request to the agent and the report "installing", kept where
  // only root writes, so that an updater killed in between can end it when it starts again: the phase
  // ("stopping": the stop request may be unanswered; "stopped": the agent confirmed) and the request.
  std::string InterruptedUpgradePath() const;
  void SaveInterruptedUpgrade(const std::string& phase, const IPC::UpdateMessage& message);
  void ClearInterruptedUpgrade();
  // The worker run at start when such a record exists: waits for the agent's answer to the stop request
  // (or for the request to expire), reports the upgrade as failed, empties the channel and starts the agent.
  void EndInterruptedUpgrade();
  void WriteStatus(IPC::UpdateMessage& copy, IPC::UpdateChannel& channel, int status);
  std::string ProgramDirectory() const;
  // The directory of the backups and of the record of an interrupted upgrade, below the updater's own.
  std::string BackupRoot() const;
  // Makes the updater's own directory and the backups' when they are missing; throws std::runtime_error
  // when either is not root's alone.
  void MakeBackupRoot() const;
  // For an upgrade that an updater of an earlier version began, which kept its backups in
  // "tembrel-backups" in the temporary directory: takes the backup `name` from there when there is none in
  // BackupRoot() and that directory is root's alone.
  void UseEarlierVersionsBackup(const std::string& name);

  static UpdaterDaemon* instance_;

  const UpdaterOptions options_;
  const std::string channel_path_;

  std::unique_ptr<boost::thread> worker_thread_;  // guarded by worker_mutex_
  boost::condition_variable stop_condition_;      // with daemon_mutex_
  IPC::MessageListener listener_;

  boost::mutex daemon_mutex_;  // guards stop_requested_, started_, backup_directory_, upgrade_package_
  bool stop_requested_ = false;
  bool started_ = false;
  std::string backup_directory_;
  // The package of the current upgrade, once its file has been read.
  Updater::PackageIdentity upgrade_package_;

  boost::mutex worker_mutex_;  // held by each worker for its whole run

  boost::mutex agent_stopped_mutex_;  // guards agent_stopped_ and awaiting_agent_stop_
  bool agent_stopped_ = false;
  bool awaiting_agent_stop_ = false;  // a stop request of an upgrade waits for its confirmation
  boost::condition_variable agent_stopped_condition_;
};

// Moves every fixed system path of the updater under `root`: the init script, the signer's key, dpkg's and
// rpm's root, the pid and lock files. The environment variable TEMBREL_ROOT does this for the program, so
// that it can run on a system installed in a directory (as its tests do).
void PlaceUnderRoot(const std::string& root, UpdaterOptions* options, DaemonRunnerOptions* runner);

// The value of the environment variable TEMBREL_AGENT_WATCH, which sets the program's agent_liveness_wait
// (its tests shorten it): whole seconds from 1 to 3600, in decimal digits alone. False, and *wait
// unchanged, for anything else; the program then refuses to start.
bool ParseAgentWatch(const std::string& text, std::chrono::milliseconds* wait);

// The updater's main: options "--datadir" and "--logdir", or "--version", which prints the version and
// returns 0 without starting anything; a malformed command line or an unknown option prints the usage and
// returns 1.
int UpdaterMain(int argc, const char* const* argv);
