#include "common/syslog/syslog_datagram.h"

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/asio/streambuf.hpp>
#include <ostream>

#include "common/syslog/syslog_format.h"

std::size_t SendSyslogDatagram(boost::asio::ip::udp::socket& socket,
                               const boost::asio::ip::udp::endpoint& destination,
                               const SyslogMessage& message, std::size_t* formatted_size) {
  boost::asio::streambuf buffer;
  buffer.prepare(128);
  std::ostream out(&buffer);
  WriteSyslogMessage(out, message);
  if (formatted_size != nullptr) *formatted_size = buffer.size();
  std::size_t size = std::min(buffer.size(), kMaxSyslogDatagramBytes);
  if (size < buffer.size()) {
    // The cut keeps whole characters, so that the datagram stays UTF-8: it moves back to the lead byte of a
    // character that it would split.
    const auto* bytes = static_cast<const unsigned char*>(buffer.data().data());
    std::size_t lead = size;
    while (lead > 0 && size - lead < 3 && (bytes[lead] & 0xC0) == 0x80) --lead;
    if ((bytes[lead] & 0xC0) != 0x80) size = lead;
  }
  return socket.send_to(boost::asio::buffer(buffer.data(), size), destination);
}
