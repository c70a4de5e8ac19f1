// Timestamp detections per second on typical log-line prefixes, a failing detection on text that holds no
// timestamp (what the automatic parser meets at most positions), and a configured format on the same
// line. The baseline is the C library's strptime with the one format that fits.
#include <benchmark/benchmark.h>

#include <ctime>
#include <string>
#include <vector>

#include "common/parsers/timestamp_detector.h"

namespace {

// Built once and shared; entry 2 is the line the configured-format and strptime benchmarks parse.
const std::vector<std::string>& Prefixes() {
  static const std::vector<std::string> prefixes = {
      "2026-03-05T14:07:10.123Z web1 nginx[812]: GET /index.html 200",
      "2026-03-05 14:07:10,123 INFO  [main] org.example.Service - started",
      "05/Mar/2026:14:07:10 +0100] \"GET /index.html HTTP/1.1\" 200 5123",
      "Mar  5 14:07:10 web1 sshd[4242]: Accepted publickey for root",
      "Thu Mar  5 14:07:10 2026 [notice] caught SIGTERM, shutting down",
      "2026/03/05 02:07:10 PM worker 3 finished",
  };
  return prefixes;
}

void BM_DetectTypicalPrefixes(benchmark::State& state) {
  const TimestampDetector detector;
  const std::vector<std::string>& prefixes = Prefixes();
  std::size_t found = 0;
  for (auto _ : state) {
    for (const std::string& prefix : prefixes) {
      TextCursor cursor(prefix.data(), prefix.size());
      // A not-a-date-time result means no timestamp was detected.
      found += !detector.Detect(cursor).is_not_a_date_time();
    }
  }
  // A prefix that fails detection turns the run into an error instead of a misleadingly fast
  // number; six prefixes each iteration.
  if (found != state.iterations() * prefixes.size()) state.SkipWithError("a prefix was not recognised");
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * prefixes.size()));
}
BENCHMARK(BM_DetectTypicalPrefixes);

void BM_DetectNoTimestamp(benchmark::State& state) {
  const TimestampDetector detector;
  const std::string words[] = {"GET /index.html", "200 5123 0.004", "user=admin", "Mozilla/5.0", "12345678"};
  for (auto _ : state) {
    for (const std::string& word : words) {
      TextCursor cursor(word.data(), word.size());
      benchmark::DoNotOptimize(detector.Detect(cursor));
    }
  }
  // The 5 is the number of entries in words.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * 5));
}
BENCHMARK(BM_DetectNoTimestamp);

void BM_ParseConfiguredFormat(benchmark::State& state) {
  // Compiled once outside the loop, so only Parse is timed.
  const TimestampFormat format(TimestampFormat::Compile("%d/%b/%Y:%H:%M:%S %z"));
  const std::string& line = Prefixes()[2];
  for (auto _ : state) {
    TextCursor cursor(line.data(), line.size());
    benchmark::DoNotOptimize(format.Parse(cursor));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_ParseConfiguredFormat);

void BM_BaselineStrptime(benchmark::State& state) {
  const std::string& line = Prefixes()[2];
  for (auto _ : state) {
    std::tm tm{};
    // strptime fills tm and timegm turns it into a UTC epoch value, the conversion the configured
    // format also performs.
    benchmark::DoNotOptimize(strptime(line.c_str(), "%d/%b/%Y:%H:%M:%S %z", &tm));
    benchmark::DoNotOptimize(timegm(&tm));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_BaselineStrptime);

}  // namespace
