// The asynchronous stream socket through which the syslog connection talks to its receiver, plain TCP
// (AsyncTCPSocket) or TLS, behind one interface so that the connection never needs to know which it holds.
//
// Every asynchronous operation returns at once and calls its handler exactly once, on a thread running the
// I/O service the socket was made on, never from inside the call that started it. Network errors reach the
// caller only as the handler's error code (system or Boost.Asio misc category); no operation throws for
// them and the socket never logs. At most one read and one write may be outstanding, and no second connect
// while one is; the caller keeps the read buffer and the write buffer alive until their handler has run.
//
// A socket is used by one thread at a time (the thread running its I/O service); it has no lock of its own.
// The I/O service must outlive the socket.
#pragma once

#include <boost/asio/io_service.hpp>
#include <boost/asio/ip/basic_resolver_iterator.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/function.hpp>
#include <boost/noncopyable.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>

class AsyncSocket : private boost::noncopyable {
 public:
  typedef boost::asio::ip::basic_resolver_iterator<boost::asio::ip::tcp> ResolverIterator;
  typedef boost::function<void(const boost::system::error_code&, ResolverIterator)> ConnectHandler;
  typedef boost::function<void(const boost::system::error_code&, std::size_t)> IoHandler;

  // Closes the descriptor if open; errors are ignored.
  virtual ~AsyncSocket() = default;

  // True while the socket has a descriptor (from the start of the first connect attempt until Close).
  virtual bool IsOpen() const = 0;
  // Closes the descriptor; pending operations complete with the aborted error. Closing a socket that is
  // not open succeeds.
  virtual boost::system::error_code Close() = 0;
  // Shuts down both directions without closing; the bad-descriptor error on a socket that is not open.
  virtual boost::system::error_code Shutdown() = 0;
  // Tries the endpoints in order until one accepts. The handler gets success and the iterator of the
  // endpoint connected, or the last error (not found for an empty list) and the end iterator.
  virtual void AsyncConnect(ResolverIterator endpoints, ConnectHandler handler) = 0;
  // Completes when `size` bytes have arrived in `data`, or on the first error; end of stream gives the
  // end-of-file error with the bytes read so far.
  virtual void AsyncRead(void* data, std::size_t size, IoHandler handler) = 0;
  // Writes every readable byte of `buffer` and consumes what was written before the handler runs; after
  // an error the bytes not written stay in the buffer. A peer that reset the connection gives an error
  // code, never SIGPIPE.
  virtual void AsyncWrite(boost::asio::streambuf& buffer, IoHandler handler) = 0;
};

// AsyncSocket over a plain TCP stream socket. Not open after construction; AsyncConnect opens it with the
// address family of the endpoint it tries. Owns its descriptor.
class AsyncTCPSocket : public AsyncSocket {
 public:
  explicit AsyncTCPSocket(boost::asio::io_service& io_service);
  ~AsyncTCPSocket() override;

  bool IsOpen() const override;
  boost::system::error_code Close() override;
  boost::system::error_code Shutdown() override;
  void AsyncConnect(ResolverIterator endpoints, ConnectHandler handler) override;
  void AsyncRead(void* data, std::size_t size, IoHandler handler) override;
  void AsyncWrite(boost::asio::streambuf& buffer, IoHandler handler) override;

 private:
  boost::asio::ip::tcp::socket socket_;
};
