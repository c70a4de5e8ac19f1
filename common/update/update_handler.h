// The agent's update logic as the HTTP transport of the main destination sees it: decides whether an
// offered version is fetched, queues its download, counts failed tries, keeps the list of versions whose
// upgrade failed ("BadPackages" in the agent's store) and hands a downloaded package to the update helper.
//
// Thread-safe: one mutex guards every field. The transport calls it on its control thread, the update
// helper on the daemon's main thread and on the channel listener's thread.
#pragma once

#include <boost/filesystem/path.hpp>
#include <boost/function.hpp>
#include <boost/thread/mutex.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "common/cfapi/cfapi_transport.h"

class DbStorage;

class UpdateHandler : public CFApiTransport::UpdateHandler {
 public:
  // (version, package path, package type) of a downloaded package.
  // True when the updater was told; false leaves the package to be removed and counted as a failed try.
  typedef boost::function<bool(std::string, std::string, std::string)> NotifyCallback;

  static constexpr std::int32_t kTriesPerVersion = 5;
  static constexpr char kDownloadDirPrefix[] = "norvane_updates_";

  // download_root: where download directories are made; empty for the system's temporary directory.
  explicit UpdateHandler(const std::string& download_root = std::string());
  ~UpdateHandler() override;
  UpdateHandler(const UpdateHandler&) = delete;
  UpdateHandler& operator=(const UpdateHandler&) = delete;

  std::string GetPackageType() override;
  bool OnNewVersionAvailable(const std::string& version, bool forced) override;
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

  // For the helper and for tests: the bad-package list and the state of the tries.
  std::wstring GetBadPackages();
  std::int32_t GetTriesLeft();
  bool IsAutoUpdateOn();

 private:
  void AddBadPackageLocked(const std::string& version);
  // Consumes one try of the requested version; the last one marks it bad.
  void UseTryLocked();

  const std::string download_root_;

  boost::mutex mutex_;  // guards everything below
  bool auto_update_ = false;
  std::shared_ptr<DbStorage> storage_;
  std::string package_type_;
  std::string requested_version_;
  std::string package_path_;
  std::wstring bad_packages_;
  bool download_pending_ = false;
  // Failed download results (other than 503) of the requested version; a version is marked bad after
  // kTriesPerVersion of them.
  std::string tries_version_;
  std::int32_t tries_left_ = kTriesPerVersion;
  std::chrono::steady_clock::time_point not_before_;
  NotifyCallback notify_;
};
