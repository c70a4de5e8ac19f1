// Delivery through the HTTP transport to the local API test server (plain HTTP on 127.0.0.1): events are
// stored first, then the transport batches, posts and acknowledges them. Reports events per second and the
// agent process's CPU seconds per million events, with gzip on and off. The baseline posts the same number
// of ready-made batch bodies of the same size with the bare request engine, so the ratio shows what
// batching, acknowledging and the control thread cost on top of the HTTP requests themselves.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "common/cfapi/cfapi_transport.h"
#include "common/cfapi/testing/api_test_server.h"
#include "common/cfapi/testing/fake_agent.h"
#include "common/storage/db_storage.h"
#include "common/storage/event_queue.h"
#include "common/utils/pause_gate.h"
#include "common/utils/testing/temp_dir.h"

namespace {

constexpr int kEvents = 20000;

double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

std::string EventText(int i) {
  std::string text = "2024-05-01T12:00:00Z host app[1234]: request " + std::to_string(i) +
                     " served in 12 ms, status 200, path /api/v1/items?id=";
  text.resize(200, 'x');
  return text;
}

testing_util::ApiTestServer& Server() {
  static testing_util::ApiTestServer* server = [] {
    testing_util::UnsetProxyVariables();
    auto* s = new testing_util::ApiTestServer();
    s->CountOnly();
    return s;
  }();
  return *server;
}

void BM_TransportDelivery(benchmark::State& state) {
  const bool compress = state.range(0) != 0;
  testing_util::ApiTestServer& server = Server();
  double cpu = 0;
  double wall = 0;
  for (auto _ : state) {
    state.PauseTiming();
    testing_util::TempDir dir;
    auto stats = std::make_shared<EventStats>(60000, 5000);
    PauseGate gate;
    auto store = std::make_shared<DbStorage>(dir / "norvane.db");
    store->Init();
    EventQueue queue(store, stats, &gate);
    Event::List events;
    for (int i = 0; i < kEvents; ++i) {
      Event::Ptr event(new Event());
      event->SetText(EventText(i));
      events.push_back(event);
    }
    queue.AddEvents(events, EventBookmarkKey{"filelog", "s", "f"}, EventBookmark{"filelog", "s", "f", "1"});
    testing_util::FakeAgentServices agent;
    CFApiTransport transport(stats, (dir / "cert").string(), true, nullptr, &agent);
    ConnectionOptions options;
    options.host_name = "127.0.0.1";
    options.port = server.port();
    options.ssl = false;
    options.compress = compress;
    transport.ConfigureOptions(options);
    const long before = server.Totals().second;
    const double cpu_start = CpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    state.ResumeTiming();
    transport.Start(&queue);
    while (
        !(stats->collected == kEvents && !queue.HasEvents() && server.Totals().second - before >= kEvents)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    transport.Stop();
    state.PauseTiming();
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    cpu += CpuSeconds() - cpu_start;
    state.ResumeTiming();
  }
  const double events = static_cast<double>(kEvents) * static_cast<double>(state.iterations());
  state.counters["events_per_s"] = events / wall;
  state.counters["cpu_s_per_million"] = cpu / events * 1e6;
}
BENCHMARK(BM_TransportDelivery)
    ->Arg(1)
    ->Arg(0)
    ->ArgNames({"gzip"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The same number of events as batches of about the initial batch size, posted with the bare engine.
void BM_BareEngineBaseline(benchmark::State& state) {
  const bool compress = state.range(0) != 0;
  testing_util::ApiTestServer& server = Server();
  std::string batch = "{\"messages\":[";
  int per_batch = 0;
  for (; batch.size() < CFApiTransportBase::kInitialBatchSize - 400; ++per_batch) {
    if (per_batch != 0) batch += ',';
    batch +=
        "{\"id\":" + std::to_string(per_batch) + ",\"fields\":{},\"text\":\"" + EventText(per_batch) + "\"}";
  }
  batch += "]}";
  const int batches = (kEvents + per_batch - 1) / per_batch;
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/api/v1/messages/ingest/x";
  double cpu = 0;
  double wall = 0;
  for (auto _ : state) {
    CurlData engine;
    engine.SetUserAgent("User-Agent: bench");
    engine.SetCompress(compress);
    const double cpu_start = CpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < batches; ++i) {
      CurlResponse response;
      engine.Prepare(CurlData::kPost);
      engine.PerformRequest(url, batch, &response, false);
    }
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    cpu += CpuSeconds() - cpu_start;
  }
  const double events = static_cast<double>(batches) * per_batch * static_cast<double>(state.iterations());
  state.counters["events_per_s"] = events / wall;
  state.counters["cpu_s_per_million"] = cpu / events * 1e6;
}
BENCHMARK(BM_BareEngineBaseline)
    ->Arg(1)
    ->Arg(0)
    ->ArgNames({"gzip"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
