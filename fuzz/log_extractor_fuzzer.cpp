// The text extractor: the first byte picks the character set (UTF-8, UTF-16LE, UTF-16BE) and the event
// marker, the rest is a log file read through a decoding file stream as a follower reads it; extraction
// then resumes at the offset of every delivered batch. With the marker "^" (every line an entry), each
// resumed extraction must give exactly the entries that the first one delivered after that batch.
#include <unistd.h>

#include <algorithm>
#include <boost/regex.hpp>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "common/core/log_extractor.h"

namespace {

const std::string& LogPath() {
  static const std::string path = "/tmp/norvane-fuzz-extractor-" + std::to_string(::getpid()) + ".log";
  return path;
}

struct Delivery {
  std::vector<std::wstring> entries;
  std::vector<std::int64_t> offsets;        // of each batch
  std::vector<std::size_t> entries_before;  // entries delivered up to and with each batch
};

// Extracts the file from the byte offset; a byte-order mark at offset 0 is skipped, as followers do.
Delivery ExtractFrom(const LogExtractor& prototype, const std::locale& locale, std::int64_t offset) {
  Delivery delivery;
  LogExtractor extractor = prototype;
  extractor.entries_handler = [&delivery](LogExtractor::Entries& entries, std::int64_t resume) {
    for (const std::wstring& entry : entries) {
      if (entry.size() > LogExtractor::kMaxEntryChars) __builtin_trap();
      delivery.entries.push_back(entry);
    }
    delivery.offsets.push_back(resume);
    delivery.entries_before.push_back(delivery.entries.size());
  };
  try {
    std::wifstream stream;
    stream.imbue(locale);
    stream.open(LogPath(), std::ios::binary);
    if (offset > 0) {
      stream.seekg(std::streampos(std::streamoff(offset)));
    } else if (stream.peek() == 0xFEFF) {
      stream.get();
    }
    extractor.Extract(stream);
  } catch (const std::exception&) {
  }
  return delivery;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static const wchar_t* const kCharsets[] = {L"UTF-8", L"UTF-16LE", L"UTF-16BE"};
  static const wchar_t* const kMarkers[] = {L"^", L"^\\d{4}-", L"^\\[", L"^(?!\\s)"};
  const std::wstring charset = kCharsets[data[0] % 3];
  const std::size_t marker = (data[0] / 3) % 4;
  const std::string file(reinterpret_cast<const char*>(data + 1), size - 1);
  {
    std::ofstream out(LogPath(), std::ios::binary | std::ios::trunc);
    out.write(file.data(), static_cast<std::streamsize>(file.size()));
  }
  std::unique_ptr<std::locale> locale = MakeCharsetLocale(charset, file.substr(0, 2));
  LogExtractor extractor;
  extractor.event_marker = boost::wregex(kMarkers[marker]);
  const Delivery first = ExtractFrom(extractor, *locale, 0);
  for (std::size_t batch = 0; batch < first.offsets.size(); ++batch) {
    const std::int64_t offset = first.offsets[batch];
    if (offset < 0 || offset > static_cast<std::int64_t>(file.size())) __builtin_trap();
    const Delivery resumed = ExtractFrom(extractor, *locale, offset);
    if (marker == 0 &&
        !std::equal(resumed.entries.begin(), resumed.entries.end(),
                    first.entries.begin() + static_cast<std::ptrdiff_t>(first.entries_before[batch]),
                    first.entries.end())) {
      __builtin_trap();
    }
  }
  return 0;
}
