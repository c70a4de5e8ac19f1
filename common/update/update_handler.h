// The agent's update logic as the HTTP transport of the main destination sees it: decides whether an
// offered version is fetched (only one newer than the agent's own and not on the list of versions whose
// upgrade failed, "BadPackages" in the agent's store), queues its download, spaces the tries after a
// failed download, and hands a downloaded package to the update helper. One hand-over is in flight at a
// time: no version is fetched from the hand-over until the helper learns its result, or until the
// hand-over goes unanswered for its time limit and is given up.
//
// Thread-safe: one mutex guards every field. The transport calls it on its control thread, the update
// helper on the daemon's main thread and on the channel listener's thread.
#pragma once

#include <boost/filesystem/path.hpp>
#include <boost/function.hpp>
#include <boost/thread/mutex.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/cfapi/cfapi_transport.h"

class DbStorage;

struct UpdateHandlerOptions {
  // The default time limit of a hand-over covers the longest time the updater may take to answer: when it
  // still finishes the upgrade that brought this agent, it waits for the package tool (up to 10 minutes)
  // and watches the new agent (a minute) before it reads the next hand-over, checks the package and asks
  // the agent to stop.
  static constexpr std::chrono::seconds kDefaultHandOverLimit{std::chrono::minutes(15)};
  static constexpr std::chrono::seconds kMaxHandOverLimit{std::chrono::hours(24)};

  // Where download directories are made; empty for the system's temporary directory.
  std::string download_root;
  // The version the agent runs; empty for this build's.
  std::string own_version;
  // The steady clock; tests move it.
  std::function<std::chrono::steady_clock::time_point()> now;
  // How long a hand-over may go unanswered before it is given up.
  std::chrono::seconds hand_over_limit{kDefaultHandOverLimit};
};

// The value of the agent's environment variable NORVANE_HANDOVER_LIMIT, which sets hand_over_limit (its
// tests shorten it): whole seconds from 1 to kMaxHandOverLimit, in decimal digits alone. False, and *limit
// unchanged, for anything else.
bool ParseHandOverLimit(const std::string& text, std::chrono::seconds* limit);

class UpdateHandler : public CFApiTransport::UpdateHandler {
 public:
  // (version, package path, package type) of a downloaded package.
  // True when the updater was told; false leaves the package to be removed and counted as a failed try.
  typedef boost::function<bool(std::string, std::string, std::string)> NotifyCallback;
  // What became of the record of a hand-over that is to be given up.
  enum class Withdrawal {
    kWithdrawn,  // it was still in the channel and has been taken out
    kGone,       // it was no longer there
    kAnswered,   // the updater has taken it and its stop request waits for the agent: not given up
  };
  // (version, package path, package type) of a hand-over to be given up: takes the record that told the
  // updater of it out of the channel.
  typedef boost::function<Withdrawal(std::string, std::string, std::string)> WithdrawCallback;

  static constexpr char kDownloadDirPrefix[] = "norvane_updates_";
  // The wait after a failed download (one status report period), doubled after each further failure up
  // to the longest wait; a successful download starts again from the first.
  static constexpr std::chrono::seconds kFirstRetryDelay{30};
  static constexpr std::chrono::seconds kMaxRetryDelay{300};

  explicit UpdateHandler(const UpdateHandlerOptions& options = UpdateHandlerOptions());
  ~UpdateHandler() override;
  UpdateHandler(const UpdateHandler&) = delete;
  UpdateHandler& operator=(const UpdateHandler&) = delete;

  std::string GetPackageType() override;
  bool OnNewVersionAvailable(const std::string& version, bool forced) override;
  // Queues the download of the package into a new directory; one that cannot be made is a failed download.
  void OnUpdateInfo(const UpdateInfo& info, CFApiTransport* transport) override;
  // Completion of a download job; runs on the transport's control thread. A package of a version marked bad
  // since its offer (unless the offer was forced) is removed, not handed over.
  void OnDownloadResult(const boost::filesystem::path& download_dir,
                        const CurlConnection::DownloadResponse& response);

  void Configure(bool auto_update, const std::shared_ptr<DbStorage>& storage,
                 const std::string& package_type);
  // The update helper sets it on start and clears it on stop; a hand-over runs it under the handler's
  // mutex, so once cleared it is never called again.
  void SetNotifyCallback(const NotifyCallback& callback);
  // Likewise for the withdrawal of a hand-over given up.
  void SetWithdrawCallback(const WithdrawCallback& callback);
  void EnableAutoUpdate();
  // Adds a version to the bad-package list and stores the list.
  void AddBadPackage(const std::string& version);
  // The updater answered the hand-over of the package at package_path (a result, or a stop request that
  // came too late): versions may be fetched again. Nothing for another package.
  void EndHandOver(const std::string& package_path);
  // The updater has taken the hand-over in flight and asked the agent to stop: it is not given up at the
  // time limit any more (the updater reads the package again as it finishes the upgrade).
  void HandOverTaken();
  // Gives up a hand-over that has gone unanswered for the time limit: its record is withdrawn, its
  // download removed, and the version is fetched again after the wait of a failed download (it is not
  // marked bad). True when one was given up. The update helper calls it at intervals. A withdrawal that
  // throws is logged, and the hand-over given up all the same.
  bool GiveUpUnansweredHandOver();

  // For the helper and for tests.
  std::wstring GetBadPackages();
  bool IsAutoUpdateOn();
  bool IsHandOverPending();

 private:
  void AddBadPackageLocked(const std::string& version);
  // Whether a version may be fetched: newer than the agent's own and, unless forced, not marked bad.
  bool IsWantedLocked(const std::string& version, bool forced);
  bool IsMarkedBadLocked(const std::string& version) const;
  // A failed download or hand-over: no version is fetched before the retry delay has passed, which it
  // returns.
  std::chrono::seconds PostponeRetryLocked();
  // Removes a download directory of this handler; errors are logged.
  void RemoveDownloadLocked(const boost::filesystem::path& download_dir);
  std::chrono::steady_clock::time_point Now() const;

  const UpdateHandlerOptions options_;

  boost::mutex mutex_;  // guards everything below
  bool auto_update_ = false;
  std::shared_ptr<DbStorage> storage_;
  std::string package_type_;
  std::string requested_version_;
  bool requested_forced_ = false;  // the requested version was offered as forced
  std::string package_path_;
  std::wstring bad_packages_;
  bool download_pending_ = false;
  std::string handed_over_;  // the package path of the hand-over in flight; empty when none
  std::string handed_over_version_;
  std::string handed_over_type_;
  std::chrono::steady_clock::time_point handed_over_at_;
  bool hand_over_taken_ = false;
  // Failed downloads and hand-overs since the last successful one.
  int failed_tries_ = 0;
  std::chrono::steady_clock::time_point not_before_;
  NotifyCallback notify_;
  WithdrawCallback withdraw_;
};
