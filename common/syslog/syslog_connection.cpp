/*
 * Drives one syslog connection through a private I/O service that runs on its own thread. Start
 * arms a postpone timer; its expiry resolves the host and connects the socket, and a read is then
 * kept pending so that the peer closing is noticed. Send and SendDropped format on the caller's
 * thread and post items to the I/O service. There DoWrite queues them, and StartWrite and
 * HandleWrite keep at most one write outstanding, batching queued messages and reporting progress
 * through NotifyWritten. A single write timer bounds both a stalled write and the disconnect
 * grace. Each end of the connection goes through SetState(DISCONNECTED), which closes the socket
 * and cancels the timers and the resolver.
 */
#include "common/syslog/syslog_connection.h"

#include <algorithm>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/thread/thread_only.hpp>
#include <exception>
#include <ostream>
#include <utility>

#include "common/syslog/async_socket.h"
#include "common/syslog/ssl_async_socket.h"
#include "common/syslog/syslog_format.h"
#include "common/utils/logger.h"

namespace {

// What a frame holds besides its texts: priority, version, time stamp, separators, the structured-data id.
const std::size_t kFrameOverhead = 96;

// Monotonic nanoseconds for the report throttle in NotifyWritten; steady_clock is not moved by
// wall-clock changes.
std::int64_t SteadyNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// query_ is built once here with address_configured, which limits results to address families
// configured on this machine. last_notification_ns_ starts at construction, so the first 200 ms
// report window counts from here and not from the connect.
SyslogConnection::SyslogConnection(const ConnectionOptions& options, const boost::filesystem::path& cert_dir,
                                   StateCallback state_callback, WrittenCallback written_callback,
                                   SyslogTimeouts timeouts)
    : options_(options),
      cert_dir_(cert_dir),
      timeouts_(timeouts),
      query_(options.host_name, std::to_string(options.port),
             boost::asio::ip::tcp::resolver::query::address_configured),
      resolver_(io_service_),
      postpone_timer_(io_service_),
      write_timer_(io_service_),
      state_callback_(std::move(state_callback)),
      written_callback_(std::move(written_callback)),
      last_notification_ns_(SteadyNowNs()) {}

// Disconnect only posts a request; join then waits for Run to return, which needs the I/O service
// to run out of handlers.
SyslogConnection::~SyslogConnection() {
  if (thread_) {
    Disconnect();
    // The owner's thread may be interrupted meanwhile; a destructor must not throw for it.
    boost::this_thread::disable_interruption no_interruption;
    thread_->join();
  }
}

// The line after the switch covers values outside the enum by printing the number, e.g. 7 becomes
// L"7".
std::wstring SyslogConnection::StateToString(State state) {
  switch (state) {
    case DISCONNECTED:
      return L"DISCONNECTED";
    case CONNECTING:
      return L"CONNECTING";
    case CONNECTED:
      return L"CONNECTED";
    case READYTOSEND:
      return L"READYTOSEND";
    case SENDING:
      return L"SENDING";
    case DISCONNECTING:
      return L"DISCONNECTING";
  }
  return std::to_wstring(static_cast<int>(state));
}

// A thread left from an earlier Start is joined before the queue, counters and I/O service are
// reset, because these belong to that thread while it runs.
void SyslogConnection::Start(std::int32_t delay_seconds) {
  if (thread_) {
    thread_->interrupt();
    thread_->join();
    thread_.reset();
  }
  // CONNECTING is set before the thread exists, so its callback runs on the caller's thread and
  // Send accepts messages from now on; DoWrite still discards them until READYTOSEND.
  SetState(CONNECTING);
  if (delay_seconds > 0) LOG_TRACE(L"Postpone connection by " << delay_seconds << L" secs");
  send_queue_.clear();
  in_flight_ = 0;
  buffered_bytes_ = 0;
  // After an earlier run() has returned, the service is stopped; without restart the new run()
  // would return at once.
  io_service_.restart();
  boost::system::error_code ignored;
  postpone_timer_.cancel(ignored);
  // A zero or negative delay gives an immediate expiry, e.g. Start(-3) waits 0 s; the handler
  // still runs on the new thread.
  postpone_timer_.expires_after(std::chrono::seconds(delay_seconds > 0 ? delay_seconds : 0));
  postpone_timer_.async_wait([this](const boost::system::error_code& error) { OnPostponeTimer(error); });
  LOG_DEBUG(L"Creating new connection thread.");
  // The thread is created last, after the timer is armed, so that run() has work and does not
  // return at once.
  thread_.reset(new boost::thread(&SyslogConnection::Run, this));
}

// Formatting happens on the caller's thread, so the connection thread only moves bytes. The state
// check is a snapshot: the state may change before the posted DoWrite runs, and DoWrite checks it
// again.
bool SyslogConnection::Send(EventId id, const SyslogMessage& message) {
  const State state = state_.load();
  if (state == DISCONNECTED || state == DISCONNECTING) {
    LOG_DEBUG(L"SyslogConnection in " << StateToString(state) << L" state, cannot send EventId=" << id);
    return false;
  }
  auto item = std::make_shared<SendItem>();
  item->id = id;
  // Room for the whole frame up front, so that the stream does not grow the buffer step by step.
  std::size_t expected = message.message.size() + message.hostname.size() + message.app_name.size() +
                         message.procid.size() + message.msgid.size() + kFrameOverhead;
  // Each structured-data pair adds its key, its value and 8 more bytes, e.g. key "a" and value
  // "bc" add 11. An estimate that is too small only lets the buffer grow while writing.
  for (const auto& param : message.structured_data) expected += param.first.size() + param.second.size() + 8;
  // prepare reserves output space without committing it; buffer.size() stays 0 until the stream
  // writes.
  item->buffer.prepare(expected);
  // One stream serves every message; setting its buffer also clears its state.
  format_stream_.rdbuf(&item->buffer);
  WriteSyslogMessage(format_stream_, message);
  // The stream is detached so that it holds no pointer to this item's buffer once the item is
  // handed to the connection thread.
  format_stream_.rdbuf(nullptr);
  // size is the committed byte count; DoWrite adds it to buffered_bytes_ and HandleWrite subtracts
  // it.
  item->size = item->buffer.size();
  return Post(item);
}

bool SyslogConnection::SendDropped(EventId id) {
  const State state = state_.load();
  if (state == DISCONNECTED || state == DISCONNECTING) {
    LOG_DEBUG(L"SyslogConnection in " << StateToString(state) << L" state, cannot pass EventId=" << id);
    return false;
  }
  auto item = std::make_shared<SendItem>();
  item->id = id;
  // A dropped item keeps size 0 and an empty buffer, so it adds nothing to buffered_bytes_ or to a
  // batch, yet it takes its place in the queue and in in_flight_ like a message.
  item->message = false;
  return Post(item);
}

bool SyslogConnection::Post(const SendItemPtr& item) {
  // The lambda holds a shared_ptr to the item, which keeps it alive until DoWrite runs on the
  // connection thread.
  boost::asio::post(io_service_, [this, item] { DoWrite(item); });
  return true;
}

void SyslogConnection::Disconnect() {
  const State state = state_.load();
  // Repeated calls and calls after the end do nothing; the work itself runs on the connection
  // thread in DoDisconnect.
  if (state == DISCONNECTED || state == DISCONNECTING) return;
  LOG_TRACE(L"Disconnecting syslog connection...");
  boost::asio::post(io_service_, [this] { DoDisconnect(); });
}

// The socket is created on the connection thread, with TLS or plain TCP chosen by options_.ssl. An
// exception that escapes a handler ends run() and is logged, and the state is then forced to
// DISCONNECTED so that the owner learns of the end.
void SyslogConnection::Run() {
  LogThreadId("SyslogConnection");
  try {
    socket_.reset();
    if (options_.ssl) {
      socket_.reset(
          new SSLAsyncTCPSocket(io_service_, options_, cert_dir_, timeouts_.handshake, timeouts_.confirm));
    } else {
      socket_.reset(new AsyncTCPSocket(io_service_));
    }
    io_service_.run();
  } catch (const std::exception& e) {
    LOG_WARNG(L"SyslogConnection::Run caught exception: " << e.what());
  }
  try {
    if (state_.load() != DISCONNECTED) {
      LOG_DEBUG(L"SyslogConnection disconnecting socket");
      SetState(DISCONNECTED);
    }
  } catch (const std::exception& e) {
    LOG_WARNG(L"SyslogConnection::Run caught exception: " << e.what());
  }
  // Released on the thread that used them; queued items never reported written are discarded here.
  socket_.reset();
  send_queue_.clear();
  in_flight_ = 0;
  buffered_bytes_ = 0;
  LOG_DEBUG(L"Syslog connection thread exiting.");
}

// operation_aborted comes from a cancel in Start or Close. A real timer error ends the attempt.
void SyslogConnection::OnPostponeTimer(const boost::system::error_code& error) {
  if (error == boost::asio::error::operation_aborted) {
    LOG_DEBUG(L"Postpone timer aborted.");
    return;
  }
  if (error) {
    LOG_ERROR(L"Connection postpone timer failed: " << error.message());
    SetState(DISCONNECTED);
    return;
  }
  // This covers a handler that was already queued when Close cancelled the timer, e.g. after a
  // Disconnect during the delay.
  const State state = state_.load();
  if (state == DISCONNECTED || state == DISCONNECTING) {
    LOG_TRACE(L"Stop requested before connection timer expired... will not initiate connection.");
    return;
  }
  resolver_.async_resolve(query_, [this](const boost::system::error_code& resolve_error,
                                         boost::asio::ip::tcp::resolver::results_type results) {
    OnResolve(resolve_error, std::move(results));
  });
}

void SyslogConnection::OnResolve(const boost::system::error_code& error,
                                 boost::asio::ip::tcp::resolver::results_type results) {
  if (error == boost::asio::error::operation_aborted) {
    LOG_DEBUG(L"Resolver aborted.");
    return;
  }
  if (error) {
    LOG_ERROR(L"Resolver failed. " << error.message());
    SetState(DISCONNECTED);
    return;
  }
  const State state = state_.load();
  if (state == DISCONNECTED || state == DISCONNECTING) {
    LOG_TRACE(L"Stop requested during the hostname resolving request... will not initiate connection.");
    return;
  }
  // The address list is built only when debug logging is on, so normal runs skip the string work.
  if (Logger::IsEnabled(Logger::kDebug)) {
    std::string addresses;
    for (const auto& entry : results) {
      if (!addresses.empty()) addresses += ", ";
      addresses += entry.endpoint().address().to_string();
    }
    LOG_DEBUG(L"Hostname " << options_.host_name << L" resolved to follow address(es): " << addresses);
  }
  LOG_TRACE(L"Connecting to " << options_.host_name << L" : " << options_.port);
  socket_->AsyncConnect(
      results, [this](const boost::system::error_code& connect_error,
                      AsyncSocket::ResolverIterator connected) { OnConnect(connect_error, connected); });
}

void SyslogConnection::OnConnect(const boost::system::error_code& error,
                                 boost::asio::ip::tcp::resolver::iterator connected) {
  if (error == boost::asio::error::operation_aborted) {
    LOG_DEBUG(L"Connect aborted.");
    return;
  }
  if (error) {
    // A connect error after DISCONNECTED was already reached is not reported a second time.
    if (state_.load() == DISCONNECTED) return;
    LOG_ERROR(L"Connection error. " << error.message());
    SetState(DISCONNECTED);
    return;
  }
  if (state_.load() == DISCONNECTED) return;
  LOG_TRACE(L"CONNECTED to " << connected->endpoint().address().to_string() << L" : "
                             << connected->endpoint().port());
  // CONNECTED and READYTOSEND follow each other directly, so the owner always sees both, in this
  // order.
  SetState(CONNECTED);
  SetState(READYTOSEND);
  // One read stays pending for the life of the connection; its bytes are thrown away and only its
  // failure matters.
  socket_->AsyncRead(
      read_buffer_, sizeof(read_buffer_),
      [this](const boost::system::error_code& read_error, std::size_t bytes) { OnRead(read_error, bytes); });
}

void SyslogConnection::OnRead(const boost::system::error_code& error, std::size_t bytes) {
  // Received bytes are ignored and the next read goes into the same 32-byte buffer.
  if (!error) {
    socket_->AsyncRead(
        read_buffer_, sizeof(read_buffer_),
        [this](const boost::system::error_code& read_error, std::size_t n) { OnRead(read_error, n); });
    return;
  }
  (void)bytes;
  if (error == boost::asio::error::operation_aborted) {
    LOG_DEBUG(L"Read aborted.");
    return;
  }
  if (state_.load() == DISCONNECTED) return;
  LOG_TRACE(L"Disconnected by peer. " << error.message());
  // A receiver never sends, so the end of its stream means it has gone: whatever is written from now on
  // would be reported written and acknowledged although nobody reads it.
  SetState(DISCONNECTED);
}

void SyslogConnection::DoWrite(const SendItemPtr& item) {
  const State state = state_.load();
  // Before the connection is up there is nothing to write to; the event stays unacknowledged.
  if (state == DISCONNECTED || state == DISCONNECTING || state == CONNECTING || state == CONNECTED) return;
  // An empty queue means no write is outstanding, so this item starts one; otherwise HandleWrite
  // picks it up when the current write completes.
  const bool was_empty = send_queue_.empty();
  send_queue_.push_back(item);
  buffered_bytes_ += item->size;
  if (was_empty) {
    LOG_DEBG2(L"DoWrite(" << item->id << L") sending... size " << item->size);
    StartWrite();
    return;
  }
  LOG_DEBG2(L"DoWrite(" << item->id << L") push to transmit buffer, buffer payload size: "
                        << buffered_bytes_);
  // buffered_bytes_ counts the outstanding write as well. For example, with 524000 bytes queued, a
  // 1000-byte item brings it to 525000, above 524288, and SENDING is reported once.
  if (buffered_bytes_ > kSendingAbove && state_.load() != SENDING) {
    LOG_DEBG2(L"SysLogConnection::DoWrite() set STATE SENDING");
    SetState(SENDING);
  }
}

// Writes the head of the queue together with the messages queued behind it, up to kWriteBatchBytes: one
// system call and one completion for many small messages. A message alone is written from its own buffer.
void SyslogConnection::StartWrite() {
  // Called only with a non-empty queue. The head always goes out, even when it alone exceeds
  // kWriteBatchBytes, and batching stops at the first item that would overflow. For example, sizes
  // 40000, 20000 and 10000 give in_flight_ 2 and 60000 bytes.
  std::list<SendItemPtr>::const_iterator it = send_queue_.begin();
  std::uint64_t batched = (*it)->size;
  in_flight_ = 1;
  for (++it; it != send_queue_.end() && batched + (*it)->size <= kWriteBatchBytes; ++it) {
    batched += (*it)->size;
    ++in_flight_;
  }
  boost::asio::streambuf* buffer = &send_queue_.front()->buffer;
  if (in_flight_ > 1) {
    // write_batch_ is emptied and refilled; buffer_copy reads each item's data without consuming
    // it.
    write_batch_.consume(write_batch_.size());
    it = send_queue_.begin();
    for (std::size_t i = 0; i < in_flight_; ++i, ++it) {
      const boost::asio::streambuf::const_buffers_type data = (*it)->buffer.data();
      write_batch_.commit(boost::asio::buffer_copy(write_batch_.prepare(data.size()), data));
    }
    buffer = &write_batch_;
  }
  socket_->AsyncWrite(*buffer, [this](const boost::system::error_code& error, std::size_t bytes) {
    HandleWrite(error, bytes);
  });
  // last_write_start_ moves with every write, but the timer is armed only when it is not already
  // armed. OnWriteTimer measures from this time point, so an older timer is moved later instead of
  // ending a write that is still young.
  last_write_start_ = std::chrono::steady_clock::now();
  if (!write_timer_armed_) ArmWriteTimer(last_write_start_ + timeouts_.write);
}

// expires_at cancels a pending wait; that handler sees operation_aborted and leaves the flag as
// set here.
void SyslogConnection::ArmWriteTimer(std::chrono::steady_clock::time_point expiry) {
  write_timer_.expires_at(expiry);
  write_timer_.async_wait([this](const boost::system::error_code& error) { OnWriteTimer(error); });
  write_timer_armed_ = true;
}

void SyslogConnection::HandleWrite(const boost::system::error_code& error, std::size_t) {
  // Once DISCONNECTED, Close has already run and Run discards the queue, so nothing is reported.
  if (state_.load() == DISCONNECTED) return;
  if (error == boost::asio::error::operation_aborted) {
    LOG_DEBUG(L"Write aborted.");
    return;
  }
  if (error) {
    LOG_ERROR(L"Socket write error. " << error.message());
    // Nothing more can be written; what is queued is sent again on the next connection.
    SetState(DISCONNECTED);
    return;
  }
  // Every message of the write is out; the last one of them may force a report.
  for (; in_flight_ > 0 && !send_queue_.empty(); --in_flight_) {
    const SendItemPtr done = send_queue_.front();
    send_queue_.pop_front();
    buffered_bytes_ -= done->size;
    if (written_callback_) {
      // in_flight_ counts down, so only the last item of this write can force a report, e.g. the
      // third of three. It does so when nothing else is queued or a disconnect is pending, so the
      // owner learns the final position without waiting for 200 messages or 200 ms.
      NotifyWritten(done->id, done->message,
                    in_flight_ == 1 && (send_queue_.empty() || state_.load() == DISCONNECTING));
    }
  }
  in_flight_ = 0;
  // While DISCONNECTING, the queued remainder is abandoned once the outstanding write has
  // finished.
  if (state_.load() == DISCONNECTING) {
    LOG_DEBUG(L"HandleWrite state = DISCONNECTING, closing connection");
    ShutdownSocket();
    return;
  }
  if (!socket_->IsOpen()) {
    LOG_ERROR(L"HandleWrite - socket closed");
    return;
  }
  if (!send_queue_.empty()) {
    const SendItemPtr& next = send_queue_.front();
    LOG_DEBG2(L"HandleWrite  sending EventId=" << next->id << L" size " << next->size);
    StartWrite();
    // The state drops back to READYTOSEND only at or below 262144 bytes, which leaves a gap below
    // the 524288 SENDING threshold. For example, 300000 bytes still queued keeps SENDING.
    if (buffered_bytes_ > kReadyAtOrBelow || state_.load() == READYTOSEND) return;
    LOG_DEBG2(L"HandleWrite set STATE READY payload size: " << buffered_bytes_);
    SetState(READYTOSEND);
  } else {
    LOG_DEBG2(L"HandleWrite() set STATE READYTOSEND transmitter buffer empty");
    SetState(READYTOSEND);
  }
}

void SyslogConnection::OnWriteTimer(const boost::system::error_code& error) {
  // Aborted means a newer ArmWriteTimer or Close took over, so the armed flag is left as they set
  // it.
  if (error == boost::asio::error::operation_aborted) return;
  write_timer_armed_ = false;
  // Nothing outstanding: the timer is armed again by the next write.
  if (send_queue_.empty() || state_.load() == DISCONNECTED) return;
  // The deadline is the earlier of the write limit counted from the latest write start and
  // disconnect_deadline_. For example, a timer armed at 0 s with a 60 s limit fires at 60 s; if
  // the latest write started at 45 s, it is armed again for 105 s.
  const std::chrono::steady_clock::time_point deadline =
      std::min(last_write_start_ + timeouts_.write, disconnect_deadline_);
  if (std::chrono::steady_clock::now() < deadline) {
    ArmWriteTimer(deadline);
    return;
  }
  LOG_ERROR(L"Syslog receiver " << options_.host_name << L" : " << options_.port
                                << L" took no data within the write time limit. Closing connection.");
  // DISCONNECTED closes the socket and aborts the outstanding write; HandleWrite then returns
  // without reporting its items.
  SetState(DISCONNECTED);
}

// A report is due when forced, once 200 messages have been counted, or when more than 200 ms have
// passed since the last report. For example, the 200th message reports at once with count 200.
// Dropped events are not counted but still carry their id and trigger the time check.
void SyslogConnection::NotifyWritten(EventId id, bool message, bool forced) {
  if (message) ++written_count_;
  const std::int64_t now = SteadyNowNs();
  if (!forced && written_count_ < kReportEveryMessages && now - last_notification_ns_ <= kReportEveryNs)
    return;
  written_callback_(id, written_count_);
  last_notification_ns_ = now;
  written_count_ = 0;
}

void SyslogConnection::DoDisconnect() {
  const State state = state_.load();
  if (state == DISCONNECTED || state == DISCONNECTING) return;
  // An empty queue means no write is outstanding, so the socket is shut down at once; otherwise
  // DISCONNECTING lets HandleWrite close after the current write.
  if (send_queue_.empty()) {
    ShutdownSocket();
    return;
  }
  SetState(DISCONNECTING);
  // The outstanding write may finish, but not beyond the disconnect grace.
  disconnect_deadline_ = std::chrono::steady_clock::now() + timeouts_.disconnect;
  // The timer is pulled in to the grace deadline only when it is unarmed or would fire later; an
  // earlier write-limit expiry stays.
  if (!write_timer_armed_ || write_timer_.expiry() > disconnect_deadline_)
    ArmWriteTimer(disconnect_deadline_);
}

void SyslogConnection::ShutdownSocket() {
  if (state_.load() == DISCONNECTED) return;
  if (!socket_) {
    SetState(DISCONNECTED);
    return;
  }
  // Shutdown comes before SetState, whose Close then closes the socket.
  socket_->Shutdown();
  LOG_TRACE(L"Socket shutdown");
  SetState(DISCONNECTED);
}

void SyslogConnection::SetState(State state) {
  // A repeated state is neither stored again nor reported.
  if (state_.load() == state) return;
  state_.store(state);
  if (state_callback_) {
    LOG_DEBG2(L"Connection state changed to " << StateToString(state));
    state_callback_(state);
  }
  // Close runs after the callback, so the owner hears DISCONNECTED before the socket is closed.
  if (state_.load() == DISCONNECTED) Close();
}

void SyslogConnection::Close() {
  if (socket_ && socket_->IsOpen()) {
    socket_->Close();
    LOG_DEBUG(L"Socket closed");
  }
  LOG_DEBUG(L"Canceling postpone timer and resolver");
  boost::system::error_code ignored;
  // The cancelled timers and the resolver complete with operation_aborted, which each handler
  // treats as a quiet return.
  postpone_timer_.cancel(ignored);
  write_timer_.cancel(ignored);
  write_timer_armed_ = false;
  resolver_.cancel();
}
