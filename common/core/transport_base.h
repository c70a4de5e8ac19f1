// The interface of every transport, which takes the events of one destination out of its queue and
// delivers them. Created, configured, started, replaced and stopped by the destination's data controller,
// one call at a time; everything else a transport does happens on its own thread.
//
// Contract with the queue: Start installs a new-events callback with EventQueue::SetNewEventsCallback;
// Stop ends the transport's thread and clears that callback with EventQueue::ResetNewEventsCallback before
// it returns, so no collector calls into a stopped or destroyed transport. A transport never deletes the
// queue; the data controller owns it and outlives the transport.
#pragma once

#include <boost/noncopyable.hpp>
#include <boost/thread/mutex.hpp>
#include <memory>
#include <string>

#include "common/core/event_stats.h"

class Config;
class EventQueue;

class TransportBase {
 public:
  explicit TransportBase(const std::shared_ptr<EventStats>& stats);
  virtual ~TransportBase() = default;

  // The value of [server] proto that selects the transport: "cfapi", "syslog", "syslog_udp".
  virtual std::wstring GetName() const = 0;
  virtual void Configure(const Config& config, const std::wstring& server_section) = 0;
  // `queue` must outlive the transport.
  virtual void Start(EventQueue* queue) = 0;
  virtual void Stop() = 0;
  // True when the configuration leaves this transport's settings unchanged.
  virtual bool IsSameConfig(const Config& config, const std::wstring& server_section) const;
  virtual std::string GetHostname() const;

  void SetConnectionInfo(const std::wstring& info);
  // Where the transport sends to, for the status block; empty before Configure.
  std::wstring GetConnectionInfo() const;

 protected:
  std::shared_ptr<EventStats> stats_;

 private:
  mutable boost::mutex mutex_;
  std::wstring connection_info_;  // guarded by mutex_
};
