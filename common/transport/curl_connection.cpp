/*
 * Runs HTTP requests one at a time through one libcurl easy handle, driven by its own multi
 * handle. Prepare creates or reuses the handles, and SetMethod installs the default headers and
 * the method. PerformRequest gzips the body when compress_ is on, attaches a CurlResponse that
 * receives bytes through the free callbacks, and polls the multi handle in RunTransfer while
 * CheckTransfer enforces the timeout, thread interruption and abort_. Each failure path calls
 * Cleanup, which frees both handles, before throwing CurlException, so Prepare must run again
 * afterwards. CurlResponse keeps a bounded body in memory; CurlDownloadResponse streams the body
 * to a file whose name must match the expected Content-Disposition filename.
 */
#include "common/transport/curl_connection.h"

#include <zlib.h>

#include <boost/algorithm/string/trim.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/system/error_code.hpp>
#include <boost/thread/thread.hpp>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "common/transport/connection_options.h"
#include "common/utils/logger.h"
#include "common/utils/perf_counters.h"

namespace fs = boost::filesystem;

namespace {

// MethodName indexes this by method value after checking it against kGet..kConnect, so the order
// here must follow those values.
const char* const kMethodNames[] = {"GET", "POST", "HEADER", "PUT", "CONNECT"};
// Both the size of each input slice and the size of the stack output buffer in GzipBody.
constexpr std::size_t kGzipChunk = 32768;

std::string ToUpper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// A name that stays inside the directory it is joined to: one path component, no separator, not "." or "..".
bool IsPlainFileName(const std::string& name) {
  // Rejects empty, ".", "..", any name containing '/' or '\\', and any control byte below 0x20,
  // such as a newline.
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name) {
    if (c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20) return false;
  }
  return true;
}

template <typename T>
void SetOpt(CURL* easy, CURLoption option, T value) {
  // Used where a failed option must stop the request; the plain curl_easy_setopt calls elsewhere
  // ignore their result.
  CURLcode code = curl_easy_setopt(easy, option, value);
  if (code != CURLE_OK) throw CurlException(code);
}

TimeCounter& TransferCounter() {
  // A function-local static, created on first use and shared by every CurlData.
  static TimeCounter counter("CurlData::PerformRequest::Transfer", true);
  return counter;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------
// CurlResponse

CurlResponse::~CurlResponse() { std::free(body_); }

size_t CurlResponse::OnData(const char* data, size_t length) {
  // The limit is checked before growing. For example, with a maximum of 100, 90 bytes held and a
  // 20-byte chunk, 110 > 100 is refused. Returning less than length makes libcurl abort the
  // transfer.
  if (body_size_ + length > max_body_size_) {
    LOG_ERROR_RL(L"Response body exceeds the maximum allowed " << max_body_size_ << L" bytes. Aborting...");
    return 0;
  }
  // The extra byte holds a trailing NUL, so body_ can always be read as a C string.
  char* grown = static_cast<char*>(std::realloc(body_, body_size_ + length + 1));
  if (grown == nullptr) {
    // On allocation failure the body so far is dropped, not kept half-filled.
    std::free(body_);
    body_ = nullptr;
    body_size_ = 0;
    return 0;
  }
  body_ = grown;
  std::memcpy(body_ + body_size_, data, length);
  body_size_ += length;
  body_[body_size_] = '\0';
  return length;
}

size_t CurlResponse::OnHeader(const char* data, size_t length) {
  // The count adds up every header line, including the status line, before the limit is tested.
  header_bytes_ += length;
  if (header_bytes_ > kMaxHeaderBytes) {
    LOG_ERROR_RL(L"Response headers exceed the maximum allowed " << kMaxHeaderBytes
                                                                 << L" bytes. Aborting...");
    return 0;
  }
  std::string line(data, length);
  boost::algorithm::trim(line);
  std::size_t colon = line.find(':');
  // Lines without a colon, such as the status line or the blank end line, are accepted but not
  // stored.
  if (colon == std::string::npos) return length;
  std::string name = boost::algorithm::trim_copy(line.substr(0, colon));
  std::string value = boost::algorithm::trim_copy(line.substr(colon + 1));
  // The name is upper-cased so lookups ignore case. "content-type: text/plain" is stored as
  // CONTENT-TYPE = "text/plain", and a later header of the same name replaces it.
  headers_[ToUpper(name)] = value;
  return length;
}

const char* CurlResponse::GetHeader(const char* name) const {
  auto it = headers_.find(ToUpper(name));
  // The pointer refers to the map's string and lasts until that entry changes or the response is
  // destroyed.
  return it == headers_.end() ? nullptr : it->second.c_str();
}

// ---------------------------------------------------------------------------------------------------------
// CurlDownloadResponse

CurlDownloadResponse::CurlDownloadResponse(const std::string& target_dir, const std::string& expected_name,
                                           std::uint64_t size_limit)
    : target_dir_(target_dir), expected_name_(expected_name), size_limit_(size_limit) {}

CurlDownloadResponse::~CurlDownloadResponse() = default;

size_t CurlDownloadResponse::OnData(const char* data, size_t length) {
  // The file is opened on the first body chunk, because libcurl has delivered the headers by then.
  if (!file_) {
    std::string name = GetFileNameFromHeaders();
    if (name.empty()) {
      LOG_DEBUG(L"Could not extract the filename from headers.");
      return 0;
    }
    // The name must match exactly, byte for byte, including case.
    if (name != expected_name_) {
      LOG_ERROR(L"Download response headers doesn't contain required file name '"
                << expected_name_ << L"'. Header 'Content-disposition'=" << Logger::Escaped(name));
      return 0;
    }
    if (!OpenFile(name)) {
      LOG_ERROR(L"Cannot create the file: " << Logger::Escaped(name));
      return 0;
    }
  }
  // tellp gives the bytes written so far, so the limit covers the whole file and not just this
  // chunk.
  std::uint64_t written = static_cast<std::uint64_t>(file_->tellp());
  if (written + length > size_limit_) {
    LOG_ERROR(L"The downloading file \"" << expected_name_ << L"\" size exceeds the maximum allowed "
                                         << size_limit_ << L" bytes. Aborting...");
    return 0;
  }
  file_->write(data, static_cast<std::streamsize>(length));
  if (!*file_) {
    LOG_ERROR(L"Write to file failed.");
    return 0;
  }
  return length;
}

bool CurlDownloadResponse::OpenFile(const std::string& name) {
  if (!IsPlainFileName(name)) {
    LOG_ERROR(L"Refusing download file name that is not a plain file name: " << Logger::Escaped(name));
    return false;
  }
  // The name is checked before it is joined, so the path cannot leave target_dir_.
  fs::path path = fs::path(target_dir_) / name;
  boost::system::error_code ec;
  // symlink_status does not follow links. ec is ignored: a path that does not exist is not a link.
  if (fs::is_symlink(fs::symlink_status(path, ec))) {
    LOG_ERROR(L"Refusing to write the download through a symbolic link: " << Logger::Escaped(path.string()));
    return false;
  }
  file_path_ = path.string();
  // trunc empties any existing regular file of the same name.
  file_ = std::make_unique<std::ofstream>(file_path_, std::ios::binary | std::ios::out | std::ios::trunc);
  if (!file_->good()) return false;
  boost::system::error_code perm_ec;
  // With no add or remove flag, this replaces the mode with owner-write only. A failure here makes
  // OpenFile return false even though the stream is open.
  fs::permissions(path, fs::owner_write, perm_ec);
  return !perm_ec;
}

// Takes the text after the first "filename=" up to ';', CR or LF, trims it and strips one pair of
// double quotes. For example, attachment; filename="pkg.tar"; size=3 gives pkg.tar.
std::string CurlDownloadResponse::GetFileNameFromHeaders() const {
  const char* value = GetHeader("Content-disposition");
  if (value == nullptr || *value == '\0') {
    LOG_ERROR(L"Download response doesn't contain 'Content-disposition' header. Download aborted.");
    return std::string();
  }
  std::string text(value);
  std::size_t pos = text.find("filename=");
  if (pos == std::string::npos) return std::string();
  pos += std::strlen("filename=");
  std::size_t end = text.find_first_of(";\r\n", pos);
  std::string name =
      boost::algorithm::trim_copy(text.substr(pos, end == std::string::npos ? end : end - pos));
  if (name.size() > 1 && name.front() == '"' && name.back() == '"') name = name.substr(1, name.size() - 2);
  return name;
}

// ---------------------------------------------------------------------------------------------------------
// libcurl callbacks

size_t CurlWriteCallback(char* data, size_t size, size_t count, void* response) {
  // libcurl passes size and count, whose product is the byte count. A null target returns 0, which
  // aborts the transfer.
  if (response == nullptr) return 0;
  return static_cast<CurlResponse*>(response)->OnData(data, size * count);
}

size_t CurlHeaderCallback(char* data, size_t size, size_t count, void* response) {
  if (response == nullptr) return 0;
  return static_cast<CurlResponse*>(response)->OnHeader(data, size * count);
}

namespace {

// Requests without a collector (the connect-only request) discard whatever arrives.
size_t DiscardCallback(char* /*data*/, size_t size, size_t count, void* /*user*/) { return size * count; }

}  // namespace

// ---------------------------------------------------------------------------------------------------------
// CurlData

class CurlData::ElapsedTimer {
 public:
  // Uses the steady clock, so changes to the wall clock do not affect timeouts.
  ElapsedTimer() : start_(std::chrono::steady_clock::now()) {}
  std::int64_t ElapsedMs() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_)
        .count();
  }

 private:
  std::chrono::steady_clock::time_point start_;
};

const char* CurlData::MethodName(int method) {
  if (method < kGet || method > kConnect) return "INCORRECT METHOD VALUE!";
  return kMethodNames[method];
}

CurlData::CurlData() = default;

CurlData::~CurlData() { Cleanup(); }

void CurlData::Prepare(CurlMethod method) {
  // The multi handle is made once and limited to one connection per host.
  if (multi_ == nullptr) {
    multi_ = curl_multi_init();
    if (multi_ != nullptr) curl_multi_setopt(multi_, CURLMOPT_MAX_HOST_CONNECTIONS, 1L);
  }
  // A reused easy handle only gets its header list rebuilt. A new one also registers error_text_
  // as its error buffer. If curl_easy_init fails, easy_ stays null and PerformRequest throws
  // later.
  if (easy_ != nullptr) {
    ResetMethod(method);
  } else {
    easy_ = curl_easy_init();
    if (easy_ != nullptr) {
      curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, error_text_);
      SetMethod(method);
    }
  }
}

void CurlData::ResetMethod(CurlMethod method) {
  // The list is freed so that SetMethod builds it again, because the Content-Type and gzip headers
  // depend on the method and compress_.
  curl_slist_free_all(headers_);
  headers_ = nullptr;
  if (easy_ != nullptr) SetMethod(method);
}

void CurlData::SetMethod(CurlMethod method) {
  // The headers and the fixed options are set only when a new list is built. The options below are
  // reset on every call so that settings from the last method do not carry over.
  if (headers_ == nullptr) {
    curl_slist* list = curl_slist_append(nullptr, "Connection: keep-alive");
    list = curl_slist_append(list, "Accept: application/json");
    list = curl_slist_append(list, user_agent_.c_str());
    if (method == kPost || method == kPut) {
      list = curl_slist_append(list, "Content-Type: application/json; charset=utf-8");
      if (compress_) list = curl_slist_append(list, "Content-Encoding: gzip");
      // An "Expect:" header with no value stops libcurl from sending Expect: 100-continue.
      list = curl_slist_append(list, "Expect:");
    }
    headers_ = list;
    curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy_, CURLOPT_VERBOSE, 0L);
    curl_easy_setopt(easy_, CURLOPT_DNS_CACHE_TIMEOUT, 2L);
    curl_easy_setopt(easy_, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers_);
  }
  // Clearing the custom request stops an earlier PUT from turning a later POST or GET into PUT.
  curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, static_cast<const char*>(nullptr));
  curl_easy_setopt(easy_, CURLOPT_CONNECT_ONLY, 0L);
  // The previous request's body is gone: libcurl must not keep a pointer to it.
  curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, static_cast<const char*>(nullptr));
  curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(-1));
  switch (method) {
    case kGet:
      SetOpt(easy_, CURLOPT_HTTPGET, 1L);
      break;
    case kPost:
      SetOpt(easy_, CURLOPT_POST, 1L);
      break;
    case kPut:
      SetOpt(easy_, CURLOPT_CUSTOMREQUEST, "PUT");
      break;
    case kConnect:
      SetOpt(easy_, CURLOPT_CONNECT_ONLY, 1L);
      break;
    default:
      // Any method not listed here, such as the "HEADER" name in kMethodNames, throws before
      // method_ changes.
      throw CurlException("HTTP method not supported", 1);
  }
  method_ = method;
}

void CurlData::SetUrl(const std::string& url) {
  // An empty URL clears the option without SetOpt, so Cleanup can call this whether or not a
  // handle exists.
  if (url.empty()) {
    url_.clear();
    if (easy_ != nullptr) curl_easy_setopt(easy_, CURLOPT_URL, static_cast<const char*>(nullptr));
    return;
  }
  url_ = url;
  SetOpt(easy_, CURLOPT_URL, url_.c_str());
}

void CurlData::SetResponse(CurlResponse* response) {
  // The same response object is user data for both the body and the header callbacks.
  curl_easy_setopt(easy_, CURLOPT_WRITEDATA, static_cast<void*>(response));
  curl_easy_setopt(easy_, CURLOPT_HEADERDATA, static_cast<void*>(response));
  if (response != nullptr) {
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &CurlWriteCallback);
    curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &CurlHeaderCallback);
  } else {
    // With no collector, both streams are swallowed, so the transfer does not fail for lack of a
    // sink.
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &DiscardCallback);
    curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &DiscardCallback);
  }
}

void CurlData::SetPostBody(const std::string& body, CurlResponse* response) {
  curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  // libcurl keeps this pointer without copying the data, so body must outlive the transfer. In
  // PerformRequest it is either the caller's body or the local compressed string.
  curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, body.empty() ? nullptr : body.data());
  SetResponse(response);
}

std::string CurlData::GzipBody(const std::string& text) {
  z_stream stream;
  std::memset(&stream, 0, sizeof(stream));
  // Level 1 and window bits 31 (15 + 16) select the fastest compression with a gzip wrapper, as
  // zlib defines.
  if (deflateInit2(&stream, 1, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw CurlException("Cannot gzip", 1);
  }
  std::string result;
  char out[kGzipChunk];
  std::size_t offset = 0;
  bool failed = false;
  do {
    // A 70000-byte text is fed as 32768, 32768 and 4464 bytes, and only the last slice is given
    // Z_FINISH.
    std::size_t piece = std::min(kGzipChunk, text.size() - offset);
    bool last = offset + piece >= text.size();
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data() + offset));
    stream.avail_in = static_cast<uInt>(piece);
    offset += piece;
    // Output is drained while deflate fills the whole buffer, because a full buffer means more may
    // be waiting.
    do {
      stream.next_out = reinterpret_cast<Bytef*>(out);
      stream.avail_out = sizeof(out);
      if (deflate(&stream, last ? Z_FINISH : Z_NO_FLUSH) == Z_STREAM_ERROR) failed = true;
      result.append(out, sizeof(out) - stream.avail_out);
    } while (!failed && stream.avail_out == 0);
  } while (!failed && offset < text.size());
  deflateEnd(&stream);
  if (failed) throw CurlException("Cannot gzip", 1);
  return result;
}

bool CurlData::PerformRequest(const std::string& url, const std::string& body, CurlResponse* response,
                              bool interruptible) {
  if (easy_ == nullptr || multi_ == nullptr) {
    throw CurlException("Cannot perform request. Curl Data was cleaned up!", 1);
  }
  std::string compressed;
  // compressed stays in scope until the transfer ends, because POSTFIELDS may point into it.
  if (!body.empty() && compress_) compressed = GzipBody(body);
  SetUrl(url);
  switch (method_) {
    case kGet:
      SetResponse(response);
      break;
    case kPost:
    case kPut:
      SetPostBody(compressed.empty() ? body : compressed, response);
      break;
    default:
      SetResponse(nullptr);
      break;
  }
  // The handle is added for this request and removed at the end, so the next request can add it
  // again.
  CURLMcode added = curl_multi_add_handle(multi_, easy_);
  if (added != CURLM_OK) {
    Cleanup();
    throw CurlException(std::string("curl_multi_add_handle failed: ") + curl_multi_strerror(added), 1);
  }
  // Resetting here means only an abort set after this point cancels the transfer.
  abort_.store(0);
  timeout_ms_ = kTransferTimeoutMs;
  error_text_[0] = '\0';
  CURLcode code;
  {
    TimeCounter::ScopedTimer timer(TransferCounter());
    code = RunTransfer(multi_, [this, interruptible](const ElapsedTimer& elapsed) {
      CheckTransfer(elapsed, interruptible);
    });
  }
  // Each failure leaves through a throw, so true is returned only when the transfer succeeded.
  if (code != CURLE_OK) {
    if (Logger::IsEnabled(Logger::kDebug)) {
      long os_errno = 0;
      curl_easy_getinfo(easy_, CURLINFO_OS_ERRNO, &os_errno);
      LOG_DEBUG(L"Connection internal state: " << os_errno);
    }
    FailTransfer(code);
  }
  CheckResult();
  long status = 0;
  if (curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK) {
    if (response != nullptr) response->SetStatusCode(status);
    // The server certificate is saved only after a 2xx or 3xx status.
    if (status >= 200 && status <= 399 && ssl_verify_) ssl_verify_->SaveCertificate();
  }
  curl_multi_remove_handle(multi_, easy_);
  return true;
}

CURLcode CurlData::RunTransfer(CURLM* multi, const boost::function<void(const ElapsedTimer&)>& watchdog) {
  ElapsedTimer timer;
  int idle = 0;
  for (;;) {
    // The watchdog runs first in each round and may throw, which ends the loop.
    watchdog(timer);
    auto start = std::chrono::steady_clock::now();
    int ready = 0;
    CURLMcode waited_code = curl_multi_wait(multi, nullptr, 0, 1000, &ready);
    if (waited_code != CURLM_OK) FailMultiCall("curl_multi_wait", waited_code);
    auto waited = std::chrono::steady_clock::now() - start;
    // This backs off when curl_multi_wait returns at once with nothing to do. From the third such
    // round in a row it sleeps 1 << idle ms: 4 ms at next 3, 256 ms at next 9, then 1000 ms.
    if (ready == 0 && waited < std::chrono::milliseconds(10)) {
      int next = idle + 1;
      if (next > 2) {
        boost::this_thread::disable_interruption no_interruption;
        std::this_thread::sleep_for(std::chrono::milliseconds(next <= 9 ? (1 << idle) : 1000));
      }
      idle = next;
    } else {
      idle = 0;
    }
    int running = 0;
    CURLMcode performed = curl_multi_perform(multi, &running);
    if (performed != CURLM_OK) FailMultiCall("curl_multi_perform", performed);
    // The result of the first finished transfer is returned. If nothing is running and no message
    // is waiting yet, the loop goes on.
    if (running == 0) {
      int pending = 0;
      if (CURLMsg* msg = curl_multi_info_read(multi, &pending)) return msg->data.result;
    }
  }
}

void CurlData::FailMultiCall(const char* call, int code) {
  // The transfer's outcome is unknown: it must not pass for a finished request.
  Cleanup();
  // The code arrives as an int and is cast back to CURLMcode for its text.
  throw CurlException(std::string(call) + " failed: " + curl_multi_strerror(static_cast<CURLMcode>(code)), 1);
}

void CurlData::CheckTransfer(const ElapsedTimer& timer, bool interruptible) {
  // The timeout is checked before interruption. Once an interruption is seen, a non-interruptible
  // request has its limit cut to stop_timeout_ms_ for the rest of this request.
  if (timer.ElapsedMs() >= timeout_ms_) {
    Cleanup();
    throw CurlException("Timeout period expired.", 1);
  }
  if (boost::this_thread::interruption_requested()) {
    if (interruptible) {
      Cleanup();
      throw CurlException("Timeout period expired.", 1);
    }
    timeout_ms_ = stop_timeout_ms_;
    if (timer.ElapsedMs() >= timeout_ms_) {
      Cleanup();
      throw CurlException("Timeout period expired.", 1);
    }
  }
  if (abort_.load() != 0) {
    Cleanup();
    // The only failure here thrown with code 0 rather than 1.
    throw CurlException("Operation has been aborted.", 0);
  }
}

bool CurlData::CheckResult() {
  int pending = 0;
  // Drains the remaining messages. The three resolve and connect failures share one refused
  // message, and any other failure goes through FailTransfer.
  while (CURLMsg* msg = curl_multi_info_read(multi_, &pending)) {
    CURLcode code = msg->data.result;
    if (code == CURLE_OK) continue;
    Cleanup();
    if (code == CURLE_COULDNT_RESOLVE_PROXY || code == CURLE_COULDNT_RESOLVE_HOST ||
        code == CURLE_COULDNT_CONNECT) {
      throw CurlException("The remote computer refused the network connection.", 1);
    }
    FailTransfer(code);
  }
  return true;
}

void CurlData::FailTransfer(CURLcode code) {
  // strnlen bounds the copy, so even an unterminated buffer is read only within its size.
  std::string detail(error_text_, strnlen(error_text_, sizeof(error_text_)));
  Cleanup();
  std::string text = curl_easy_strerror(code);
  // The detail is added only when it differs from the standard text, giving "text: detail".
  if (!detail.empty() && detail != text) text += ": " + detail;
  throw CurlException(text, code);
}

void CurlData::Cleanup() {
  if (multi_ != nullptr) {
    // The easy handle is removed from the multi handle before the multi handle is freed.
    if (easy_ != nullptr) curl_multi_remove_handle(multi_, easy_);
    curl_multi_cleanup(multi_);
    multi_ = nullptr;
  }
  SetUrl(std::string());
  curl_slist_free_all(headers_);
  headers_ = nullptr;
  // The SSL binding is released while easy_ still exists, because its destructor clears the
  // handle's context callback. Every step checks or clears its own pointer, so repeated calls do
  // nothing more.
  ssl_verify_.reset();
  if (easy_ != nullptr) {
    curl_easy_cleanup(easy_);
    easy_ = nullptr;
  }
}

void CurlData::CreateSSLVerify(const ConnectionOptions& options, const fs::path& cert_dir,
                               const SSLVerifyContext::RejectCallback& reject_callback) {
  // Needs a live handle from Prepare. The new binding's callback and data are installed before
  // Configure runs.
  if (easy_ == nullptr) throw CurlException("Cannot perform request. Curl Data was cleaned up!", 1);
  std::unique_ptr<CurlSSLVerify> binding(new CurlSSLVerify(easy_, options, cert_dir, reject_callback));
  // The previous binding's destructor clears the context callback of the handle, so the new binding's
  // callback is installed again once the previous one is gone.
  ssl_verify_ = std::move(binding);
  curl_easy_setopt(easy_, CURLOPT_SSL_CTX_DATA, static_cast<void*>(ssl_verify_.get()));
  curl_easy_setopt(easy_, CURLOPT_SSL_CTX_FUNCTION, &SSLContextFunction);
  ssl_verify_->Configure();
}

const char* CurlData::GetLocalIp() const {
  char* ip = nullptr;
  // The string belongs to libcurl and is tied to easy_, so it lasts no longer than the next
  // Cleanup.
  if (easy_ == nullptr || curl_easy_getinfo(easy_, CURLINFO_LOCAL_IP, &ip) != CURLE_OK || ip == nullptr) {
    return "Cannot retrieve ip";
  }
  return ip;
}
