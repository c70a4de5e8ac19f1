// Zipping a log file: MB per second through the zip writer (read in 64 KiB chunks, deflated into an
// archive on disk), against plain zlib deflate of the same bytes in memory as the baseline.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/filesystem.hpp>
#include <string>
#include <vector>

#include "common/utils/testing/temp_dir.h"
#include "common/utils/zip_archive.h"
#include "common/utils/zipping_collector.h"

namespace {

std::string LogText(std::size_t size) {
  std::string text;
  // The extra 256 leaves room for the last line's overshoot before the cut.
  text.reserve(size + 256);
  for (unsigned i = 0; text.size() < size; ++i) {
    text += "2024-03-05 14:07:09." + std::to_string(100000 + i % 900000) + " 0x00007f3a5c1fe700 <trace> " +
            "FileCollector:" + std::to_string(100 + i % 400) + "    | Read " + std::to_string(i * 37 % 8192) +
            " bytes from \"/var/log/app/current.log\" at offset " + std::to_string(i * 4096ull) + "\n";
  }
  text.resize(size);
  return text;
}

const std::string& Sample() {
  // 8 MiB built once and shared by all three benchmarks.
  static const std::string text = LogText(8 * 1024 * 1024);
  return text;
}

void BM_ZipWriter(benchmark::State& state) {
  testing_util::TempDir dir;
  const std::string& text = Sample();
  const boost::posix_time::ptime time = boost::posix_time::time_from_string("2024-03-05 14:07:09");
  for (auto _ : state) {
    // Each iteration writes the same archive path anew.
    ZipWriter writer(dir / "bench.zip", true);
    ZipFileWriter file = writer.OpenFile("bench.log", time);
    // 8 MiB is 128 chunks of 64 KiB; min only trims the last chunk of other sizes.
    for (std::size_t at = 0; at < text.size(); at += 65536) {
      file.Write(text.data() + at,
                 static_cast<std::uint32_t>(std::min<std::size_t>(65536, text.size() - at)));
    }
    // The entry is closed before the archive.
    file.Close();
    writer.Close();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ZipWriter)->Unit(benchmark::kMillisecond);

// The whole rotation path: read the log file, zip it, delete it, cap the archives.
void BM_ZipLogFile(benchmark::State& state) {
  testing_util::TempDir dir;
  const std::string& text = Sample();
  Logger::ZippingCollector collector(dir.str(), "bench");
  for (auto _ : state) {
    // The log file is rewritten and the previous archive removed outside the timing, so only
    // ZipLogFile is measured.
    state.PauseTiming();
    boost::filesystem::remove(dir / "bench_00.log.zip");
    testing_util::WriteFile(dir / "bench_00.log", text);
    state.ResumeTiming();
    collector.ZipLogFile(dir / "bench_00.log");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ZipLogFile)->Unit(benchmark::kMillisecond);

void BM_DeflateBaseline(benchmark::State& state) {
  const std::string& text = Sample();
  // compressBound gives room for any result, so compress2 always fits.
  std::vector<unsigned char> out(compressBound(text.size()));
  for (auto _ : state) {
    // Reset each iteration, because compress2 replaces it with the compressed length.
    uLongf length = out.size();
    compress2(out.data(), &length, reinterpret_cast<const Bytef*>(text.data()), text.size(),
              Z_DEFAULT_COMPRESSION);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DeflateBaseline)->Unit(benchmark::kMillisecond);

}  // namespace
