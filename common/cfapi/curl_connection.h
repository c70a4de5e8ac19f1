// The client of the central server's HTTP/JSON API for one destination of the HTTP transport: it knows the
// server's base URL, identifies the agent (User-Agent line, agent id in the request paths, operating system
// in the status report), keeps the connection state that the transport's control thread steers by, and
// performs the connect request and the four API requests (event ingestion, status report, package
// information and package download). Every reply code and transport failure becomes a result the caller
// acts on, a log message and, where needed, a disconnection; no request lets an exception out.
//
// Owned by the transport (CFApiTransportBase), one per configuration. Confined to the transport's control
// thread; the state may also be read from other threads. The callbacks run on the control thread inside
// the requests.
#pragma once

#include <atomic>
#include <boost/function.hpp>
#include <cstdint>
#include <map>
#include <string>

#include "common/cfapi/api_records.h"
#include "common/transport/connection_options.h"
#include "common/transport/curl_connection.h"
#include "common/transport/ssl_verify.h"

class CurlConnection {
 public:
  enum State {
    kDisconnected = 0,
    kConnecting = 1,
    kReadyToSend = 2,
    kSending = 3,
    kVerifyingServerCertificate = 4,
  };
  // "Disconnected", "Connecting", "Ready to send", "Sending", "Verifying server certificate", or
  // "INCORRECT STATE VALUE!".
  static const char* StateName(int state);

  typedef boost::function<std::wstring()> AgentIdProvider;
  typedef boost::function<void(State)> StateCallback;
  // (last event id, events sent, events ingested): a batch the server accepted, or one given up (0
  // ingested).
  typedef boost::function<void(std::int64_t, std::int64_t, std::int64_t)> IngestCallback;

  // The outcome of a package download.
  struct DownloadResponse {
    std::int64_t statusCode = 0;
    std::map<std::string, std::string> headers;  // names in upper case, e.g. "RETRY-AFTER"
    std::string filePath;                        // the file written; empty when none was
  };

  static constexpr std::uint64_t kDownloadSizeLimit = 104857600;

  CurlConnection(const ConnectionOptions& options, AgentIdProvider agent_id, StateCallback on_state,
                 IngestCallback on_ingested, const std::string& cert_dir,
                 SSLVerifyContext::RejectCallback reject_callback, CFApiTiming timing = CFApiTiming());
  // Disconnects, so that the state callback still hears Disconnected.
  ~CurlConnection();
  CurlConnection(const CurlConnection&) = delete;
  CurlConnection& operator=(const CurlConnection&) = delete;

  State GetState() const { return state_.load(); }
  const std::string& GetBaseUrl() const { return base_url_; }
  const std::string& GetVersionText() const { return version_; }
  // Set once a reply carried "Dravik-QN-API-Status: deprecated".
  bool IsApiDeprecated() const { return deprecated_; }
  const std::string& GetDeprecationText() const { return deprecation_text_; }

  // Opens the connection (and, with TLS, verifies the server). Success shows as the state Ready to send.
  // status receives the request's status code when it completed; error is left alone.
  void Connect(std::string& error, std::int64_t& status);
  void Disconnect();
  // Releases the handles and the TLS binding.
  void Cleanup();

  // Posts one batch. True when the server accepted it; then, and for a batch given up (dropped set), the
  // ingest callback has been called. send_pause receives the pause the server asks for (503), code the
  // status code (0 without a reply), reply_text the start of the reply body for 400, 413, 503 and
  // unexpected codes. Not interruptible: a stop request only shortens its time-out.
  // A 200 whose body is empty or not JSON did not come from the API (a proxy's page, say): it closes the
  // connection like a server error and never counts toward giving the batch up; LastReplyNotFromApi tells
  // the caller.
  // Only a batch of one event is given up (400, or the fourth refusal in a row): a larger one is kept and
  // LastBatchRefused tells the caller, who sends its events again in smaller batches, so that one event
  // the server refuses costs no other.
  bool Ingest(std::int64_t last_id, std::int64_t count, const std::string& body, std::int64_t& send_pause,
              std::int64_t& code, std::string& reply_text, bool& dropped);
  // Whether the reply to the last Ingest was a 200 that the API did not write.
  bool LastReplyNotFromApi() const { return not_from_api_; }
  // Whether the server refused the last Ingest's batch of more than one event where a batch of one would
  // have been given up.
  bool LastBatchRefused() const { return refused_; }
  // The status report; true when a reply was read into reply.
  bool PostStatus(const AgentStatus& status, StatusReply& reply);
  // True when the package information was read into info.
  bool GetUpdateInfo(const std::string& package_type, const std::string& version, UpdateInfo& info);
  // Fetches base URL + download_path into target_dir/file_name; true when the server answered 200 and the
  // file was written.
  bool DownloadFile(const std::string& download_path, const std::string& target_dir,
                    const std::string& file_name, DownloadResponse& response);

 private:
  void SetState(State state);
  void SetupSSL();
  std::string MakeUrl(const std::string& path) const;
  void RequestMethod(CurlData::CurlMethod method, const std::string& url, const std::string& body,
                     CurlResponse* response, bool interruptible);
  void HandleCurlException(const CurlException& e, const char* action);
  // Logs an ingestion reply that the API did not write.
  void ReportNotFromApi(const CurlResponse& response) const;
  // Counts a refusal of the server; the fourth in a row gives a batch of one event up, or marks a larger
  // one refused.
  void CountFailedAttempt(std::int64_t last_id, std::int64_t count, bool& dropped);
  void CheckFreeSpace(const std::string& directory, std::uint64_t needed);

  std::atomic<State> state_{kDisconnected};
  AgentIdProvider agent_id_;
  StateCallback on_state_;
  IngestCallback on_ingested_;
  ConnectionOptions options_;
  std::string cert_dir_;
  SSLVerifyContext::RejectCallback reject_callback_;
  CFApiTiming timing_;
  std::string base_url_;
  std::string version_;
  std::string os_description_;
  std::string os_version_;
  std::int32_t os_bitness_ = 64;
  std::int32_t failed_attempts_ = 0;
  bool not_from_api_ = false;
  bool refused_ = false;
  CurlData engine_;
  bool deprecated_ = false;
  std::string deprecation_text_;
};
