// Extraction throughput in bytes per second over a UTF-8 log file of one-line events, with the marker
// "^" (also over lines ended by CR LF) and with a date expression; the baseline reads the same file through
// the same decoding stream without extracting.
#include <benchmark/benchmark.h>

#include <fstream>

#include "common/core/log_extractor.h"
#include "common/utils/testing/temp_dir.h"

namespace {

// Writes a log file of at least 8 MiB once, with the given line ending, and opens decoding streams
// over it. size is the exact number of bytes written.
class LogFixture {
 public:
  explicit LogFixture(const char* line_end)
      : path_(dir_ / "bench.log"), locale_(MakeCharsetLocale(L"UTF-8")) {
    std::string text;
    // Seconds run from 10 to 59 (i = 49 gives 59, and i = 50 gives 10 again), so every line keeps
    // the two-digit form that the date marker expects.
    for (int i = 0; text.size() < 8 * 1024 * 1024; ++i) {
      text += "2026-03-05 14:07:" + std::to_string(10 + i % 50) + " web1 nginx[812]: GET /index/" +
              std::to_string(i) + ".html 200 5123 0.004 \"Mozilla/5.0 (X11; Linux x86_64)\" caf\xC3\xA9" +
              line_end;
    }
    testing_util::WriteFile(path_, text);
    size_ = text.size();
  }

  // The locale is set before opening, so the whole file is decoded with it. Binary mode leaves CR
  // LF bytes as written, for the extractor to handle.
  std::wifstream Open() const {
    std::wifstream stream;
    stream.imbue(*locale_);
    stream.open(path_.string(), std::ios::binary);
    return stream;
  }
  std::size_t size() const { return size_; }

 private:
  // Declared before path_, so it already exists when the constructor builds path_ from it.
  testing_util::TempDir dir_;
  boost::filesystem::path path_;
  std::unique_ptr<std::locale> locale_;
  std::size_t size_;
};

// Each file is written on first use and then shared by every iteration and benchmark that uses it.
const LogFixture& Fixture() {
  static const LogFixture fixture("\n");
  return fixture;
}

const LogFixture& CrlfFixture() {
  static const LogFixture fixture("\r\n");
  return fixture;
}

// The extractor is reused across iterations, while each pass reopens the file from its start. The
// entry count is only kept so the work is not optimized away.
void Extract(benchmark::State& state, const wchar_t* marker, const LogFixture& fixture = Fixture()) {
  LogExtractor extractor;
  extractor.event_marker = boost::wregex(marker);
  std::size_t entries = 0;
  extractor.entries_handler = [&entries](LogExtractor::Entries& batch, std::int64_t) {
    entries += batch.size();
  };
  for (auto _ : state) {
    std::wifstream stream = fixture.Open();
    extractor.Extract(stream);
  }
  benchmark::DoNotOptimize(entries);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fixture.size()));
}

void BM_ExtractLines(benchmark::State& state) { Extract(state, L"^"); }
BENCHMARK(BM_ExtractLines)->Unit(benchmark::kMillisecond);

// Lines ended by CR LF, as Windows programs write them.
void BM_ExtractCrlfLines(benchmark::State& state) { Extract(state, L"^", CrlfFixture()); }
BENCHMARK(BM_ExtractCrlfLines)->Unit(benchmark::kMillisecond);

void BM_ExtractDateMarker(benchmark::State& state) {
  Extract(state, L"^\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}");
}
BENCHMARK(BM_ExtractDateMarker)->Unit(benchmark::kMillisecond);

void BM_BaselineDecodeOnly(benchmark::State& state) {
  std::vector<wchar_t> buffer(LogExtractor::kBufferChars);
  for (auto _ : state) {
    std::wifstream stream = Fixture().Open();
    // The last short read fails but still leaves gcount above zero, so its characters count as
    // read before the loop ends.
    while (stream.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || stream.gcount() > 0) {
      benchmark::DoNotOptimize(buffer.data());
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * Fixture().size()));
}
BENCHMARK(BM_BaselineDecodeOnly)->Unit(benchmark::kMillisecond);

}  // namespace
