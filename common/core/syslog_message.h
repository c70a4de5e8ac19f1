// One event as it travels to a syslog receiver: the record that an event class fills and a syslog transport
// writes as one RFC 5424 message (or as the bare message text when marked raw). A plain value record; the
// transport creates it with the initial values below before the event fills it.
#pragma once

#include <boost/date_time/posix_time/ptime.hpp>
#include <string>
#include <utility>
#include <vector>

struct SyslogMessage {
  int facility = 23;  // local7
  int severity = 7;   // debug
  // Written as UTC without conversion; not-a-date-time when unknown.
  boost::posix_time::ptime timestamp;
  std::string hostname;  // UTF-8 expected
  std::string app_name;
  std::string procid;
  std::string msgid;
  std::string message;  // UTF-8 expected
  // The parameters of the one structured-data element, in the order they were added; names may repeat.
  std::vector<std::pair<std::string, std::string>> structured_data;
  // Write the message text alone, without header.
  bool raw = false;
};
