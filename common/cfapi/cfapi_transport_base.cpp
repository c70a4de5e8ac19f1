/*
 * Builds JSON ingestion batches from the event queue, posts them through the CurlConnection, and
 * reacts to the outcome by acknowledging, rewinding or giving up events and by tuning the batch
 * size, the per-batch event cap and the reconnection back-off. DoSendJob takes events with
 * GetEvent and hands the last one back with UngetLastEvent. On failure it returns all taken events
 * with Rewind. Events are acknowledged with RemoveOldEvents, either through OnEventsIngested,
 * which is bound as the connection's callback, or when an event is given up. Only the two
 * batch-size limits are atomic for readers on other threads; the cap, lone-event and back-off
 * fields belong to the control thread.
 */
#include "common/cfapi/cfapi_transport_base.h"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <sys/stat.h>

#include <algorithm>
#include <boost/bind/bind.hpp>
#include <boost/thread/lock_guard.hpp>
#include <boost/thread/thread.hpp>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <iomanip>
#include <sstream>
#include <stdexcept>

#include "common/storage/event_queue.h"
#include "common/utils/logger.h"

namespace {

// The body opens with this prefix and closes with "]}"; events are joined by commas in between.
const char kBatchPrefix[] = "{\"messages\":[";
constexpr std::size_t kBatchPrefixLength = sizeof(kBatchPrefix) - 1;
constexpr std::int64_t kWaitForEventsMs = 100;
constexpr std::int64_t kWaitStepMs = 20;
// An event that replies not from the API refuse while it travels alone is given up only once they have
// gone on for this long (protocol seconds) and this many times.
constexpr std::int64_t kLoneEventGiveUpSeconds = 600;
constexpr std::int32_t kLoneEventGiveUpAttempts = 4;

// The event's JSON text; false when the event has no JSON form.
bool RenderEvent(const Event& event, std::string& json) {
  // ConvertToJsonMsg leaves the document null for an event type with no JSON form, which is the
  // false case.
  rapidjson::Document document;
  event.ConvertToJsonMsg(document);
  if (document.IsNull()) return false;
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  document.Accept(writer);
  json.assign(buffer.GetString(), buffer.GetSize());
  return true;
}

}  // namespace

CFApiTransportBase::CFApiTransportBase(const std::shared_ptr<EventStats>& stats, const std::string& cert_dir,
                                       CFApiTiming timing)
    : TransportBase(stats), timing_(timing), cert_dir_(cert_dir) {}

CFApiTransportBase::~CFApiTransportBase() = default;

std::int64_t CFApiTransportBase::NowMs() {
  // Integer division by 10^6 truncates, so two calls within the same millisecond return the same
  // value.
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
             .count() /
         1000000;
}

void CFApiTransportBase::Configure(const Config& config, const std::wstring& server_section) {
  ConfigureOptions(ConnectionOptions(config, server_section, kPlainPort, kTlsPort, false));
}

void CFApiTransportBase::ConfigureOptions(const ConnectionOptions& options) {
  {
    boost::lock_guard<boost::mutex> lock(mutex_);
    options_ = options;
  }
  CreateConnection();
}

std::string CFApiTransportBase::PinFilePath() const {
  boost::lock_guard<boost::mutex> lock(mutex_);
  if (!options_.ssl) return std::string();
  // For host h this is cert_dir_/CertFileName(h).crt; without TLS the path is empty, so FileState
  // of it is empty too.
  return cert_dir_ + "/" + SSLVerifyContext::CertFileName(options_.host_name) + ".crt";
}

std::string CFApiTransportBase::FileState(const std::string& path) {
  if (path.empty()) return std::string();
  struct stat st;
  // lstat describes a symbolic link itself, not its target; a missing file yields "absent" plus
  // errno, so a missing file and a permission error give different states.
  if (lstat(path.c_str(), &st) != 0) return "absent " + std::to_string(errno);
  std::ostringstream state;
  // Replacing the file changes the inode, and rewriting it changes the size or the nanosecond
  // modification and change times.
  state << st.st_mode << ' ' << st.st_dev << ' ' << st.st_ino << ' ' << st.st_size << ' ' << st.st_mtim.tv_sec
        << '.' << st.st_mtim.tv_nsec << ' ' << st.st_ctim.tv_sec << '.' << st.st_ctim.tv_nsec;
  return state.str();
}

bool CFApiTransportBase::IsSameConfig(const Config& config, const std::wstring& server_section) const {
  ConnectionOptions fresh(config, server_section, kPlainPort, kTlsPort, false);
  boost::lock_guard<boost::mutex> lock(mutex_);
  // Copying the fresh reconnection minutes first makes a change of that value alone compare as
  // equal while taking effect at once; this is why options_ is mutable.
  options_.reconnect_minutes = fresh.reconnect_minutes;
  return fresh == options_;
}

std::string CFApiTransportBase::GetHostname() const {
  boost::lock_guard<boost::mutex> lock(mutex_);
  return options_.host_name;
}

void CFApiTransportBase::CreateConnection() {
  // The deprecation notice must be read from the old connection before it is destroyed below; an
  // empty text gets a generic message.
  if (connection_ && connection_->IsApiDeprecated()) {
    std::string text = connection_->GetDeprecationText();
    if (text.empty()) text = "This API will be removed in a future release. Please consider upgrading.";
    LOG_WARNG_RL(L"Use of deprecated API call was detected. " << Utf8ToWide(text));
  }
  // The old connection is destroyed before the new one is built, so at most one exists at a time.
  connection_.reset();
  ConnectionOptions options;
  {
    boost::lock_guard<boost::mutex> lock(mutex_);
    options = options_;
  }
  LOG_DEBUG(L"Host to connect: " << options.host_name.c_str() << L":" << options.port);
  // The callbacks are bound to this object, so the connection must not outlive the transport.
  connection_.reset(new CurlConnection(
      options, boost::bind(&CFApiTransportBase::GetAgentId, this),
      boost::bind(&CFApiTransportBase::OnConnectionStateChanged, this, boost::placeholders::_1),
      boost::bind(&CFApiTransportBase::OnEventsIngested, this, boost::placeholders::_1,
                  boost::placeholders::_2, boost::placeholders::_3),
      cert_dir_, SSLVerifyContext::RejectCallback(), timing_));
  std::wstring info = GetName();
  if (options.ssl) info += L"-ssl";
  info += L"://" + NarrowToWide(options.host_name) + L":" + std::to_wstring(options.port);
  SetConnectionInfo(info);
}

void CFApiTransportBase::OnConnectionStateChanged(CurlConnection::State state) {
  // connection_lost_ stays set until cleared elsewhere; the trace line appears once per
  // established connection.
  if (state != CurlConnection::kDisconnected) return;
  connection_lost_ = true;
  if (connection_established_) {
    connection_established_ = false;
    LOG_TRACE(L"Connection was lost");
  }
}

void CFApiTransportBase::OnEventsIngested(std::int64_t last_id, std::int64_t sent, std::int64_t ingested) {
  // Counted before the acknowledgement, so that whoever sees the events gone from the store also sees
  // them in the statistics.
  stats_->AddSent(static_cast<std::uint32_t>(ingested > 0 ? ingested : 0));
  // Example: sent 10, ingested 7 adds 7 sent and 3 dropped; a negative ingested count is clamped
  // to 0 sent.
  if (sent > ingested) stats_->dropped += static_cast<std::uint64_t>(sent - ingested);
  queue_->RemoveOldEvents(static_cast<EventId>(last_id));
}

Event::Ptr CFApiTransportBase::NextEvent(std::int64_t batch_start) {
  for (;;) {
    Event::Ptr event = queue_->GetEvent();
    // batch_start is fixed for the whole batch, so after 100 ms every call returns at once with
    // whatever is already queued, or null, which ends the loop in DoSendJob.
    if (event || NowMs() - batch_start >= kWaitForEventsMs) return event;
    boost::this_thread::sleep_for(boost::chrono::milliseconds(kWaitStepMs));
  }
}

void CFApiTransportBase::LogLimits(std::int64_t count, std::uint64_t running_size,
                                   std::int64_t elapsed) const {
  if (!Logger::IsEnabled(Logger::kDebug)) return;
  std::wostringstream kilobytes;
  kilobytes << std::setprecision(5) << static_cast<double>(running_size) / 1024.0;
  LOG_DEBUG(L"DoSendJob: Batch Limits exceeded:" << L" Events in batch = " << count
                                                 << L", Kilobytes in batch = " << kilobytes.str()
                                                 << L", Milliseconds = " << elapsed);
}

void CFApiTransportBase::DropFirstEvent(const Event::Ptr& event) {
  // Because the event is the first unacknowledged one, acknowledging up to its id removes only it.
  ++stats_->dropped;
  queue_->RemoveOldEvents(event->GetId());
}

void CFApiTransportBase::DoSendJob() {
  Event::Ptr event = queue_->GetEvent();
  if (!event) {
    LOG_DEBUG(L"DoSendJob [There is no any event in queue.]");
    return;
  }
  LOG_DEBG2(L"DoSendJob: Started..");

  // Measured from last_send_time_: a batch built 5 to 10 protocol seconds after the previous send
  // closes after the current event, while at 10 seconds or more the window restarts from now.
  const std::int64_t window_ms = 5 * timing_.secondMs;
  const std::int64_t new_window_ms = 10 * timing_.secondMs;
  const std::uint64_t current_size = current_batch_size_.load();
  const std::uint64_t max_size = max_batch_size_.load();
  std::string body;
  body.reserve(max_size);
  body = kBatchPrefix;
  // The 2 covers the closing "]}", and each event adds its JSON length plus one for a comma: a
  // 13-byte prefix and one 100-byte event count 116.
  std::uint64_t running = kBatchPrefixLength + 2;
  const std::int64_t batch_start = NowMs();
  std::int64_t count = 0;
  EventId last_id = 0;
  std::string json;

  // Every event taken from here on is either in the body, given up on purpose, or handed back: should
  // building the batch fail half-way (or the thread be interrupted), the queue is rewound, so that nothing
  // taken is later acknowledged without having been sent.
  try {
    while (event) {
      boost::this_thread::interruption_point();
      event->Dump(L"Packaging Event:");
      if (!RenderEvent(*event, json)) {
        LOG_ERROR(L"ConvertToJsonMsg was not overridden for this type of event!");
        if (count != 0) {
          // Sent with the next batch's start, where it can be given up alone.
          queue_->UngetLastEvent();
          break;
        }
        // Allowed only because count is 0: this is the oldest event taken, so acknowledging it
        // skips nothing unsent.
        DropFirstEvent(event);
        event = NextEvent(batch_start);
        continue;
      }
      const std::uint64_t size = json.size() + 1;
      running += size;
      const std::int64_t now = NowMs();
      const std::int64_t elapsed = now - last_send_time_;
      // current_size is the adaptive limit; max_size only decides whether a lone oversized first
      // event can still go.
      const bool over = running > current_size;
      bool close = false;
      if (!over) {
        if (elapsed >= new_window_ms) {
          last_send_time_ = now;
        } else if (elapsed >= window_ms) {
          LogLimits(count + 1, running, elapsed);
          close = true;
        }
      } else if (count == 0) {
        // A first event over the current size still goes alone if it stays under max_size, e.g.
        // 500000 bytes against a current 340650; above max_size it can never fit and is dropped.
        if (running < max_size) {
          LogLimits(1, running, elapsed);
          close = true;
        } else {
          running -= size;
          LOG_DEBUG(L"Dropping the event! The event is too large, JSON size is " << size << L" bytes.");
          DropFirstEvent(event);
          event = NextEvent(batch_start);
          continue;
        }
      } else {
        // The event that overflows a non-empty batch is handed back to open the next one, and its
        // size is taken off so the logged total matches the body.
        running -= size;
        LOG_DEBG2(L"Put back the last event!");
        queue_->UngetLastEvent();
        LogLimits(count, running, elapsed);
        break;
      }
      if (count != 0) body += ',';
      body += json;
      ++count;
      last_id = event->GetId();
      if (close) break;
      // event_cap_ is set by LimitBatchEvents and cleared by OnEventsThrough once the capped range
      // is through.
      if (event_cap_ != 0 && count >= event_cap_) {
        LogLimits(count, running, elapsed);
        break;
      }
      event = NextEvent(batch_start);
    }
  } catch (...) {
    // Rewind hands back every taken event, including those already in the body, before the
    // exception or interruption continues.
    queue_->Rewind();
    throw;
  }

  if (count == 0) {
    LOG_DEBUG(L"There is no any event in the batch. DoSendJob canceled.");
    return;
  }
  LOG_DEBUG(L"Sending " << count << L" event(s)...");
  body += "]}";
  last_send_time_ = NowMs();
  const std::int64_t sent_at = last_send_time_;
  const std::uint64_t body_length = body.size();
  std::int64_t code = 0;
  std::string reply_text;
  bool dropped = false;
  if (connection_->Ingest(static_cast<std::int64_t>(last_id), count, body, send_pause_, code, reply_text,
                          dropped)) {
    LOG_DEBG2(L"DoSendJob: Done!");
    IncreaseBatchSize(body_length);
    // After a failed pass, a delivered batch does not shrink the back-off.
    if (!pass_failed_) backoff_multiplier_ = 1;
    refusing_ = false;
    OnEventsThrough(last_id);
    return;
  }
  // Checked before the status code: a reply not from the API takes the lone-event path whatever
  // its code.
  const bool not_from_api = connection_->LastReplyNotFromApi();
  if (not_from_api) {
    dropped = OnReplyNotFromApi(last_id, count, sent_at);
  } else if (connection_->LastBatchRefused()) {
    LimitBatchEvents(last_id, count);
  } else if (dropped && count == 1) {
    // Rate-limited: a server that refuses every event would otherwise get one line per event.
    LOG_ERROR_RL(L"Giving up event " << last_id << L": the server refused it on its own (HTTP " << code
                                     << (reply_text.empty() ? L")." : L"): ") << Logger::Escaped(reply_text));
  }
  if (dropped) {
    LOG_WARNG_RL(L"DoSendJob: Unable to send batch! Dropping " << count << L" events.");
    OnEventsThrough(last_id);
  } else {
    queue_->Rewind();
  }
  if (not_from_api) {
    DecreaseBatchSize(body_length);
    BackOffForServerError();
    return;
  }
  // Thrown only after the events were rewound or given up, so the control loop's exception path
  // loses nothing.
  if (code == 403 || code == 404) {
    refusing_ = true;
    throw std::runtime_error("Unexpected response code: " + std::to_string(code) + " " + reply_text);
  }
  if (code == 413) {
    // 98 kB is kMinBatchSize, 100352 bytes; both limits drop to it, so IncreaseBatchSize cannot
    // grow beyond it afterwards.
    LOG_TRACE(L"Reducing ingestion batch max size to " << 98 << L" kB.");
    max_batch_size_ = kMinBatchSize;
    if (current_batch_size_.load() > kMinBatchSize) current_batch_size_ = kMinBatchSize;
  } else if (code == 0) {
    DecreaseBatchSize(body_length);
    // A code of 0 sets the multiplier to 10..15 outright, replacing even a larger value, unlike
    // BackOffForServerError.
    backoff_multiplier_ = 10 + (std::rand() % 6);
  } else if (code >= 500 && code != 503) {
    DecreaseBatchSize(body_length);
    BackOffForServerError();
  } else if (code > 400 && code < 500) {
    refusing_ = true;
  }
}

void CFApiTransportBase::BackOffForServerError() {
  // The multiplier has doubled with each reconnection since the failures began; a status report in
  // between does not reset it while refusing_ is set.
  backoff_multiplier_ = std::max<std::int64_t>(backoff_multiplier_, 10 + (std::rand() % 6));
  refusing_ = true;
}

void CFApiTransportBase::BackOffForFailedPass() {
  backoff_multiplier_ = std::max<std::int64_t>(backoff_multiplier_, 10 + (std::rand() % 6));
  pass_failed_ = true;
}

void CFApiTransportBase::LimitBatchEvents(EventId last_id, std::int64_t count) {
  // Example: a refused batch of 10 caps later batches at 3, then at 1 if those are refused too; a
  // count of 2 already gives 1.
  const std::int64_t cap = std::max<std::int64_t>(1, count / 3);
  // Logged when a cap starts, tightens or ends earlier than before; the cap and its end id are
  // replaced in every case.
  if (event_cap_ == 0 || cap < event_cap_ || last_id < cap_until_id_) {
    LOG_TRACE(L"Limiting ingestion batches to " << cap << L" event(s) until event " << last_id
                                                << L" is through.");
  }
  event_cap_ = cap;
  cap_until_id_ = last_id;
}

bool CFApiTransportBase::OnReplyNotFromApi(EventId last_id, std::int64_t count, std::int64_t sent_at) {
  LimitBatchEvents(last_id, count);
  if (count > 1) return false;
  // The batch is down to one event. Each attempt follows a reconnection whose status report the API
  // answered, so the server is there and refuses this event; it is given up only after minutes, so that
  // a proxy's page that lasts a while costs nothing.
  if (lone_attempts_ == 0 || lone_id_ != last_id) {
    lone_id_ = last_id;
    lone_since_ = sent_at;
    lone_attempts_ = 0;
  }
  ++lone_attempts_;
  const std::int64_t failing_ms = sent_at - lone_since_;
  // Both limits are needed: attempts at 0, 200, 400 and 600 seconds give the event up on the
  // fourth, while four attempts within a minute do not.
  if (lone_attempts_ < kLoneEventGiveUpAttempts || failing_ms < kLoneEventGiveUpSeconds * timing_.secondMs) {
    return false;
  }
  LOG_ERROR(
      L"Giving up event " << last_id << L": " << lone_attempts_
                          << L" ingestion requests holding it alone drew replies not from the server API"
                          << L" over " << failing_ms / timing_.secondMs << L" seconds.");
  lone_attempts_ = 0;
  // One sent and zero ingested counts the event as dropped and acknowledges it by the same path as
  // a server reply.
  OnEventsIngested(static_cast<std::int64_t>(last_id), 1, 0);
  return true;
}

void CFApiTransportBase::OnEventsThrough(EventId last_id) {
  // A delivery reaching the lone event ends its count, so a later refusal of that id starts
  // afresh.
  if (lone_attempts_ != 0 && last_id >= lone_id_) lone_attempts_ = 0;
  if (event_cap_ == 0 || last_id < cap_until_id_) return;
  event_cap_ = 0;
  LOG_TRACE(L"Batches are no longer limited in events.");
}

void CFApiTransportBase::DecreaseBatchSize(std::uint64_t bytes) {
  growth_counter_ = 0;
  // A third of the failed body, never below 100352: a 600000-byte body gives 200000, and a
  // 240000-byte body gives 100352.
  const std::uint64_t size = std::max<std::uint64_t>(bytes / 3, kMinBatchSize);
  if (size == current_batch_size_.load()) return;
  LOG_TRACE(L"Decreasing events ingestion batch size to " << size);
  current_batch_size_ = size;
}

void CFApiTransportBase::IncreaseBatchSize(std::uint64_t bytes) {
  const std::uint64_t current = current_batch_size_.load();
  if (current == max_batch_size_.load()) return;
  // A batch under half the limit shows nothing about larger ones fitting, so it only undoes
  // earlier progress.
  if (bytes < current / 2) {
    if (growth_counter_ > 0) --growth_counter_;
    return;
  }
  // The seventh qualifying delivery grows the limit by half, e.g. 340650 to 510975, capped at
  // max_batch_size_; a decrease resets the count.
  if (++growth_counter_ <= 6) return;
  growth_counter_ = 0;
  const std::uint64_t size = std::min<std::uint64_t>(current + current / 2, max_batch_size_.load());
  LOG_TRACE(L"Increasing events ingestion batch size to " << size);
  current_batch_size_ = size;
}
