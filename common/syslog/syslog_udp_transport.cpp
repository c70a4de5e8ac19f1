/*
 * Sends each queued event as one UDP datagram from a control thread that Start creates and that
 * Stop and the destructor interrupt and join. Configure and IsSameConfig keep the connection
 * options under config_mutex_, and copy the reconnect minutes into an atomic that the control
 * thread reads without the lock. The control thread resolves the host into a list of endpoints and
 * opens an unconnected socket of the matching family. It then waits on wake_ until OnNewEvents,
 * called through the queue, signals new events. It sends one event per pass, moving to the next
 * endpoint when a send throws and resolving again when the list runs out or the reconnect period
 * passes.
 */
#include "common/syslog/syslog_udp_transport.h"

#include <boost/thread/lock_guard.hpp>
#include <boost/thread/locks.hpp>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <limits>

#include "common/core/config.h"
#include "common/core/syslog_message.h"
#include "common/storage/event_queue.h"
#include "common/syslog/syslog_datagram.h"
#include "common/utils/logger.h"
#include "common/utils/system_log.h"
#include "common/utils/text_conv.h"

namespace {

// The longest a single WaitForEvents blocks, so an idle loop still rechecks the reconnect period
// at least every 15 s.
const boost::chrono::microseconds kWaitPeriod(15000000);
// Only passed to HasParam in Configure, so the ssl warning appears only when the section itself
// names the parameter.
const ConfigBoolParam kSslParam{L"server", L"ssl", true, 1};

std::int64_t SteadyNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Converts minutes to nanoseconds, for example 30 gives 1.8e12. Zero or negative gives 0, so the
// age check in ControlLoop is exceeded on almost every pass. Above about 153 million minutes the
// product would overflow int64, so it clamps to the maximum.
std::int64_t ReconnectPeriodNs(std::int32_t minutes) {
  constexpr std::int64_t kNsPerMinute = 60000000000LL;
  if (minutes <= 0) return 0;
  if (minutes > std::numeric_limits<std::int64_t>::max() / kNsPerMinute) {
    return std::numeric_limits<std::int64_t>::max();
  }
  return static_cast<std::int64_t>(minutes) * kNsPerMinute;
}

}  // namespace

SyslogUdpTransport::SyslogUdpTransport(const std::shared_ptr<EventStats>& stats,
                                       std::int32_t backoff_cap_seconds)
    : TransportBase(stats), backoff_cap_seconds_(backoff_cap_seconds) {}

SyslogUdpTransport::~SyslogUdpTransport() { Stop(); }

std::wstring SyslogUdpTransport::GetName() const { return L"syslog_udp"; }

void SyslogUdpTransport::Configure(const Config& config, const std::wstring& server_section) {
  boost::lock_guard<boost::mutex> lock(config_mutex_);
  options_ = ConnectionOptions(config, server_section, kPort, kPort, true);
  reconnect_minutes_ = options_.reconnect_minutes;
  if (options_.ssl && config.HasParam(server_section, kSslParam)) {
    LOG_WARNG(L"Option 'ssl' is set for a syslog_udp destination, but UDP carries no TLS: events to "
              << Utf8ToWide(options_.host_name) << L" are sent unencrypted.");
  }
  SetConnectionInfo(GetName() + L"://" + Utf8ToWide(options_.host_name) + L":" +
                    std::to_wstring(options_.port));
}

// Any running thread is joined first, so two control threads never serve the same queue.
// backoff_seconds_ is reset before the new thread exists, so its first failed attempt sleeps 0 s.
void SyslogUdpTransport::Start(EventQueue* queue) {
  boost::lock_guard<boost::mutex> lock(config_mutex_);
  if (control_thread_) {
    control_thread_->interrupt();
    control_thread_->join();
    control_thread_.reset();
  }
  queue_ = queue;
  queue_->SetNewEventsCallback([this] { OnNewEvents(); });
  backoff_seconds_ = 0;
  control_thread_.reset(new boost::thread(&SyslogUdpTransport::ControlThreadFunc, this));
}

// The thread is joined before queue_ and socket_ are cleared because it uses both. The
// control-thread functions here never take config_mutex_, so joining while holding it cannot
// deadlock on it. Removing the callback stops the queue from calling OnNewEvents on this object.
void SyslogUdpTransport::Stop() {
  boost::lock_guard<boost::mutex> lock(config_mutex_);
  if (control_thread_) {
    LOG_TRACE(L"SysLogUdpTransport Stop requested. Interrupting control thread...");
    control_thread_->interrupt();
    control_thread_->join();
    control_thread_.reset();
  }
  LOG_TRACE(L"Destroying syslog_udp connection...");
  options_ = ConnectionOptions();
  if (queue_ != nullptr) {
    queue_->ResetNewEventsCallback();
    queue_ = nullptr;
  }
  if (socket_) {
    boost::system::error_code ignored;
    socket_->close(ignored);
    socket_.reset();
  }
  LOG_TRACE(L"Syslog_udp connection destroyed.");
}

// Fails while unconfigured, for example after Stop has reset options_ to an empty host. Reconnect
// minutes are left out of the comparison: a change there alone still counts as the same config and
// is applied live through the atomic.
bool SyslogUdpTransport::IsSameConfig(const Config& config, const std::wstring& server_section) const {
  boost::lock_guard<boost::mutex> lock(config_mutex_);
  if (options_.host_name.empty() || options_.port == 0) return false;
  ConnectionOptions fresh(config, server_section, kPort, kPort, true);
  const std::int32_t reconnect = fresh.reconnect_minutes;
  fresh.reconnect_minutes = options_.reconnect_minutes;
  if (fresh != options_) return false;
  reconnect_minutes_ = reconnect;
  return true;
}

std::string SyslogUdpTransport::GetHostname() const {
  boost::lock_guard<boost::mutex> lock(config_mutex_);
  return options_.host_name;
}

// Taking wake_mutex_ keeps this notify from landing between WaitForEvents' HasEvents check and the
// start of its wait, where it would be lost.
void SyslogUdpTransport::OnNewEvents() {
  boost::lock_guard<boost::mutex> lock(wake_mutex_);
  wake_.notify_all();
}

void SyslogUdpTransport::ControlThreadFunc() {
  LogThreadId("SyslogUdpTransport");
  // Seeds std::rand, which BackOff uses for its jitter.
  std::srand(static_cast<unsigned>(std::time(nullptr)));
  try {
    ControlLoop();
  } catch (const boost::thread_interrupted&) {
    LOG_TRACE(L"SysLogTransport Control thread interrupted.");
  } catch (const std::exception& e) {
    // An interruption ends the thread quietly; any other exception escaping the loop goes to
    // ReportToSystemLogAndTerminate.
    ReportToSystemLogAndTerminate((std::string("Syslog transport exception: ") + e.what()).c_str());
  }
}

void SyslogUdpTransport::ControlLoop() {
  // True once the host is resolved and a socket is open; clearing it forces a full Resolve on the
  // next pass.
  bool ready = false;
  for (;;) {
    boost::this_thread::interruption_point();
    if (!ready) {
      if (!Resolve()) {
        // This back-off has no jitter. With the default cap of 300 the sleeps go 0, 2, 6, 14, 30,
        // 62, 126, 254, then 300.
        boost::this_thread::sleep_for(boost::chrono::seconds(backoff_seconds_));
        const std::int64_t grown = 2LL * backoff_seconds_ + 2;
        backoff_seconds_ =
            grown >= backoff_cap_seconds_ ? backoff_cap_seconds_ : static_cast<std::int32_t>(grown);
        continue;
      }
      if (!OpenSocket()) {
        BackOff();
        continue;
      }
      // Starts the reconnect-period clock for this resolution.
      connected_ns_ = SteadyNowNs();
      ready = true;
      boost::this_thread::interruption_point();
    }
    if (SteadyNowNs() - connected_ns_ > ReconnectPeriodNs(reconnect_minutes_.load())) {
      ready = false;
      continue;
    }
    // False after a timeout or spurious wake; looping back rechecks interruption and the reconnect
    // age.
    if (!WaitForEvents()) continue;
    if (SendEvent()) continue;
    // A failed send moves to the next resolved address. The socket is reopened because that
    // address may be of the other family.
    ++address_index_;
    // Every address has failed, so the list is dropped and the loop resolves again after a
    // jittered back-off.
    if (address_index_ >= resolved_.size()) {
      resolved_.clear();
      address_index_ = 0;
      LOG_ERROR(L"Cannot send event to the destination. Will retry later.");
      BackOff();
      ready = false;
      continue;
    }
    destination_ = resolved_[address_index_];
    if (OpenSocket()) {
      connected_ns_ = SteadyNowNs();
    } else {
      BackOff();
      ready = false;
    }
  }
}

boost::asio::ip::udp::resolver::query SyslogUdpTransport::MakeResolverQuery() const {
  typedef boost::asio::ip::udp::resolver::query Query;
  const std::string port = std::to_string(options_.port);
  // Any other ip_version lets the resolver return both families. address_configured keeps only the
  // families that have an address configured on this host.
  switch (options_.ip_version) {
    case ConnectionOptions::kIpV4:
      return Query(boost::asio::ip::udp::v4(), options_.host_name, port, Query::address_configured);
    case ConnectionOptions::kIpV6:
      return Query(boost::asio::ip::udp::v6(), options_.host_name, port, Query::address_configured);
    default:
      return Query(options_.host_name, port, Query::address_configured);
  }
}

// Every failure, including an empty result, becomes false. On success the endpoint list starts
// over at its first address.
bool SyslogUdpTransport::Resolve() {
  try {
    boost::asio::ip::udp::resolver resolver(io_service_);
    const auto results = resolver.resolve(MakeResolverQuery());
    resolved_.clear();
    for (const auto& entry : results) resolved_.push_back(entry.endpoint());
    if (resolved_.empty()) throw std::runtime_error("resolve: no address");
    address_index_ = 0;
    destination_ = resolved_.front();
    // The address list is built only when debug logging is on.
    if (Logger::IsEnabled(Logger::kDebug)) {
      std::string addresses;
      for (const auto& endpoint : resolved_) {
        if (!addresses.empty()) addresses += ", ";
        addresses += endpoint.address().to_string();
      }
      LOG_DEBUG(L"Hostname " << options_.host_name << L" resolved to following address(es): " << addresses);
    }
    return true;
  } catch (const std::exception& e) {
    LOG_TRACE(L"Syslog transport exception: " << e.what());
    return false;
  }
}

// The socket is never connected: SendEvent passes destination_ on each send. Its family follows
// destination_, so an IPv6 endpoint gets an IPv6 socket. On failure socket_ is left null.
bool SyslogUdpTransport::OpenSocket() {
  if (socket_) {
    boost::system::error_code ignored;
    socket_->close(ignored);
    socket_.reset();
  }
  try {
    socket_.reset(new boost::asio::ip::udp::socket(io_service_));
    socket_->open(destination_.address().is_v4() ? boost::asio::ip::udp::v4() : boost::asio::ip::udp::v6());
    return true;
  } catch (const boost::system::system_error& e) {
    socket_.reset();
    LOG_ERROR_RL(L"Failed to open socket for connection: " << e.what());
    return false;
  }
}

bool SyslogUdpTransport::WaitForEvents() {
  boost::unique_lock<boost::mutex> lock(wake_mutex_);
  // Rechecks after waiting because the wake may be a timeout or spurious.
  if (!queue_->HasEvents()) wake_.wait_for(lock, kWaitPeriod);
  return queue_->HasEvents();
}

// Returns false only when the send throws. An empty queue, a dropped event and a sent event all
// count as handled, and ControlLoop stays on the current address.
bool SyslogUdpTransport::SendEvent() {
  Event::Ptr event = queue_->GetEvent();
  if (!event) {
    LOG_WARNG(L"SysLogTransport: Error, there is not any event in queue.");
    return true;
  }
  SyslogMessage message;
  try {
    event->Dump(L"Sending");
    event->ConvertToSyslogMsg(message);
  } catch (const std::exception& e) {
    // Every earlier event has left the queue already, so this one is acknowledged at once and never read
    // (nor counted) again.
    ++stats_->dropped;
    LOG_WARNG_RL(L"ERROR while converting event to syslog format: " << e.what() << L". Dropping event.");
    queue_->RemoveOldEvents(event->GetId());
    return true;
  }
  try {
    std::size_t formatted = 0;
    SendSyslogDatagram(*socket_, destination_, message, &formatted);
    if (formatted > kMaxSyslogDatagramBytes) {
      ++truncated_;
      LOG_WARNG_RL(L"Syslog message of " << formatted << L" bytes cut to " << kMaxSyslogDatagramBytes
                                         << L" bytes to fit one datagram (EventId=" << event->GetId()
                                         << L").");
    }
    stats_->AddSent(1);
    // Acknowledges the event by id, so it leaves the queue as soon as the socket takes it.
    queue_->RemoveOldEvents(event->GetId());
    // After the first success since a start or a failed send, the reconnect clock restarts, the
    // queue is rewound and the back-off drops to 0.
    if (!first_datagram_sent_) {
      connected_ns_ = SteadyNowNs();
      queue_->Rewind();
      backoff_seconds_ = 0;
      first_datagram_sent_ = true;
    }
    return true;
  } catch (const std::exception& e) {
    LOG_DEBUG(L"ERROR while sending event through syslog_udp: " << e.what()
                                                                << L". Try to reconfigure transport.");
    first_datagram_sent_ = false;
    // Rewinding lets unacknowledged events be read again from the next address.
    queue_->Rewind();
    return false;
  }
}

// Sleeps first and grows afterwards, so the first failure after a reset sleeps 0 s. The jitter
// subtracts up to d/2: d=14 gives 30 - rand()%8, so 23 to 30. From d=254 on, the result is at
// least 383 and clamps to the cap of 300.
void SyslogUdpTransport::BackOff() {
  boost::this_thread::sleep_for(boost::chrono::seconds(backoff_seconds_));
  const std::int32_t d = backoff_seconds_;
  const std::int64_t grown = 2LL * d + 2 - std::rand() % (d / 2 + 1);
  backoff_seconds_ = grown >= backoff_cap_seconds_ ? backoff_cap_seconds_ : static_cast<std::int32_t>(grown);
}
