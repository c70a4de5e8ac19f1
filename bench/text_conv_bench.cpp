// Bytes per second decoded by the log-file facets, with Boost's strict UTF-8 facet as the baseline; and
// bytes per second checked by the UTF-8 validation that every sent event text passes, with a memchr scan of
// the same bytes as the baseline.
#include <benchmark/benchmark.h>

#include <cstring>
#include <locale>
#include <string>
#include <vector>

#include "common/utils/text_conv.h"

namespace {

// The wide-to-byte conversion facet that the decoders are looked up as.
typedef std::codecvt<wchar_t, char, std::mbstate_t> WideCvt;

// Repeats one line until at least 64K wide characters; it mixes ASCII, two-byte and three-byte
// UTF-8 characters and one outside the basic plane, held as one wchar_t where wchar_t is 32 bits.
std::wstring SampleText() {
  std::wstring line = L"2024-01-02 03:04:05 host app[123]: r\u00e9sum\u00e9 of \u20ac 42 \U0001F600 done\n";
  std::wstring text;
  while (text.size() < 64 * 1024) text += line;
  return text;
}

// Code points from 0x10000 up become surrogate pairs: 0x1F600 gives (0x7D - 0x40) | 0xD800 =
// 0xD83D and 0x200 | 0xDC00 = 0xDE00. Subtracting 0x40 after the shift equals subtracting 0x10000
// before it.
std::string EncodeUtf16(const std::wstring& text, bool little) {
  std::string out;
  for (wchar_t c : text) {
    std::vector<unsigned> units;
    const unsigned cp = static_cast<unsigned>(c);
    if (cp < 0x10000) {
      units.push_back(cp);
    } else {
      units.push_back(((cp >> 10) - 0x40) | 0xD800);
      units.push_back((cp & 0x3FF) | 0xDC00);
    }
    for (unsigned u : units) {
      // Little-endian puts the low byte first, big-endian the high byte.
      out += static_cast<char>(little ? (u & 0xFF) : (u >> 8));
      out += static_cast<char>(little ? (u >> 8) : (u & 0xFF));
    }
  }
  return out;
}

// Decodes in 8 KiB pieces as a file stream does.
void Decode(benchmark::State& state, const WideCvt& cvt, const std::string& bytes) {
  std::vector<wchar_t> out(8192);
  for (auto _ : state) {
    // Fresh conversion state for each full pass over the input.
    std::mbstate_t st{};
    const char* from = bytes.data();
    const char* const end = bytes.data() + bytes.size();
    while (from != end) {
      const char* next = nullptr;
      wchar_t* to_next = nullptr;
      cvt.in(st, from, end, next, out.data(), out.data() + out.size(), to_next);
      benchmark::DoNotOptimize(out.data());
      // No input consumed means an error or an incomplete sequence at the end; breaking avoids
      // looping forever.
      if (next == from) break;
      from = next;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(bytes.size()));
}

}  // namespace

static void BM_BoostUtf8FacetBaseline(benchmark::State& state) {
  const std::locale locale(std::locale::classic(), new boost::filesystem::detail::utf8_codecvt_facet);
  Decode(state, std::use_facet<WideCvt>(locale), WideToUtf8(SampleText()));
}
BENCHMARK(BM_BoostUtf8FacetBaseline);

static void BM_CodeCvtUTF8(benchmark::State& state) {
  // The facet is chosen by charset name, like the one log files are read with.
  const std::locale locale = MakeCharsetCodeCvtLocale(std::locale::classic(), L"UTF-8");
  Decode(state, std::use_facet<WideCvt>(locale), WideToUtf8(SampleText()));
}
BENCHMARK(BM_CodeCvtUTF8);

static void BM_CodeCvtUTF16LE(benchmark::State& state) {
  const std::locale locale = MakeCharsetCodeCvtLocale(std::locale::classic(), L"UTF-16LE");
  Decode(state, std::use_facet<WideCvt>(locale), EncodeUtf16(SampleText(), true));
}
BENCHMARK(BM_CodeCvtUTF16LE);

static void BM_CodeCvtUTF16BE(benchmark::State& state) {
  const std::locale locale = MakeCharsetCodeCvtLocale(std::locale::classic(), L"UTF-16BE");
  Decode(state, std::use_facet<WideCvt>(locale), EncodeUtf16(SampleText(), false));
}
BENCHMARK(BM_CodeCvtUTF16BE);

// The sample holds no zero byte, so memchr always scans the whole buffer.
static void BM_MemchrBaseline(benchmark::State& state) {
  const std::string bytes = WideToUtf8(SampleText());
  for (auto _ : state) benchmark::DoNotOptimize(std::memchr(bytes.data(), 0, bytes.size()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(bytes.size()));
}
BENCHMARK(BM_MemchrBaseline);

static void BM_IsValidUtf8(benchmark::State& state) {
  const std::string bytes = WideToUtf8(SampleText());
  for (auto _ : state) benchmark::DoNotOptimize(IsValidUtf8(bytes));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(bytes.size()));
}
BENCHMARK(BM_IsValidUtf8);

static void BM_IsValidUtf8Ascii(benchmark::State& state) {
  // ASCII only, the input with no multi-byte sequences.
  const std::string bytes(64 * 1024, 'a');
  for (auto _ : state) benchmark::DoNotOptimize(IsValidUtf8(bytes));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(bytes.size()));
}
BENCHMARK(BM_IsValidUtf8Ascii);
