// One TCP or TLS connection to a syslog receiver, from name resolution to the last byte written, run on a
// private I/O service by its own thread "SyslogConnection". The owner (SyslogTransport) makes one object
// per connection attempt, starts it with a delay, feeds it messages while it reports READYTOSEND and learns
// through two callbacks every change of state and how far the messages have been written, which is its
// acknowledgement of events. Messages handed over but not reported written are dropped when the connection
// ends; the owner sends them again on its next connection.
//
// At most one write is outstanding; it carries the head of the queue and the messages queued behind it, up
// to kWriteBatchBytes, and the rest wait in memory. SENDING signals back-pressure (more than
// 524288 bytes queued behind the outstanding write), READYTOSEND returns at 262144 bytes or fewer. A write
// that makes no progress within the write time limit, or that is still outstanding when the disconnect
// grace after a Disconnect has passed, closes the socket, so that a receiver that stops reading can neither
// hold the owner nor the messages behind the write.
//
// Threads: the owner's thread constructs, starts, sends, disconnects and destroys; everything else runs on
// the connection thread. The state is the only member shared outside the I/O service. The callbacks are
// made without any lock of the connection; the state callback runs on the owner's thread for CONNECTING
// (inside Start) and on the connection thread otherwise.
#pragma once

#include <atomic>
#include <boost/asio/io_service.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/function.hpp>
#include <boost/noncopyable.hpp>
#include <boost/thread/thread.hpp>
#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <ostream>
#include <string>

#include "common/core/event.h"
#include "common/core/syslog_message.h"
#include "common/transport/connection_options.h"

class AsyncSocket;

// The time limits of a syslog TCP or TLS connection.
struct SyslogTimeouts {
  // The TLS handshake after the TCP connect.
  std::chrono::steady_clock::duration handshake = std::chrono::seconds(60);
  // How long a TLS 1.3 receiver that sends no session ticket is given to refuse the handshake.
  std::chrono::steady_clock::duration confirm = std::chrono::seconds(2);
  // One message write; a receiver that reads nothing for this long is given up.
  std::chrono::steady_clock::duration write = std::chrono::seconds(60);
  // What is left of an outstanding write once a disconnect was asked for.
  std::chrono::steady_clock::duration disconnect = std::chrono::seconds(5);
  // The largest start delay of the transport's reconnection back-off, in seconds.
  std::int32_t backoff_cap_seconds = 300;
};

class SyslogConnection : private boost::noncopyable {
 public:
  enum State {
    DISCONNECTED = 0,
    CONNECTING = 1,
    CONNECTED = 2,
    READYTOSEND = 3,
    SENDING = 4,
    DISCONNECTING = 5,
  };

  static constexpr std::uint64_t kSendingAbove = 524288;
  static constexpr std::uint64_t kReadyAtOrBelow = 262144;
  static constexpr std::uint32_t kReportEveryMessages = 200;
  static constexpr std::int64_t kReportEveryNs = 200000000;
  // Messages queued behind each other are written together, up to this many bytes in one write.
  static constexpr std::uint64_t kWriteBatchBytes = 65536;

  typedef boost::function<void(State)> StateCallback;
  // (event id of the last message written, messages written since the previous report). An event passed
  // with SendDropped advances the id without adding to the count.
  typedef boost::function<void(EventId, std::uint32_t)> WrittenCallback;

  SyslogConnection(const ConnectionOptions& options, const boost::filesystem::path& cert_dir,
                   StateCallback state_callback, WrittenCallback written_callback,
                   SyslogTimeouts timeouts = SyslogTimeouts());
  // Disconnects and waits for the connection thread when one was started.
  ~SyslogConnection();

  // Begins the connection attempt after `delay_seconds` and returns at once. Reports CONNECTING from the
  // calling thread. Throws boost::thread_resource_error when the thread cannot be created.
  void Start(std::int32_t delay_seconds);
  // Formats the message on the calling thread and queues it. False, with nothing queued, while
  // DISCONNECTED or DISCONNECTING. True means handed over, not written.
  bool Send(EventId id, const SyslogMessage& message);
  // Passes an event that is not sent (its conversion failed) through the send queue, so that it is
  // reported written, and so acknowledged, in order with the messages around it. False as Send.
  bool SendDropped(EventId id);
  // Asks for an orderly end: the outstanding write may finish within the disconnect grace, queued
  // messages are not written. Returns at once.
  void Disconnect();
  State GetState() const { return state_.load(); }

  static std::wstring StateToString(State state);

 private:
  struct SendItem {
    EventId id = 0;
    std::uint64_t size = 0;
    bool message = true;  // false for a dropped event passed through in order
    boost::asio::streambuf buffer;
  };
  typedef std::shared_ptr<SendItem> SendItemPtr;

  bool Post(const SendItemPtr& item);
  void Run();
  void OnPostponeTimer(const boost::system::error_code& error);
  void OnResolve(const boost::system::error_code& error,
                 boost::asio::ip::tcp::resolver::results_type results);
  void OnConnect(const boost::system::error_code& error, boost::asio::ip::tcp::resolver::iterator connected);
  void OnRead(const boost::system::error_code& error, std::size_t bytes);
  void DoWrite(const SendItemPtr& item);
  void StartWrite();
  void HandleWrite(const boost::system::error_code& error, std::size_t bytes);
  void ArmWriteTimer(std::chrono::steady_clock::time_point expiry);
  void OnWriteTimer(const boost::system::error_code& error);
  void NotifyWritten(EventId id, bool message, bool forced);
  void DoDisconnect();
  void ShutdownSocket();
  void SetState(State state);
  void Close();

  const ConnectionOptions options_;
  const boost::filesystem::path cert_dir_;
  // Formats the messages in Send, on the owner's thread; without a buffer between calls.
  std::ostream format_stream_{nullptr};
  const SyslogTimeouts timeouts_;
  boost::asio::io_service io_service_;
  std::unique_ptr<boost::thread> thread_;
  boost::asio::ip::tcp::resolver::query query_;
  boost::asio::ip::tcp::resolver resolver_;
  // Confined to the connection thread while it runs, like everything below but the state.
  std::unique_ptr<AsyncSocket> socket_;
  boost::asio::steady_timer postpone_timer_;
  // Watches the outstanding write. Armed once and moved on only when it expires, so that a busy
  // connection does not reset a timer for every message.
  boost::asio::steady_timer write_timer_;
  bool write_timer_armed_ = false;
  std::chrono::steady_clock::time_point last_write_start_;
  // When DISCONNECTING must end; the largest time point otherwise.
  std::chrono::steady_clock::time_point disconnect_deadline_ = std::chrono::steady_clock::time_point::max();
  std::atomic<State> state_{DISCONNECTED};
  std::list<SendItemPtr> send_queue_;
  // How many messages at the head of the queue the outstanding write carries, and the copy of them it
  // writes when they are more than one.
  std::size_t in_flight_ = 0;
  boost::asio::streambuf write_batch_;
  std::uint64_t buffered_bytes_ = 0;
  char read_buffer_[32];
  const StateCallback state_callback_;
  const WrittenCallback written_callback_;
  std::uint32_t written_count_ = 0;
  std::int64_t last_notification_ns_;
};
