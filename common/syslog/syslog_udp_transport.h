// The transport of a destination whose [server] proto is "syslog_udp": each queued event goes out as one UDP
// datagram holding one RFC 5424 message (cut at kMaxSyslogDatagramBytes), and leaves the queue as soon as
// the datagram is handed to the socket; nothing confirms its arrival. The control thread
// "SyslogUdpTransport" resolves the host itself, sends from an unconnected socket to one resolved address
// at a time, moves to the next address when a send fails, resolves again when the list is used up or the
// "reconnect" period has passed, and sleeps a growing, randomised back-off between failed attempts.
//
// Threads as SyslogTransport: the data controller calls Configure, Start, Stop, IsSameConfig, GetHostname
// and the destructor; the control thread does all resolving, sending and sleeping; collector threads call
// OnNewEvents through the queue.
#pragma once

#include <atomic>
#include <boost/asio/io_service.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/noncopyable.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/core/transport_base.h"
#include "common/transport/connection_options.h"

class SyslogUdpTransport : public TransportBase, private boost::noncopyable {
 public:
  static constexpr std::int32_t kPort = 514;

  // `backoff_cap_seconds` bounds the sleep between failed attempts.
  explicit SyslogUdpTransport(const std::shared_ptr<EventStats>& stats,
                              std::int32_t backoff_cap_seconds = 300);
  ~SyslogUdpTransport() override;

  std::wstring GetName() const override;
  // Warns once when the section sets "ssl": UDP carries no TLS.
  void Configure(const Config& config, const std::wstring& server_section) override;
  // Throws boost::thread_resource_error when the control thread cannot be created.
  void Start(EventQueue* queue) override;
  // Waits for a name resolution in progress to end.
  void Stop() override;
  bool IsSameConfig(const Config& config, const std::wstring& server_section) const override;
  std::string GetHostname() const override;

  // Messages sent cut at the datagram limit since construction.
  std::uint64_t GetTruncatedCount() const { return truncated_.load(); }

 private:
  void OnNewEvents();
  void ControlThreadFunc();
  void ControlLoop();
  bool Resolve();
  boost::asio::ip::udp::resolver::query MakeResolverQuery() const;
  bool OpenSocket();
  bool WaitForEvents();
  bool SendEvent();
  void BackOff();

  const std::int32_t backoff_cap_seconds_;
  std::unique_ptr<boost::thread> control_thread_;
  mutable boost::mutex config_mutex_;
  // Held by WaitForEvents from its check until its wait begins, and by OnNewEvents.
  boost::mutex wake_mutex_;
  boost::condition_variable wake_;
  EventQueue* queue_ = nullptr;
  // Guarded by config_mutex_; the reconnect minutes are also read by the control thread.
  ConnectionOptions options_;
  mutable std::atomic<std::int32_t> reconnect_minutes_{30};
  // Used by the control thread alone while it runs; by Stop after it ended.
  std::int32_t backoff_seconds_ = 0;
  boost::asio::io_service io_service_;
  std::unique_ptr<boost::asio::ip::udp::socket> socket_;
  boost::asio::ip::udp::endpoint destination_;
  std::vector<boost::asio::ip::udp::endpoint> resolved_;
  std::size_t address_index_ = 0;
  std::int64_t connected_ns_ = 0;
  bool first_datagram_sent_ = false;
  std::atomic<std::uint64_t> truncated_{0};
};
