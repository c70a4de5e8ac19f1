/*
 * Binds a certificate-verification context to one libcurl easy handle and logs libcurl's debug
 * output. The constructor stores the object as the handle's SSL context data and installs
 * SSLContextFunction, which libcurl calls for each new OpenSSL context; that function stores the
 * verification context in the context's ex data, under an index shared by the whole process,
 * switches on peer verification with SSLVerifyCallback, and loads the trusted CAs. During the
 * handshake, SSLVerifyCallback finds the context again through the SSL object and leaves the
 * decision to Verify. The destructor clears both options so libcurl never calls back into a
 * destroyed object.
 */
#include "common/transport/curl_ssl_verify.h"

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <mutex>

#include "common/utils/logger.h"

namespace {

std::mutex g_ex_data_mutex;
int g_ex_data_index = -1;  // guarded by g_ex_data_mutex

void SetOption(CURL* easy, CURLoption option, long value) {
  CURLcode code = curl_easy_setopt(easy, option, value);
  if (code != CURLE_OK) throw CurlException(code);
}

void SetOption(CURL* easy, CURLoption option, const char* value) {
  CURLcode code = curl_easy_setopt(easy, option, value);
  if (code != CURLE_OK) throw CurlException(code);
}

void LogSize(const char* what, size_t size) { LOG_DEBUG(what << L", " << size << L" bytes"); }

}  // namespace

// Allocates the ex-data index once, under the mutex, and every context then uses the same slot. If
// OpenSSL fails and returns -1, the next call tries again.
int GetSSLContextExDataIndex() {
  std::lock_guard<std::mutex> lock(g_ex_data_mutex);
  if (g_ex_data_index == -1) {
    g_ex_data_index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  }
  return g_ex_data_index;
}

CurlSSLVerify::CurlSSLVerify(CURL* easy, const ConnectionOptions& options,
                             const boost::filesystem::path& cert_dir, RejectCallback reject_callback)
    : SSLVerifyContext(options, cert_dir, std::move(reject_callback)), easy_(easy) {
  // Errors from these two setopt calls are ignored: missing debug output does not stop the
  // connection.
  if (Logger::IsEnabled(Logger::kDebug)) {
    curl_easy_setopt(easy_, CURLOPT_DEBUGFUNCTION, &CurlDebugCallback);
    curl_easy_setopt(easy_, CURLOPT_VERBOSE, 1L);
  }
  // The data pointer is set before the function, so the function never runs without it; if either
  // call fails, the function is removed again before the throw.
  CURLcode code = curl_easy_setopt(easy_, CURLOPT_SSL_CTX_DATA, static_cast<void*>(this));
  if (code == CURLE_OK) code = curl_easy_setopt(easy_, CURLOPT_SSL_CTX_FUNCTION, &SSLContextFunction);
  if (code != CURLE_OK) {
    curl_easy_setopt(easy_, CURLOPT_SSL_CTX_FUNCTION, nullptr);
    throw CurlException(code);
  }
}

CurlSSLVerify::~CurlSSLVerify() {
  if (easy_ != nullptr) {
    curl_easy_setopt(easy_, CURLOPT_SSL_CTX_FUNCTION, nullptr);
    curl_easy_setopt(easy_, CURLOPT_SSL_CTX_DATA, nullptr);
  }
}

void CurlSSLVerify::SetVerifyPeer(bool on) { SetOption(easy_, CURLOPT_SSL_VERIFYPEER, on ? 1L : 0L); }

// In libcurl, 2 is the value that checks the certificate's name against the host; 0 turns the
// check off.
void CurlSSLVerify::SetVerifyHost(bool on) { SetOption(easy_, CURLOPT_SSL_VERIFYHOST, on ? 2L : 0L); }

void CurlSSLVerify::SetCipherList(const char* ciphers) { SetOption(easy_, CURLOPT_SSL_CIPHER_LIST, ciphers); }

void CurlSSLVerify::SetCAFile(const char* path) { SetOption(easy_, CURLOPT_CAINFO, path); }

void CurlSSLVerify::SetCAPath(const char* path) { SetOption(easy_, CURLOPT_CAPATH, path); }

CURLcode SSLContextFunction(CURL* /*easy*/, void* ssl_ctx, void* user) {
  if (user == nullptr) {
    LOG_ERROR(L"SSLContextFunction called with invalid param == NULL");
    return CURLE_BAD_FUNCTION_ARGUMENT;
  }
  SSL_CTX* ctx = static_cast<SSL_CTX*>(ssl_ctx);
  SSLVerifyContext* context = static_cast<CurlSSLVerify*>(user);
  // The pointer is cast to CurlSSLVerify before being stored as SSLVerifyContext, so
  // SSLVerifyCallback can read it back as the base type.
  if (SSL_CTX_set_ex_data(ctx, GetSSLContextExDataIndex(), context) != 1) return CURLE_BAD_FUNCTION_ARGUMENT;
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, &SSLVerifyCallback);
  context->LoadTrustedCAs(ctx);
  return CURLE_OK;
}

int SSLVerifyCallback(int preverified, X509_STORE_CTX* store) {
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  // When the SSL object or the context cannot be found, the certificate is rejected, so a missing
  // binding makes the handshake fail.
  if (ssl == nullptr) return 0;
  auto* context =
      static_cast<SSLVerifyContext*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), GetSSLContextExDataIndex()));
  if (context == nullptr) return 0;
  return context->Verify(preverified != 0, store) ? 1 : 0;
}

std::string MaskUrlCredentials(const std::string& text) {
  std::string result;
  std::size_t pos = 0;
  for (;;) {
    std::size_t scheme_end = text.find("://", pos);
    if (scheme_end == std::string::npos) break;
    std::size_t start = scheme_end + 3;
    std::size_t end = text.find_first_of("/ \t\r\n'\"<>?#", start);
    if (end == std::string::npos) end = text.size();
    // When the authority is empty (end == start), the search starts at start and can only find an
    // '@' before it, which the range check below rejects.
    std::size_t at = text.rfind('@', end == start ? start : end - 1);
    result.append(text, pos, start - pos);
    if (at != std::string::npos && at >= start && at < end) {
      result += "***";
      pos = at;
    } else {
      pos = start;
    }
  }
  result.append(text, pos, std::string::npos);
  return result;
}

int CurlDebugCallback(CURL* /*easy*/, curl_infotype type, char* data, size_t size, void* /*user*/) {
  if (!Logger::IsEnabled(Logger::kDebug)) return 0;
  switch (type) {
    case CURLINFO_TEXT: {
      std::string text(data, size);
      std::size_t line_feed = text.find('\n');
      // Only the first line feed is replaced, so an info line that ends in one is logged on a
      // single line.
      if (line_feed != std::string::npos) text[line_feed] = ' ';
      LOG_DEBUG(L"libcurl == Info: " << MaskUrlCredentials(text));
      break;
    }
    case CURLINFO_HEADER_IN:
      // For headers, data and TLS records only the size is logged, never the content.
      LogSize("libcurl <= Recv header", size);
      break;
    case CURLINFO_HEADER_OUT:
      LogSize("libcurl => Send header", size);
      break;
    case CURLINFO_DATA_IN:
      LogSize("libcurl <= Recv data", size);
      break;
    case CURLINFO_DATA_OUT:
      LogSize("libcurl => Send data", size);
      break;
    case CURLINFO_SSL_DATA_IN:
      LogSize("libcurl <= Recv SSL data", size);
      break;
    case CURLINFO_SSL_DATA_OUT:
      LogSize("libcurl => Send SSL data", size);
      break;
    default:
      break;
  }
  return 0;
}
