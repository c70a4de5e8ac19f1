// The transport of a destination whose [server] proto is "syslog": it takes the destination's events one
// at a time from its queue, lets each fill a SyslogMessage and hands it to a SyslogConnection, which writes
// it as an RFC 5424 message over TCP, or over TLS when "ssl" is on. Events leave the queue only through the
// connection's reports of what it wrote; every new connection rewinds the queue, so that whatever was not
// reported written is sent again. One connection at a time, kept by the control thread "SyslogTransport",
// created after a randomised, growing delay and replaced once the "reconnect" period has passed.
//
// Threads: the data controller calls Configure, Start, Stop, IsSameConfig, GetHostname and the destructor
// (serialised by the configuration mutex); the control thread runs the loop; the connection's thread makes
// the state and written reports; collector threads call OnNewEvents through the queue.
#pragma once

#include <atomic>
#include <boost/filesystem/path.hpp>
#include <boost/noncopyable.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>
#include <cstdint>
#include <memory>
#include <string>

#include "common/core/transport_base.h"
#include "common/syslog/syslog_connection.h"
#include "common/transport/connection_options.h"

class SyslogTransport : public TransportBase, private boost::noncopyable {
 public:
  static constexpr std::int32_t kPlainPort = 514;
  static constexpr std::int32_t kTlsPort = 6514;

  // `cert_dir` is the trust store of TLS connections (pinned server certificates).
  SyslogTransport(const std::shared_ptr<EventStats>& stats, const boost::filesystem::path& cert_dir,
                  SyslogTimeouts timeouts = SyslogTimeouts());
  ~SyslogTransport() override;

  std::wstring GetName() const override;
  void Configure(const Config& config, const std::wstring& server_section) override;
  // Throws boost::thread_resource_error when the control thread cannot be created.
  void Start(EventQueue* queue) override;
  // Ends the control thread and the connection; returns within the connection's disconnect grace even when
  // the receiver has stopped reading.
  void Stop() override;
  bool IsSameConfig(const Config& config, const std::wstring& server_section) const override;
  std::string GetHostname() const override;

 private:
  void OnNewEvents();
  void OnConnectionStateChanged(SyslogConnection::State state);
  void OnEventsWritten(EventId last, std::uint32_t count);
  void ControlThreadFunc();
  void ControlLoop();
  void CreateConnection();
  void SendNextEvent();

  const boost::filesystem::path cert_dir_;
  const SyslogTimeouts timeouts_;
  std::unique_ptr<boost::thread> control_thread_;
  mutable boost::mutex config_mutex_;
  // Held by the control thread from its decision until its wait begins, and by the callbacks that wake it.
  boost::mutex wake_mutex_;
  boost::condition_variable wake_;
  // Replaced and deleted by the control thread while it runs, by Stop after it ended.
  std::unique_ptr<SyslogConnection> connection_;
  EventQueue* queue_ = nullptr;
  std::atomic<std::int32_t> backoff_seconds_{0};
  // Guarded by config_mutex_; the reconnect minutes are also read by the control thread.
  ConnectionOptions options_;
  mutable std::atomic<std::int32_t> reconnect_minutes_{30};
  std::int64_t connected_ns_ = 0;  // guarded by wake_mutex_
  // The highest event id counted as dropped, so that an event read again after a rewind counts once.
  EventId last_dropped_id_ = 0;  // control thread only
};
