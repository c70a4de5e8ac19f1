// The libcurl side of the TLS trust policy: CurlSSLVerify binds one SSLVerifyContext to one libcurl easy
// handle through the SSL context callback, so that OpenSSL's certificate check is replaced by the policy's
// decision for every new connection of that handle. The module also holds CurlException, the libcurl debug
// callback that writes libcurl's trace into the agent's log. libcurl itself is loaded and initialised at the
// first call of any of its functions (common/utils/curl_loader.h).
#pragma once

#include <curl/curl.h>
#include <openssl/ossl_typ.h>

#include <cstdint>
#include <stdexcept>
#include <string>

#include "common/transport/ssl_verify.h"

// The one exception of the HTTP client and its engine. transport_error is 1 for a failure of the transport
// and 0 for an abort that the agent asked for itself; code is the libcurl result code, 0 when none.
class CurlException : public std::runtime_error {
 public:
  CurlException(const std::string& message, std::int32_t transport_error)
      : std::runtime_error(message), code_(0), transport_error_(transport_error) {}
  explicit CurlException(CURLcode code)
      : std::runtime_error(curl_easy_strerror(code)), code_(code), transport_error_(1) {}
  // A transport failure with code and a text of its own (libcurl's detailed account of it).
  CurlException(const std::string& message, CURLcode code)
      : std::runtime_error(message), code_(code), transport_error_(1) {}

  std::int32_t GetCode() const { return code_; }
  std::int32_t GetTransportError() const { return transport_error_; }

 private:
  std::int32_t code_;
  std::int32_t transport_error_;
};

// A trust binding for one easy handle, which it borrows: the handle must outlive it. Created by the request
// engine for each new connection, which calls Configure right after. Confined to the transfer's thread.
class CurlSSLVerify : public SSLVerifyContext {
 public:
  // Installs the SSL context callback (and, at debug level 1 or more, the debug callback with verbose
  // output). Throws CurlException when libcurl refuses the callback, so that no connection of the handle
  // can go without the policy; throws what SSLVerifyContext's constructor throws.
  CurlSSLVerify(CURL* easy, const ConnectionOptions& options, const boost::filesystem::path& cert_dir,
                RejectCallback reject_callback = RejectCallback());
  ~CurlSSLVerify() override;

 protected:
  void SetVerifyPeer(bool on) override;
  void SetVerifyHost(bool on) override;
  void SetCipherList(const char* ciphers) override;
  void SetCAFile(const char* path) override;
  void SetCAPath(const char* path) override;

 private:
  CURL* easy_;
};

// libcurl's SSL context callback (CURLOPT_SSL_CTX_FUNCTION); user is the CurlSSLVerify.
CURLcode SSLContextFunction(CURL* easy, void* ssl_ctx, void* user);
// OpenSSL's verify callback installed on each context by SSLContextFunction.
int SSLVerifyCallback(int preverified, X509_STORE_CTX* store);
// libcurl's debug callback: sizes of headers, bodies and TLS records, and libcurl's info texts with any
// credentials of a URL masked; nothing below debug level 1.
int CurlDebugCallback(CURL* easy, curl_infotype type, char* data, size_t size, void* user);
// The process-wide SSL_CTX ex-data index under which a context points to its SSLVerifyContext.
int GetSSLContextExDataIndex();
// Masks the user name and password of every URL in text ("scheme://user:pw@host" gives
// "scheme://***@host").
std::string MaskUrlCredentials(const std::string& text);
