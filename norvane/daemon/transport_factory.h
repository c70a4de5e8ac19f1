// Where a destination gets its transport: the program registers one creator per value of [server] proto
// ("cfapi", "syslog", "syslog_udp"), and each data controller asks for the one its section names.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "common/core/event_stats.h"
#include "common/core/transport_base.h"
#include "norvane/daemon/update_helper_interface.h"

// What a transport is built from.
struct TransportParams {
  // The destination's statistics, shared with its queue and its data controller.
  std::shared_ptr<EventStats> stats;
  // The trusted-certificate directory ("cert" under the data directory).
  std::string certDir;
  // True only for the unnamed destination: its server API transport reports the configuration hash and
  // hands server configuration to the daemon.
  bool mainDestination = false;
  // The update logic's handler for the server API transport; empty while auto update is off.
  UpdateHandlerPtr updateHandler;
};

// Filled by the program before the daemon starts, then only read. Not locked.
class TransportFactory {
 public:
  // Builds an unconfigured, unstarted transport; throws what construction throws.
  typedef std::function<std::unique_ptr<TransportBase>(const TransportParams&)> Creator;

  // Replaces the creator of `proto`.
  void Register(const std::wstring& proto, Creator creator);
  bool Has(const std::wstring& proto) const;
  // Throws std::runtime_error when no creator is registered for `proto`.
  std::unique_ptr<TransportBase> Create(const std::wstring& proto, const TransportParams& params) const;

 private:
  std::map<std::wstring, Creator> creators_;
};
