// Lines per second written by the process log into a real file.
#include <benchmark/benchmark.h>

#include "common/utils/logger.h"
#include "common/utils/testing/temp_dir.h"

// Logs into a temporary directory. n both counts the lines and changes each message.
static void BM_LogLineToFile(benchmark::State& state) {
  testing_util::TempDir dir;
  Logger::Init(dir.str(), L"bench");
  std::int64_t n = 0;
  for (auto _ : state) {
    LOG_TRACE(L"Processed batch " << n << L" of events from " << L"/var/log/app/current.log");
    ++n;
  }
  // Shut down before dir is destroyed at the end of the function.
  Logger::Shutdown();
  state.SetItemsProcessed(n);
}
BENCHMARK(BM_LogLineToFile);

static void BM_SuppressedDebugLine(benchmark::State& state) {
  Logger::SetLevel(0);
  for (auto _ : state) LOG_DEBUG(L"never composed " << 1);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SuppressedDebugLine);
