/*
 * Tests SyslogConnection against a local TcpReceiver on 127.0.0.1. The fixture builds connections
 * whose callbacks feed a Reports recorder, and each test drives Start, Send, Disconnect or the
 * receiver and then waits on the recorded states and written reports. The receiver can be told to
 * start reading, so tests fill a connection until SENDING while nothing is read. This checks
 * back-pressure, the write time limit and the disconnect grace. Further tests cover a peer closing
 * and a refused connect.
 */
#include "common/syslog/syslog_connection.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/syslog/testing/tcp_receiver.h"
#include "common/utils/testing/log_capture.h"
#include "common/utils/testing/temp_dir.h"

namespace {

using testing_util::TcpReceiver;

// What a connection reported, in order.
class Reports {
 public:
  // Called from the connection's callbacks on either thread, so each record is taken under the
  // mutex and waiters are woken.
  void OnState(SyslogConnection::State state) {
    std::lock_guard<std::mutex> lock(mutex_);
    states_.push_back(state);
    changed_.notify_all();
  }
  void OnWritten(EventId id, std::uint32_t count) {
    std::lock_guard<std::mutex> lock(mutex_);
    written_.emplace_back(id, count);
    changed_.notify_all();
  }
  // True as soon as the state appears anywhere in the history, not only as the latest state; false
  // once the deadline has passed.
  bool WaitForState(SyslogConnection::State state, std::chrono::seconds deadline = std::chrono::seconds(60)) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, deadline, [&] {
      for (SyslogConnection::State s : states_) {
        if (s == state) return true;
      }
      return false;
    });
  }
  // Reports come in batches and need not name every id, so this waits until the latest report
  // reaches at least id, e.g. waiting for 150 is met by a report for 200.
  bool WaitForWritten(EventId id, std::chrono::seconds deadline = std::chrono::seconds(60)) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, deadline,
                             [&] { return !written_.empty() && written_.back().first >= id; });
  }
  // Copies are returned, so callers read them without holding the lock.
  std::vector<SyslogConnection::State> States() {
    std::lock_guard<std::mutex> lock(mutex_);
    return states_;
  }
  std::vector<std::pair<EventId, std::uint32_t>> Written() {
    std::lock_guard<std::mutex> lock(mutex_);
    return written_;
  }

 private:
  std::mutex mutex_;  // guards the reports
  std::condition_variable changed_;
  std::vector<SyslogConnection::State> states_;
  std::vector<std::pair<EventId, std::uint32_t>> written_;
};

class SyslogConnectionTest : public ::testing::Test {
 protected:
  // A 300 ms disconnect grace keeps teardown quick; with ssl off the certificate directory is
  // never used.
  std::unique_ptr<SyslogConnection> Make(
      unsigned short port, std::chrono::steady_clock::duration write_limit = std::chrono::seconds(30)) {
    ConnectionOptions options;
    options.host_name = "127.0.0.1";
    options.port = port;
    options.ssl = false;
    SyslogTimeouts timeouts;
    timeouts.write = write_limit;
    timeouts.disconnect = std::chrono::milliseconds(300);
    return std::unique_ptr<SyslogConnection>(new SyslogConnection(
        options, dir_ / "cert", [this](SyslogConnection::State s) { reports_.OnState(s); },
        [this](EventId id, std::uint32_t count) { reports_.OnWritten(id, count); }, timeouts));
  }

  // Hands over messages of 4000 bytes until the connection holds back; returns the last id.
  EventId FillUntilSending(SyslogConnection& connection) {
    // id is pre-incremented, so the ids sent are 1, 2, and so on; a refused Send ends the loop
    // with that id.
    EventId id = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (connection.GetState() != SyslogConnection::SENDING) {
      EXPECT_LT(std::chrono::steady_clock::now(), deadline);
      if (std::chrono::steady_clock::now() > deadline || !connection.Send(++id, Message(4000))) break;
      if (id % 8 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));  // let the writes stall
    }
    return id;
  }

  static SyslogMessage Message(std::size_t size) {
    SyslogMessage message;
    message.message = std::string(size, 'm');
    return message;
  }

  testing_util::TempDir dir_;
  Reports reports_;
};

TEST_F(SyslogConnectionTest, SendBeforeStartIsRefused) {
  testing_util::LogCapture log;
  // Start is never called, so port 9 is never contacted; the check is that nothing at all is
  // reported.
  auto connection = Make(9);
  EXPECT_FALSE(connection->Send(1, Message(10)));
  EXPECT_EQ(SyslogConnection::DISCONNECTED, connection->GetState());
  EXPECT_TRUE(reports_.States().empty());
}

TEST_F(SyslogConnectionTest, BackPressureWhileTheReceiverDoesNotReadAndEveryMessageReportedOnce) {
  TcpReceiver receiver(false, false);
  auto connection = Make(receiver.port());
  connection->Start(0);
  ASSERT_TRUE(reports_.WaitForState(SyslogConnection::READYTOSEND));
  const std::vector<SyslogConnection::State> first = reports_.States();
  // Exactly these three states, in order, before any message is handed over.
  ASSERT_EQ(3u, first.size());
  EXPECT_EQ(SyslogConnection::CONNECTING, first[0]);
  EXPECT_EQ(SyslogConnection::CONNECTED, first[1]);
  EXPECT_EQ(SyslogConnection::READYTOSEND, first[2]);

  // Hand over messages as the transport does, until the connection holds back; one event in the middle
  // is passed through without a message.
  EventId id = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (connection->GetState() != SyslogConnection::SENDING && std::chrono::steady_clock::now() < deadline) {
    ++id;
    // Event 100 goes through SendDropped, so the receiver gets id - 1 frames and the reported
    // counts sum to id - 1.
    ASSERT_TRUE(id == 100 ? connection->SendDropped(id) : connection->Send(id, Message(1000)));
    if (id % 64 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));  // let the writes stall
  }
  ASSERT_EQ(SyslogConnection::SENDING, connection->GetState());

  receiver.SetReading(true);
  ASSERT_TRUE(reports_.WaitForWritten(id));
  // With everything written, HandleWrite has returned the state to READYTOSEND.
  EXPECT_EQ(SyslogConnection::READYTOSEND, connection->GetState());
  ASSERT_TRUE(receiver.WaitFor([&](const std::vector<std::string>& frames) {
    return frames.size() == static_cast<std::size_t>(id - 1);
  }));

  std::uint64_t reported = 0;
  EventId previous = 0;
  // Report ids must rise strictly, and no count may exceed the 200-message report threshold.
  for (const auto& report : reports_.Written()) {
    EXPECT_GT(report.first, previous);
    EXPECT_LE(report.second, SyslogConnection::kReportEveryMessages);
    previous = report.first;
    reported += report.second;
  }
  EXPECT_EQ(static_cast<std::uint64_t>(id - 1), reported);
  // Destroying the connection disconnects it, and DISCONNECTED is the last state reported.
  connection.reset();
  EXPECT_EQ(SyslogConnection::DISCONNECTED, reports_.States().back());
}

TEST_F(SyslogConnectionTest, DisconnectWithAStalledWriteEndsWithinTheGrace) {
  TcpReceiver receiver(false, false);
  // A write limit far beyond the test, so that only the disconnect grace can end the stalled write.
  auto connection = Make(receiver.port(), std::chrono::seconds(120));
  connection->Start(0);
  ASSERT_TRUE(reports_.WaitForState(SyslogConnection::READYTOSEND));
  EventId id = FillUntilSending(*connection);
  ASSERT_EQ(SyslogConnection::SENDING, connection->GetState());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // SENDING says only that much is queued; the write itself has stalled once no report comes for a while.
  for (std::size_t seen = reports_.Written().size(), quiet = 0; quiet < 5;) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // sampling progress
    const std::size_t now = reports_.Written().size();
    // Five samples in a row without a new report, about half a second, count as stalled.
    quiet = now == seen ? quiet + 1 : 0;
    seen = now;
  }
  testing_util::LogCapture log;
  const auto start = std::chrono::steady_clock::now();
  connection->Disconnect();
  ASSERT_TRUE(reports_.WaitForState(SyslogConnection::DISCONNECTING));
  // Refused while DISCONNECTING, before the grace ends.
  EXPECT_FALSE(connection->Send(++id, Message(10)));
  connection.reset();
  const auto took = std::chrono::steady_clock::now() - start;
  // Far above what the grace and the join take on a busy machine (seconds), far below the write limit.
  EXPECT_LT(took, std::chrono::seconds(30))
      << std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
  // The grace ending is logged with the same message as the write limit, because OnWriteTimer
  // handles both.
  EXPECT_TRUE(log.Contains("took no data within the write time limit"));
  const std::vector<SyslogConnection::State> states = reports_.States();
  // The last two states are DISCONNECTING, then DISCONNECTED.
  EXPECT_EQ(SyslogConnection::DISCONNECTING, states[states.size() - 2]);
  EXPECT_EQ(SyslogConnection::DISCONNECTED, states.back());
}

TEST_F(SyslogConnectionTest, WriteWithoutProgressEndsTheConnectionAtTheWriteLimit) {
  TcpReceiver receiver(false, false);
  // A 500 ms write limit, so a stalled write ends the connection shortly after the fill.
  auto connection = Make(receiver.port(), std::chrono::milliseconds(500));
  connection->Start(0);
  ASSERT_TRUE(reports_.WaitForState(SyslogConnection::READYTOSEND));
  testing_util::LogCapture log;
  const EventId last = FillUntilSending(*connection);
  ASSERT_TRUE(reports_.WaitForState(SyslogConnection::DISCONNECTED));
  EXPECT_TRUE(log.Contains("took no data within the write time limit"));
  const std::vector<std::pair<EventId, std::uint32_t>> written = reports_.Written();
  // Earlier ids may have been reported, but the last id handed over must not be, because its write
  // never completed.
  EXPECT_TRUE(written.empty() || written.back().first < last) << "unwritten messages were reported";
}

TEST_F(SyslogConnectionTest, PeerClosingEndsTheConnection) {
  // Held by pointer so that it can be destroyed in the middle of the test.
  std::unique_ptr<TcpReceiver> receiver(new TcpReceiver());
  testing_util::LogCapture log;
  auto connection = Make(receiver->port());
  connection->Start(0);
  ASSERT_TRUE(reports_.WaitForState(SyslogConnection::READYTOSEND));
  // Closing the receiver's end makes the connection's pending read fail.
  receiver.reset();
  ASSERT_TRUE(reports_.WaitForState(SyslogConnection::DISCONNECTED));
  EXPECT_TRUE(log.Contains("Disconnected by peer. "));
  // No write was outstanding, so only the read can have detected the end.
  EXPECT_FALSE(log.Contains("Socket write error"));
  EXPECT_FALSE(connection->Send(1, Message(10)));
}

TEST_F(SyslogConnectionTest, RefusedConnectionReportsDisconnected) {
  unsigned short port;
  {
    // The receiver is destroyed at the end of this block, so nothing listens on its port
    // afterwards.
    TcpReceiver closed;
    port = closed.port();
  }
  testing_util::LogCapture log;
  auto connection = Make(port);
  connection->Start(0);
  ASSERT_TRUE(reports_.WaitForState(SyslogConnection::DISCONNECTED));
  EXPECT_TRUE(log.Contains("Connection error. "));
  const std::vector<SyslogConnection::State> states = reports_.States();
  // The failed connect goes straight from CONNECTING to DISCONNECTED, with no CONNECTED in
  // between.
  EXPECT_EQ(
      (std::vector<SyslogConnection::State>{SyslogConnection::CONNECTING, SyslogConnection::DISCONNECTED}),
      states);
}

}  // namespace
