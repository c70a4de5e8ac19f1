// The records that the HTTP transport's control thread exchanges with the server API client, and the time
// scale of the transport's protocol intervals.
#pragma once

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <cstdint>
#include <functional>
#include <string>

// The status report's request.
struct AgentStatus {
  boost::posix_time::ptime statsTime;  // not-a-date-time until filled
  std::uint64_t sentEvents = 0;
  std::uint64_t droppedEvents = 0;
  double eventRate = 0;  // events per second
  bool includeConfig = false;
  std::string packageType;
  std::string configHash;
};

// What the server answered to a status report.
struct StatusReply {
  bool newAgentId = false;  // the hint "reuid"
  std::string availableVersion;
  bool forced = false;
  std::string configHash;
  std::string config;
};

// The package information of an offered agent version.
struct UpdateInfo {
  std::int32_t verMajor = 0;
  std::int32_t verMinor = 0;
  std::int32_t verRevision = 0;
  std::int32_t verBuildNumber = 0;
  std::string fileName;
  std::string downloadPath;
};

// The length of one protocol second in milliseconds. Every interval of the server conversation (batch
// window, "Retry-After", status period, reconnection back-off, forced reconnection, the grace period of a
// batch in flight when the transport stops) is counted in these seconds. Production uses 1000; tests shrink
// it to run the protocol faster.
struct CFApiTiming {
  std::int64_t secondMs = 1000;
  // The status period in milliseconds, asked at each pass of the control loop while connected; empty
  // (production): 30 protocol seconds. Lets a test decide when a connection has lasted a status period,
  // however long its requests take.
  std::function<std::int64_t()> statusPeriodMs;
};
