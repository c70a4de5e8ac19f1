// The "cfapi" transport of a destination: one worker thread, "CFApiTransport", drives the whole
// conversation with the server through the API client. It connects with a randomised exponential back-off,
// closes and reopens the connection every [server] reconnect minutes, posts a status report every 30
// seconds and applies the answer (server-pushed configuration, a new agent id, a newer agent version), asks
// for package information and downloads packages for the update logic, and sends event batches whenever
// events wait in the queue. A pass of the loop that ends in an exception closes the connection, and the next
// one waits as after a failed batch, longer while such passes go on.
//
// Created, configured, started and stopped by the destination's data controller on its thread; the queue
// wakes the control thread from the collectors' threads (WakeControlThread). The update handler and the
// agent services are called on the control thread; the agent services must outlive the transport.
#pragma once

#include <boost/function.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>
#include <cstdint>
#include <list>
#include <memory>
#include <string>

#include "common/cfapi/agent_services.h"
#include "common/cfapi/cfapi_transport_base.h"

class EventQueue;

class CFApiTransport : public CFApiTransportBase {
 public:
  // The agent's update logic, as the transport of the main destination sees it. All operations run on the
  // control thread.
  class UpdateHandler {
   public:
    virtual ~UpdateHandler() = default;
    // The configured package type; sent with the status report and used to ask for package information.
    virtual std::string GetPackageType() = 0;
    // A version to pass with the package-information request; empty for none.
    virtual std::string GetVersionParameter() { return std::string(); }
    // The server offers version (forced when it insists); true asks for its package information now.
    virtual bool OnNewVersionAvailable(const std::string& version, bool forced) = 0;
    // The package information; may queue downloads with transport->AddDownloadJob.
    virtual void OnUpdateInfo(const UpdateInfo& info, CFApiTransport* transport) = 0;
  };

  // Runs on the control thread with the download lock held: it must not queue a download itself.
  typedef boost::function<void(const CurlConnection::DownloadResponse&)> DownloadCallback;

  // main_destination is true exactly for the plain [server] destination: only it reports the
  // configuration hash, applies server configuration, asks for package information and obeys a request
  // for a new agent id. update_handler may be empty. agent must outlive the transport.
  CFApiTransport(const std::shared_ptr<EventStats>& stats, const std::string& cert_dir, bool main_destination,
                 std::shared_ptr<UpdateHandler> update_handler, AgentServices* agent,
                 CFApiTiming timing = CFApiTiming());
  ~CFApiTransport() override;

  // Attaches the queue and starts the control thread; refused (logged) before Configure. queue must
  // outlive the transport's Stop.
  void Start(EventQueue* queue) override;
  // Ends the control thread (at once while it waits; a batch in flight gets up to 10 seconds from its
  // start), detaches the queue and deletes the connection. Configure is needed again before Start.
  void Stop() override;

  std::wstring GetAgentId() override;

  // Queues a package download; it runs at the next pass of the control loop.
  void AddDownloadJob(const std::string& download_path, const std::string& target_dir,
                      const std::string& file_name, DownloadCallback callback);
  bool HasDownloadJob() const;
  // The queue's new-events callback; any thread.
  void WakeControlThread();

  // The reconnection delay in seconds for the back-off multiplier, which it advances; random is a value
  // of rand().
  static std::int64_t NextConnectDelay(std::int64_t& multiplier, int random);

 private:
  struct DownloadJob {
    std::string downloadPath;
    std::string targetDir;
    std::string fileName;
    DownloadCallback callback;
  };

  void ControlThreadFunc();
  // One pass of the loop: one step, or a wait.
  void RunOnePass();
  void DoConnectJob();
  void DoPostStatusJob();
  void DoGetUpdateInfoJob();
  void DoDownloadJob();
  std::string HostPort() const;

  std::unique_ptr<boost::thread> thread_;
  boost::condition_variable control_signal_;  // used with the transport lock
  const bool main_destination_;
  std::shared_ptr<UpdateHandler> update_handler_;
  AgentServices* const agent_;
  EventQueue* event_queue_ = nullptr;
  bool update_info_pending_ = false;  // control thread only

  mutable boost::mutex download_mutex_;
  std::list<DownloadJob> download_jobs_;  // guarded by download_mutex_
};
