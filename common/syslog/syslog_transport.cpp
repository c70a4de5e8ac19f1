/*
 * Runs one syslog transport on a single control thread. Configure stores the connection options,
 * and Start hooks the event queue and starts ControlThreadFunc. ControlLoop then keeps checking
 * the connection state under wake_mutex_ and creates a connection, forces a periodic reconnection
 * or sends the next queued event. The connection reports back through OnConnectionStateChanged,
 * which records the connect time, rewinds the queue and resets the backoff, and through
 * OnEventsWritten, which counts and removes acknowledged events. New events and state changes wake
 * the loop, which otherwise waits at most 15 s. Stop joins the thread before it drops the
 * connection and unhooks the queue.
 */
#include "common/syslog/syslog_transport.h"

#include <boost/thread/lock_guard.hpp>
#include <boost/thread/locks.hpp>
#include <boost/thread/thread_only.hpp>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <limits>

#include "common/core/config.h"
#include "common/core/syslog_message.h"
#include "common/storage/event_queue.h"
#include "common/utils/logger.h"
#include "common/utils/system_log.h"
#include "common/utils/text_conv.h"

namespace {

// 15,000,000 µs is 15 s. This bounds how late the loop notices a reconnection deadline when
// nothing else wakes it.
const boost::chrono::microseconds kWaitPeriod(15000000);
// The pause before trying again after the connection itself could not be built.
const boost::chrono::seconds kCreateRetry(5);

std::int64_t SteadyNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The reconnection period in nanoseconds, saturated where minutes overflow a signed 64-bit count.
std::int64_t ReconnectPeriodNs(std::int32_t minutes) {
  constexpr std::int64_t kNsPerMinute = 60000000000LL;
  if (minutes <= 0) return 0;
  if (minutes > std::numeric_limits<std::int64_t>::max() / kNsPerMinute) {
    return std::numeric_limits<std::int64_t>::max();
  }
  return static_cast<std::int64_t>(minutes) * kNsPerMinute;
}

}  // namespace

SyslogTransport::SyslogTransport(const std::shared_ptr<EventStats>& stats,
                                 const boost::filesystem::path& cert_dir, SyslogTimeouts timeouts)
    : TransportBase(stats), cert_dir_(cert_dir), timeouts_(timeouts) {}

SyslogTransport::~SyslogTransport() { Stop(); }

std::wstring SyslogTransport::GetName() const { return L"syslog"; }

void SyslogTransport::Configure(const Config& config, const std::wstring& server_section) {
  boost::lock_guard<boost::mutex> lock(config_mutex_);
  options_ = ConnectionOptions(config, server_section, kPlainPort, kTlsPort, false);
  // Kept apart from options_ in an atomic, so that ControlLoop reads it under wake_mutex_ without
  // taking config_mutex_.
  reconnect_minutes_ = options_.reconnect_minutes;
  SetConnectionInfo(GetName() + (options_.ssl ? L"-ssl" : L"") + L"://" + Utf8ToWide(options_.host_name) +
                    L":" + std::to_wstring(options_.port));
}

void SyslogTransport::Start(EventQueue* queue) {
  boost::lock_guard<boost::mutex> lock(config_mutex_);
  if (control_thread_) {
    // Started twice without a Stop: one control thread per transport.
    control_thread_->interrupt();
    control_thread_->join();
    control_thread_.reset();
  }
  queue_ = queue;
  // From here on, new events wake ControlLoop through OnNewEvents.
  queue_->SetNewEventsCallback([this] { OnNewEvents(); });
  // Each Start begins with no backoff delay before the first connection.
  backoff_seconds_ = 0;
  control_thread_.reset(new boost::thread(&SyslogTransport::ControlThreadFunc, this));
}

void SyslogTransport::Stop() {
  boost::lock_guard<boost::mutex> lock(config_mutex_);
  LOG_TRACE(L"SysLogTransport Stop requested. Interrupting control thread...");
  if (control_thread_) {
    control_thread_->interrupt();
    control_thread_->join();
    control_thread_.reset();
  }
  LOG_TRACE(L"Destroying syslog connection...");
  // Its reports that arrive meanwhile still reach the queue.
  connection_.reset();
  // Cleared options make IsSameConfig answer false until Configure runs again.
  options_ = ConnectionOptions();
  if (queue_ != nullptr) {
    queue_->ResetNewEventsCallback();
    queue_ = nullptr;
  }
  LOG_TRACE(L"Syslog connection destroyed.");
}

bool SyslogTransport::IsSameConfig(const Config& config, const std::wstring& server_section) const {
  boost::lock_guard<boost::mutex> lock(config_mutex_);
  // A transport that was never configured, or was stopped, never counts as the same.
  if (options_.host_name.empty() || options_.port == 0) return false;
  ConnectionOptions fresh(config, server_section, kPlainPort, kTlsPort, false);
  const std::int32_t reconnect = fresh.reconnect_minutes;
  // The reconnect period is left out of the comparison. A change to it alone is applied to the
  // running loop through reconnect_minutes_, with no restart.
  fresh.reconnect_minutes = options_.reconnect_minutes;
  if (fresh != options_) return false;
  reconnect_minutes_ = reconnect;
  return true;
}

std::string SyslogTransport::GetHostname() const {
  boost::lock_guard<boost::mutex> lock(config_mutex_);
  return options_.host_name;
}

void SyslogTransport::OnNewEvents() {
  boost::lock_guard<boost::mutex> lock(wake_mutex_);
  wake_.notify_all();
}

// Called through the callback that CreateConnection hands to the connection. The connect time
// recorded here is what ControlLoop measures the reconnection period from.
void SyslogTransport::OnConnectionStateChanged(SyslogConnection::State state) {
  boost::lock_guard<boost::mutex> lock(wake_mutex_);
  switch (state) {
    case SyslogConnection::CONNECTED:
      connected_ns_ = SteadyNowNs();
      queue_->Rewind();
      // The backoff only resets after a connection succeeds, so repeated failures keep growing the
      // delay.
      backoff_seconds_ = 0;
      break;
    case SyslogConnection::READYTOSEND:
    case SyslogConnection::DISCONNECTED:
      wake_.notify_all();
      break;
    default:
      break;
  }
}

void SyslogTransport::OnEventsWritten(EventId last, std::uint32_t count) {
  // Counted before the acknowledgement: whoever sees the events gone from the store sees them counted.
  stats_->AddSent(count);
  queue_->RemoveOldEvents(last);
}

void SyslogTransport::ControlThreadFunc() {
  LogThreadId("SyslogTransport");
  // Seeds std::rand, which CreateConnection uses to jitter its backoff delay.
  std::srand(static_cast<unsigned>(std::time(nullptr)));
  try {
    ControlLoop();
  } catch (const boost::thread_interrupted&) {
    LOG_TRACE(L"SysLogTransport Control thread interrupted.");
  } catch (const std::exception& e) {
    // Any other exception ends the process after being reported, rather than leaving the transport
    // without a control thread.
    ReportToSystemLogAndTerminate((std::string("Syslog transport exception: ") + e.what()).c_str());
  }
}

void SyslogTransport::ControlLoop() {
  enum Action { kNone, kCreate, kReconnect, kSend };
  bool forced_reconnection = false;
  for (;;) {
    // Lets Stop end the loop here as well as inside the wait and the retry sleep.
    boost::this_thread::interruption_point();
    Action action = kNone;
    {
      boost::unique_lock<boost::mutex> lock(wake_mutex_);
      const SyslogConnection::State state =
          connection_ ? connection_->GetState() : SyslogConnection::DISCONNECTED;
      const bool up = state == SyslogConnection::READYTOSEND || state == SyslogConnection::SENDING;
      if (state == SyslogConnection::DISCONNECTED) {
        action = kCreate;
        // A fresh connection may be forced to reconnect once again after its own period.
        forced_reconnection = false;
      } else if (up && SteadyNowNs() - connected_ns_ > ReconnectPeriodNs(reconnect_minutes_.load())) {
        if (!forced_reconnection) {
          action = kReconnect;
          forced_reconnection = true;
        }
      } else if (state == SyslogConnection::READYTOSEND && queue_->HasEvents()) {
        action = kSend;
      }
      // The loop only waits when there is nothing to do. The chosen action runs after the lock is
      // released, because the connection's callbacks take wake_mutex_.
      if (action == kNone) wake_.wait_for(lock, kWaitPeriod);
    }
    switch (action) {
      case kSend:
        SendNextEvent();
        break;
      case kReconnect:
        LOG_DEBUG(L"Reconnecting");
        connection_->Disconnect();
        break;
      case kCreate:
        CreateConnection();
        break;
      case kNone:
        break;
    }
  }
}

void SyslogTransport::CreateConnection() {
  std::unique_ptr<SyslogConnection> next;
  try {
    next.reset(new SyslogConnection(
        options_, cert_dir_, [this](SyslogConnection::State state) { OnConnectionStateChanged(state); },
        [this](EventId last, std::uint32_t count) { OnEventsWritten(last, count); }, timeouts_));
  } catch (const std::exception& e) {
    // Its event loop could not be made (the process out of descriptors, say): tried again after a pause
    // that a stop cuts short.
    LOG_ERROR_RL(L"Cannot create the syslog connection: " << e.what() << L". Trying again in "
                                                          << kCreateRetry.count() << L" s.");
    // The pause comes before returning, so the loop does not retry at once while connection_ stays
    // disconnected.
    boost::this_thread::sleep_for(kCreateRetry);
    return;
  }
  // The new connection is installed first and only then is the old one destroyed.
  connection_.swap(next);
  next.reset();
  const std::int32_t d = backoff_seconds_.load();
  // The delay is d minus up to half of d, and the next d is 2d + 2 up to the cap. From 0 this
  // gives delays 0, then 1 to 2, then 3 to 6, then 7 to 14, with d going 2, 6, 14, 30 and so on.
  // The growth is computed in 64 bits so that doubling cannot overflow.
  const std::int32_t delay = d - static_cast<std::int32_t>(std::rand() % (d / 2 + 1));
  const std::int64_t grown = 2LL * d + 2;
  backoff_seconds_ = grown >= timeouts_.backoff_cap_seconds ? timeouts_.backoff_cap_seconds
                                                            : static_cast<std::int32_t>(grown);
  connection_->Start(delay);
}

void SyslogTransport::SendNextEvent() {
  // ControlLoop only chose kSend after HasEvents, so an empty result here is only logged.
  Event::Ptr event = queue_->GetEvent();
  if (!event) {
    LOG_WARNG(L"SysLogTransport: Error, there is not any event in queue.");
    return;
  }
  try {
    event->Dump(L"Sending");
    SyslogMessage message;
    event->ConvertToSyslogMsg(message);
    connection_->Send(event->GetId(), message);
  } catch (const std::exception& e) {
    // Counted once, however often a rewind reads it again, and acknowledged in order with the messages
    // around it, so that it is not converted again after every reconnection.
    if (event->GetId() > last_dropped_id_) {
      last_dropped_id_ = event->GetId();
      ++stats_->dropped;
      LOG_WARNG_RL(L"ERROR while converting event to syslog format: " << e.what() << L". Dropping event.");
    }
    // The dropped event still takes its turn in acknowledgement order, so OnEventsWritten can
    // remove it with the messages around it.
    connection_->SendDropped(event->GetId());
  }
}
