// The text extractor: the first byte picks the character set (UTF-8, UTF-16LE, UTF-16BE) and the event
// marker, the rest is a log file read through a decoding file stream as a follower reads it; extraction
// then resumes at the offset of every delivered batch. With the marker "^" (every line an entry), the first
// extraction must give the lines of the decoded text (only a line feed ends a line), and each resumed
// extraction exactly the entries that the first one delivered after that batch.
#include <algorithm>
#include <boost/regex.hpp>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "common/core/log_extractor.h"
#include "fuzz/input_file.h"

namespace {

const std::string& LogPath() {
  static const FuzzInputFile input("extractor", ".log");
  return input.path();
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

bool IsBlank(wchar_t c) { return static_cast<std::uint32_t>(c) <= 32 || c == 127; }

// The entries of the marker "^": the text's lines, trimmed, without empty ones. False when a line is too
// long to arrive whole.
bool Lines(const std::locale& locale, std::vector<std::wstring>& lines) {
  std::wifstream stream;
  stream.imbue(locale);
  stream.open(LogPath(), std::ios::binary);
  if (stream.peek() == 0xFEFF) stream.get();
  // Up to the end of the data or a character that it ends inside, as the extractor reads.
  std::wstring text;
  std::wstreambuf& buffer = *stream.rdbuf();
  try {
    for (std::wint_t c = buffer.sbumpc(); c != WEOF; c = buffer.sbumpc()) text += static_cast<wchar_t>(c);
  } catch (const std::ios_base::failure&) {
  }
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = std::min(text.find(L'\n', start), text.size());
    std::size_t begin = start;
    start = end + 1;
    while (begin < end && IsBlank(text[begin])) ++begin;
    while (end > begin && IsBlank(text[end - 1])) --end;
    if (end - begin > LogExtractor::kMaxEntryChars) return false;
    if (end > begin) lines.push_back(text.substr(begin, end - begin));
  }
  return true;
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
  std::vector<std::wstring> lines;
  if (marker == 0 && Lines(*locale, lines) && lines != first.entries) __builtin_trap();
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
