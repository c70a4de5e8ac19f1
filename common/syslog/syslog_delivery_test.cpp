// Syslog messages as receivers see them: a loopback TCP and UDP receiver that reads every frame with a strict
// RFC 5424 reader, and a real syslog daemon (rsyslogd) that parses the fields itself.
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <boost/asio/buffers_iterator.hpp>
#include <boost/asio/ip/basic_resolver_results.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "common/syslog/async_socket.h"
#include "common/syslog/syslog_datagram.h"
#include "common/syslog/syslog_format.h"
#include "common/syslog/testing/rfc5424_reader.h"
#include "common/syslog/testing/rsyslogd.h"
#include "common/utils/testing/temp_dir.h"

namespace {

using boost::asio::ip::tcp;
using boost::asio::ip::udp;
using testing_util::Rfc5424Message;
using testing_util::Rsyslogd;

typedef std::vector<std::pair<std::string, std::string>> Params;

// A record and the fields a receiver must read back from it.
struct Delivery {
  SyslogMessage record;
  Rfc5424Message expected;
};

std::vector<Delivery> Deliveries() {
  std::vector<Delivery> deliveries(3);

  // Event text that tries to end the frame and forge a message of its own, and values that try to end
  // the parameter or the element early.
  SyslogMessage& hostile = deliveries[0].record;
  hostile.facility = 1;
  hostile.severity = 6;
  hostile.timestamp = boost::posix_time::time_from_string("2024-03-05 07:08:09.000120");
  hostile.hostname = "h\xC3\xA9st";
  hostile.app_name = "my app";
  hostile.procid = "1234";
  hostile.structured_data = {{"filepath", "/var/log/a]b"},
                             {"quote", "say \"hi\" \\ back"},
                             {"", "skipped"},
                             {"multi", "x\ny"},
                             {"text", "caf\xC3\xA9 [ok]"}};
  hostile.message = "first line\n<0>1 2024-01-01T00:00:00Z evil forged - - - injected\nthird";
  Rfc5424Message& e0 = deliveries[0].expected;
  e0.pri = 14;
  e0.timestamp = "2024-03-05T07:08:09.000120Z";
  e0.hostname = "h__st";
  e0.app_name = "my_app";
  e0.procid = "1234";
  e0.msgid = "-";
  e0.sd_id = "norvane@5287";
  e0.params = {{"filepath", "/var/log/a]b"},
               {"quote", "say \"hi\" \\ back"},
               {"multi", "x#012y"},
               {"text", "caf\xC3\xA9 [ok]"}};
  e0.has_bom = true;
  e0.msg = "first line#012<0>1 2024-01-01T00:00:00Z evil forged - - - injected#012third";

  Rfc5424Message& e1 = deliveries[1].expected;  // a record left at its initial values
  e1.pri = 191;
  e1.timestamp = e1.hostname = e1.app_name = e1.procid = e1.msgid = "-";

  SyslogMessage& plain = deliveries[2].record;
  plain.facility = 3;
  plain.severity = 4;
  plain.timestamp = boost::posix_time::time_from_string("2023-11-30 23:59:59");
  plain.hostname = std::string(100, 'h');
  plain.app_name = "norvane";
  plain.msgid = "ID47";
  plain.message = "plain text";
  Rfc5424Message& e2 = deliveries[2].expected;
  e2.pri = 28;
  e2.timestamp = "2023-11-30T23:59:59Z";
  e2.hostname = std::string(100, 'h');
  e2.app_name = "norvane";
  e2.procid = "-";
  e2.msgid = "ID47";
  e2.has_bom = true;
  e2.msg = "plain text";
  return deliveries;
}

void ExpectFrame(const Rfc5424Message& expected, const std::string& frame) {
  Rfc5424Message got;
  std::string error;
  ASSERT_TRUE(testing_util::ReadRfc5424(frame, got, error)) << error;
  EXPECT_EQ(expected.pri, got.pri);
  EXPECT_EQ(expected.timestamp, got.timestamp);
  EXPECT_EQ(expected.hostname, got.hostname);
  EXPECT_EQ(expected.app_name, got.app_name);
  EXPECT_EQ(expected.procid, got.procid);
  EXPECT_EQ(expected.msgid, got.msgid);
  EXPECT_EQ(expected.sd_id, got.sd_id);
  EXPECT_EQ(expected.params, got.params);
  EXPECT_EQ(expected.has_bom, got.has_bom);
  EXPECT_EQ(expected.msg, got.msg);
}

std::vector<std::string> SplitFrames(const std::string& stream) {
  std::vector<std::string> frames;
  std::size_t start = 0;
  for (std::size_t end; (end = stream.find('\n', start)) != std::string::npos; start = end + 1) {
    frames.push_back(stream.substr(start, end - start));
  }
  EXPECT_EQ(start, stream.size()) << "bytes after the last frame";
  return frames;
}

void RunUntil(boost::asio::io_service& io, const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!done()) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "timed out";
    io.restart();
    io.run_one_for(std::chrono::milliseconds(50));
  }
}

// Writes every message through the socket in one buffer and shuts down the sending side.
void SendOverTcp(boost::asio::io_service& io, const tcp::endpoint& receiver,
                 const std::vector<Delivery>& deliveries) {
  AsyncTCPSocket socket(io);
  boost::asio::streambuf buffer;
  std::ostream out(&buffer);
  for (const Delivery& d : deliveries) out << d.record;
  bool connected = false, written = false;
  socket.AsyncConnect(boost::asio::ip::basic_resolver_results<tcp>::create(receiver, "receiver", "514"),
                      [&](const boost::system::error_code& error, AsyncSocket::ResolverIterator) {
                        ASSERT_FALSE(error) << error.message();
                        connected = true;
                        socket.AsyncWrite(buffer, [&](const boost::system::error_code& error, std::size_t) {
                          ASSERT_FALSE(error) << error.message();
                          written = true;
                        });
                      });
  RunUntil(io, [&] { return connected && written; });
  EXPECT_FALSE(socket.Shutdown());
}

TEST(SyslogDeliveryTest, TcpReceiverReadsEachRecordAsOneValidFrame) {
  boost::asio::io_service io;
  tcp::acceptor acceptor(io, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
  tcp::socket peer(io);
  boost::asio::streambuf received;
  bool ended = false;
  acceptor.async_accept(peer, [&](const boost::system::error_code& error) {
    ASSERT_FALSE(error);
    boost::asio::async_read(peer, received, [&](const boost::system::error_code& error, std::size_t) {
      EXPECT_EQ(boost::asio::error::eof, error);
      ended = true;
    });
  });
  const std::vector<Delivery> deliveries = Deliveries();
  SendOverTcp(io, acceptor.local_endpoint(), deliveries);
  RunUntil(io, [&] { return ended; });

  const std::vector<std::string> frames = SplitFrames(
      std::string(boost::asio::buffers_begin(received.data()), boost::asio::buffers_end(received.data())));
  ASSERT_EQ(deliveries.size(), frames.size());
  for (std::size_t i = 0; i < frames.size(); ++i) {
    SCOPED_TRACE(i);
    ExpectFrame(deliveries[i].expected, frames[i]);
  }
}

TEST(SyslogDeliveryTest, UdpReceiverReadsOneMessagePerDatagram) {
  boost::asio::io_service io;
  udp::socket receiver(io, udp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
  udp::socket sender(io);
  sender.open(udp::v4());

  std::vector<Delivery> deliveries = Deliveries();
  Delivery oversized;
  oversized.record.message = std::string(70000, 'x');
  deliveries.push_back(oversized);
  // A character that the cut would split: the datagram ends before it, and stays UTF-8.
  Delivery straddling;
  std::string euros;
  for (int i = 0; i < 2000; ++i) euros += "\xE2\x82\xAC";
  straddling.record.message = std::string(kMaxSyslogDatagramBytes - 23, 'x') + euros;
  deliveries.push_back(straddling);
  for (const Delivery& d : deliveries) SendSyslogDatagram(sender, receiver.local_endpoint(), d.record);

  std::vector<std::string> datagrams;
  std::vector<char> data(70000);
  std::function<void()> receive = [&] {
    receiver.async_receive(boost::asio::buffer(data),
                           [&](const boost::system::error_code& error, std::size_t n) {
                             ASSERT_FALSE(error);
                             datagrams.emplace_back(data.data(), n);
                             if (datagrams.size() < deliveries.size()) receive();
                           });
  };
  receive();
  RunUntil(io, [&] { return datagrams.size() == deliveries.size(); });

  for (std::size_t i = 0; i + 2 < deliveries.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(datagrams[i].find('\n'), datagrams[i].size() - 1);
    ExpectFrame(deliveries[i].expected, datagrams[i].substr(0, datagrams[i].size() - 1));
  }
  const std::string& cut = datagrams[datagrams.size() - 2];
  EXPECT_EQ(kMaxSyslogDatagramBytes, cut.size());
  EXPECT_EQ("<191>1 - - - - - - \xEF\xBB\xBFxxx", cut.substr(0, 25));
  EXPECT_EQ(std::string::npos, cut.find('\n'));
  const std::string& cut_before = datagrams.back();
  EXPECT_EQ(kMaxSyslogDatagramBytes - 1, cut_before.size());
  EXPECT_EQ('x', cut_before.back());
}

TEST(SyslogDeliveryTest, DatagramSendFailureThrows) {
  boost::asio::io_service io;
  udp::socket unopened(io);
  SyslogMessage message;
  EXPECT_THROW(
      SendSyslogDatagram(unopened, udp::endpoint(boost::asio::ip::address_v4::loopback(), 9), message),
      boost::system::system_error);
}

TEST(SyslogDeliveryTest, RsyslogdParsesTheFields) {
  if (!Rsyslogd::Installed()) GTEST_SKIP() << "rsyslogd is not installed";
  testing_util::TempDir dir;
  Rsyslogd daemon(dir, Rsyslogd::kTcp);
  const unsigned short port = daemon.WaitForPort();
  ASSERT_NE(0, port) << daemon.Output();

  boost::asio::io_service io;
  const std::vector<Delivery> deliveries = Deliveries();
  SendOverTcp(io, tcp::endpoint(boost::asio::ip::address_v4::loopback(), port), deliveries);
  const std::vector<std::string> lines = daemon.WaitForLines(deliveries.size());
  ASSERT_EQ(deliveries.size(), lines.size()) << daemon.Output();

  for (std::size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(lines[i]);
    const Rfc5424Message& expected = deliveries[i].expected;
    const std::size_t tab = lines[i].find('\t');
    ASSERT_NE(std::string::npos, tab);
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (int k = 0; k < 6; ++k) {
      const std::size_t bar = lines[i].find('|', start);
      ASSERT_NE(std::string::npos, bar);
      fields.push_back(lines[i].substr(start, bar - start));
      start = bar + 1;
    }
    const std::string sd_json = lines[i].substr(start, tab - start);
    std::string msg = lines[i].substr(tab + 1);

    EXPECT_EQ(std::to_string(expected.pri), fields[0]);
    if (expected.timestamp != "-") {
      EXPECT_EQ(expected.timestamp, fields[1]);  // a nil one is replaced by the time of receipt
    }
    EXPECT_EQ(expected.hostname, fields[2]);
    EXPECT_EQ(expected.app_name, fields[3]);
    EXPECT_EQ(expected.procid, fields[4]);
    EXPECT_EQ(expected.msgid, fields[5]);
    if (expected.has_bom) {
      ASSERT_EQ("\xEF\xBB\xBF", msg.substr(0, 3));
      msg.erase(0, 3);
    }
    EXPECT_EQ(expected.msg, msg);

    Params params;
    if (!sd_json.empty()) {
      rapidjson::Document sd;
      ASSERT_FALSE(sd.Parse(sd_json.c_str()).HasParseError());
      ASSERT_TRUE(sd.IsObject());
      ASSERT_TRUE(sd.HasMember(expected.sd_id.c_str()));
      for (const auto& member : sd[expected.sd_id.c_str()].GetObject()) {
        params.emplace_back(member.name.GetString(), member.value.GetString());
      }
    }
    EXPECT_EQ(expected.params, params);
  }
}

}  // namespace
