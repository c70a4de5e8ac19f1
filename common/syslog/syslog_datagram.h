// One syslog message as one UDP datagram: the RFC 5424 form of the record, cut to the largest datagram the
// syslog UDP transport sends. Synchronous; the socket belongs to the caller and needs no connect or bind.
#pragma once

#include <boost/asio/ip/udp.hpp>
#include <cstddef>

#include "common/core/syslog_message.h"

// The largest datagram sent; a longer message is sent without its tail.
constexpr std::size_t kMaxSyslogDatagramBytes = 65427;

// Formats `message` and sends it to `destination` in one datagram. Returns the bytes sent and, through
// `formatted_size` when given, the size of the whole message before any cut. Throws
// boost::system::system_error ("send_to: ...") when the send fails.
std::size_t SendSyslogDatagram(boost::asio::ip::udp::socket& socket,
                               const boost::asio::ip::udp::endpoint& destination,
                               const SyslogMessage& message, std::size_t* formatted_size = nullptr);
