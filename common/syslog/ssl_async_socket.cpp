#include "common/syslog/ssl_async_socket.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/rfc2818_verification.hpp>
#include <boost/asio/write.hpp>
#include <set>
#include <string>

#include "common/transport/cert_x509.h"
#include "common/utils/logger.h"

namespace {

constexpr int kEventBitsMask = 0xFFF;

// A certificate that conflicts with the one pinned for the host; the other values of TlsVerifyCategory are
// OpenSSL's X509_V_ERR_* codes.
constexpr int kPinConflict = 1000;

class TlsVerifyErrorCategory : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "tls verify"; }
  std::string message(int value) const override {
    std::string reason;
    if (value == kPinConflict) {
      reason = "certificate conflicts with the one pinned for this host";
    } else if (value == X509_V_ERR_APPLICATION_VERIFICATION) {
      reason = "certificate subject name does not match target host name";
    } else {
      reason = X509_verify_cert_error_string(value);
    }
    return "certificate verify failed: " + reason;
  }
};

// Alert names that OpenSSL's own table lacks (those added by TLS 1.3).
std::string AlertDescription(int value) {
  const std::string name = SSL_alert_desc_string_long(value);
  if (name != "unknown") return name;
  switch (value & 0xFF) {
    case 109:
      return "missing extension";
    case 116:
      return "certificate required";
    default:
      return name;
  }
}

// OpenSSL's events of one connection, after its first handshake step.
void LogTlsEvent(const SSL* ssl, int where, int value) {
  const int kind = where & kEventBitsMask;
  const int side = where & ~kEventBitsMask;
  if (side == SSL_CB_ALERT) {
    LOG_WARNG(L"SSL " << SSL_alert_type_string_long(value) << L" alert: " << AlertDescription(value));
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

const boost::system::error_category& TlsVerifyCategory() {
  static const TlsVerifyErrorCategory category;
  return category;
}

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
  // What the checks below leave in OpenSSL's error queue must not stand in for the handshake's own error.
  ERR_set_mark();
  X509_STORE_CTX* store = ctx.native_handle();
  const bool accepted = Verify(preverified, store);
  if (accepted) {
    if (!host_check_) {
      ERR_pop_to_mark();
      return true;
    }
    if (X509_STORE_CTX_get_error_depth(store) > 0 ||
        boost::asio::ssl::rfc2818_verification(host_name_)(true, ctx)) {
      LOG_DEBUG(L"Received certificate host verification passed.");
      ERR_pop_to_mark();
      return true;
    }
    LOG_WARNG(L"SSL: certificate subject name '" << JoinCommonNames(store)
                                                 << L"' does not match target host name.");
    X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
  }
  ERR_pop_to_mark();
  if (!rejection_) {
    // The policy refuses a certificate that OpenSSL verified, or that is merely self-signed, only for
    // the pin it holds.
    const int error = X509_STORE_CTX_get_error(store);
    rejection_ = boost::system::error_code(
        error == X509_V_OK || error == X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT ? kPinConflict : error,
        TlsVerifyCategory());
  }
  // The refusal must end the handshake even where the policy had turned peer verification off.
  SetVerifyPeer(true);
  return false;
}

SSLAsyncTCPSocket::SSLAsyncTCPSocket(boost::asio::io_service& io_service, const ConnectionOptions& options,
                                     const boost::filesystem::path& cert_dir,
                                     std::chrono::steady_clock::duration handshake_timeout,
                                     std::chrono::steady_clock::duration confirm_window)
    : context_(MakeTlsContext()),
      stream_(io_service, context_),
      handshake_timer_(io_service),
      handshake_timeout_(handshake_timeout),
      confirm_window_(confirm_window) {
  if (!options.host_name.empty() && !IsNumericAddress(options.host_name)) {
    SSL_set_tlsext_host_name(stream_.native_handle(), options.host_name.c_str());
  }
  verifier_.reset(new AsioSSLVerify(stream_, options, cert_dir));
  verifier_->Configure();
  verifier_->SetupContext(context_);
}

SSLAsyncTCPSocket::~SSLAsyncTCPSocket() {
  ERR_clear_error();
  SSL_set_msg_callback(stream_.native_handle(), nullptr);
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
  phase_ = kHandshake;
  connect_handler_ = handler;
  connected_ = connected;
  tcp_connected_at_ = std::chrono::steady_clock::now();
  stream_.async_handshake(
      boost::asio::ssl::stream_base::client,
      [this](const boost::system::error_code& handshake_error) { OnHandshake(handshake_error); });
  handshake_timer_.expires_after(handshake_timeout_);
  handshake_timer_.async_wait(
      [this](const boost::system::error_code& timer_error) { OnHandshakeTimer(timer_error); });
}

void SSLAsyncTCPSocket::OnHandshake(const boost::system::error_code& error) {
  if (phase_ != kHandshake) return;
  if (error) {
    const boost::system::error_code rejection = verifier_->Rejection();
    FinishConnect(rejection ? rejection : error);
    return;
  }
  if (SSL_version(stream_.native_handle()) != TLS1_3_VERSION) {
    FinishConnect(error);
    return;
  }
  AwaitConfirmation();
}

// Watches the connection, without writing to it, until the server shows that it took the handshake or
// refuses it. Reading is done in the reactor's way: wait until the socket is readable, then let the TLS
// layer take what arrived without blocking, so that a session ticket, which carries no data and would not
// end an asynchronous read, is seen at once.
void SSLAsyncTCPSocket::AwaitConfirmation() {
  phase_ = kConfirm;
  server_confirmed_ = false;
  SSL* ssl = stream_.native_handle();
  SSL_set_msg_callback_arg(ssl, this);
  SSL_set_msg_callback(ssl, &SSLAsyncTCPSocket::OnTlsMessage);
  boost::system::error_code ignored;
  stream_.next_layer().non_blocking(true, ignored);
  const std::chrono::steady_clock::duration took = std::chrono::steady_clock::now() - tcp_connected_at_;
  handshake_timer_.expires_after(std::max(confirm_window_, 4 * took));
  handshake_timer_.async_wait(
      [this](const boost::system::error_code& timer_error) { OnHandshakeTimer(timer_error); });
  ReadWhatArrived();
}

void SSLAsyncTCPSocket::OnTlsMessage(int write_p, int, int content_type, const void*, std::size_t, SSL*,
                                     void* arg) {
  // Installed only once the handshake has ended: any handshake message from the server is a later one.
  if (write_p == 0 && content_type == SSL3_RT_HANDSHAKE) {
    static_cast<SSLAsyncTCPSocket*>(arg)->server_confirmed_ = true;
  }
}

void SSLAsyncTCPSocket::OnReadable(const boost::system::error_code& error) {
  if (phase_ != kConfirm) return;
  if (error) {
    FinishConnect(error);
    return;
  }
  ReadWhatArrived();
}

// Also takes what the handshake's last read brought along, which the socket would not announce again.
void SSLAsyncTCPSocket::ReadWhatArrived() {
  // Data before the confirmation is not expected of a receiver and is dropped, as later data is.
  boost::system::error_code read_error;
  while (!read_error) stream_.read_some(boost::asio::buffer(scratch_), read_error);
  if (read_error != boost::asio::error::would_block) {
    FinishConnect(read_error);
  } else if (server_confirmed_) {
    FinishConnect(boost::system::error_code());
  } else {
    stream_.lowest_layer().async_wait(boost::asio::ip::tcp::socket::wait_read,
                                      [this](const boost::system::error_code& e) { OnReadable(e); });
  }
}

void SSLAsyncTCPSocket::OnHandshakeTimer(const boost::system::error_code& error) {
  // A wait that was cancelled, or that expired after the connect had ended, does nothing.
  if (error == boost::asio::error::operation_aborted) return;
  if (phase_ == kHandshake) {
    LOG_ERROR(L"SSL connection handshake timeout expired. Aborting connection.");
    boost::system::error_code ignored;
    stream_.lowest_layer().close(ignored);
  } else if (phase_ == kConfirm) {
    // Neither a ticket nor a refusal: a server that sends no tickets has taken the handshake.
    boost::system::error_code ignored;
    stream_.lowest_layer().cancel(ignored);
    FinishConnect(boost::system::error_code());
  }
}

void SSLAsyncTCPSocket::FinishConnect(const boost::system::error_code& error) {
  phase_ = kIdle;
  boost::system::error_code ignored;
  handshake_timer_.cancel(ignored);
  SSL_set_msg_callback(stream_.native_handle(), nullptr);
  if (stream_.lowest_layer().is_open()) stream_.next_layer().non_blocking(false, ignored);
  // The pin is kept only for a server that took the connection.
  if (!error) verifier_->SaveCertificate();
  ConnectHandler handler;
  handler.swap(connect_handler_);
  handler(error, connected_);
}

void SSLAsyncTCPSocket::AsyncRead(void* data, std::size_t size, IoHandler handler) {
  boost::asio::async_read(stream_, boost::asio::buffer(data, size), std::move(handler));
}

void SSLAsyncTCPSocket::AsyncWrite(boost::asio::streambuf& buffer, IoHandler handler) {
  boost::asio::async_write(stream_, buffer, std::move(handler));
}
