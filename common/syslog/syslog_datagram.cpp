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
  const std::size_t size = std::min(buffer.size(), kMaxSyslogDatagramBytes);
  return socket.send_to(boost::asio::buffer(buffer.data(), size), destination);
}
