/*
 * Tests AsyncTCPSocket against a real loopback acceptor owned by the fixture, so every connect,
 * read and write crosses an actual TCP connection. Each test starts an asynchronous operation,
 * records what its handler receives in local variables, then drives the I/O service through
 * RunUntil until a condition holds. Connect pairs an async accept with AsyncConnect and gives back
 * the accepted peer, so a test can write, read or close from the other side. Several tests also
 * check that handlers run only from the I/O service and never inside the starting call.
 */
#include "common/syslog/async_socket.h"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/asio/ip/basic_resolver_results.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace {

using boost::asio::ip::tcp;

class AsyncTCPSocketTest : public ::testing::Test {
 protected:
  // Binding to port 0 lets the system pick a free port; tests learn it through local_endpoint().
  AsyncTCPSocketTest() : acceptor_(io_, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0)) {}

  // Runs the I/O service until `done` holds; fails the test after a few seconds.
  void RunUntil(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!done()) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "timed out";
      // run_one_for leaves the service stopped once it runs out of work, and without restart every
      // later run would return at once.
      io_.restart();
      // Short slices keep the deadline check running even when nothing completes.
      io_.run_one_for(std::chrono::milliseconds(50));
    }
  }

  static AsyncSocket::ResolverIterator Endpoints(const std::vector<tcp::endpoint>& endpoints) {
    // The host and service names only label the entries; the endpoints are used as given.
    return boost::asio::ip::basic_resolver_results<tcp>::create(endpoints.begin(), endpoints.end(),
                                                                "receiver", "514");
  }

  // A loopback endpoint where nothing listens.
  tcp::endpoint RefusingEndpoint() {
    // Binding and then closing yields a port with no listener, so a connect to it is refused.
    tcp::acceptor closed(io_, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    const tcp::endpoint endpoint = closed.local_endpoint();
    closed.close();
    return endpoint;
  }

  // Connects `socket` to the acceptor and returns the accepted peer.
  void Connect(AsyncSocket& socket, tcp::socket& peer) {
    bool connected = false, accepted = false;
    acceptor_.async_accept(peer, [&](const boost::system::error_code& error) {
      ASSERT_FALSE(error) << error.message();
      accepted = true;
    });
    socket.AsyncConnect(Endpoints({acceptor_.local_endpoint()}),
                        [&](const boost::system::error_code& error, AsyncSocket::ResolverIterator) {
                          ASSERT_FALSE(error) << error.message();
                          connected = true;
                        });
    // Both flags are needed because the accept and connect completions may run in either order.
    RunUntil([&] { return connected && accepted; });
  }

  boost::asio::io_service io_;
  tcp::acceptor acceptor_;
};

TEST_F(AsyncTCPSocketTest, NewSocketIsNotOpen) {
  AsyncTCPSocket socket(io_);
  EXPECT_FALSE(socket.IsOpen());
  EXPECT_EQ(boost::asio::error::bad_descriptor, socket.Shutdown());
  EXPECT_FALSE(socket.IsOpen());
  EXPECT_FALSE(socket.Close());
  EXPECT_FALSE(socket.IsOpen());
}

TEST_F(AsyncTCPSocketTest, ConnectMovesToTheNextEndpointWhenOneRefuses) {
  AsyncTCPSocket socket(io_);
  const tcp::endpoint listening = acceptor_.local_endpoint();
  int calls = 0;
  // Preset to an error so that a handler that never ran cannot pass as success.
  boost::system::error_code result = boost::asio::error::would_block;
  AsyncSocket::ResolverIterator connected;
  socket.AsyncConnect(Endpoints({RefusingEndpoint(), listening}),
                      [&](const boost::system::error_code& error, AsyncSocket::ResolverIterator it) {
                        ++calls;
                        result = error;
                        connected = it;
                      });
  // The handler must be deferred to the I/O service, not called from AsyncConnect.
  EXPECT_EQ(0, calls) << "handler ran inside the call";
  EXPECT_TRUE(socket.IsOpen());
  RunUntil([&] { return calls > 0; });
  EXPECT_FALSE(result) << result.message();
  ASSERT_NE(AsyncSocket::ResolverIterator(), connected);
  EXPECT_EQ(listening, connected->endpoint());
  EXPECT_EQ(1, calls);
}

TEST_F(AsyncTCPSocketTest, ConnectFailuresReachOnlyTheHandler) {
  // The empty list must end with not_found, and a list where every endpoint refuses must end with
  // the last refusal.
  const struct {
    const char* name;
    std::vector<tcp::endpoint> endpoints;
    boost::system::error_code expected;
  } cases[] = {
      {"empty list", {}, boost::asio::error::not_found},
      {"all refuse", {RefusingEndpoint(), RefusingEndpoint()}, boost::asio::error::connection_refused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AsyncTCPSocket socket(io_);
    int calls = 0;
    boost::system::error_code result;
    // Preset to a non-end iterator so the check below proves the handler received the end
    // iterator.
    AsyncSocket::ResolverIterator last = Endpoints({acceptor_.local_endpoint()});
    socket.AsyncConnect(Endpoints(c.endpoints),
                        [&](const boost::system::error_code& error, AsyncSocket::ResolverIterator it) {
                          ++calls;
                          result = error;
                          last = it;
                        });
    EXPECT_EQ(0, calls);
    RunUntil([&] { return calls > 0; });
    EXPECT_EQ(c.expected, result) << result.message();
    EXPECT_EQ(AsyncSocket::ResolverIterator(), last);
  }
}

TEST_F(AsyncTCPSocketTest, ReadEndsWithEndOfFileWhenPeerCloses) {
  AsyncTCPSocket socket(io_);
  tcp::socket peer(io_);
  Connect(socket, peer);
  char data[32];
  bool done = false;
  boost::system::error_code result;
  // Preset to a nonzero value so the check proves the handler reported 0 bytes.
  std::size_t bytes = 99;
  socket.AsyncRead(data, sizeof data, [&](const boost::system::error_code& error, std::size_t n) {
    done = true;
    result = error;
    bytes = n;
  });
  peer.close();
  RunUntil([&] { return done; });
  EXPECT_EQ(boost::asio::error::eof, result);
  EXPECT_EQ(0u, bytes);
}

TEST_F(AsyncTCPSocketTest, ReadWaitsForAFullBuffer) {
  AsyncTCPSocket socket(io_);
  tcp::socket peer(io_);
  Connect(socket, peer);
  char data[8];
  int calls = 0;
  std::size_t bytes = 0;
  socket.AsyncRead(data, sizeof data, [&](const boost::system::error_code& error, std::size_t n) {
    EXPECT_FALSE(error);
    ++calls;
    bytes = n;
  });
  // Three bytes alone must not complete a read of 8; poll runs only handlers that are ready,
  // without blocking.
  boost::asio::write(peer, boost::asio::buffer("abc", 3));
  io_.restart();
  io_.poll();
  EXPECT_EQ(0, calls);
  // Eleven bytes have now arrived; the read takes exactly the first 8, "abcdefgh", and "XYZ" stays
  // unread.
  boost::asio::write(peer, boost::asio::buffer("defghXYZ", 8));
  RunUntil([&] { return calls > 0; });
  EXPECT_EQ(8u, bytes);
  EXPECT_EQ("abcdefgh", std::string(data, sizeof data));
}

TEST_F(AsyncTCPSocketTest, CloseAbortsAnOutstandingRead) {
  AsyncTCPSocket socket(io_);
  tcp::socket peer(io_);
  Connect(socket, peer);
  char data[32];
  bool done = false;
  boost::system::error_code result;
  socket.AsyncRead(data, sizeof data, [&](const boost::system::error_code& error, std::size_t) {
    done = true;
    result = error;
  });
  // A false error_code means the close succeeded.
  EXPECT_FALSE(socket.Close());
  EXPECT_FALSE(socket.IsOpen());
  RunUntil([&] { return done; });
  EXPECT_EQ(boost::asio::error::operation_aborted, result);
}

TEST_F(AsyncTCPSocketTest, ShutdownEndsThePeersReadWithoutClosing) {
  AsyncTCPSocket socket(io_);
  tcp::socket peer(io_);
  Connect(socket, peer);
  EXPECT_FALSE(socket.Shutdown());
  EXPECT_TRUE(socket.IsOpen());
  char byte;
  boost::system::error_code error;
  // The shutdown sends a FIN, so the peer's blocking read ends with eof while the socket under
  // test stays open.
  boost::asio::read(peer, boost::asio::buffer(&byte, 1), error);
  EXPECT_EQ(boost::asio::error::eof, error);
}

TEST_F(AsyncTCPSocketTest, WriteSendsTheWholeBufferAndConsumesIt) {
  AsyncTCPSocket socket(io_);
  tcp::socket peer(io_);
  Connect(socket, peer);
  // The cycling a-z pattern lets the comparison below detect lost or reordered chunks.
  std::string payload(100000, '\0');
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>('a' + i % 26);
  boost::asio::streambuf buffer;
  std::ostream(&buffer) << payload;

  std::string received(payload.size(), '\0');
  bool read_done = false;
  // The peer's read is started before the write so that both make progress in the same loop.
  boost::asio::async_read(peer, boost::asio::buffer(&received[0], received.size()),
                          [&](const boost::system::error_code& error, std::size_t) {
                            EXPECT_FALSE(error);
                            read_done = true;
                          });
  int calls = 0;
  std::size_t written = 0;
  socket.AsyncWrite(buffer, [&](const boost::system::error_code& error, std::size_t n) {
    EXPECT_FALSE(error) << error.message();
    ++calls;
    written = n;
  });
  RunUntil([&] { return calls > 0 && read_done; });
  EXPECT_EQ(1, calls);
  EXPECT_EQ(payload.size(), written);
  // A completed write must leave nothing in the streambuf.
  EXPECT_EQ(0u, buffer.size());
  EXPECT_EQ(payload, received);
}

// A reset peer must give an error code; a SIGPIPE would end the whole process.
TEST_F(AsyncTCPSocketTest, WriteToAResetPeerGivesAnError) {
  AsyncTCPSocket socket(io_);
  tcp::socket peer(io_);
  Connect(socket, peer);
  // A zero linger time makes close send a reset instead of a FIN.
  peer.set_option(boost::asio::socket_base::linger(true, 0));
  peer.close();

  boost::system::error_code result;
  // Early writes may still succeed before the reset reaches this side, so 4096-byte writes are
  // repeated, up to 100 times, until one fails.
  for (int attempt = 0; attempt < 100 && !result; ++attempt) {
    boost::asio::streambuf buffer;
    std::ostream(&buffer) << std::string(4096, 'x');
    bool done = false;
    socket.AsyncWrite(buffer, [&](const boost::system::error_code& error, std::size_t) {
      done = true;
      result = error;
    });
    RunUntil([&] { return done; });
  }
  // Which of the two errors appears depends on the platform and on timing.
  EXPECT_TRUE(result == boost::asio::error::connection_reset || result == boost::asio::error::broken_pipe)
      << result.message();
}

}  // namespace
