/*
 * Runs the HTTP transport's single control thread, which connects to the server with a randomized,
 * doubling back-off, posts periodic status reports, applies configuration and agent-id changes
 * from the replies, fetches update info, sends queued events and carries out queued downloads.
 * Start hooks the event queue's new-events callback to wake the thread and launches it. Stop
 * interrupts and wakes the thread, joins it, unhooks the queue and drops the connection, so a
 * later Start only logs an error until a connection exists again. Each pass of the loop does at
 * most one job, picked by a fixed priority. options_, the timers and the wake-ups are guarded by
 * mutex_, and download jobs by download_mutex_.
 */
#include "common/cfapi/cfapi_transport.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <boost/bind/bind.hpp>
#include <boost/thread/lock_guard.hpp>
#include <cstdlib>
#include <ctime>
#include <stdexcept>

#include "common/storage/event_queue.h"
#include "common/utils/logger.h"

namespace {

// Formats the endpoint for log lines, e.g. host "srv" and port 443 give "srv:443".
std::string HostPortOf(const ConnectionOptions& options) {
  return options.host_name + ":" + std::to_string(options.port);
}

}  // namespace

CFApiTransport::CFApiTransport(const std::shared_ptr<EventStats>& stats, const std::string& cert_dir,
                               bool main_destination, std::shared_ptr<UpdateHandler> update_handler,
                               AgentServices* agent, CFApiTiming timing)
    : CFApiTransportBase(stats, cert_dir, timing),
      main_destination_(main_destination),
      update_handler_(std::move(update_handler)),
      agent_(agent) {
  // agent_ is dereferenced without checks everywhere else, so a null pointer is rejected here.
  if (agent_ == nullptr) throw std::invalid_argument("CFApiTransport needs the agent's services");
}

// Joins the control thread before the members it uses are destroyed.
CFApiTransport::~CFApiTransport() { Stop(); }

std::wstring CFApiTransport::GetAgentId() { return agent_->GetAgentUid(); }

std::string CFApiTransport::HostPort() const {
  boost::lock_guard<boost::mutex> lock(mutex_);
  return HostPortOf(options_);
}

// connection_ is created by Configure and cleared by Stop; without it there is nothing for the
// thread to use.
void CFApiTransport::Start(EventQueue* queue) {
  if (!connection_) {
    LOG_ERROR(L"Start [Error: _cfapiConnection not initialized."
              << L" Call CFApiTransportBase::Configure first!]");
    return;
  }
  // A second Start while the thread runs changes nothing, including the queue.
  if (thread_) return;
  event_queue_ = queue;
  queue_ = queue;
  // The callback is set before the thread starts, so events added from now on wake its wait in
  // RunOnePass.
  queue->SetNewEventsCallback(boost::bind(&CFApiTransport::WakeControlThread, this));
  thread_.reset(new boost::thread(&CFApiTransport::ControlThreadFunc, this));
}

void CFApiTransport::Stop() {
  if (thread_) {
    // Interrupting before notifying means a wait woken by either signal ends in an interruption
    // rather than another pass.
    thread_->interrupt();
    {
      boost::lock_guard<boost::mutex> lock(mutex_);
      control_signal_.notify_all();
      connect_signal_.notify_all();
    }
    thread_->join();
    thread_.reset();
  }
  // Unhooks the callback so the queue no longer calls into this object once it is stopped or
  // destroyed.
  if (event_queue_ != nullptr) {
    event_queue_->ResetNewEventsCallback();
    event_queue_ = nullptr;
    queue_ = nullptr;
  }
  connection_.reset();
}

// Taking mutex_ matters: RunOnePass holds it from its HasEvents check until its wait begins, so a
// notification cannot fall between the two and be lost.
void CFApiTransport::WakeControlThread() {
  boost::lock_guard<boost::mutex> lock(mutex_);
  control_signal_.notify_all();
}

void CFApiTransport::AddDownloadJob(const std::string& download_path, const std::string& target_dir,
                                    const std::string& file_name, DownloadCallback callback) {
  boost::lock_guard<boost::mutex> lock(download_mutex_);
  download_jobs_.push_back(DownloadJob{download_path, target_dir, file_name, std::move(callback)});
}

bool CFApiTransport::HasDownloadJob() const {
  boost::lock_guard<boost::mutex> lock(download_mutex_);
  return !download_jobs_.empty();
}

// Returns the next connection delay in protocol seconds and doubles multiplier, the shared
// back-off state. Starting from 1, m runs 0, 1, 3, 7, 15 and so on: m=0 gives 0, m=1 gives 1, and
// m=7 gives 7 minus random%4, i.e. 4 to 7.
std::int64_t CFApiTransport::NextConnectDelay(std::int64_t& multiplier, int random) {
  const std::int64_t m = multiplier - 1;
  // Once m passes 299 (multiplier 512 and above) the multiplier stops doubling and each delay is
  // 150 to 300 seconds.
  if (m > 299) return 300 - random % 151;
  multiplier *= 2;
  if (m <= 0) return 0;
  // Jitter keeps the delay between about half of m and m, e.g. m=15 gives 15 minus random%8, i.e.
  // 8 to 15.
  return m - random % (m / 2 + 1);
}

// The outer try ends the thread only on interruption; boost::thread_interrupted is not derived
// from std::exception, so the inner catch lets it through.
void CFApiTransport::ControlThreadFunc() {
  LogThreadId("CFApiTransport");
  // Seeds rand for the jitter in NextConnectDelay.
  std::srand(static_cast<unsigned>(std::time(nullptr)));
  // Zero makes the send pause and status period count as already elapsed once connected.
  last_send_time_ = 0;
  last_status_time_ = 0;
  try {
    for (;;) {
      try {
        RunOnePass();
      } catch (const std::exception& e) {
        // Rate-limited and backed off: a pass that fails the same way each time (the update logic, a
        // refused batch) would otherwise write a line and reconnect at once, over and over.
        LOG_ERROR_RL(L"CFApiTransport unexpected exception: " << e.what() << L"...Ignoring");
        // The disconnect after the back-off makes the next pass take the connect branch, with its
        // own back-off delay.
        BackOffForFailedPass();
        connection_->Disconnect();
      }
    }
  } catch (const boost::thread_interrupted&) {
    LOG_TRACE(L"CFApiTransport Control thread interrupted.");
  }
  // Frees the per-thread state OpenSSL keeps for this thread before it exits.
  OPENSSL_thread_stop();
  LOG_DEBUG(L"CFAPI Transport thread finished.");
}

void CFApiTransport::RunOnePass() {
  // Lets Stop end the thread at the top of each pass, since every job returns to this loop.
  boost::this_thread::interruption_point();
  const std::int64_t now = NowMs();
  // last_connect_time_ marks the start of the connect attempt and is what the forced-reconnection
  // check below measures from.
  if (connection_->GetState() == CurlConnection::kDisconnected) {
    last_connect_time_ = now;
    DoConnectJob();
    return;
  }
  // Read once per pass so the wait at the end uses the same period as the status check.
  const std::int64_t status_period =
      timing_.statusPeriodMs ? timing_.statusPeriodMs() : 30 * timing_.secondMs;
  boost::unique_lock<boost::mutex> lock(mutex_);
  // Forced reconnection after reconnect_minutes protocol minutes, e.g. 10 minutes with 1000 ms
  // seconds gives 600000 ms.
  if (now - last_connect_time_ >=
      static_cast<std::int64_t>(options_.reconnect_minutes) * 60 * timing_.secondMs) {
    LOG_DEBUG(L"Take a moment to disconnect from " << HostPortOf(options_).c_str());
    lock.unlock();
    connection_established_ = false;
    connection_->Disconnect();
    return;
  }
  if (now - last_status_time_ >= status_period) {
    LOG_DEBUG(L"Take a moment to post status to " << HostPortOf(options_).c_str());
    lock.unlock();
    // The connection has lasted a status period without a failed pass.
    pass_failed_ = false;
    DoPostStatusJob();
    return;
  }
  if (update_handler_ && update_info_pending_) {
    LOG_DEBUG(L"Take a moment to get update info from " << HostPortOf(options_).c_str());
    // Cleared under the lock before the job runs, so a status reply during the job can set it
    // again.
    update_info_pending_ = false;
    lock.unlock();
    DoGetUpdateInfoJob();
    return;
  }
  // Events go out only once send_pause_ has passed since the last send; short-circuiting skips
  // HasEvents while the pause runs, and the wait below covers that case.
  if (now - last_send_time_ >= send_pause_ && queue_->HasEvents()) {
    lock.unlock();
    DoSendJob();
    return;
  }
  // Downloads have the lowest priority, one job per pass.
  if (HasDownloadJob()) {
    lock.unlock();
    DoDownloadJob();
    return;
  }
  LOG_DEBUG(L"ControlThreadFunc thread waiting...");
  // Both values stay positive or zero here only in part: until_status is positive because the
  // status branch returned, while until_send is zero or negative once the pause is over and the
  // queue is empty.
  const std::int64_t until_status = status_period - (now - last_status_time_);
  const std::int64_t until_send = send_pause_ - (now - last_send_time_);
  // Waits for the send pause only when it ends first; otherwise until the next status report, with
  // new events or Stop waking it earlier. E.g. period 30000, 12000 ms since status, 2000 left of
  // the pause: waits 2000.
  const std::int64_t wait_ms = (until_send > 0 && until_send < until_status) ? until_send : until_status;
  control_signal_.wait_for(lock, boost::chrono::milliseconds(wait_ms));
}

void CFApiTransport::DoConnectJob() {
  // Copied under the lock, since options_ is shared.
  const std::string host_port = HostPort();
  // Delay is in protocol seconds; the first attempt after a reset to 1 connects at once.
  const std::int64_t delay = NextConnectDelay(backoff_multiplier_, std::rand());
  if (delay > 0) {
    const std::string pin_file = PinFilePath();
    // The pin file's state before the wait, compared after each wake-up.
    const std::string pin_state = FileState(pin_file);
    LOG_TRACE(L"Postponing connection to " << host_port.c_str() << L" by " << delay << L" sec.");
    const std::int64_t start = NowMs();
    const std::int64_t deadline = start + delay * timing_.secondMs;
    boost::unique_lock<boost::mutex> lock(mutex_);
    // Only Stop notifies the connect signal, and it interrupts the thread first: the wait ends by
    // interruption, at the deadline, or once the pin file was removed or replaced (which may end a
    // refusal of the server's certificate), never for new events.
    for (std::int64_t now = start; now < deadline; now = NowMs()) {
      // Wakes at least once a protocol second to check the pin file, whatever the remaining delay.
      connect_signal_.wait_for(lock, boost::chrono::milliseconds(std::min(deadline - now, timing_.secondMs)));
      if (FileState(pin_file) != pin_state) {
        LOG_TRACE(L"The stored certificate " << pin_file.c_str() << L" has changed: connecting to "
                                             << host_port.c_str() << L" now.");
        break;
      }
    }
    LOG_DEBUG(L"DoConnectJob [Woke up on " << (NowMs() - start) / timing_.secondMs << L" second]");
  }
  LOG_TRACE((connection_lost_ ? L"Re-connecting to server " : L"Connecting to server ") << host_port.c_str());
  std::string error;
  std::int64_t status = 0;
  connection_->Connect(error, status);
  // A Stop arriving during a slow connect attempt ends the thread here rather than proceeding with
  // a status post.
  boost::this_thread::interruption_point();
  // A failed connect leaves the state disconnected, so the next pass comes back here with a
  // doubled delay.
  if (connection_->GetState() != CurlConnection::kReadyToSend) return;
  connection_established_ = true;
  if (connection_lost_) {
    connection_lost_ = false;
    LOG_TRACE(L"Connection to " << host_port.c_str() << L" successfully restored");
  } else {
    LOG_TRACE(L"Connection to " << host_port.c_str() << L" successfully established");
  }
  // A new connection reports status at once, which also restarts the status period.
  DoPostStatusJob();
}

void CFApiTransport::DoPostStatusJob() {
  LOG_DEBG2(L"DoPostStatusJob: Started..");
  // Set before posting, so the period counts from the start of this attempt, whether or not it
  // succeeds.
  last_status_time_ = NowMs();
  AgentStatus status;
  stats_->GetStats(status.statsTime, status.sentEvents, status.droppedEvents, status.eventRate);
  bool central_config;
  std::string host;
  {
    // Copied under mutex_ so the post itself runs without holding the lock.
    boost::lock_guard<boost::mutex> lock(mutex_);
    central_config = options_.central_config;
    host = options_.host_name;
  }
  // Only the main destination with central configuration enabled sends the config hash and package
  // type and acts on the config and version parts of the reply.
  status.includeConfig = main_destination_ && central_config;
  if (status.includeConfig) {
    status.configHash = agent_->GetConfigHash();
    if (update_handler_) status.packageType = update_handler_->GetPackageType();
  }
  StatusReply reply;
  // A failed post disconnects; the next pass reconnects through DoConnectJob with its back-off.
  if (!connection_->PostStatus(status, reply)) {
    connection_->Disconnect();
  } else {
    if (reply.newAgentId) {
      // The agent id is shared by all destinations: only the main server may have it replaced.
      if (main_destination_) {
        agent_->ResetAgentUid();
      } else {
        LOG_WARNG_RL(L"Server " << host.c_str() << L" asked for a new agent id; only the main server may.");
      }
    }
    if (status.includeConfig) {
      if (!reply.configHash.empty()) {
        LOG_DEBUG(L"Received from server config hash = " << reply.configHash.c_str());
        // The configuration is handed on only when the hash differs from the one the agent
        // reported, so an unchanged config is not applied again.
        if (reply.configHash != status.configHash) {
          LOG_TRACE(L"Received new configuration from server... Going to apply...");
          agent_->OnServerConfig(reply.configHash, reply.config);
        }
      } else {
        LOG_WARNG(L"Server " << host.c_str() << L" didn't provide \"config_hash\".");
      }
      // The back-off starts over only when no certificate refusal is in force and no pass has
      // failed since the last status period.
      if (!refusing_ && !pass_failed_) backoff_multiplier_ = 1;
      if (update_handler_ && !reply.availableVersion.empty()) {
        // The handler's answer decides whether RunOnePass fetches update info on a later pass.
        update_info_pending_ = update_handler_->OnNewVersionAvailable(reply.availableVersion, reply.forced);
      }
    }
  }
  LOG_DEBG2(L"DoPostStatusJob: Done!");
}

void CFApiTransport::DoGetUpdateInfoJob() {
  if (!update_handler_) {
    LOG_WARNG(L"Update handler is not set. Canceling update request.");
    return;
  }
  LOG_DEBG2(L"DoGetUpdateInfoJob: Started..");
  const std::string version = update_handler_->GetVersionParameter();
  const std::string package_type = update_handler_->GetPackageType();
  UpdateInfo info;
  if (connection_->GetUpdateInfo(package_type, version, info)) {
    LOG_TRACE(L"UpdateInfo received: available package version: "
              << info.verMajor << L"." << info.verMinor << L"." << info.verRevision << L"."
              << info.verBuildNumber << L" file: " << Utf8ToWide(info.fileName));
    // Passes this transport so the handler can queue a download with AddDownloadJob; it runs on a
    // later pass.
    update_handler_->OnUpdateInfo(info, this);
  }
  LOG_DEBG2(L"DoGetUpdateInfoJob: Done!");
}

void CFApiTransport::DoDownloadJob() {
  LOG_DEBG2(L"DoDownloadJob: Started..");
  // The lock is held through the download and the callback.
  boost::lock_guard<boost::mutex> lock(download_mutex_);
  if (download_jobs_.empty()) return;
  // Jobs run first in, first out.
  DownloadJob job = download_jobs_.front();
  download_jobs_.pop_front();
  CurlConnection::DownloadResponse response;
  connection_->DownloadFile(job.downloadPath, job.targetDir, job.fileName, response);
  if (job.callback) job.callback(response);
  LOG_DEBG2(L"DoDownloadJob: Done!");
}
