// The agent's update logic as the HTTP transport of the main destination sees it: decides whether an
// offered version is fetched (only one newer than the agent's own and not on the list of versions whose
// upgrade failed, "BadPackages" in the agent's store), queues its download, spaces the tries after a
// failed download, and hands a downloaded package to the update helper. One hand-over is in flight at a
// time: no version is fetched from the hand-over until the helper learns its result.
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
  // Where download directories are made; empty for the system's temporary directory.
  std::string download_root;
  // The version the agent runs; empty for this build's.
  std::string own_version;
  // The steady clock; tests move it.
  std::function<std::chrono::steady_clock::time_point()> now;
};

class UpdateHandler : public CFApiTransport::UpdateHandler {
 public:
  // (version, package path, package type) of a downloaded package.
  // True when the updater was told; false leaves the package to be removed and counted as a failed try.
  typedef boost::function<bool(std::string, std::string, std::string)> NotifyCallback;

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
  // Completion of a download job; runs on the transport's control thread.
  void OnDownloadResult(const boost::filesystem::path& download_dir,
                        const CurlConnection::DownloadResponse& response);

  void Configure(bool auto_update, const std::shared_ptr<DbStorage>& storage,
                 const std::string& package_type);
  // The update helper sets it on start and clears it on stop; a hand-over runs it under the handler's
  // mutex, so once cleared it is never called again.
  void SetNotifyCallback(const NotifyCallback& callback);
  void EnableAutoUpdate();
  // Adds a version to the bad-package list and stores the list.
  void AddBadPackage(const std::string& version);
  // The updater answered the hand-over of the package at package_path (a result, or a stop request that
  // came too late): versions may be fetched again. Nothing for another package.
  void EndHandOver(const std::string& package_path);

  // For the helper and for tests.
  std::wstring GetBadPackages();
  bool IsAutoUpdateOn();
  bool IsHandOverPending();

 private:
  void AddBadPackageLocked(const std::string& version);
  // Whether a version may be fetched: newer than the agent's own and, unless forced, not marked bad.
  bool IsWantedLocked(const std::string& version, bool forced);
  // A failed download or hand-over: no version is fetched before the retry delay has passed.
  void PostponeRetryLocked();
  std::chrono::steady_clock::time_point Now() const;

  const UpdateHandlerOptions options_;

  boost::mutex mutex_;  // guards everything below
  bool auto_update_ = false;
  std::shared_ptr<DbStorage> storage_;
  std::string package_type_;
  std::string requested_version_;
  std::string package_path_;
  std::wstring bad_packages_;
  bool download_pending_ = false;
  std::string handed_over_;  // the package path of the hand-over in flight; empty when none
  // Failed downloads and hand-overs since the last successful one.
  int failed_tries_ = 0;
  std::chrono::steady_clock::time_point not_before_;
  NotifyCallback notify_;
};
