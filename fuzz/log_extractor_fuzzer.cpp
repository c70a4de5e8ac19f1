// The text extractor: the first byte picks the character set (UTF-8, UTF-16LE, UTF-16BE) and the event
// marker, the rest is a log file read through a decoding file stream; extraction then resumes at the
// offset of every delivered batch.
#include <unistd.h>

#include <boost/regex.hpp>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "common/core/log_extractor.h"

namespace {

const std::string& LogPath() {
  static const std::string path = "/tmp/norvane-fuzz-extractor-" + std::to_string(::getpid()) + ".log";
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static const wchar_t* const kCharsets[] = {L"UTF-8", L"UTF-16LE", L"UTF-16BE"};
  static const wchar_t* const kMarkers[] = {L"^", L"^\\d{4}-", L"^\\[", L"^(?!\\s)"};
  const std::wstring charset = kCharsets[data[0] % 3];
  const wchar_t* marker = kMarkers[(data[0] / 3) % 4];
  {
    std::ofstream out(LogPath(), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data + 1), static_cast<std::streamsize>(size - 1));
  }
  std::unique_ptr<std::locale> locale = MakeCharsetLocale(charset);
  std::vector<std::int64_t> offsets;
  LogExtractor extractor;
  extractor.event_marker = boost::wregex(marker);
  extractor.entries_handler = [&offsets](LogExtractor::Entries& entries, std::int64_t offset) {
    for (const std::wstring& entry : entries) {
      if (entry.size() > LogExtractor::kMaxEntryChars) __builtin_trap();
    }
    offsets.push_back(offset);
  };
  try {
    std::wifstream stream;
    stream.imbue(*locale);
    stream.open(LogPath(), std::ios::binary);
    extractor.Extract(stream);
  } catch (const std::exception&) {
  }
  const std::vector<std::int64_t> resume = offsets;
  for (std::int64_t offset : resume) {
    if (offset < 0 || offset > static_cast<std::int64_t>(size - 1)) __builtin_trap();
    try {
      std::wifstream stream;
      stream.imbue(*locale);
      stream.open(LogPath(), std::ios::binary);
      stream.seekg(std::streampos(std::streamoff(offset)));
      extractor.Extract(stream);
    } catch (const std::exception&) {
    }
  }
  return 0;
}
