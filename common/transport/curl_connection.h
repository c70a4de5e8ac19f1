// The libcurl request engine under the server API client: CurlData runs one request at a time on one
// reused easy handle, driven through a private multi handle so that a watchdog (overall time-out, thread
// interruption, abort flag) can end the transfer. Replies are collected by CurlResponse (body in memory,
// headers in a map) or CurlDownloadResponse (body streamed into a file that the reply names).
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <boost/filesystem/path.hpp>
#include <boost/function.hpp>
#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "common/transport/curl_ssl_verify.h"

class CurlSSLVerify;
struct ConnectionOptions;

// A reply collector for one request; lives on the caller's stack. The body and the header map are bounded
// so that a runaway reply ends the transfer instead of exhausting memory.
class CurlResponse {
 public:
  static constexpr std::uint64_t kDefaultMaxBodySize = 64ull * 1024 * 1024;
  static constexpr std::size_t kMaxHeaderBytes = 256 * 1024;

  explicit CurlResponse(std::uint64_t max_body_size = kDefaultMaxBodySize) : max_body_size_(max_body_size) {}
  virtual ~CurlResponse();
  CurlResponse(const CurlResponse&) = delete;
  CurlResponse& operator=(const CurlResponse&) = delete;

  // Appends a piece of the body; 0 (which makes libcurl fail the transfer) when memory runs out or the
  // body would exceed its limit.
  virtual size_t OnData(const char* data, size_t length);
  // Takes one header line; 0 when the headers of the reply exceed kMaxHeaderBytes.
  virtual size_t OnHeader(const char* data, size_t length);

  // The value of a header, looked up without letter case; valid while the collector lives; null when
  // absent.
  const char* GetHeader(const char* name) const;

  // The body followed by a NUL, or null when no body arrived.
  const char* GetBody() const { return body_; }
  std::uint64_t GetBodySize() const { return body_size_; }
  std::int64_t GetStatusCode() const { return status_code_; }
  void SetStatusCode(std::int64_t code) { status_code_ = code; }
  const std::map<std::string, std::string>& GetHeaders() const { return headers_; }

 private:
  char* body_ = nullptr;  // malloc'd
  std::uint64_t body_size_ = 0;
  std::int64_t status_code_ = 0;
  std::map<std::string, std::string> headers_;
  std::size_t header_bytes_ = 0;
  std::uint64_t max_body_size_;
};

// Streams the reply body into target directory / the name that the reply's "Content-disposition" header
// announces, which must equal the expected name and be a plain file name (never a path that leads out of
// the target directory). The file is created with permission bits 0200 and is complete and closed when the
// collector is destroyed.
class CurlDownloadResponse : public CurlResponse {
 public:
  static constexpr std::uint64_t kDefaultSizeLimit = 104857600;

  CurlDownloadResponse(const std::string& target_dir, const std::string& expected_name,
                       std::uint64_t size_limit = kDefaultSizeLimit);
  ~CurlDownloadResponse() override;

  size_t OnData(const char* data, size_t length) override;

  bool OpenFile(const std::string& name);
  std::string GetFileNameFromHeaders() const;
  // Empty until the file has been created.
  const std::string& GetFilePath() const { return file_path_; }

 private:
  std::string target_dir_;
  std::string expected_name_;
  std::uint64_t size_limit_;
  std::string file_path_;
  std::unique_ptr<std::ofstream> file_;
};

// One connection's libcurl handles, owned by the server API client. Confined to one thread, except the
// abort flag, which any thread may raise.
class CurlData {
 public:
  enum CurlMethod { kGet = 0, kPost = 1, kHeader = 2, kPut = 3, kConnect = 4 };
  static const char* MethodName(int method);

  static constexpr std::int64_t kTransferTimeoutMs = 120000;
  static constexpr std::int64_t kStopTimeoutMs = 10000;

  CurlData();
  ~CurlData();
  CurlData(const CurlData&) = delete;
  CurlData& operator=(const CurlData&) = delete;

  // Creates the handles when missing and sets up the method of the next request. Throws CurlException for
  // a method other than GET, POST, PUT and CONNECT.
  void Prepare(CurlMethod method);
  // Runs one transfer; true, or a CurlException for every failure (the handles are then released).
  // Interruptible transfers end at the first watchdog check after a thread interruption request; others
  // get 10 seconds from their start.
  bool PerformRequest(const std::string& url, const std::string& body, CurlResponse* response,
                      bool interruptible);
  // Releases the handles, the header list and the TLS binding; the next Prepare opens a new connection.
  void Cleanup();
  // Replaces the TLS binding of the easy handle and configures it. Throws CurlException and what the
  // binding's constructor throws.
  void CreateSSLVerify(const ConnectionOptions& options, const boost::filesystem::path& cert_dir,
                       const SSLVerifyContext::RejectCallback& reject_callback);
  bool HasSSLVerify() const { return ssl_verify_ != nullptr; }
  const char* GetLocalIp() const;

  // Makes the watchdog end the running transfer with "Operation has been aborted.".
  void Abort() { abort_.store(1); }
  void SetUserAgent(const std::string& line) { user_agent_ = line; }
  void SetCompress(bool compress) { compress_ = compress; }
  // How long a transfer that is not interruptible may still run, from its start, once the thread is asked
  // to stop; kStopTimeoutMs unless set.
  void SetStopTimeout(std::int64_t ms) { stop_timeout_ms_ = ms; }
  bool GetCompress() const { return compress_; }

  // gzip (level 1) of text. Throws CurlException "Cannot gzip".
  static std::string GzipBody(const std::string& text);

 private:
  class ElapsedTimer;

  void ResetMethod(CurlMethod method);
  void SetMethod(CurlMethod method);
  void SetUrl(const std::string& url);
  void SetResponse(CurlResponse* response);
  void SetPostBody(const std::string& body, CurlResponse* response);
  CURLcode RunTransfer(CURLM* multi, const boost::function<void(const ElapsedTimer&)>& watchdog);
  void CheckTransfer(const ElapsedTimer& timer, bool interruptible);
  // Releases the handles and throws the CurlException of a failed multi-interface call.
  [[noreturn]] void FailMultiCall(const char* call, int code);
  // Releases the handles and throws the CurlException of a transfer that ended with code, with
  // libcurl's detailed text when it gave one.
  [[noreturn]] void FailTransfer(CURLcode code);
  bool CheckResult();

  CURL* easy_ = nullptr;
  CURLM* multi_ = nullptr;
  curl_slist* headers_ = nullptr;
  std::string url_;
  std::atomic<std::int32_t> abort_{0};
  CurlMethod method_ = kGet;
  std::string user_agent_;
  std::int64_t timeout_ms_ = kTransferTimeoutMs;
  std::int64_t stop_timeout_ms_ = kStopTimeoutMs;
  std::unique_ptr<CurlSSLVerify> ssl_verify_;
  bool compress_ = true;
  // libcurl's own account of the last failure (CURLOPT_ERRORBUFFER), cleared before every transfer.
  char error_text_[CURL_ERROR_SIZE] = {};
};

size_t CurlWriteCallback(char* data, size_t size, size_t count, void* response);
size_t CurlHeaderCallback(char* data, size_t size, size_t count, void* response);
