// Test helpers: the agent daemon's services and the update logic as the HTTP transport sees them,
// recording every call.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/cfapi/agent_services.h"
#include "common/cfapi/cfapi_transport.h"

namespace testing_util {

class FakeAgentServices : public AgentServices {
 public:
  std::wstring GetAgentUid() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return uid_;
  }
  // The transport asks for the hash as it composes each status report.
  std::string GetConfigHash() override {
    std::lock_guard<std::mutex> lock(mutex_);
    hash_reads_.push_back(std::chrono::steady_clock::now());
    return hash_;
  }
  void OnServerConfig(const std::string& hash, const std::string& config) override {
    std::lock_guard<std::mutex> lock(mutex_);
    configs_.emplace_back(hash, config);
    hash_ = hash;
  }
  void ResetAgentUid() override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++resets_;
    uid_ = L"uid-" + std::to_wstring(resets_ + 1);
  }

  void SetConfigHash(const std::string& hash) {
    std::lock_guard<std::mutex> lock(mutex_);
    hash_ = hash;
  }
  std::vector<std::pair<std::string, std::string>> Configs() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return configs_;
  }
  int Resets() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return resets_;
  }
  // When each status report was composed: unlike the arrival at a server, free of the request's latency.
  std::vector<std::chrono::steady_clock::time_point> HashReads() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return hash_reads_;
  }

 private:
  mutable std::mutex mutex_;
  // Guarded by mutex_.
  std::wstring uid_ = L"uid-1";
  std::string hash_;
  std::vector<std::pair<std::string, std::string>> configs_;
  int resets_ = 0;
  std::vector<std::chrono::steady_clock::time_point> hash_reads_;
};

// Wants every offered version and downloads the offered package into a directory.
class FakeUpdateHandler : public CFApiTransport::UpdateHandler {
 public:
  explicit FakeUpdateHandler(std::string download_dir) : download_dir_(std::move(download_dir)) {}

  std::string GetPackageType() override { return "deb"; }
  bool OnNewVersionAvailable(const std::string& version, bool forced) override {
    std::lock_guard<std::mutex> lock(mutex_);
    offers_.emplace_back(version, forced);
    return true;
  }
  void OnUpdateInfo(const UpdateInfo& info, CFApiTransport* transport) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      infos_.push_back(info);
    }
    transport->AddDownloadJob(info.downloadPath, download_dir_, info.fileName,
                              [this](const CurlConnection::DownloadResponse& response) {
                                std::lock_guard<std::mutex> lock(mutex_);
                                downloads_.push_back(response);
                              });
  }

  std::vector<std::pair<std::string, bool>> Offers() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return offers_;
  }
  std::vector<UpdateInfo> Infos() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return infos_;
  }
  std::vector<CurlConnection::DownloadResponse> Downloads() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return downloads_;
  }

 private:
  const std::string download_dir_;
  mutable std::mutex mutex_;
  // Guarded by mutex_.
  std::vector<std::pair<std::string, bool>> offers_;
  std::vector<UpdateInfo> infos_;
  std::vector<CurlConnection::DownloadResponse> downloads_;
};

}  // namespace testing_util
