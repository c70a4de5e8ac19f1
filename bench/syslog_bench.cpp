// Throughput of the syslog TCP transport: events from a pre-filled store, through the queue, the transport
// and its connection, to a local receiver that only counts line feeds. Reports events per second and the
// CPU seconds the agent side spends per million events (the receiver's own CPU time left out). The baseline
// writes the same messages, formatted beforehand, through one blocking socket to the same kind of receiver.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/core/config.h"
#include "common/core/event_stats.h"
#include "common/storage/db_storage.h"
#include "common/storage/event_queue.h"
#include "common/syslog/syslog_format.h"
#include "common/syslog/syslog_transport.h"
#include "common/syslog/testing/numbered_event.h"
#include "common/utils/pause_gate.h"
#include "common/utils/testing/temp_dir.h"

namespace {

// Messages per iteration in both benchmarks; the receiver's expected line count grows by this much
// each time.
constexpr int kEvents = 50000;
// Text length passed to MakeNumberedEvent for every message.
constexpr std::size_t kTextSize = 200;

// CPU time of the calling thread only; the receiver thread uses it to measure its own share.
double ThreadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// User plus system time of all threads in the process; the microsecond parts are summed before
// dividing, so a sum above one million still comes out right.
double ProcessCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Accepts connections one after another on 127.0.0.1 and counts the line feeds it reads.
class CountingReceiver {
 public:
  // sin_port stays zero, so bind gets a free port from the kernel, which getsockname reads back.
  // The thread starts last so Run sees the bound socket.
  CountingReceiver() {
    listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    listen(listen_fd_, 4);
    getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Run(); });
  }
  // shutdown makes a blocked accept fail, so Run leaves its loop; while Run is still reading a
  // connection, join waits until the peer closes it.
  ~CountingReceiver() {
    stop_ = true;
    shutdown(listen_fd_, SHUT_RDWR);
    thread_.join();
    close(listen_fd_);
  }

  // In host byte order, as given back by ntohs.
  unsigned short port() const { return port_; }
  std::uint64_t lines() const { return lines_.load(); }
  double cpu_seconds() const { return cpu_.load(); }
  // Polls rather than spins, so that the waiting thread adds next to nothing to the process CPU time.
  void WaitFor(std::uint64_t count) const {
    while (lines_.load() < count) std::this_thread::sleep_for(std::chrono::microseconds(500));
  }

 private:
  // Serves one connection at a time. lines_ accumulates over all connections, and cpu_ is this
  // thread's CPU time since Run started, updated after each read so the benchmark can take
  // differences.
  void Run() {
    const double start = ThreadCpuSeconds();
    std::vector<char> buffer(1 << 16);
    while (!stop_) {
      const int fd = accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) break;
      // Read returns 0 when the peer closes and a negative value on error; either ends this
      // connection.
      for (ssize_t n; (n = read(fd, buffer.data(), buffer.size())) > 0;) {
        std::uint64_t found = 0;
        // The comparison adds 1 per line feed.
        for (ssize_t i = 0; i < n; ++i) found += buffer[static_cast<std::size_t>(i)] == '\n';
        lines_ += found;
        cpu_ = ThreadCpuSeconds() - start;
      }
      close(fd);
    }
  }

  // The atomics are read from the benchmark thread while Run writes them.
  int listen_fd_ = -1;
  unsigned short port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> lines_{0};
  std::atomic<double> cpu_{0};
  std::thread thread_;
};

// Continues the numbering held in next: with next=1 it queues events 1 to 50000 and stores
// bookmark value "50001".
void FillStore(EventQueue& queue, int& next) {
  Event::List events;
  for (int i = 0; i < kEvents; ++i) events.push_back(testing_util::MakeNumberedEvent(next++, kTextSize));
  queue.AddEvents(events, EventBookmarkKey{"filelog", "s", "src"},
                  EventBookmark{"filelog", "s", "src", std::to_string(next)});
}

// The store, queue and receiver live across iterations while each iteration builds, runs and stops
// a new transport, so expected and the receiver's count are running totals.
void BM_SyslogTcpTransport(benchmark::State& state) {
  testing_util::TempDir dir;
  auto store = std::make_shared<DbStorage>(dir / "bench.db");
  store->Init();
  store->SetMaxSize(17179869184ULL, false);
  auto stats = std::make_shared<EventStats>(60000, 5000);
  PauseGate gate;
  EventQueue queue(store, stats, &gate);
  CountingReceiver receiver;
  // Points the transport at the receiver's loopback port without TLS.
  const Config config(
      UTF8String("[server]\nhostname=127.0.0.1\nssl=no\nport=" + std::to_string(receiver.port()) + "\n"));
  int next = 1;
  std::uint64_t expected = 0;
  double agent_cpu = 0;
  for (auto _ : state) {
    // Filling the store is left out of the timing; connecting, sending and stopping are timed.
    state.PauseTiming();
    FillStore(queue, next);
    expected += kEvents;
    const double cpu_before = ProcessCpuSeconds(), receiver_before = receiver.cpu_seconds();
    state.ResumeTiming();
    SyslogTransport transport(stats, dir / "cert");
    transport.Configure(config, L"");
    transport.Start(&queue);
    // Ends once the receiver has seen as many line feeds in total as events were queued in all
    // iterations so far.
    receiver.WaitFor(expected);
    transport.Stop();
    state.PauseTiming();
    // Agent CPU is the process delta less the receiver's, e.g. 0.8 s minus 0.3 s gives 0.5 s.
    agent_cpu += (ProcessCpuSeconds() - cpu_before) - (receiver.cpu_seconds() - receiver_before);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(expected));
  // E.g. 3 iterations of 50000 events and 1.5 s of agent CPU give 10 CPU seconds per million.
  state.counters["cpu_s_per_million"] = agent_cpu / static_cast<double>(expected) * 1e6;
}

// The same messages, formatted beforehand, written through one blocking socket.
void BM_PlainSocketBaseline(benchmark::State& state) {
  // The wire text is built once outside the loop, so formatting costs nothing in the baseline.
  CountingReceiver receiver;
  std::string wire;
  {
    std::ostringstream out;
    for (int i = 0; i < kEvents; ++i) {
      SyslogMessage message;
      testing_util::MakeNumberedEvent(i, kTextSize)->ConvertToSyslogMsg(message);
      out << message;
    }
    wire = out.str();
  }
  std::uint64_t expected = 0;
  for (auto _ : state) {
    // A new connection each iteration; the previous one was closed after its lines arrived, so the
    // receiver is back in accept.
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(receiver.port());
    connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    // Loops because write may take only part of the buffer; an error ends the write early.
    for (std::size_t done = 0; done < wire.size();) {
      const ssize_t n = write(fd, wire.data() + done, wire.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    expected += kEvents;
    receiver.WaitFor(expected);
    close(fd);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(expected));
}

// Real time is reported because the work happens on other threads; the transport benchmark is
// fixed at three iterations.
BENCHMARK(BM_PlainSocketBaseline)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SyslogTcpTransport)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
