// The TLS variant of AsyncSocket: a TCP socket wrapped in an OpenSSL stream, with the client handshake
// started right after the TCP connection and bounded by a timer, and the trust binding AsioSSLVerify that
// applies the agent's TLS trust policy (SSLVerifyContext) to that stream and adds the RFC 2818 host-name
// check. The destination's host name is also sent as SNI, unless it is a numeric address.
//
// In TLS 1.3 the client's handshake ends before the server has judged the client's last flight (a server
// that requires a client certificate refuses it only then, with an alert). So a TLS 1.3 connection counts
// as made only once the server has shown that it took the handshake: it sent a post-handshake message (a
// session ticket), or the confirmation window passed without an alert or the end of the connection.
// Until then nothing is written on it, and an alert or an end in that window fails the connect.
//
// One socket serves one connection attempt of the syslog connection. The socket, its timer and its verifier
// are confined to the thread that runs the I/O service; the I/O service must outlive the socket.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/ssl/verify_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "common/syslog/async_socket.h"
#include "common/transport/connection_options.h"
#include "common/transport/ssl_verify.h"

// The trust policy bound to one Asio TLS stream, which it borrows (the stream must outlive it). Its engine
// operations act on the stream's SSL object; the CA file and directory are remembered and loaded by
// SetupContext.
class AsioSSLVerify : public SSLVerifyContext {
 public:
  typedef boost::asio::ssl::stream<boost::asio::ip::tcp::socket> Stream;

  // Reads the host's pin file and installs the verify callback on the stream. Throws what
  // SSLVerifyContext's constructor throws.
  AsioSSLVerify(Stream& stream, const ConnectionOptions& options, const boost::filesystem::path& cert_dir);

  // Loads the remembered CA locations into the context, installs the TLS event logging and the trusted CAs.
  void SetupContext(boost::asio::ssl::context& context);

  // Why the verify callback refused the server's certificate, as an error of TlsVerifyCategory; success
  // while it refused nothing.
  boost::system::error_code Rejection() const { return rejection_; }

 protected:
  void SetVerifyPeer(bool on) override;
  void SetVerifyHost(bool on) override;
  void SetCipherList(const char* ciphers) override;
  void SetCAFile(const char* path) override;
  void SetCAPath(const char* path) override;

 private:
  bool VerifyCallback(bool preverified, boost::asio::ssl::verify_context& ctx);

  Stream& stream_;
  boost::system::error_code rejection_;
  bool host_check_ = true;
  std::string host_name_;
  std::string ca_file_;
  std::string ca_dir_;
};

// The reasons for which the agent refuses a server's certificate: OpenSSL's verification errors
// (X509_V_ERR_*), the host-name check, and a certificate that conflicts with the one pinned for the host.
const boost::system::error_category& TlsVerifyCategory();

class SSLAsyncTCPSocket : public AsyncSocket {
 public:
  static constexpr std::chrono::seconds kDefaultHandshakeTimeout{60};
  // The least time a TLS 1.3 server that sends no session ticket is given to refuse the handshake; it is
  // stretched to several times the handshake's own duration on a slow link.
  static constexpr std::chrono::seconds kDefaultConfirmWindow{2};

  // Throws boost::system::system_error ("context") when OpenSSL cannot make a context, and
  // boost::filesystem::filesystem_error for the certificate directory or the pin file.
  SSLAsyncTCPSocket(boost::asio::io_service& io_service, const ConnectionOptions& options,
                    const boost::filesystem::path& cert_dir,
                    std::chrono::steady_clock::duration handshake_timeout = kDefaultHandshakeTimeout,
                    std::chrono::steady_clock::duration confirm_window = kDefaultConfirmWindow);
  ~SSLAsyncTCPSocket() override;

  bool IsOpen() const override;
  // Closes the TCP socket at once, without a TLS close_notify.
  boost::system::error_code Close() override;
  // Shuts the TCP socket down in both directions, without a TLS shutdown.
  boost::system::error_code Shutdown() override;
  // TCP connect, then the TLS client handshake and, for TLS 1.3, the server's confirmation; the handler
  // runs once, after them (or the failed connect), with their error. A handshake that outlasts the time
  // limit is aborted. A refused server certificate gives an error of TlsVerifyCategory.
  void AsyncConnect(ResolverIterator endpoints, ConnectHandler handler) override;
  void AsyncRead(void* data, std::size_t size, IoHandler handler) override;
  void AsyncWrite(boost::asio::streambuf& buffer, IoHandler handler) override;

 private:
  void OnTcpConnect(const boost::system::error_code& error, ResolverIterator connected,
                    const ConnectHandler& handler);
  void OnHandshake(const boost::system::error_code& error);
  void AwaitConfirmation();
  void OnReadable(const boost::system::error_code& error);
  void ReadWhatArrived();
  void OnHandshakeTimer(const boost::system::error_code& error);
  void FinishConnect(const boost::system::error_code& error);
  static void OnTlsMessage(int write_p, int version, int content_type, const void* buf, std::size_t len,
                           SSL* ssl, void* arg);

  enum Phase { kIdle, kHandshake, kConfirm };

  boost::asio::ssl::context context_;
  AsioSSLVerify::Stream stream_;
  std::unique_ptr<AsioSSLVerify> verifier_;
  boost::asio::steady_timer handshake_timer_;
  const std::chrono::steady_clock::duration handshake_timeout_;
  const std::chrono::steady_clock::duration confirm_window_;
  Phase phase_ = kIdle;
  // Kept from the TCP connect until the connect handler runs.
  ConnectHandler connect_handler_;
  ResolverIterator connected_;
  std::chrono::steady_clock::time_point tcp_connected_at_;
  // Set by OpenSSL's message callback when the server sent a handshake message after the handshake.
  bool server_confirmed_ = false;
  char scratch_[64];
};
