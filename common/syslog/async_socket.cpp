/*
 * Implements the plain TCP socket by forwarding each call to a Boost.Asio stream socket; Close and
 * Shutdown use the error-code overloads, so failures come back as return values instead of
 * exceptions.
 */
#include "common/syslog/async_socket.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

AsyncTCPSocket::AsyncTCPSocket(boost::asio::io_service& io_service) : socket_(io_service) {}

AsyncTCPSocket::~AsyncTCPSocket() {
  // Errors are discarded so that destruction never throws.
  boost::system::error_code ignored;
  socket_.close(ignored);
}

bool AsyncTCPSocket::IsOpen() const { return socket_.is_open(); }

boost::system::error_code AsyncTCPSocket::Close() {
  boost::system::error_code error;
  socket_.close(error);
  return error;
}

boost::system::error_code AsyncTCPSocket::Shutdown() {
  boost::system::error_code error;
  socket_.shutdown(boost::asio::ip::tcp::socket::shutdown_both, error);
  return error;
}

void AsyncTCPSocket::AsyncConnect(ResolverIterator endpoints, ConnectHandler handler) {
  // A default-constructed iterator marks the end, so every endpoint from the first onward is
  // tried.
  boost::asio::async_connect(socket_, endpoints, ResolverIterator(), std::move(handler));
}

void AsyncTCPSocket::AsyncRead(void* data, std::size_t size, IoHandler handler) {
  // The free async_read keeps reading until all size bytes arrive, unlike a single partial read.
  boost::asio::async_read(socket_, boost::asio::buffer(data, size), std::move(handler));
}

void AsyncTCPSocket::AsyncWrite(boost::asio::streambuf& buffer, IoHandler handler) {
  // Linux sends carry MSG_NOSIGNAL in Boost.Asio, so a reset peer gives EPIPE and no signal.
  boost::asio::async_write(socket_, buffer, std::move(handler));
}
