// The RFC 5424 writer of SyslogMessage: one record becomes the bytes of one message ended by a line feed
// (non-transparent framing, no octet count). Header fields are cut to their RFC 5424 lengths and reduced to
// printable US-ASCII; structured-data names and values are escaped; line feeds inside the message text and
// inside parameter values are written as "#012", so that no event text can end the frame early or forge a
// message of its own. Stateless; safe to call from any thread.
#pragma once

#include <cstddef>
#include <ostream>
#include <string>

#include "common/core/syslog_message.h"

// The SD-ID of the one structured-data element.
extern const char kSyslogSdId[];
// What a line feed inside the message text or a parameter value is written as.
extern const char kSyslogEscapedLineFeed[];

// Writes exactly one message, ended by one line feed, and returns `out`. Throws nothing of its own; a
// failing stream fails as the stream does. Facility and severity outside their RFC 5424 ranges (0 to 23,
// 0 to 7) are written as the record's initial values, local7 and debug.
std::ostream& WriteSyslogMessage(std::ostream& out, const SyslogMessage& message);

// Writes one header field with its leading blank: " -" when the first `limit` bytes are empty, else a
// blank and those bytes, each byte outside 0x21 to 0x7E written as "_".
std::ostream& SanitizeSyslogHeaderField(std::ostream& out, const std::string& field, std::size_t limit);

inline std::ostream& operator<<(std::ostream& out, const SyslogMessage& message) {
  return WriteSyslogMessage(out, message);
}
