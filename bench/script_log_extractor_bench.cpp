// Splitting script output in bytes per second: 8 MiB of one-line events fed in reads of 16384 bytes, with
// the marker "^" over lines ended by LF, by CR LF, and over progress lines that a lone CR rewrites.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>

#include "common/scriptlog/script_log_extractor.h"

namespace {

std::string MakeOutput(const char* line_end) {
  std::string text;
  for (int i = 0; text.size() < 8 * 1024 * 1024; ++i) {
    text += "2026-03-05 14:07:" + std::to_string(10 + i % 50) + " job[812]: step " + std::to_string(i) +
            " copied 5123 files in 0.004 s \"/var/backup/caf\xC3\xA9\"" + line_end;
  }
  return text;
}

void Split(benchmark::State& state, const std::string& text) {
  std::size_t entries = 0;
  ScriptLogExtractor extractor("^",
                               [&entries](ScriptLogExtractor::Entries&& batch) { entries += batch.size(); });
  for (auto _ : state) {
    for (std::size_t at = 0; at < text.size(); at += ScriptLogExtractor::kBufferSize) {
      const std::size_t n = std::min(ScriptLogExtractor::kBufferSize, text.size() - at);
      extractor.Extract(text.data() + at, n, false);
    }
  }
  benchmark::DoNotOptimize(entries);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_ScriptSplitLines(benchmark::State& state) {
  static const std::string text = MakeOutput("\n");
  Split(state, text);
}
BENCHMARK(BM_ScriptSplitLines)->Unit(benchmark::kMillisecond);

void BM_ScriptSplitCrlfLines(benchmark::State& state) {
  static const std::string text = MakeOutput("\r\n");
  Split(state, text);
}
BENCHMARK(BM_ScriptSplitCrlfLines)->Unit(benchmark::kMillisecond);

// Every fourth line ends in LF, the others in a lone CR, as progress output writes them.
void BM_ScriptSplitProgressLines(benchmark::State& state) {
  static const std::string text = [] {
    std::string out = MakeOutput("\r");
    int n = 0;
    for (char& c : out) {
      if (c == '\r' && ++n % 4 == 0) c = '\n';
    }
    return out;
  }();
  Split(state, text);
}
BENCHMARK(BM_ScriptSplitProgressLines)->Unit(benchmark::kMillisecond);

}  // namespace
