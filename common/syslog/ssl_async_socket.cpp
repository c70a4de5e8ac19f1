#include "common/syslog/ssl_async_socket.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/rfc2818_verification.hpp>
#include <boost/asio/write.hpp>
#include <set>

#include "common/transport/cert_x509.h"
#include "common/utils/logger.h"

namespace {

constexpr int kEventBitsMask = 0xFFF;

// OpenSSL's events of one connection, after its first handshake step.
void LogTlsEvent(const SSL* ssl, int where, int value) {
  const int kind = where & kEventBitsMask;
  const int side = where & ~kEventBitsMask;
  if (side == SSL_CB_ALERT) {
    LOG_WARNG(L"SSL " << SSL_alert_type_string_long(value) << L" alert: "
                      << SSL_alert_desc_string_long(value));
  } else if (kind == SSL_CB_LOOP) {
    const wchar_t* prefix = side == SSL_ST_CONNECT  ? L"SSL connect: "
                            : side == SSL_ST_ACCEPT ? L"SSL accept: "
                                                    : L"SSL: ";
    LOG_DEBUG(prefix << SSL_state_string_long(ssl));
  } else if (kind == SSL_CB_HANDSHAKE_START) {
    LOG_DEBUG(L"SSL handshake start: " << SSL_state_string_long(ssl));
  } else if (kind == SSL_CB_HANDSHAKE_DONE) {
    LOG_DEBUG(L"SSL handshake done: " << SSL_state_string_long(ssl));
  }
}

// The context's callback hands each connection's later events to LogTlsEvent.
void InstallTlsEventLogging(const SSL* ssl, int, int) {
  if (SSL_get_info_callback(ssl) == nullptr) SSL_set_info_callback(const_cast<SSL*>(ssl), &LogTlsEvent);
}

std::string JoinCommonNames(X509_STORE_CTX* store) {
  const CertX509 cert = CertX509::CurrentOf(store);
  std::string joined;
  for (const std::string& name : CertX509::GetCommonNames(cert.GetSubjectName())) {
    if (!joined.empty()) joined += ", ";
    joined += name;
  }
  return joined;
}

bool IsNumericAddress(const std::string& host) {
  boost::system::error_code error;
  boost::asio::ip::make_address(host, error);
  return !error;
}

// The options go on the context before the stream is made: the stream's SSL object copies them then.
boost::asio::ssl::context MakeTlsContext() {
  boost::asio::ssl::context context(boost::asio::ssl::context::sslv23);
  context.set_options(boost::asio::ssl::context::no_compression | boost::asio::ssl::context::no_sslv2 |
                      boost::asio::ssl::context::no_sslv3);
  return context;
}

}  // namespace

AsioSSLVerify::AsioSSLVerify(Stream& stream, const ConnectionOptions& options,
                             const boost::filesystem::path& cert_dir)
    : SSLVerifyContext(options, cert_dir), stream_(stream), host_name_(options.host_name) {
  stream_.set_verify_callback([this](bool preverified, boost::asio::ssl::verify_context& ctx) {
    return VerifyCallback(preverified, ctx);
  });
}

void AsioSSLVerify::SetupContext(boost::asio::ssl::context& context) {
  SSL_CTX* ctx = context.native_handle();
  int loaded = 1;
  if (!ca_file_.empty()) {
    loaded =
        SSL_CTX_load_verify_locations(ctx, ca_file_.c_str(), ca_dir_.empty() ? nullptr : ca_dir_.c_str());
  } else if (!ca_dir_.empty()) {
    loaded = SSL_CTX_load_verify_locations(ctx, nullptr, ca_dir_.c_str());
  }
  if (loaded != 1) {
    char text[256] = {0};
    ERR_error_string_n(ERR_get_error(), text, sizeof(text) - 1);
    LOG_DEBUG(L"Error setting certificate verify locations: '" << text << L"', continuing anyway.");
  }
  SSL_CTX_set_info_callback(ctx, &InstallTlsEventLogging);
  LoadTrustedCAs(ctx);
}

void AsioSSLVerify::SetVerifyPeer(bool on) {
  SSL* ssl = stream_.native_handle();
  SSL_set_verify(ssl, on ? SSL_VERIFY_PEER : SSL_VERIFY_NONE, SSL_get_verify_callback(ssl));
}

void AsioSSLVerify::SetVerifyHost(bool on) { host_check_ = on; }

void AsioSSLVerify::SetCipherList(const char* ciphers) {
  SSL_set_cipher_list(stream_.native_handle(), ciphers);
}

void AsioSSLVerify::SetCAFile(const char* path) { ca_file_ = path != nullptr ? path : ""; }

void AsioSSLVerify::SetCAPath(const char* path) { ca_dir_ = path != nullptr ? path : ""; }

bool AsioSSLVerify::VerifyCallback(bool preverified, boost::asio::ssl::verify_context& ctx) {
  X509_STORE_CTX* store = ctx.native_handle();
  const bool accepted = Verify(preverified, store);
  if (accepted) {
    if (!host_check_) return true;
    if (X509_STORE_CTX_get_error_depth(store) > 0 ||
        boost::asio::ssl::rfc2818_verification(host_name_)(true, ctx)) {
      LOG_DEBUG(L"Received certificate host verification passed.");
      return true;
    }
    LOG_WARNG(L"SSL: certificate subject name '" << JoinCommonNames(store)
                                                 << L"' does not match target host name.");
    X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
  }
  // The refusal must end the handshake even where the policy had turned peer verification off.
  SetVerifyPeer(true);
  return false;
}

SSLAsyncTCPSocket::SSLAsyncTCPSocket(boost::asio::io_service& io_service, const ConnectionOptions& options,
                                     const boost::filesystem::path& cert_dir,
                                     std::chrono::steady_clock::duration handshake_timeout)
    : context_(MakeTlsContext()),
      stream_(io_service, context_),
      handshake_timer_(io_service),
      handshake_timeout_(handshake_timeout) {
  if (!options.host_name.empty() && !IsNumericAddress(options.host_name)) {
    SSL_set_tlsext_host_name(stream_.native_handle(), options.host_name.c_str());
  }
  verifier_.reset(new AsioSSLVerify(stream_, options, cert_dir));
  verifier_->Configure();
  verifier_->SetupContext(context_);
}

SSLAsyncTCPSocket::~SSLAsyncTCPSocket() {
  ERR_clear_error();
  boost::system::error_code ignored;
  handshake_timer_.cancel(ignored);
}

bool SSLAsyncTCPSocket::IsOpen() const { return stream_.lowest_layer().is_open(); }

boost::system::error_code SSLAsyncTCPSocket::Close() {
  boost::system::error_code error;
  stream_.lowest_layer().close(error);
  boost::system::error_code ignored;
  handshake_timer_.cancel(ignored);
  return error;
}

boost::system::error_code SSLAsyncTCPSocket::Shutdown() {
  boost::system::error_code error;
  stream_.lowest_layer().shutdown(boost::asio::ip::tcp::socket::shutdown_both, error);
  return error;
}

void SSLAsyncTCPSocket::AsyncConnect(ResolverIterator endpoints, ConnectHandler handler) {
  boost::asio::async_connect(
      stream_.lowest_layer(), endpoints, ResolverIterator(),
      [this, handler](const boost::system::error_code& error, ResolverIterator connected) {
        OnTcpConnect(error, connected, handler);
      });
}

void SSLAsyncTCPSocket::OnTcpConnect(const boost::system::error_code& error, ResolverIterator connected,
                                     const ConnectHandler& handler) {
  if (error) {
    handler(error, connected);
    return;
  }
  handshaking_ = true;
  stream_.async_handshake(boost::asio::ssl::stream_base::client,
                          [this, connected, handler](const boost::system::error_code& handshake_error) {
                            OnHandshake(handshake_error, connected, handler);
                          });
  handshake_timer_.expires_after(handshake_timeout_);
  handshake_timer_.async_wait(
      [this](const boost::system::error_code& timer_error) { OnHandshakeTimer(timer_error); });
}

void SSLAsyncTCPSocket::OnHandshake(const boost::system::error_code& error, ResolverIterator connected,
                                    const ConnectHandler& handler) {
  handshaking_ = false;
  boost::system::error_code ignored;
  handshake_timer_.cancel(ignored);
  if (!error) verifier_->SaveCertificate();
  handler(error, connected);
}

void SSLAsyncTCPSocket::OnHandshakeTimer(const boost::system::error_code& error) {
  // A wait that was cancelled, or that expired after the handshake had ended, does nothing.
  if (error == boost::asio::error::operation_aborted || !handshaking_) return;
  LOG_ERROR(L"SSL connection handshake timeout expired. Aborting connection.");
  boost::system::error_code ignored;
  stream_.lowest_layer().close(ignored);
}

void SSLAsyncTCPSocket::AsyncRead(void* data, std::size_t size, IoHandler handler) {
  boost::asio::async_read(stream_, boost::asio::buffer(data, size), std::move(handler));
}

void SSLAsyncTCPSocket::AsyncWrite(boost::asio::streambuf& buffer, IoHandler handler) {
  boost::asio::async_write(stream_, buffer, std::move(handler));
}
