// Collection of pre-written log files into a real store by the globbing file collector: one file, and the
// same lines spread over 100 files. Reports lines and bytes per second of wall time and the process CPU
// seconds spent per million lines.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <boost/filesystem/operations.hpp>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "common/core/config.h"
#include "common/core/log_extractor.h"
#include "common/flatlog/flog_collector_ex.h"
#include "common/flatlog/flog_stream.h"
#include "common/flatlog/flog_test_destination.h"
#include "common/utils/testing/temp_dir.h"

namespace {

namespace fs = boost::filesystem;

double CpuSeconds() {
  rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

std::string Line(std::int64_t i) {
  std::string line =
      "2024-05-01T12:00:00.123Z web-01 nginx[4711]: 10.0.0.7 GET /api/v1/items?id=" + std::to_string(i) +
      " 200 512 \"Mozilla/5.0\" rt=0.012";
  line.resize(120, 'x');
  return line + "\n";
}

void BM_CollectPrewrittenFiles(benchmark::State& state) {
  const int files = static_cast<int>(state.range(0));
  const std::int64_t lines = state.range(1);
  std::int64_t total_lines = 0;
  std::int64_t total_bytes = 0;
  double cpu = 0;
  for (auto _ : state) {
    state.PauseTiming();
    testing_util::TempDir dir;
    const fs::path logs = dir / "logs";
    fs::create_directories(logs);
    const std::string ini = "[filelog|bench]\ndirectory=" + logs.string() + "\ninclude=*.log\n";
    const Config config{UTF8String(ini)};
    std::unique_ptr<flatlog_testing::TestDestination> destination(
        new flatlog_testing::TestDestination(dir / "s.db"));
    {
      // A first run over the empty directory records the channel, so that the files written next count as
      // in scope before and are read from their start.
      EventCollector::Ptr collector(new FLogCollectorEx(dir.path()));
      collector->ConfigureAndStart(config, destination->Factory(), destination->queue.get());
    }
    std::int64_t bytes = 0;
    for (int f = 0; f < files; ++f) {
      std::ofstream out((logs / ("app" + std::to_string(f) + ".log")).string());
      for (std::int64_t i = f; i < lines; i += files) {
        const std::string line = Line(i);
        out << line;
        bytes += static_cast<std::int64_t>(line.size());
      }
    }
    const double cpu_before = CpuSeconds();
    state.ResumeTiming();

    EventCollector::Ptr collector(new FLogCollectorEx(dir.path()));
    collector->ConfigureAndStart(config, destination->Factory(), destination->queue.get());
    while (destination->stats->collected.load() < static_cast<std::uint64_t>(lines)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    collector.reset();

    state.PauseTiming();
    cpu += CpuSeconds() - cpu_before;
    total_lines += lines;
    total_bytes += bytes;
    destination.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(total_lines);
  state.SetBytesProcessed(total_bytes);
  state.counters["cpu_s_per_million_lines"] = cpu / (static_cast<double>(total_lines) / 1e6);
}

// The baseline: the same files only decoded and cut into entries, without events, assembly or store.
void BM_ExtractPrewrittenFiles(benchmark::State& state) {
  const int files = static_cast<int>(state.range(0));
  const std::int64_t lines = state.range(1);
  testing_util::TempDir dir;
  std::int64_t bytes = 0;
  for (int f = 0; f < files; ++f) {
    std::ofstream out((dir / ("app" + std::to_string(f) + ".log")).string());
    for (std::int64_t i = f; i < lines; i += files) {
      const std::string line = Line(i);
      out << line;
      bytes += static_cast<std::int64_t>(line.size());
    }
  }
  std::int64_t entries = 0;
  LogExtractor extractor;
  extractor.entries_handler = [&](LogExtractor::Entries& batch, std::int64_t) {
    entries += static_cast<std::int64_t>(batch.size());
  };
  for (auto _ : state) {
    for (int f = 0; f < files; ++f) {
      norvane::wflogifstream text;
      text.Open((dir / ("app" + std::to_string(f) + ".log")).wstring(), 0, L"UTF-8");
      extractor.Extract(text);
    }
  }
  state.SetItemsProcessed(entries);
  state.SetBytesProcessed(bytes * static_cast<std::int64_t>(state.iterations()));
}

BENCHMARK(BM_ExtractPrewrittenFiles)->Args({1, 200000})->Args({100, 200000})->Unit(benchmark::kMillisecond);

BENCHMARK(BM_CollectPrewrittenFiles)
    ->Args({1, 200000})
    ->Args({100, 200000})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

}  // namespace
