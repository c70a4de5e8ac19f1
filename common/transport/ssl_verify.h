// The agent's one TLS trust decision, shared by every TLS connection: ordinary verification against
// trusted CA certificates, trust on first use with the server's certificate pinned in "<host>.crt" in the
// certificate directory, and the acceptance switches of the destination section.
//
// A binding derives from this class for one engine (libcurl, an Asio TLS stream): it implements the five
// engine operations, calls Configure right after construction, LoadTrustedCAs when the engine creates its
// SSL_CTX, Verify from the engine's verify callback for every call OpenSSL makes, and SaveCertificate once
// the connection has proved itself. One context serves one connection attempt and is confined to the
// thread that runs it; the last CA source and the verification-failed flag are process-wide and
// thread-safe.
#pragma once

#include <openssl/ossl_typ.h>

#include <boost/filesystem/path.hpp>
#include <cstdint>
#include <functional>
#include <string>

#include "common/transport/cert_x509.h"
#include "common/transport/connection_options.h"

class SSLVerifyContext {
 public:
  // Asked before a certificate is finally rejected; true accepts it after all.
  using RejectCallback = std::function<bool(const CertX509& received, const std::string& reason)>;

  static constexpr const char* kCipherList =
      "HIGH:!aNULL:!ADH:!EXP:!MD5:!RC4:!3DES:!CAMELLIA:!PSK:!SRP:!eNULL:!EXPORT:!LOW:@STRENGTH:!SHA:!DH";
  static constexpr const char* kDefaultCommonName = "Dravik Halvex Kelvane";
  static constexpr const char* kCAPathEnvVar = "NORVANE_SSL_CA_PATH";

  // Creates the certificate directory when missing and reads the host's pin file. Throws
  // boost::filesystem::filesystem_error for file-system errors and for a host name that would make the
  // pin file name leave the certificate directory.
  SSLVerifyContext(const ConnectionOptions& options, const boost::filesystem::path& cert_dir,
                   RejectCallback reject_callback = RejectCallback());
  virtual ~SSLVerifyContext();
  SSLVerifyContext(const SSLVerifyContext&) = delete;
  SSLVerifyContext& operator=(const SSLVerifyContext&) = delete;

  // Peer and host verification on, the cipher list, the CA bundle of "ssl_ca_path", no CA directory.
  // Exceptions of the engine operations other than std::runtime_error from SetCAFile propagate.
  void Configure();

  // Loads the default CA certificates into a new TLS context unless a CA bundle was configured.
  void LoadTrustedCAs(SSL_CTX* ctx);
  // The CA search: NORVANE_SSL_CA_PATH, then the operating system's locations. Never throws.
  bool LoadDefaultCAs(SSL_CTX* ctx);

  // The decision for the certificate ctx is checking; preverified is OpenSSL's own verdict. May switch
  // peer and host verification of the engine and replace the pin in memory.
  bool Verify(bool preverified, X509_STORE_CTX* ctx);
  bool VerifyCASigned(const CertX509& received);
  bool VerifySelfSigned(const CertX509& received);
  bool IsExpectedCommonName(const CertX509& cert) const;

  // Writes the pin file when the pin changed; a failed write is retried by the next call.
  void SaveCertificate();

  // The pin file's stem for host: its first "/" and then its first backslash replaced by "-".
  static std::string CertFileName(const std::string& host);

  const std::string& GetHost() const { return host_; }
  const boost::filesystem::path& GetCertFile() const { return cert_file_; }
  const CertX509& GetPinnedCertificate() const { return pinned_; }
  bool IsPinChanged() const { return pin_changed_; }

 protected:
  // The engine operations. Off for peer verification means an unverified chain no longer fails the
  // handshake in the engine; off for host verification means the engine no longer compares the server's
  // name with the certificate. The CA file and directory are locations that the engine loads itself;
  // null means none.
  virtual void SetVerifyPeer(bool on) = 0;
  virtual void SetVerifyHost(bool on) = 0;
  virtual void SetCipherList(const char* ciphers) = 0;
  virtual void SetCAFile(const char* path) = 0;
  virtual void SetCAPath(const char* path) = 0;

 private:
  void Pin(const CertX509& cert);
  bool Reject(const CertX509& received, const std::string& reason);

  std::string host_;
  std::string configured_common_name_;  // "ssl_cn", may be empty
  std::string ca_bundle_path_;
  bool os_ca_fallback_;
  std::int32_t accept_level_;
  boost::filesystem::path cert_file_;
  CertX509 pinned_;
  // The pin file exists but could not be read: first-use trust is off for this host, so that such a file
  // is never replaced by a certificate that nothing vouches for.
  bool pin_file_unreadable_ = false;
  // A directory stands in the pin's place: no pin can be written over it, so none is tried.
  bool pin_file_blocked_ = false;
  bool pin_changed_ = false;
  bool ca_bundle_configured_ = false;
  RejectCallback reject_callback_;
};
