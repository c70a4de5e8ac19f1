// The syslog transports end to end: events from a real store and queue, sent over TCP, TLS and UDP to a
// real rsyslogd or to a plain socket receiver, with receivers that restart, stop reading or present
// certificates that must be refused.
#include "common/syslog/syslog_transport.h"

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <algorithm>
#include <boost/asio/io_service.hpp>
#include <boost/asio/ip/basic_resolver_results.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/filesystem.hpp>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/core/config.h"
#include "common/storage/db_storage.h"
#include "common/storage/event_queue.h"
#include "common/syslog/ssl_async_socket.h"
#include "common/syslog/syslog_datagram.h"
#include "common/syslog/syslog_udp_transport.h"
#include "common/syslog/testing/numbered_event.h"
#include "common/syslog/testing/rsyslogd.h"
#include "common/syslog/testing/tcp_receiver.h"
#include "common/syslog/testing/tls_receiver.h"
#include "common/transport/testing/cert_maker.h"
#include "common/utils/pause_gate.h"
#include "common/utils/testing/log_capture.h"
#include "common/utils/testing/temp_dir.h"

namespace {

using testing_util::NumberOf;
using testing_util::Rsyslogd;
using testing_util::TcpReceiver;

// The queue as the transport uses it, remembering how far it was acknowledged and what was acknowledged
// when each rewind happened.
class RecordingQueue : public EventQueue {
 public:
  using EventQueue::EventQueue;

  void RemoveOldEvents(EventId last) override {
    EventQueue::RemoveOldEvents(last);
    std::lock_guard<std::mutex> lock(mutex_);
    acked_ = std::max(acked_, last);
    changed_.notify_all();
  }
  void Rewind() override {
    EventQueue::Rewind();
    std::lock_guard<std::mutex> lock(mutex_);
    acked_at_rewind_.push_back(acked_);
  }

  EventId Acked() {
    std::lock_guard<std::mutex> lock(mutex_);
    return acked_;
  }
  std::vector<EventId> AckedAtRewinds() {
    std::lock_guard<std::mutex> lock(mutex_);
    return acked_at_rewind_;
  }
  bool WaitForAcked(EventId id, std::chrono::seconds deadline = std::chrono::seconds(60)) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, deadline, [&] { return acked_ >= id; });
  }

 private:
  std::mutex mutex_;  // guards what is recorded
  std::condition_variable changed_;
  EventId acked_ = 0;
  std::vector<EventId> acked_at_rewind_;
};

// Quick reconnection, and write time limits a test can wait out.
SyslogTimeouts TestTimeouts() {
  SyslogTimeouts timeouts;
  timeouts.handshake = std::chrono::seconds(5);
  timeouts.write = std::chrono::seconds(1);
  timeouts.disconnect = std::chrono::milliseconds(300);
  timeouts.backoff_cap_seconds = 1;
  return timeouts;
}

// One line of the rsyslogd output, split into its fields.
struct ReceivedLine {
  std::vector<std::string> header;  // PRI, TIMESTAMP, HOSTNAME, APP-NAME, PROCID, MSGID
  std::map<std::string, std::string> params;
  std::string sd_id;
  std::string msg;
};

bool ParseLine(const std::string& line, ReceivedLine& out) {
  const std::size_t tab = line.find('\t');
  if (tab == std::string::npos) return false;
  std::size_t start = 0;
  for (int k = 0; k < 6; ++k) {
    const std::size_t bar = line.find('|', start);
    if (bar == std::string::npos || bar > tab) return false;
    out.header.push_back(line.substr(start, bar - start));
    start = bar + 1;
  }
  const std::string sd_json = line.substr(start, tab - start);
  out.msg = line.substr(tab + 1);
  if (!sd_json.empty()) {
    rapidjson::Document sd;
    if (sd.Parse(sd_json.c_str()).HasParseError() || !sd.IsObject() || sd.MemberCount() != 1) return false;
    out.sd_id = sd.MemberBegin()->name.GetString();
    for (const auto& member : sd.MemberBegin()->value.GetObject()) {
      out.params[member.name.GetString()] = member.value.GetString();
    }
  }
  return true;
}

// Checks every field of a numbered event as rsyslogd read it; returns the number.
int CheckNumberedLine(const std::string& line) {
  ReceivedLine got;
  EXPECT_TRUE(ParseLine(line, got)) << line;
  if (got.header.size() != 6) return -1;
  EXPECT_EQ("14", got.header[0]) << line;
  EXPECT_EQ(testing_util::kNumberedTime, got.header[1]) << line;
  EXPECT_EQ(testing_util::kNumberedHost, got.header[2]) << line;
  EXPECT_EQ(testing_util::kNumberedApp, got.header[3]) << line;
  EXPECT_EQ("-", got.header[4]) << line;
  EXPECT_EQ("-", got.header[5]) << line;
  EXPECT_EQ("norvane@5287", got.sd_id) << line;
  EXPECT_EQ(0u, got.msg.find("\xEF\xBB\xBF"
                             "event "))
      << line;
  const int n = NumberOf(got.msg);
  EXPECT_EQ(std::to_string(n), got.params["seq"]) << line;
  return n;
}

class SyslogTransportTest : public ::testing::Test {
 protected:
  SyslogTransportTest() {
    store_ = std::make_shared<DbStorage>(dir_ / "queue.db");
    store_->Init();
    stats_ = std::make_shared<EventStats>(60000, 5000);
    queue_.reset(new RecordingQueue(store_, stats_, &gate_));
  }

  // Queues the numbered events [first, last] (those in `unconvertible` as events whose conversion fails)
  // and returns the id of the last one.
  EventId Add(int first, int last, const std::set<int>& unconvertible = {}, std::size_t text_size = 0) {
    Event::List events;
    for (int n = first; n <= last; ++n) {
      events.push_back(unconvertible.count(n) ? testing_util::MakeUnconvertibleEvent(n)
                                              : testing_util::MakeNumberedEvent(n, text_size));
    }
    Event::Ptr back = events.back();
    EXPECT_TRUE(queue_->AddEvents(events, EventBookmarkKey{"filelog", "s", "src"},
                                  EventBookmark{"filelog", "s", "src", std::to_string(last)}));
    return back->GetId();
  }

  static Config MakeConfig(const std::string& keys) { return Config(UTF8String("[server]\n" + keys)); }

  testing_util::TempDir dir_;
  std::shared_ptr<DbStorage> store_;
  std::shared_ptr<EventStats> stats_;
  PauseGate gate_;
  std::unique_ptr<RecordingQueue> queue_;
};

// Numbers of the lines, with how often each arrived.
std::map<int, int> CountNumbers(const std::vector<std::string>& lines, bool check_fields) {
  std::map<int, int> counts;
  for (const std::string& line : lines) ++counts[check_fields ? CheckNumberedLine(line) : NumberOf(line)];
  return counts;
}

class SyslogRsyslogTest : public SyslogTransportTest, public ::testing::WithParamInterface<bool> {};

TEST_P(SyslogRsyslogTest, EveryNumberArrivesOnceWithItsFields) {
  if (!Rsyslogd::Installed()) GTEST_SKIP() << "rsyslogd is not installed";
  const bool tls = GetParam();
  boost::filesystem::create_directories(dir_ / "certs");
  testing_util::CertMaker certs(dir_ / "certs");
  Rsyslogd::Tls files;
  if (tls) {
    certs.CA("ca", "Test CA");
    files = {certs.Path("ca"), certs.Server("server", "server", "ca"), certs.KeyPath("server")};
  }
  testing_util::TempDir receiver_dir;
  Rsyslogd receiver(receiver_dir, tls ? Rsyslogd::kTls : Rsyslogd::kTcp, files);
  const unsigned short port = receiver.WaitForPort();
  ASSERT_NE(0, port) << receiver.Output();

  constexpr int kCount = 600;
  const EventId last = Add(1, kCount, {300});
  SyslogTransport transport(stats_, dir_ / "cert", TestTimeouts());
  transport.Configure(MakeConfig("hostname=127.0.0.1\nport=" + std::to_string(port) + "\nssl=" +
                                 (tls ? "yes\nssl_ca_path=" + certs.Path("ca") : std::string("no")) + "\n"),
                      L"");
  EXPECT_EQ((tls ? L"syslog-ssl://127.0.0.1:" : L"syslog://127.0.0.1:") + std::to_wstring(port),
            transport.GetConnectionInfo());
  transport.Start(queue_.get());
  ASSERT_TRUE(queue_->WaitForAcked(last)) << receiver.Output();
  const std::vector<std::string> lines = receiver.WaitForLines(kCount - 1);
  transport.Stop();

  const std::map<int, int> counts = CountNumbers(lines, true);
  ASSERT_EQ(static_cast<std::size_t>(kCount - 1), counts.size()) << receiver.Output();
  for (int n = 1; n <= kCount; ++n) {
    if (n != 300) {
      EXPECT_EQ(1, counts.count(n) ? counts.at(n) : 0) << n;
    }
  }
  EXPECT_EQ(0u, counts.count(300));
  EXPECT_EQ(1u, stats_->dropped.load());
  EXPECT_FALSE(queue_->HasEvents());
  if (tls) {
    EXPECT_TRUE(boost::filesystem::exists(dir_ / "cert" / "127.0.0.1.crt"));
  }
}

INSTANTIATE_TEST_SUITE_P(TcpAndTls, SyslogRsyslogTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "Tls" : "Tcp";
                         });

TEST_F(SyslogTransportTest, ReceiverRestartedMidStreamGetsEverythingNotAcknowledged) {
  if (!Rsyslogd::Installed()) GTEST_SKIP() << "rsyslogd is not installed";
  testing_util::TempDir receiver_dir;
  Rsyslogd receiver(receiver_dir, Rsyslogd::kTcp);
  const unsigned short port = receiver.WaitForPort();
  ASSERT_NE(0, port) << receiver.Output();

  constexpr int kCount = 10000;
  // The last events are queued only once the receiver was stopped, so that the stream cannot end before
  // the restart however late the stop comes.
  constexpr int kHeldBack = 1000;
  Add(1, kCount - kHeldBack, {8000});
  SyslogTransport transport(stats_, dir_ / "cert", TestTimeouts());
  transport.Configure(MakeConfig("hostname=127.0.0.1\nssl=no\nport=" + std::to_string(port) + "\n"), L"");
  transport.Start(queue_.get());

  // Mid-stream: the receiver goes away while events are still flowing.
  receiver.WaitForLines(1500);
  receiver.Stop();
  const std::vector<std::string> first_lines = receiver.Lines();
  const EventId last = Add(kCount - kHeldBack + 1, kCount);
  receiver.Start();
  ASSERT_TRUE(queue_->WaitForAcked(last));

  // The rewind of the second connection tells what the first had acknowledged.
  const std::vector<EventId> rewinds = queue_->AckedAtRewinds();
  ASSERT_GE(rewinds.size(), 2u);
  const int acknowledged = static_cast<int>(rewinds.back());  // ids are the numbers in a fresh store

  // Written to the socket is not yet written out by the receiver: wait until every number that was not
  // acknowledged before the restart has arrived again (or the deadline passed; the checks below tell).
  std::map<int, int> after;
  Rsyslogd::WaitFor(
      [&] {
        const std::vector<std::string> lines = receiver.Lines();
        const std::size_t skip = std::min(first_lines.size(), lines.size());
        after = CountNumbers(std::vector<std::string>(lines.begin() + static_cast<long>(skip), lines.end()),
                             false);
        for (int n = acknowledged + 1; n <= kCount; ++n) {
          if (n != 8000 && after.count(n) == 0) return false;
        }
        return true;
      },
      std::chrono::seconds(60));
  transport.Stop();

  const std::map<int, int> before =
      CountNumbers(std::vector<std::string>(first_lines.begin(), first_lines.end()), false);
  int duplicates = 0, lost = 0;
  for (int n = 1; n <= kCount; ++n) {
    if (n == 8000) continue;
    const int a = before.count(n) ? before.at(n) : 0, b = after.count(n) ? after.at(n) : 0;
    EXPECT_LE(a, 1) << n;
    EXPECT_LE(b, 1) << n;
    if (n > acknowledged) {
      EXPECT_EQ(1, b) << "event " << n << " was not acknowledged before the restart";
    } else {
      EXPECT_EQ(0, b) << "event " << n << " was acknowledged and still sent again";
    }
    if (a == 1 && b == 1) ++duplicates;
    if (a + b == 0) ++lost;
  }
  // Duplicates come only from what was written but not yet reported when the receiver went away; what was
  // reported written but not read by the stopping receiver is lost, as TCP alone cannot tell.
  RecordProperty("duplicates", duplicates);
  RecordProperty("lost_in_receiver", lost);
  EXPECT_EQ(1u, stats_->dropped.load());
  EXPECT_FALSE(queue_->HasEvents());
}

TEST_F(SyslogTransportTest, ReceiverThatNeverReadsHoldsNeitherStopNorEvents) {
  TcpReceiver receiver(false, false);
  constexpr int kCount = 3500;
  const EventId last = Add(1, kCount, {}, 2000);  // far more than the socket buffers hold
  // A write time limit far beyond the test, so that only the disconnect grace can end the stalled write.
  SyslogTimeouts timeouts = TestTimeouts();
  timeouts.write = std::chrono::seconds(120);
  const Config config =
      MakeConfig("hostname=127.0.0.1\nssl=no\nport=" + std::to_string(receiver.port()) + "\n");
  {
    SyslogTransport transport(stats_, dir_ / "cert", timeouts);
    transport.Configure(config, L"");
    transport.Start(queue_.get());
    ASSERT_TRUE(receiver.WaitForAccepted(1));
    // Wait until the writes have stalled: nothing more is acknowledged for a while.
    EventId seen = queue_->Acked();
    for (int quiet = 0; quiet < 5;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));  // sampling progress
      const EventId now = queue_->Acked();
      quiet = now == seen ? quiet + 1 : 0;
      seen = now;
    }
    ASSERT_LT(seen, last);
    const auto start = std::chrono::steady_clock::now();
    transport.Stop();
    const auto took = std::chrono::steady_clock::now() - start;
    // Far above what the grace and the joins take on a busy machine (seconds), far below the write limit
    // that a stalled write would otherwise hold the stop to.
    EXPECT_LT(took, std::chrono::seconds(30))
        << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  }

  // The receiver reads again; a new transport on the same store sends whatever was not acknowledged.
  receiver.SetReading(true);
  SyslogTransport transport(stats_, dir_ / "cert", timeouts);
  transport.Configure(config, L"");
  transport.Start(queue_.get());
  ASSERT_TRUE(queue_->WaitForAcked(last));
  ASSERT_TRUE(receiver.WaitFor([&](const std::vector<std::string>& frames) {
    std::set<int> numbers;
    for (const std::string& frame : frames) numbers.insert(NumberOf(frame));
    return numbers.size() == static_cast<std::size_t>(kCount);
  })) << receiver.Frames().size()
      << " frames";
  transport.Stop();
  EXPECT_LE(receiver.PartialFrames(), 1u);
}

TEST_F(SyslogTransportTest, Ipv6LoopbackFramesAreByteExact) {
  TcpReceiver receiver(true);
  SyslogTransport transport(stats_, dir_ / "cert", TestTimeouts());
  transport.Configure(MakeConfig("hostname=[::1]\nssl=no\nport=" + std::to_string(receiver.port()) + "\n"),
                      L"");
  EXPECT_EQ(L"syslog://::1:" + std::to_wstring(receiver.port()), transport.GetConnectionInfo());
  transport.Start(queue_.get());
  ASSERT_TRUE(receiver.WaitForAccepted(1));
  // Events that arrive in an empty queue wake the transport at once, not at its next 15-second look.
  const EventId last = Add(1, 3);
  ASSERT_TRUE(queue_->WaitForAcked(last));
  ASSERT_TRUE(receiver.WaitFor([](const std::vector<std::string>& frames) { return frames.size() >= 3; }));
  transport.Stop();
  const std::vector<std::string> frames = receiver.Frames();
  ASSERT_EQ(3u, frames.size());
  for (int n = 1; n <= 3; ++n) {
    EXPECT_EQ("<14>1 2024-03-05T07:08:09.000120Z web01 norvane-test - - [norvane@5287 seq=\"" +
                  std::to_string(n) +
                  "\"] \xEF\xBB\xBF"
                  "event " +
                  std::to_string(n) + "\n",
              frames[static_cast<std::size_t>(n - 1)]);
  }
}

// The error that ends the connection names the reason the warning before it gives.
TEST_F(SyslogTransportTest, TlsRefusesWrongHostNameUntrustedAndExpiredCertificatesNamingWhy) {
  if (!Rsyslogd::Installed()) GTEST_SKIP() << "rsyslogd is not installed";
  boost::filesystem::create_directories(dir_ / "certs");
  testing_util::CertMaker certs(dir_ / "certs");
  certs.CA("ca", "Test CA");
  certs.CA("other_ca", "Other CA");
  // A certificate from the trusted CA that names only another host.
  const std::string elsewhere = (dir_ / "certs" / "elsewhere.crt").string();
  ASSERT_EQ(
      0,
      std::system(
          ("openssl req -config '" + (dir_ / "certs" / "req.cnf").string() +
           "' -x509 -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout '" + certs.KeyPath("k1") +
           "' -subj /CN=other.example -days 30 -addext subjectAltName=DNS:other.example -CA '" +
           certs.Path("ca") + "' -CAkey '" + certs.KeyPath("ca") + "' -out '" + elsewhere + "' 2>/dev/null")
              .c_str()));
  const struct {
    const char* name;
    std::string cert;
    std::string key;
    const char* warning;
    const char* error;
  } cases[] = {
      {"wrong host name", elsewhere, "k1",
       "SSL: certificate subject name 'other.example' does not match target host name.",
       "Connection error. certificate verify failed: certificate subject name does not match target host "
       "name"},
      {"untrusted", certs.Server("untrusted", "k2", "other_ca"), "k2",
       "Certificate pre-verify error = 20 while trying connect to '127.0.0.1'. unable to get local issuer "
       "certificate",
       "Connection error. certificate verify failed: unable to get local issuer certificate"},
      {"expired", certs.ExpiredSelfSigned("expired", "k3", SSLVerifyContext::kDefaultCommonName), "k3",
       "Certificate pre-verify error = 10 while trying connect to '127.0.0.1'. certificate has expired",
       "Connection error. certificate verify failed: certificate has expired"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing_util::TempDir receiver_dir;
    Rsyslogd receiver(receiver_dir, Rsyslogd::kTls, {certs.Path("ca"), c.cert, certs.KeyPath(c.key)});
    const unsigned short port = receiver.WaitForPort();
    ASSERT_NE(0, port) << receiver.Output();
    Add(1, 1);
    testing_util::LogCapture log;
    SyslogTransport transport(stats_, dir_ / "cert", TestTimeouts());
    transport.Configure(MakeConfig("hostname=127.0.0.1\nport=" + std::to_string(port) +
                                   "\nssl_ca_path=" + certs.Path("ca") + "\n"),
                        L"");
    transport.Start(queue_.get());
    Rsyslogd::WaitFor([&] { return log.Contains("Connection error. "); });
    transport.Stop();
    EXPECT_TRUE(log.Contains(c.warning));
    EXPECT_TRUE(log.Contains(c.error));
    EXPECT_EQ(0u, queue_->Acked());
    EXPECT_TRUE(receiver.Lines().empty());
    EXPECT_FALSE(boost::filesystem::exists(dir_ / "cert" / "127.0.0.1.crt"));
  }
}

// A TLS 1.3 server refuses a client without a certificate only after the client's handshake has ended.
// Such a refusal fails the connect, with the server's alert as its error; a server that takes the
// handshake confirms it with its session tickets at once, or, sending none, by not refusing it within the
// confirmation window. In TLS 1.2 the refusal ends the handshake itself.
TEST(SSLAsyncTCPSocketTest, ConnectSucceedsOnlyOnceTheServerTookTheHandshake) {
  testing_util::TempDir dir;
  boost::filesystem::create_directories(dir / "certs");
  testing_util::CertMaker certs(dir / "certs");
  certs.CA("ca", "Test CA");
  const std::string cert = certs.Server("server", "server", "ca");
  using Mode = testing_util::TlsReceiver::Mode;
  const auto kNoWindow = std::chrono::seconds(120);  // beyond the test's deadline
  const struct {
    const char* name;
    Mode mode;
    std::chrono::steady_clock::duration window;
    const char* error;  // empty for success
  } cases[] = {
      {"TLS 1.3 requiring a client certificate", {true, true, false}, kNoWindow, "certificate required"},
      {"TLS 1.3 requiring a client certificate, no tickets",
       {true, false, false},
       kNoWindow,
       "certificate required"},
      {"TLS 1.3 with session tickets", {false, true, false}, kNoWindow, ""},
      {"TLS 1.3 without session tickets", {false, false, false}, std::chrono::milliseconds(300), ""},
      {"TLS 1.2 requiring a client certificate", {true, true, true}, kNoWindow, "handshake failure"},
      {"TLS 1.2", {false, true, true}, kNoWindow, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing_util::TlsReceiver receiver(cert, certs.KeyPath("server"), c.mode);
    boost::asio::io_service io;
    ConnectionOptions options;
    options.host_name = "127.0.0.1";
    options.port = receiver.port();
    options.ca_bundle_path = certs.Path("ca");
    SSLAsyncTCPSocket socket(io, options, dir / "cert", std::chrono::seconds(60), c.window);
    bool done = false;
    boost::system::error_code result;
    const auto endpoint =
        boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), receiver.port());
    socket.AsyncConnect(
        boost::asio::ip::basic_resolver_results<boost::asio::ip::tcp>::create(endpoint, "127.0.0.1", "6514"),
        [&](const boost::system::error_code& error, AsyncSocket::ResolverIterator) {
          done = true;
          result = error;
        });
    const auto start = std::chrono::steady_clock::now();
    while (!done && std::chrono::steady_clock::now() - start < std::chrono::seconds(60)) {
      io.restart();
      io.run_one_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(done);
    if (*c.error == '\0') {
      EXPECT_FALSE(result) << result.message();
      EXPECT_TRUE(receiver.WaitForHandshakes(1));
    } else {
      EXPECT_TRUE(result);
      EXPECT_NE(std::string::npos, result.message().find(c.error)) << result.message();
      EXPECT_EQ(0u, receiver.Handshakes());
    }
  }
}

// A TLS 1.3 receiver that requires a client certificate, then one that does not, on the same port: while
// the first refuses every connection right after the handshake, nothing counts as sent and the attempts
// back off as for a refused connection; the second gets every event once.
TEST_F(SyslogTransportTest, TlsReceiverRefusingAfterTheHandshakeLosesNothing) {
  boost::filesystem::create_directories(dir_ / "certs");
  testing_util::CertMaker certs(dir_ / "certs");
  certs.CA("ca", "Test CA");
  testing_util::TlsReceiver receiver(certs.Server("server", "server", "ca"), certs.KeyPath("server"),
                                     {true, true, false});
  constexpr int kCount = 300;
  const EventId last = Add(1, kCount);
  testing_util::LogCapture log;
  SyslogTimeouts timeouts = TestTimeouts();
  timeouts.backoff_cap_seconds = 2;
  SyslogTransport transport(stats_, dir_ / "cert", timeouts);
  transport.Configure(MakeConfig("hostname=127.0.0.1\nport=" + std::to_string(receiver.port()) +
                                 "\nssl_ca_path=" + certs.Path("ca") + "\n"),
                      L"");
  transport.Start(queue_.get());
  ASSERT_TRUE(
      receiver.WaitFor([](const std::vector<std::string>&, std::size_t accepted) { return accepted >= 3; }));
  // The third refusal has been reported once the connection after it is announced.
  const std::string attempt = "Connecting to 127.0.0.1 : " + std::to_string(receiver.port());
  const auto refused = [&] { return log.Count(attempt) >= 3 && log.Count("Connection error. ") >= 3; };
  Rsyslogd::WaitFor(refused);
  ASSERT_TRUE(refused());
  EXPECT_EQ(0u, queue_->Acked());
  EXPECT_TRUE(queue_->AckedAtRewinds().empty());
  EXPECT_TRUE(receiver.Frames().empty());
  EXPECT_TRUE(log.Contains("Connection error. tlsv13 alert certificate required"));
  EXPECT_TRUE(log.Contains("SSL fatal alert: certificate required"));
  // Each attempt after a refusal waited: back-offs 0, 2, 2 (6 capped) give delays 0, 1 to 2, 1 to 2.
  EXPECT_GE(log.Count("Postpone connection by "), 2u);

  receiver.SetMode({false, true, false});
  ASSERT_TRUE(queue_->WaitForAcked(last));
  ASSERT_TRUE(receiver.WaitFor([](const std::vector<std::string>& frames, std::size_t) {
    return frames.size() >= static_cast<std::size_t>(kCount);
  }));
  transport.Stop();
  const std::map<int, int> counts = CountNumbers(receiver.Frames(), false);
  EXPECT_EQ(static_cast<std::size_t>(kCount), counts.size());
  for (const auto& count : counts) EXPECT_EQ(1, count.second) << count.first;
}

TEST(SSLAsyncTCPSocketTest, HandshakeTimeLimitEndsASilentPeerThatGotTheHostNameAsSni) {
  testing_util::TempDir dir;
  boost::asio::io_service io;
  using boost::asio::ip::tcp;
  tcp::acceptor acceptor(io, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
  tcp::socket peer(io);
  // Accepts and reads the client's first flight, but never answers.
  std::vector<char> hello(4096);
  std::size_t hello_size = 0;
  acceptor.async_accept(peer, [&](const boost::system::error_code& error) {
    ASSERT_FALSE(error);
    peer.async_read_some(boost::asio::buffer(hello),
                         [&](const boost::system::error_code&, std::size_t n) { hello_size = n; });
  });

  ConnectionOptions options;
  options.host_name = "syslog.example.net";
  options.port = acceptor.local_endpoint().port();
  testing_util::LogCapture log;
  SSLAsyncTCPSocket socket(io, options, dir / "cert", std::chrono::milliseconds(300));
  bool done = false;
  boost::system::error_code result;
  socket.AsyncConnect(
      boost::asio::ip::basic_resolver_results<tcp>::create(acceptor.local_endpoint(), "127.0.0.1", "6514"),
      [&](const boost::system::error_code& error, AsyncSocket::ResolverIterator) {
        done = true;
        result = error;
      });
  const auto start = std::chrono::steady_clock::now();
  while (!done && std::chrono::steady_clock::now() - start < std::chrono::seconds(5)) {
    io.restart();
    io.run_one_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(done);
  EXPECT_TRUE(result);
  EXPECT_FALSE(socket.IsOpen());
  EXPECT_EQ(1u, log.Count("SSL connection handshake timeout expired. Aborting connection."));
  EXPECT_EQ(boost::asio::error::bad_descriptor, socket.Shutdown());
  EXPECT_NE(std::string::npos, std::string(hello.data(), hello_size).find("syslog.example.net"));
}

// Against a closed port every attempt fails at once: the start delays grow from none, 2d + 2 capped, each
// drawn between half and all of the back-off.
TEST_F(SyslogTransportTest, ReconnectionBackOffGrowsFromNothingToTheCap) {
  unsigned short port = 0;
  {
    boost::asio::io_service io;
    boost::asio::ip::tcp::acceptor acceptor(
        io, boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    port = acceptor.local_endpoint().port();
  }
  testing_util::LogCapture log;
  SyslogTimeouts timeouts = TestTimeouts();
  timeouts.backoff_cap_seconds = 3;
  SyslogTransport transport(stats_, dir_ / "cert", timeouts);
  transport.Configure(MakeConfig("hostname=127.0.0.1\nssl=no\nport=" + std::to_string(port) + "\n"), L"");
  const std::string attempt = "Connecting to 127.0.0.1 : " + std::to_string(port);
  // The delay before each attempt, 0 when none was announced.
  auto delays = [&] {
    static const std::regex postpone("Postpone connection by (\\d+) secs");
    std::vector<int> out;
    int pending = 0;
    for (const auto& line : log.Lines()) {
      std::smatch match;
      if (std::regex_search(line.message, match, postpone)) pending = std::stoi(match[1]);
      if (line.message.find(attempt) != std::string::npos) {
        out.push_back(pending);
        pending = 0;
      }
    }
    return out;
  };
  transport.Start(queue_.get());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (delays().size() < 3 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  transport.Stop();
  const std::vector<int> seen = delays();
  ASSERT_GE(seen.size(), 3u);
  // Back-offs 0, 2, 3 (6 capped): delays 0, 1 to 2, 2 to 3.
  EXPECT_EQ(0, seen[0]);
  EXPECT_GE(seen[1], 1);
  EXPECT_LE(seen[1], 2);
  EXPECT_GE(seen[2], 2);
  EXPECT_LE(seen[2], 3);
}

TEST_F(SyslogTransportTest, StopWithoutStartOnlyLogs) {
  testing_util::LogCapture log;
  {
    SyslogTransport tcp(stats_, dir_ / "cert");
    tcp.Stop();
    SyslogUdpTransport udp(stats_);
    udp.Stop();
  }  // the destructors stop once more
  EXPECT_EQ(2u, log.Count("Syslog connection destroyed."));
  EXPECT_EQ(2u, log.Count("Syslog_udp connection destroyed."));
  EXPECT_EQ(0u, log.Count("SysLogUdpTransport Stop requested."));
}

TEST_F(SyslogTransportTest, SameConfigOnlyWhenTheConnectionStaysTheSame) {
  const std::string base = "hostname=Syslog.Example\nport=1514\nssl=no\nreconnect=30\n";
  const struct {
    const char* keys;
    bool tcp_same;
    bool udp_same;
  } cases[] = {
      {"hostname=syslog.example\nport=1514\nssl=no\nreconnect=30\n", true, true},
      {"hostname=Syslog.Example\nport=1514\nssl=no\nreconnect=5\n", true, true},
      {"hostname=Syslog.Example\nport=1515\nssl=no\nreconnect=30\n", false, false},
      {"hostname=Syslog.Example\nport=1514\nssl=yes\nreconnect=30\n", false, false},
      {"hostname=Syslog.Example\nport=1514\nssl=no\nssl_cn=x\n", false, false},
      {"hostname=Syslog.Example\nport=1514\nssl=no\nssl_accept_any=yes\n", false, false},
      {"hostname=Syslog.Example\nport=1514\nssl=no\nipv=6\n", true, false},
      {"hostname=other\nport=1514\nssl=no\n", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keys);
    SyslogTransport tcp(stats_, dir_ / "cert");
    SyslogUdpTransport udp(stats_);
    EXPECT_FALSE(tcp.IsSameConfig(MakeConfig(base), L""));  // never configured
    tcp.Configure(MakeConfig(base), L"");
    udp.Configure(MakeConfig(base), L"");
    EXPECT_EQ(c.tcp_same, tcp.IsSameConfig(MakeConfig(c.keys), L""));
    EXPECT_EQ(c.udp_same, udp.IsSameConfig(MakeConfig(c.keys), L""));
    EXPECT_EQ("Syslog.Example", tcp.GetHostname());
  }
}

class SyslogUdpTransportTest : public SyslogTransportTest {};

TEST_F(SyslogUdpTransportTest, RsyslogReceivesEveryDatagram) {
  if (!Rsyslogd::Installed()) GTEST_SKIP() << "rsyslogd is not installed";
  testing_util::TempDir receiver_dir;
  Rsyslogd receiver(receiver_dir, Rsyslogd::kUdp);
  const unsigned short port = receiver.WaitForPort();

  testing_util::LogCapture log;
  SyslogUdpTransport transport(stats_, 1);
  transport.Configure(MakeConfig("hostname=127.0.0.1\nssl=yes\nport=" + std::to_string(port) + "\n"), L"");
  EXPECT_EQ(L"syslog_udp://127.0.0.1:" + std::to_wstring(port), transport.GetConnectionInfo());
  EXPECT_EQ(1u, log.Count("Option 'ssl' is set for a syslog_udp destination"));
  // The daemon may still be opening its socket: the first event is sent until it arrives.
  for (int attempt = 1; receiver.Lines().empty() && attempt < 50; ++attempt) {
    SyslogUdpTransport probe(stats_, 1);
    probe.Configure(MakeConfig("hostname=127.0.0.1\nssl=no\nport=" + std::to_string(port) + "\n"), L"");
    const EventId id = Add(0, 0);
    probe.Start(queue_.get());
    ASSERT_TRUE(queue_->WaitForAcked(id));
    probe.Stop();
    Rsyslogd::WaitFor([&] { return !receiver.Lines().empty(); }, std::chrono::seconds(1));
  }
  const std::size_t probes = receiver.Lines().size();
  ASSERT_LT(0u, probes) << receiver.Output();

  constexpr int kCount = 200;
  const EventId last = Add(1, kCount);
  transport.Start(queue_.get());
  ASSERT_TRUE(queue_->WaitForAcked(last));
  const std::vector<std::string> lines = receiver.WaitForLines(probes + kCount);
  transport.Stop();
  std::map<int, int> counts =
      CountNumbers(std::vector<std::string>(lines.begin() + static_cast<long>(probes), lines.end()), true);
  EXPECT_EQ(static_cast<std::size_t>(kCount), counts.size());
  for (int n = 1; n <= kCount; ++n) EXPECT_EQ(1, counts[n]) << n;
  EXPECT_EQ(1u, log.Count("Option 'ssl' is set for a syslog_udp destination"));
}

TEST_F(SyslogUdpTransportTest, CutMessagesAreCountedAndBadEventsDroppedOnce) {
  boost::asio::io_service io;
  boost::asio::ip::udp::socket receiver(
      io, boost::asio::ip::udp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
  Add(1, 1);
  Add(2, 2, {}, 70000);
  Add(3, 3, {3});
  const EventId last = Add(4, 4);

  testing_util::LogCapture log;
  SyslogUdpTransport transport(stats_, 1);
  transport.Configure(
      MakeConfig("hostname=127.0.0.1\nport=" + std::to_string(receiver.local_endpoint().port()) + "\n"), L"");
  EXPECT_EQ(0u, log.Count("Option 'ssl' is set"));  // on by default, but not set
  transport.Start(queue_.get());
  ASSERT_TRUE(queue_->WaitForAcked(last));
  transport.Stop();

  std::vector<std::string> datagrams;
  std::vector<char> data(70000);
  while (receiver.available() > 0) {
    const std::size_t n = receiver.receive(boost::asio::buffer(data));
    datagrams.emplace_back(data.data(), n);
  }
  ASSERT_EQ(3u, datagrams.size());
  EXPECT_EQ(1, NumberOf(datagrams[0]));
  EXPECT_EQ(kMaxSyslogDatagramBytes, datagrams[1].size());
  EXPECT_EQ(4, NumberOf(datagrams[2]));
  EXPECT_EQ(1u, transport.GetTruncatedCount());
  EXPECT_EQ(1u, log.Count("bytes cut to 65427 bytes to fit one datagram"));
  EXPECT_EQ(1u, stats_->dropped.load());
  EXPECT_FALSE(queue_->HasEvents());
}

TEST_F(SyslogUdpTransportTest, IpVersionChoosesTheAddressFamily) {
  const struct {
    const char* host;
    const char* ipv;
    bool v6;
  } cases[] = {{"127.0.0.1", "auto", false}, {"::1", "6", true}, {"localhost", "4", false}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    boost::asio::io_service io;
    using boost::asio::ip::udp;
    udp::socket receiver(
        io, udp::endpoint(c.v6 ? boost::asio::ip::address(boost::asio::ip::address_v6::loopback())
                               : boost::asio::ip::address(boost::asio::ip::address_v4::loopback()),
                          0));
    SyslogUdpTransport transport(stats_, 1);
    transport.Configure(MakeConfig(std::string("hostname=") + c.host + "\nipv=" + c.ipv +
                                   "\nport=" + std::to_string(receiver.local_endpoint().port()) + "\n"),
                        L"");
    ++n;
    const EventId last = Add(n, n);
    transport.Start(queue_.get());
    ASSERT_TRUE(queue_->WaitForAcked(last));
    transport.Stop();
    std::vector<char> data(1024);
    ASSERT_LT(0u, receiver.available());
    const std::size_t size = receiver.receive(boost::asio::buffer(data));
    EXPECT_EQ(n, NumberOf(std::string(data.data(), size)));
  }
}

}  // namespace
