#include "common/transport/ssl_verify.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <boost/filesystem/operations.hpp>
#include <boost/system/error_code.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>

#include "common/utils/logger.h"
#include "common/utils/text_conv.h"

namespace fs = boost::filesystem;

namespace {

const char* const kOsCAFiles[] = {"/etc/pki/tls/certs/ca-bundle.crt", "/etc/ssl/certs/ca-certificates.crt"};
const char* const kOsCADirs[] = {"/etc/pki/tls/certs", "/etc/ssl/certs"};

// Shared by every context of every destination and both TLS transports.
struct ProcessTrustState {
  std::mutex mutex;
  std::string last_ca_source;        // guarded by mutex
  bool verification_failed = false;  // guarded by mutex
};

ProcessTrustState& TrustState() {
  static ProcessTrustState state;
  return state;
}

void SetVerificationFailed() {
  ProcessTrustState& state = TrustState();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.verification_failed = true;
}

// A refusal by the policy of a certificate that OpenSSL found no fault with is reported to the engine as an
// application's refusal rather than as an unspecified error.
bool Refuse(X509_STORE_CTX* ctx) {
  SetVerificationFailed();
  if (X509_STORE_CTX_get_error(ctx) == X509_V_OK)
    X509_STORE_CTX_set_error(ctx, X509_V_ERR_APPLICATION_VERIFICATION);
  return false;
}

bool IsRegularFile(const std::string& path) {
  boost::system::error_code ec;
  return fs::is_regular_file(path, ec);
}

bool IsDirectory(const std::string& path) {
  boost::system::error_code ec;
  return fs::is_directory(path, ec);
}

}  // namespace

SSLVerifyContext::SSLVerifyContext(const ConnectionOptions& options, const fs::path& cert_dir,
                                   RejectCallback reject_callback)
    : host_(options.host_name),
      configured_common_name_(options.expected_common_name),
      ca_bundle_path_(options.ca_bundle_path),
      os_ca_fallback_(options.os_ca_fallback),
      accept_level_(options.accept_level),
      reject_callback_(std::move(reject_callback)) {
  const std::string stem = CertFileName(host_);
  // Only the first separator is mapped; a name with more of them would reach into other directories.
  if (stem.find('/') != std::string::npos || stem.find('\0') != std::string::npos) {
    LOG_ERROR(L"Host name '" << host_ << L"' cannot name a certificate file in " << cert_dir.string());
    throw fs::filesystem_error("Host name cannot name a certificate file", cert_dir,
                               boost::system::errc::make_error_code(boost::system::errc::invalid_argument));
  }
  cert_file_ = cert_dir / (stem + ".crt");

  if (!fs::exists(cert_dir)) fs::create_directories(cert_dir);
  const fs::file_status status = fs::status(cert_file_);
  if (fs::is_regular_file(status)) {
    pinned_ = CertX509::ReadPEM(cert_file_.string());
    if (pinned_.IsValid()) {
      LOG_DEBUG(L"Loaded certificate for '" << host_ << L"'");
      CertX509::LogCertificate(pinned_);
    } else {
      pin_file_unreadable_ = true;
    }
  } else if (status.type() == fs::file_not_found && !fs::is_symlink(fs::symlink_status(cert_file_))) {
    LOG_DEBUG(L"There isn't saved certificate for '" << host_ << L"'.");
  } else {
    // A directory, a device, a FIFO or a dangling link in the pin's place is a pin that cannot be read,
    // never the absence of one. Nothing is opened: a FIFO would block the connection.
    pin_file_unreadable_ = true;
    pin_file_blocked_ = fs::is_directory(fs::symlink_status(cert_file_));
    LOG_ERROR(L"Cannot open certificate file "
              << cert_file_.string() << L" for read: "
              << (fs::is_directory(status)              ? std::strerror(EISDIR)
                  : status.type() == fs::file_not_found ? std::strerror(ENOENT)
                                                        : "Not a regular file"));
  }
}

SSLVerifyContext::~SSLVerifyContext() = default;

std::string SSLVerifyContext::CertFileName(const std::string& host) {
  std::string name = host;
  std::string::size_type pos = name.find('/');
  if (pos != std::string::npos) name[pos] = '-';
  pos = name.find('\\');
  if (pos != std::string::npos) name[pos] = '-';
  return name;
}

void SSLVerifyContext::Configure() {
  SetVerifyPeer(true);
  SetVerifyHost(true);
  SetCipherList(kCipherList);
  if (ca_bundle_path_.empty()) {
    SetCAFile(nullptr);
  } else if (IsRegularFile(ca_bundle_path_)) {
    try {
      SetCAFile(ca_bundle_path_.c_str());
    } catch (const std::runtime_error& e) {
      LOG_ERROR(L"Cannot set root CA bundle " << ca_bundle_path_ << L". Error: " << e.what());
      SetCAFile(nullptr);
    }
    ca_bundle_configured_ = true;
  } else {
    LOG_ERROR(L"Cannot set root CA bundle " << ca_bundle_path_
                                            << L". File doesn't exist or access is denied.");
  }
  SetCAPath(nullptr);
}

void SSLVerifyContext::LoadTrustedCAs(SSL_CTX* ctx) {
  if (ca_bundle_configured_) return;
  if (!LoadDefaultCAs(ctx)) {
    LOG_WARNG(
        L"Trusted CA certificates are not loaded. Cannot verify certificates signed by any trusted CA for '"
        << host_ << L"'.");
  }
}

bool SSLVerifyContext::LoadDefaultCAs(SSL_CTX* ctx) {
  ProcessTrustState& state = TrustState();
  std::string ca_file;
  std::string ca_dir;
  std::string source;
  bool use_os = true;

  if (const char* env = std::getenv(kCAPathEnvVar)) {
    const std::string value = env;
    bool fall_back = false;
    {
      std::lock_guard<std::mutex> lock(state.mutex);
      if (state.last_ca_source == value && state.verification_failed && os_ca_fallback_) {
        state.verification_failed = false;
        fall_back = true;
      }
    }
    if (fall_back) {
      LOG_WARNG(
          L"SSL_CA_PATH_ENV_VAR_NAME is set, however the previous attempt to verify failed, falling back to "
          L"OS default CA path.");
    } else if (IsRegularFile(value)) {
      LOG_TRACE(L"Using CA path provided by '" << kCAPathEnvVar << L"' environment variable: " << value);
      ca_file = value;
      source = value;
      use_os = false;
    } else if (os_ca_fallback_) {
      LOG_WARNG(
          L"SSL_CA_PATH_ENV_VAR_NAME is set, however it is not a regular file or doesn't exist, falling "
          L"back to OS default CA path.");
      std::lock_guard<std::mutex> lock(state.mutex);
      state.verification_failed = false;
    } else {
      LOG_ERROR(
          L"Cannot find trusted root CA bundle file. Please use configuration 'server' section "
          L"'ssl_ca_path' key to specify correct path.");
      return false;
    }
  }

  if (use_os) {
    for (const char* file : kOsCAFiles) {
      if (IsRegularFile(file)) {
        ca_file = file;
        break;
      }
    }
    for (const char* dir : kOsCADirs) {
      if (IsDirectory(dir)) {
        ca_dir = dir;
        break;
      }
    }
    source = !ca_file.empty() ? ca_file : ca_dir;
    if (source.empty()) {
      LOG_ERROR(
          L"Cannot find trusted root CA bundle file. Please use configuration 'server' section "
          L"'ssl_ca_path' key to specify correct path.");
      return false;
    }
  }

  if (SSL_CTX_load_verify_locations(ctx, ca_file.empty() ? nullptr : ca_file.c_str(),
                                    ca_dir.empty() ? nullptr : ca_dir.c_str()) != 1) {
    LOG_ERROR(L"Cannot load trusted root CA bundle from: " << source);
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    state.last_ca_source = source;
  }
  LOG_DEBUG(L"Loaded trusted root CA certificates from: " << source);
  return true;
}

bool SSLVerifyContext::Verify(bool preverified, X509_STORE_CTX* ctx) {
  const CertX509 cert = CertX509::CurrentOf(ctx);
  const int depth = X509_STORE_CTX_get_error_depth(ctx);
  const int error = X509_STORE_CTX_get_error(ctx);

  LOG_DEBUG(L"SSL Context pre-verify is: " << (preverified ? 1 : 0) << L" depth is: " << depth);
  CertX509::LogCertificate(cert);
  if (!preverified && error != X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT) {
    LOG_WARNG(L"Certificate pre-verify error = " << error << L" while trying connect to '" << host_ << L"'. "
                                                 << X509_verify_cert_error_string(error));
  }

  if (accept_level_ == ConnectionOptions::kAcceptAny) {
    if (depth == 0 && cert.Get() != nullptr && !(pinned_.IsValid() && pinned_.Equals(cert))) Pin(cert);
    SetVerifyHost(false);
    SetVerifyPeer(false);
    LOG_WARNG(L"Config 'ssl_accept_any key' is yes, so accepting certificate recevied from '" << host_
                                                                                              << L"'.");
    return true;
  }

  if (depth > 0) return preverified;
  // Nothing to judge the server by.
  if (cert.Get() == nullptr) return false;

  bool self_signed_path = false;
  if (preverified && error != X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT) {
    if (cert.IsSelfSigned() && IsExpectedCommonName(cert)) {
      LOG_DEBUG(
          L"Pre-verify is true for self-signed certificate received from '"
          << host_
          << L"'. Is the peer certificate installed in the Trusted Root store?. Verifying as a self-signed "
             L"certificate.");
      self_signed_path = true;
    }
  } else if (!preverified) {
    if (error != X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT) return false;
    self_signed_path = true;
  }

  if (!self_signed_path) {
    if (!pinned_.IsValid()) {
      if (pin_file_blocked_) {
        LOG_WARNG(L"The unreadable stored certificate "
                  << cert_file_.string()
                  << L" is a directory and cannot be replaced by the certificate received from '" << host_
                  << L"', which is signed by a trusted CA: the certificate is accepted without being "
                     L"pinned until the directory is removed.");
      } else if (pin_file_unreadable_) {
        LOG_WARNG(L"The unreadable stored certificate "
                  << cert_file_.string() << L" will be replaced by the certificate received from '" << host_
                  << L"', which is signed by a trusted CA.");
      }
      LOG_DEBUG(L"Cannot find stored certificate for '" << host_ << L"', assuming this is first time ");
      Pin(cert);
      return true;
    }
    if (pinned_.Equals(cert)) return true;
    LOG_DEBUG(L"Server '" << host_ << L"' certificate changed...");
    if (VerifyCASigned(cert)) {
      Pin(cert);
      return true;
    }
    return Refuse(ctx);
  }

  if (!VerifySelfSigned(cert)) return Refuse(ctx);
  if (pinned_.IsValid() && pinned_.Equals(cert)) return true;
  if (pinned_.IsValid()) {
    LOG_DEBUG(L"Accepting new self signed certificate (replacing old one) received from '" << host_ << L"'.");
  } else {
    LOG_DEBUG(L"This is first time connect to '" << host_ << L"', accepting self signed certificate.");
  }
  Pin(cert);
  return true;
}

bool SSLVerifyContext::VerifyCASigned(const CertX509& received) {
  if (pinned_.IsSelfSigned()) {
    LOG_DEBUG(L"Stored server certificate for '"
              << host_ << L"' is self signed, going to accept new one, which is signed by trusted CA.");
    SetVerifyHost(true);
    SetVerifyPeer(true);
    return true;
  }
  if (accept_level_ == ConnectionOptions::kAcceptAnyTrusted) {
    LOG_DEBUG(L"ssl_accept_any_trusted = 1, so accepting.");
    return true;
  }
  if (pinned_.IsSameIssuer(received)) {
    LOG_DEBUG(
        L"Received from '" << host_
                           << L"' certificate is signed by same issuer as stored certificate, accepting.");
    return true;
  }
  LOG_ERROR(L"Issuer changed for certificate received from '"
            << host_ << L"', rejecting connection. To accept the new issuer, remove " << cert_file_.string()
            << L" or set ssl_accept_any_trusted = yes in the destination's section.");
  return Reject(received, "Server certificate issuer changed.");
}

bool SSLVerifyContext::VerifySelfSigned(const CertX509& received) {
  bool refused = true;
  bool accepted = false;
  if (pinned_.IsValid() && !pinned_.IsSelfSigned()) {
    LOG_ERROR(L"Rejecting peer self signed certificate received from '"
              << host_ << L"'. Have a previously received certificate which is signed by trusted CA.");
    accepted =
        Reject(received,
               "Received self signed certificate. Have a previously received certificate which is signed "
               "by trusted CA.");
  } else if (pinned_.IsValid() &&
             !CertX509::PublicKeyEquals(pinned_.GetPublicKey(), received.GetPublicKey())) {
    LOG_ERROR(L"Rejecting peer self signed certificate received from '"
              << host_ << L"'. Public key doesn't match previously stored certificate's key.");
    LOG_TRACE(
        L"If you are using load balancing on the server side, make sure all nodes of the cluster use the "
        L"same certificate. Please, refer the documentation topic: "
        L"\"Varnoth Agents Reject Self-signed Certificate\"");
    accepted = Reject(received,
                      "Received self signed certificate. Public key doesn't match previously stored "
                      "certificate's key.");
  } else if (!pinned_.IsValid() && pin_file_unreadable_) {
    LOG_ERROR(L"Rejecting peer self signed certificate received from '"
              << host_ << L"'. The stored certificate " << cert_file_.string()
              << L" cannot be read; remove it to accept a new self signed certificate.");
    accepted = Reject(received, "Received self signed certificate. The stored certificate cannot be read.");
  } else {
    refused = false;
  }
  if (refused) {
    if (!accepted) return false;
    SetVerifyHost(false);
    SetVerifyPeer(false);
    return true;
  }

  if (IsExpectedCommonName(received)) {
    SetVerifyHost(false);
    LOG_DEBUG(L"Accepting self signed certificate with subject name: '"
              << Utf8ToWide(configured_common_name_.empty() ? kDefaultCommonName : configured_common_name_)
              << L"' received from '" << host_ << L"'.");
  } else if (!configured_common_name_.empty()) {
    LOG_WARNG(L"Common name of certificate received from '"
              << host_ << L"' server doesn't match with the configured value: '"
              << Utf8ToWide(configured_common_name_) << L"', will be checked for correct hostname/ip.");
  }
  SetVerifyPeer(false);
  return true;
}

bool SSLVerifyContext::IsExpectedCommonName(const CertX509& cert) const {
  const std::string expected =
      configured_common_name_.empty() ? std::string(kDefaultCommonName) : configured_common_name_;
  return CertX509::GetCommonNames(cert.GetSubjectName()).count(expected) > 0;
}

void SSLVerifyContext::SaveCertificate() {
  if (!pin_changed_ || !pinned_.IsValid() || pin_file_blocked_) return;
  if (pinned_.WritePEM(cert_file_.string())) {
    pin_changed_ = false;
    pin_file_unreadable_ = false;
  } else {
    // No later request of this connection could replace a directory that took the pin's place.
    boost::system::error_code ec;
    pin_file_blocked_ = fs::is_directory(fs::symlink_status(cert_file_, ec));
  }
}

void SSLVerifyContext::Pin(const CertX509& cert) {
  pinned_.Assign(cert);
  pin_changed_ = true;
}

bool SSLVerifyContext::Reject(const CertX509& received, const std::string& reason) {
  return reject_callback_ ? reject_callback_(received, reason) : false;
}
