#include "common/core/log_extractor.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "common/utils/testing/temp_dir.h"
#include "common/utils/text_conv.h"

namespace {

// In test texts this character stands for a malformed byte sequence of the file's character set, which
// the decoder turns into U+FFFD.
const wchar_t kBad = L'\xE000';

struct Charset {
  const wchar_t* name;
  const char* bom;
};
const Charset kCharsets[] = {{L"UTF-8", ""}, {L"UTF-16LE", "\xFF\xFE"}, {L"UTF-16BE", "\xFE\xFF"}};

// The bytes of `text` in the character set, without a byte-order mark.
std::string Encode(const std::wstring& text, const std::wstring& charset) {
  std::string out;
  for (wchar_t c : text) {
    if (charset == L"UTF-8") {
      out += c == kBad ? std::string("\xFF") : WideToUtf8(std::wstring(1, c));
      continue;
    }
    std::vector<std::uint16_t> units;
    const auto u = static_cast<std::uint32_t>(c);
    if (c == kBad) {
      units.push_back(0xDC00);  // a low surrogate without its high half
    } else if (u >= 0x10000) {
      units.push_back(static_cast<std::uint16_t>(0xD800 + ((u - 0x10000) >> 10)));
      units.push_back(static_cast<std::uint16_t>(0xDC00 + ((u - 0x10000) & 0x3FF)));
    } else {
      units.push_back(static_cast<std::uint16_t>(u));
    }
    for (std::uint16_t unit : units) {
      const char hi = static_cast<char>(unit >> 8), lo = static_cast<char>(unit & 0xFF);
      if (charset == L"UTF-16LE") {
        out += lo;
        out += hi;
      } else {
        out += hi;
        out += lo;
      }
    }
  }
  return out;
}

// What the extractor should deliver for a text: malformed input replaced.
std::wstring Decoded(std::wstring text) {
  for (wchar_t& c : text) {
    if (c == kBad) c = L'\xFFFD';
  }
  return text;
}

// Opens a log file as a follower does: decoding in the byte order that the file's start decides, at the
// byte offset, past a byte-order mark at offset 0.
std::unique_ptr<std::wifstream> OpenFile(const boost::filesystem::path& path, const std::wstring& charset,
                                         std::int64_t offset) {
  const std::string start = testing_util::ReadFile(path).substr(0, 2);
  std::unique_ptr<std::wifstream> stream(new std::wifstream);
  stream->imbue(*MakeCharsetLocale(charset, start));
  stream->open(path.string(), std::ios::binary);
  if (offset > 0) {
    stream->seekg(std::streampos(std::streamoff(offset)));
  } else if (stream->peek() == 0xFEFF) {
    stream->get();
  }
  return stream;
}

// The pieces in which an entry of any length is delivered: at most kMaxEntryChars each, counted after
// leading blanks, each trimmed.
std::vector<std::wstring> Pieces(const std::wstring& entry) {
  std::vector<std::wstring> pieces;
  std::size_t begin = 0;
  for (;;) {
    while (begin < entry.size() && static_cast<std::uint32_t>(entry[begin]) <= 32) ++begin;
    const std::size_t end = std::min(entry.size(), begin + LogExtractor::kMaxEntryChars);
    std::wstring piece = entry.substr(begin, end - begin);
    while (!piece.empty() && static_cast<std::uint32_t>(piece.back()) <= 32) piece.pop_back();
    if (!piece.empty()) pieces.push_back(piece);
    if (end == entry.size()) return pieces;
    begin = end;
  }
}

struct Batch {
  std::vector<std::wstring> entries;
  std::int64_t offset;
};

// A followed log file: written in a character set and read through a decoding file stream.
class LogFile {
 public:
  LogFile(const Charset& charset, const std::wstring& text, bool bom = true)
      : charset_(charset), path_(dir_ / "log") {
    prefix_ = bom ? charset.bom : "";
    testing_util::WriteFile(path_, prefix_ + Encode(text, charset.name));
  }

  void Append(const std::wstring& text) { AppendBytes(Encode(text, charset_.name)); }

  void AppendBytes(const std::string& bytes) {
    std::ofstream out(path_.string(), std::ios::binary | std::ios::app);
    out << bytes;
  }

  // The byte offset of a text position.
  std::int64_t OffsetOf(const std::wstring& text_before) const {
    return static_cast<std::int64_t>(prefix_.size() + Encode(text_before, charset_.name).size());
  }

  // A stream at the byte offset, decoding as the read from the file's start does.
  std::unique_ptr<std::wifstream> Open(std::int64_t offset = 0) const {
    return OpenFile(path_, charset_.name, offset);
  }

  const boost::filesystem::path& path() const { return path_; }

 private:
  testing_util::TempDir dir_;
  Charset charset_;
  boost::filesystem::path path_;
  std::string prefix_;
};

class Collector {
 public:
  explicit Collector(const std::wstring& marker = L"^") {
    extractor.event_marker = boost::wregex(marker);
    extractor.entries_handler = [this](LogExtractor::Entries& entries, std::int64_t offset) {
      batches.push_back(Batch{std::vector<std::wstring>(entries.begin(), entries.end()), offset});
    };
  }

  std::vector<std::wstring> Entries() const {
    std::vector<std::wstring> all;
    for (const Batch& batch : batches) all.insert(all.end(), batch.entries.begin(), batch.entries.end());
    return all;
  }

  LogExtractor extractor;
  std::vector<Batch> batches;
};

std::vector<std::wstring> ExtractAll(const LogFile& file, const std::wstring& marker,
                                     std::int64_t offset = 0) {
  Collector collector(marker);
  auto stream = file.Open(offset);
  collector.extractor.Extract(*stream);
  return collector.Entries();
}

// Numbered lines "<date> n <filler>" of the given length, some with continuation lines and malformed bytes.
std::wstring DatedLog(int lines, std::vector<std::wstring>* entries) {
  std::wstring text;
  for (int i = 0; i < lines; ++i) {
    std::wstring entry =
        L"2024-01-02 10:00:00 entry " + std::to_wstring(i) + L" " + std::wstring(i % 50, L'x');
    if (i % 7 == 0) entry += std::wstring(1, kBad) + L"\u00e9\u20ac\U0001F600";
    if (i % 5 == 0) entry += L"\n\tat continuation line " + std::to_wstring(i);
    text += entry + L"\r\n";
    entries->push_back(Decoded(entry));
  }
  return text;
}

TEST(LogExtractorTest, LinesInEveryCharset) {
  for (const Charset& charset : kCharsets) {
    SCOPED_TRACE(WideToUtf8(charset.name));
    const std::wstring text = L"a\nb\r\n  c  \n\t\n";
    LogFile file(charset, text + L"d");
    Collector collector;
    auto stream = file.Open();
    collector.extractor.Extract(*stream);
    ASSERT_EQ(1u, collector.batches.size());
    EXPECT_EQ((std::vector<std::wstring>{L"a", L"b", L"c", L"d"}), collector.batches[0].entries);
    EXPECT_EQ(file.OffsetOf(text + L"d"), collector.batches[0].offset);

    // Lines the writer appends are read by the next call, each an entry of its own.
    file.Append(L" more\ne");
    collector.batches.clear();
    collector.extractor.Extract(*stream);
    ASSERT_EQ(1u, collector.batches.size());
    EXPECT_EQ((std::vector<std::wstring>{L"more", L"e"}), collector.batches[0].entries);
  }
}

TEST(LogExtractorTest, MarkerGroupsContinuationLinesAndDropsTextBeforeIt) {
  const std::wstring marker = L"^\\d{4}-\\d\\d-\\d\\d ";
  LogFile file(kCharsets[0],
               L"orphan line\n"
               L"2024-01-02 first\n"
               L"java.lang.Exception: boom\n"
               L"\tat a.b(C.java:1)\n"
               L"2024-01-03 second\n"
               L"   \n"
               L"2024-01-04 third\n");
  EXPECT_EQ((std::vector<std::wstring>{L"2024-01-02 first\njava.lang.Exception: boom\n\tat a.b(C.java:1)",
                                       L"2024-01-03 second", L"2024-01-04 third"}),
            ExtractAll(file, marker));

  // Without any marker, everything is consumed and nothing delivered.
  LogFile none(kCharsets[0], L"no marker here\nnor here\n");
  Collector collector(marker);
  auto stream = none.Open();
  collector.extractor.Extract(*stream);
  EXPECT_TRUE(collector.batches.empty());
  EXPECT_EQ(none.OffsetOf(L"no marker here\nnor here\n"), static_cast<std::int64_t>(stream->tellg()));
}

TEST(LogExtractorTest, NothingToDeliver) {
  LogFile empty(kCharsets[0], L"");
  EXPECT_TRUE(ExtractAll(empty, L"^").empty());
  LogFile blanks(kCharsets[1], L"  \n\t\n\x7f\n");
  Collector collector;
  auto stream = blanks.Open();
  collector.extractor.Extract(*stream);
  EXPECT_TRUE(collector.batches.empty());
}

TEST(LogExtractorTest, LongEntriesArriveInPiecesAndTheNextStartsAtItsMarker) {
  for (const Charset& charset : kCharsets) {
    SCOPED_TRACE(WideToUtf8(charset.name));
    std::wstring text;
    std::vector<std::wstring> expected;
    for (std::size_t length : {20000u, 100000u, 16384u, 16385u, 40000u}) {
      std::wstring body;
      for (std::size_t i = 0; body.size() < length; ++i)
        body += (i % 80 == 79) ? L'\n' : wchar_t(L'a' + i % 26);
      body.resize(length);
      text += L"START " + body + L"\n";
      for (const std::wstring& piece : Pieces(L"START " + body)) expected.push_back(piece);
      text += L"START short\n";
      expected.push_back(L"START short");
    }
    LogFile file(charset, text);
    EXPECT_EQ(expected, ExtractAll(file, L"START"));
  }
}

TEST(LogExtractorTest, MarkersSplitAcrossReads) {
  // The second marker begins a few characters before or after the end of the first buffer.
  const std::wstring marker = L"^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d";
  for (std::size_t start = LogExtractor::kBufferChars - 20; start <= LogExtractor::kBufferChars + 2;
       ++start) {
    SCOPED_TRACE(start);
    const std::wstring first = L"2024-01-01 00:00 " + std::wstring(start - 18, L'x') + L"\n";
    const std::wstring second = L"2024-01-02 00:00 second\n2024-01-03 00:00 third";
    LogFile file(kCharsets[0], first + second);
    std::vector<std::wstring> expected = Pieces(first);
    expected.push_back(L"2024-01-02 00:00 second");
    expected.push_back(L"2024-01-03 00:00 third");
    EXPECT_EQ(expected, ExtractAll(file, marker));
  }
}

TEST(LogExtractorTest, ProgressWhenAnUnfinishedMarkerFillsTheBuffer) {
  // The second line could begin a marker that runs past the end of the buffer. The entry before it is
  // delivered, so that the carried text leaves room for the next read.
  LogFile file(kCharsets[0],
               L"<a>" + std::wstring(100, L'x') + L"\n<" + std::wstring(40000, L'y') + L">\n<b> tail");
  EXPECT_EQ((std::vector<std::wstring>{L"<a>" + std::wstring(100, L'x'), L"<b> tail"}),
            ExtractAll(file, L"^<[^>]*>"));

  // The possible marker turns out to be one once the next read completes it: its entry follows in pieces.
  const std::wstring long_marker = L"<" + std::wstring(32700, L'y') + L"> long";
  LogFile completed(kCharsets[0], L"<a>" + std::wstring(100, L'x') + L"\n" + long_marker + L"\n<b> tail");
  std::vector<std::wstring> expected{L"<a>" + std::wstring(100, L'x')};
  for (const std::wstring& piece : Pieces(long_marker)) expected.push_back(piece);
  expected.push_back(L"<b> tail");
  EXPECT_EQ(expected, ExtractAll(completed, L"^<[^>]*>"));
}

TEST(LogExtractorTest, BatchOffsetsResumeExactlyAfterWhatWasDelivered) {
  for (const Charset& charset : kCharsets) {
    SCOPED_TRACE(WideToUtf8(charset.name));
    std::vector<std::wstring> expected;
    LogFile file(charset, DatedLog(1500, &expected));
    const std::wstring marker = L"^\\d{4}-\\d\\d-\\d\\d ";
    Collector collector(marker);
    auto stream = file.Open();
    collector.extractor.Extract(*stream);
    ASSERT_EQ(expected, collector.Entries());
    ASSERT_GT(collector.batches.size(), 40u);

    std::size_t delivered = 0;
    for (const Batch& batch : collector.batches) {
      delivered += batch.entries.size();
      if (delivered % 5 != 0 && delivered != expected.size()) continue;  // a sample keeps the test fast
      SCOPED_TRACE(delivered);
      EXPECT_EQ(std::vector<std::wstring>(expected.begin() + delivered, expected.end()),
                ExtractAll(file, marker, batch.offset));
    }
  }
}

// Extracts a file from its start with one entry per batch, then again from every batch's resume offset:
// each restart must give exactly the entries not yet delivered, and a second read at the end of the file
// nothing.
void ExpectEntriesAndRestarts(const boost::filesystem::path& path, const std::wstring& charset,
                              const std::wstring& marker, const std::vector<std::wstring>& expected) {
  Collector collector(marker);
  auto now = std::chrono::steady_clock::time_point();
  collector.extractor.clock = [&now] { return now += std::chrono::seconds(1); };
  auto stream = OpenFile(path, charset, 0);
  collector.extractor.Extract(*stream);
  ASSERT_EQ(expected, collector.Entries());
  collector.batches.clear();
  collector.extractor.Extract(*stream);
  EXPECT_TRUE(collector.batches.empty())
      << "a second read at the end delivered " << collector.Entries().size();

  Collector first(marker);
  first.extractor.clock = collector.extractor.clock;
  auto again = OpenFile(path, charset, 0);
  first.extractor.Extract(*again);
  std::size_t delivered = 0;
  for (const Batch& batch : first.batches) {
    delivered += batch.entries.size();
    SCOPED_TRACE("restart at " + std::to_string(batch.offset) + " after " + std::to_string(delivered));
    Collector restart(marker);
    auto resumed = OpenFile(path, charset, batch.offset);
    restart.extractor.Extract(*resumed);
    EXPECT_EQ(std::vector<std::wstring>(expected.begin() + delivered, expected.end()), restart.Entries());
    restart.batches.clear();
    restart.extractor.Extract(*resumed);
    EXPECT_TRUE(restart.batches.empty());
  }
}

TEST(LogExtractorTest, ReadAtTheEndDeliversWhatItEverWillAndOnlyOnce) {
  // Lone high surrogates without a final line break: the last one may still get its low half.
  testing_util::TempDir dir;
  std::string bytes;
  for (int i = 0; i < 56; ++i) bytes += std::string("\0\xDB", 2);
  testing_util::WriteFile(dir / "log", bytes);
  ExpectEntriesAndRestarts(dir / "log", L"UTF-16LE", L"^", {std::wstring(55, L'\xFFFD')});
  testing_util::WriteFile(dir / "log", bytes + std::string("\x00\xDC\n", 3) + std::string(1, '\0'));
  ExpectEntriesAndRestarts(dir / "log", L"UTF-16LE", L"^", {std::wstring(55, L'\xFFFD') + L"\U000D0000"});
}

TEST(LogExtractorTest, ByteOrderOfTheFileStartHoldsAtEveryResumeOffset) {
  testing_util::TempDir dir;
  // A big-endian mark on a little-endian channel.
  std::wstring text;
  std::vector<std::wstring> lines;
  for (int i = 0; i < 40; ++i) {
    lines.push_back(L"line" + std::wstring(i < 10 ? L"0" : L"") + std::to_wstring(i));
    text += lines.back() + L"\n";
  }
  testing_util::WriteFile(dir / "marked", "\xFE\xFF" + Encode(text, L"UTF-16BE"));
  ExpectEntriesAndRestarts(dir / "marked", L"UTF-16LE", L"^", lines);
  // No mark: U+FFFE in the text of a big-endian file, at resume offsets too.
  std::string bytes;
  for (int i = 0; i < 33; ++i) bytes += std::string("\0\n\xFF\xFE", 4);
  testing_util::WriteFile(dir / "unmarked", bytes);
  ExpectEntriesAndRestarts(dir / "unmarked", L"UTF-16BE", L"^", std::vector<std::wstring>(33, L"\uFFFE"));
  // A little-endian mark on a big-endian channel, and U+FEFF in the text.
  testing_util::WriteFile(dir / "swapped", "\xFF\xFE" + Encode(L"\uFEFFa\n\uFEFFb\nc", L"UTF-16LE"));
  ExpectEntriesAndRestarts(dir / "swapped", L"UTF-16BE", L"^", {L"\uFEFFa", L"\uFEFFb", L"c"});
}

TEST(LogExtractorTest, LongEntriesArriveWholeInPieces) {
  // Numbered tokens, so that a piece missing or repeated shows.
  std::wstring line;
  for (int i = 0; i < 10000; ++i) {
    wchar_t token[16];
    std::swprintf(token, 16, L"%09d,", i);
    line += token;
  }
  line += L" END";
  for (const Charset& charset : kCharsets) {
    SCOPED_TRACE(WideToUtf8(charset.name));
    std::vector<std::wstring> expected{L"first"};
    std::wstring text = L"first\n" + line + L"\n";
    for (const std::wstring& entry : {line, L"  \u00e9" + std::wstring(40000, L'\U0001F600') + L"  "}) {
      for (const std::wstring& piece : Pieces(entry)) expected.push_back(piece);
    }
    text += L"  \u00e9" + std::wstring(40000, L'\U0001F600') + L"  \n";
    text += L"last";
    expected.push_back(L"last");
    LogFile file(charset, text);
    std::wstring joined;
    for (std::size_t i = 1; i <= Pieces(line).size(); ++i) joined += expected[i];
    ASSERT_EQ(line, joined);
    ExpectEntriesAndRestarts(file.path(), charset.name, L"^", expected);
  }
}

TEST(LogExtractorTest, StopPutsBackTheUnfinishedEntryToItsFirstByte) {
  for (const Charset& charset : kCharsets) {
    SCOPED_TRACE(WideToUtf8(charset.name));
    // Entries with malformed bytes before the entry that the first buffer cannot hold whole.
    std::wstring text;
    std::vector<std::wstring> expected;
    while (text.size() < LogExtractor::kBufferChars - 100) {
      const std::wstring line = L"line " + std::to_wstring(expected.size()) + L" " + kBad + kBad + L" " +
                                std::wstring(60, L'y') + L"\U0001F600";
      text += line + L"\n";
      expected.push_back(Decoded(line));
    }
    const std::wstring before_unfinished = text;
    const std::wstring unfinished = L"unfinished " + std::wstring(300, L'z');
    text += unfinished + L"\nlast";
    expected.push_back(unfinished);
    expected.push_back(L"last");
    LogFile file(charset, text);

    Collector collector;
    int passes = 0;
    collector.extractor.stop_condition = [&passes] { return ++passes > 1; };
    auto stream = file.Open();
    collector.extractor.Extract(*stream);
    const std::int64_t resume = file.OffsetOf(before_unfinished);
    EXPECT_EQ(resume, static_cast<std::int64_t>(stream->tellg()));
    EXPECT_EQ(resume, collector.batches.back().offset);
    const std::vector<std::wstring> first = collector.Entries();
    ASSERT_EQ(expected.size() - 2, first.size());

    collector.batches.clear();
    collector.extractor.stop_condition = nullptr;
    collector.extractor.Extract(*stream);
    EXPECT_EQ((std::vector<std::wstring>{unfinished, L"last"}), collector.Entries());
  }
}

TEST(LogExtractorTest, StopInsideALongEntryGoesOnWithItsNextPiece) {
  // A marker that does not match inside the entry: the next call still knows where it goes on.
  std::wstring body;
  for (int i = 0; body.size() < 100000; ++i)
    body += L"token " + std::to_wstring(i) + (i % 9 == 8 ? L"\n" : L" ");
  const std::wstring entry = L"START " + body;
  std::vector<std::wstring> expected = Pieces(entry);
  expected.push_back(L"START next");
  for (const Charset& charset : kCharsets) {
    SCOPED_TRACE(WideToUtf8(charset.name));
    LogFile file(charset, L"START first\n" + entry + L"\nSTART next\n");
    for (int stop_at = 2; stop_at <= 4; ++stop_at) {
      SCOPED_TRACE(stop_at);
      Collector collector(L"START");
      int passes = 0;
      collector.extractor.stop_condition = [&passes, stop_at] { return ++passes >= stop_at; };
      auto stream = file.Open();
      collector.extractor.Extract(*stream);
      std::vector<std::wstring> entries = collector.Entries();
      ASSERT_LT(entries.size(), expected.size() + 1);
      // The next call reads from the last batch's offset, as the file collectors do.
      stream = file.Open(collector.batches.back().offset);
      collector.extractor.stop_condition = nullptr;
      collector.batches.clear();
      collector.extractor.Extract(*stream);
      for (const std::wstring& rest : collector.Entries()) entries.push_back(rest);
      ASSERT_FALSE(entries.empty());
      EXPECT_EQ(L"START first", entries.front());
      EXPECT_EQ(expected, std::vector<std::wstring>(entries.begin() + 1, entries.end()));
    }
  }
}

TEST(LogExtractorTest, FailureDeliversCollectedEntriesAndLeavesTheStreamAtTheNextOne) {
  std::vector<std::wstring> expected;
  LogFile file(kCharsets[0], DatedLog(3000, &expected));
  const std::wstring marker = L"^\\d{4}-\\d\\d-\\d\\d ";

  // The stop condition fails on the second pass: what the first pass collected is delivered and the
  // stream is left where the undelivered entries begin.
  Collector collector(marker);
  int passes = 0;
  collector.extractor.stop_condition = [&passes]() -> bool {
    if (++passes > 1) throw std::runtime_error("stop failed");
    return false;
  };
  auto stream = file.Open();
  EXPECT_THROW(collector.extractor.Extract(*stream), std::runtime_error);
  const std::vector<std::wstring> first = collector.Entries();
  ASSERT_FALSE(first.empty());
  ASSERT_LT(first.size(), expected.size());
  EXPECT_EQ(first, std::vector<std::wstring>(expected.begin(), expected.begin() + first.size()));
  EXPECT_EQ(collector.batches.back().offset, static_cast<std::int64_t>(stream->tellg()));

  // A handler that keeps failing: the stream goes back to the first entry of the failed batch.
  Collector failing(marker);
  std::size_t accepted = 0;
  failing.extractor.entries_handler = [&accepted](LogExtractor::Entries& entries, std::int64_t) {
    if (accepted >= 64) throw std::runtime_error("sink failed");
    accepted += entries.size();
  };
  auto again = file.Open();
  EXPECT_THROW(failing.extractor.Extract(*again), std::runtime_error);
  EXPECT_EQ(std::vector<std::wstring>(expected.begin() + 64, expected.end()),
            ExtractAll(file, marker, static_cast<std::int64_t>(again->tellg())));
}

TEST(LogExtractorTest, PartOfACharacterAtTheEndWaitsForTheRest) {
  // The writer has flushed only the first bytes of the last character: everything before it is
  // delivered, the batch offset stops before it, and the next call reads it whole.
  struct Case {
    Charset charset;
    std::string partial;
    std::string rest;
    std::wstring last;
  } cases[] = {
      {kCharsets[0], "\xE2\x82", "\xAC end\n", L"\u20AC end"},
      {kCharsets[0], "\xF0", "\x9F\x98\x80\n", L"\U0001F600"},
      {kCharsets[1], "c", std::string("\0\n\0", 3), L"c"},
      {kCharsets[1], "\x3D\xD8", std::string("\0\xDE\n\0", 4), L"\U0001F600"},
      {kCharsets[1], std::string("\x3D\xD8\0", 3), std::string("\xDE\n\0", 3), L"\U0001F600"},
      {kCharsets[2], "\xD8\x3D", std::string("\xDE\0\0\n", 4), L"\U0001F600"},
      {kCharsets[2], std::string("\0", 1), std::string("c\0\n", 3), L"c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(WideToUtf8(c.charset.name) + " " + testing::PrintToString(c.partial));
    std::wstring text;
    std::vector<std::wstring> lines;
    for (int i = 0; i < 3000; ++i) {
      lines.push_back(L"line " + std::to_wstring(i));
      text += lines.back() + L"\n";
    }
    LogFile file(c.charset, text);
    file.AppendBytes(c.partial);
    Collector collector;
    auto stream = file.Open();
    collector.extractor.Extract(*stream);
    EXPECT_EQ(lines, collector.Entries());
    ASSERT_FALSE(collector.batches.empty());
    EXPECT_EQ(file.OffsetOf(text), collector.batches.back().offset);
    EXPECT_EQ(file.OffsetOf(text), static_cast<std::int64_t>(stream->tellg()));

    file.AppendBytes(c.rest);
    collector.batches.clear();
    collector.extractor.Extract(*stream);
    EXPECT_EQ(std::vector<std::wstring>{c.last}, collector.Entries());
  }
}

TEST(LogExtractorTest, OnlyAReadEndingInsideALineWaitsForItsRestAndTheWaitIsCounted) {
  const struct {
    std::wstring text;
    std::uint64_t retries;
    std::uint64_t waits;
  } cases[] = {{L"a\nb", 1, 1}, {L"a\nb", 0, 0}, {L"a\nb\n", 1, 0}, {L"", 1, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(WideToUtf8(c.text) + " retries " + std::to_string(c.retries));
    LogFile file(kCharsets[0], c.text);
    Collector collector;
    collector.extractor.read_retries = c.retries;
    const std::uint64_t before = LogExtractor::WaitsMade();
    auto stream = file.Open();
    collector.extractor.Extract(*stream);
    EXPECT_EQ(c.waits, LogExtractor::WaitsMade() - before);
  }
}

TEST(LogExtractorTest, AHeldCutLineWaitsWholeInTheFileUntilItsRestOrItsRelease) {
  // The data ends inside a line: with hold_cut_lines its entry stays in the file from its first byte, the
  // entries before it are delivered, and it arrives whole once its rest is there, or as it stands once
  // the owner stops holding it.
  std::wstring long_line;
  for (int i = 0; long_line.size() < LogExtractor::kMaxEntryChars + 5000; ++i)
    long_line += L"word" + std::to_wstring(i) + L" ";
  struct Case {
    const char* name;
    std::wstring marker;
    std::wstring whole;               // entries before the cut one, each followed by a line feed
    std::wstring cut;                 // the cut entry's text in the file
    std::wstring rest;                // what its writer writes next
    std::vector<std::wstring> first;  // delivered by the first call
    std::vector<std::wstring> then;   // delivered once the rest is there
  } cases[] = {
      {"line",
       L"^",
       L"a\nb\n",
       L"2026-12-13T10:00:00Z host app: seq-2-46",
       L"69 xxx\n",
       {L"a", L"b"},
       {L"2026-12-13T10:00:00Z host app: seq-2-4669 xxx"}},
      {"nothing before", L"^", L"", L"c", L"d\n", {}, {L"cd"}},
      {"entry of several lines",
       L"START",
       L"START a\n cont\n",
       L"START b\n more\n par",
       L"tial\nSTART c\n",
       {L"START a\n cont"},
       {L"START b\n more\n partial", L"START c"}},
      {"longer than one piece",
       L"^",
       L"a\n",
       long_line,
       L"end\n",
       [&] {
         std::vector<std::wstring> first{L"a"};
         std::vector<std::wstring> pieces = Pieces(long_line);
         first.insert(first.end(), pieces.begin(), pieces.end() - 1);
         return first;
       }(),
       {Pieces(long_line + L"end").back()}},
      // Its rest after the first piece is a continuation, which a marker other than a line start would
      // not find again: it stays one while it is held.
      {"longer than one piece, with a marker",
       L"START",
       L"START a\n",
       L"START " + long_line,
       L"end\nSTART c\n",
       [&] {
         std::vector<std::wstring> first{L"START a"};
         std::vector<std::wstring> pieces = Pieces(L"START " + long_line);
         first.insert(first.end(), pieces.begin(), pieces.end() - 1);
         return first;
       }(),
       {Pieces(L"START " + long_line + L"end").back(), L"START c"}},
  };
  for (const Charset& charset : kCharsets) {
    for (const Case& c : cases) {
      SCOPED_TRACE(WideToUtf8(charset.name) + " " + c.name);
      LogFile file(charset, c.whole + c.cut);
      Collector collector(c.marker);
      collector.extractor.hold_cut_lines = true;
      auto stream = file.Open();
      collector.extractor.Extract(*stream);
      EXPECT_TRUE(collector.extractor.HeldCutLine());
      EXPECT_EQ(c.first, collector.Entries());
      const std::int64_t held = static_cast<std::int64_t>(stream->tellg());
      if (!collector.batches.empty()) {
        EXPECT_EQ(held, collector.batches.back().offset);
      }
      if (c.cut.size() < LogExtractor::kMaxEntryChars) {
        EXPECT_EQ(file.OffsetOf(c.whole), held);
      }

      // Nothing more written: held again, nothing delivered.
      collector.batches.clear();
      collector.extractor.Extract(*stream);
      EXPECT_TRUE(collector.extractor.HeldCutLine());
      EXPECT_TRUE(collector.Entries().empty());
      EXPECT_EQ(held, static_cast<std::int64_t>(stream->tellg()));

      // Its rest arrives: the entry whole, and a read that ends with a line feed holds nothing. A new
      // stream at the held offset reads it as the next pass of a follower does.
      file.Append(c.rest);
      collector.batches.clear();
      stream = file.Open(held);
      collector.extractor.Extract(*stream);
      EXPECT_FALSE(collector.extractor.HeldCutLine());
      EXPECT_EQ(c.then, collector.Entries());

      // Released: a cut line arrives as it stands, once.
      const std::wstring tail = c.marker == L"^" ? L"tail" : L"START tail";
      file.Append(tail);
      collector.batches.clear();
      collector.extractor.Extract(*stream);
      EXPECT_TRUE(collector.extractor.HeldCutLine());
      EXPECT_TRUE(collector.Entries().empty());
      collector.extractor.hold_cut_lines = false;
      collector.extractor.Extract(*stream);
      EXPECT_FALSE(collector.extractor.HeldCutLine());
      EXPECT_EQ(std::vector<std::wstring>{tail}, collector.Entries());
    }
  }
}

TEST(LogExtractorTest, RetryAfterAFailedDeliveryDeliversEveryEntryOnce) {
  std::wstring text;
  std::vector<std::wstring> expected;
  for (int i = 0; i < 70; ++i) {
    expected.push_back(L"e" + std::to_wstring(i));
    text += expected.back() + L"\n";
  }
  LogFile file(kCharsets[0], text);
  Collector collector;
  bool failed = false;
  auto keep = collector.extractor.entries_handler;
  collector.extractor.entries_handler = [&](LogExtractor::Entries& entries, std::int64_t offset) {
    if (!failed) {
      failed = true;
      throw std::runtime_error("sink failed");
    }
    keep(entries, offset);
  };
  auto stream = file.Open();
  EXPECT_THROW(collector.extractor.Extract(*stream), std::runtime_error);
  collector.extractor.Extract(*stream);
  EXPECT_EQ(expected, collector.Entries());
}

TEST(LogExtractorTest, ByteOrderOfTheMarkHoldsPastTheFirstBuffer) {
  // A big-endian mark on a little-endian channel: the order it chose survives the extractor's seeks.
  std::vector<std::wstring> expected;
  const std::wstring text = DatedLog(1500, &expected);
  ASSERT_GT(text.size(), 2 * LogExtractor::kBufferChars);
  testing_util::TempDir dir;
  testing_util::WriteFile(dir / "log", "\xFE\xFF" + Encode(text, L"UTF-16BE"));
  std::wifstream stream;
  stream.imbue(*MakeCharsetLocale(L"UTF-16LE"));
  stream.open((dir / "log").string(), std::ios::binary);
  Collector collector(L"^\\d{4}-\\d\\d-\\d\\d ");
  collector.extractor.Extract(stream);
  EXPECT_EQ(expected, collector.Entries());
}

TEST(LogExtractorTest, BatchesOfAtMost32AndByTime) {
  std::wstring text;
  for (int i = 0; i < 70; ++i) text += L"e" + std::to_wstring(i) + L"\n";
  LogFile file(kCharsets[0], text);

  Collector collector;
  auto stream = file.Open();
  collector.extractor.Extract(*stream);
  std::vector<std::size_t> sizes;
  for (const Batch& batch : collector.batches) sizes.push_back(batch.entries.size());
  EXPECT_EQ((std::vector<std::size_t>{32, 32, 6}), sizes);

  // A clock that moves 150 ms at every look: each third entry comes more than 400 ms after the last
  // delivery and goes out with the ones before it.
  Collector timed;
  auto now = std::chrono::steady_clock::time_point();
  timed.extractor.clock = [&now] { return now += std::chrono::milliseconds(150); };
  auto again = file.Open();
  timed.extractor.Extract(*again);
  ASSERT_GE(timed.batches.size(), 2u);
  EXPECT_EQ(3u, timed.batches[0].entries.size());
  EXPECT_EQ(3u, timed.batches[1].entries.size());
  EXPECT_EQ(70u, timed.Entries().size());
}

TEST(LogExtractorTest, OnlyALineFeedEndsALine) {
  // Each separator inside a line, before text that the marker would take for an entry start; U+22028 is
  // a CJK character whose low 16 bits are those of U+2028.
  const std::wstring kSeparators[] = {L"\r",     L"\f",         L"\u0085", L"\u2028",
                                      L"\u2029", L"\U00022028", L"\r\r",   L"\f\u2028\r"};
  const std::wstring kMarkers[] = {L"^", L"^\\d{4}-", L"(?:^|\\|)\\d{4}-"};
  for (const Charset& charset : kCharsets) {
    for (const std::wstring& marker : kMarkers) {
      for (const std::wstring& separator : kSeparators) {
        SCOPED_TRACE(WideToUtf8(charset.name) + " " + WideToUtf8(marker) + " " +
                     std::to_string(static_cast<std::uint32_t>(separator[0])));
        const std::wstring line = L"2024-01-02 one" + separator + L"2024-01-02 two" + separator + L" three";
        const std::wstring json = L"2024-01-02 {\"msg\":\"a" + separator + L"b\"}";
        LogFile file(charset, L"2024-01-01 before\r\n" + line + L"\r\n" + json + separator + L"\n" +
                                  L"2024-01-03 after" + separator);
        // Before the line feed or at the end of the data, CR and FF go with the line's trailing blanks.
        std::wstring tail = separator;
        while (!tail.empty() && (tail.back() == L'\r' || tail.back() == L'\f')) tail.pop_back();
        const std::vector<std::wstring> expected{L"2024-01-01 before", line, json + tail,
                                                 L"2024-01-03 after" + tail};
        EXPECT_EQ(expected, ExtractAll(file, marker));
      }
    }
  }

  // A CR that ends the first read, then its line feed or the rest of its line.
  for (const std::wstring next : {L"\n", L"2024-01-02 same line\n"}) {
    std::wstring text;
    std::vector<std::wstring> expected;
    for (int i = 0; text.size() < LogExtractor::kBufferChars - 200; ++i) {
      expected.push_back(L"2024-01-01 " + std::to_wstring(i));
      text += expected.back() + L"\n";
    }
    const std::wstring line =
        L"2024-01-02 " + std::wstring(LogExtractor::kBufferChars - 1 - text.size() - 11, L'x');
    text += line + L"\r";
    expected.push_back(next == L"\n" ? line : line + L"\r" + next.substr(0, next.size() - 1));
    expected.push_back(L"2024-01-03 last");
    LogFile file(kCharsets[0], text + next + L"2024-01-03 last");
    EXPECT_EQ(expected, ExtractAll(file, L"^"));
  }
}

TEST(LogExtractorTest, CharsetLocaleFallsBackToUtf8) {
  // An unknown name decodes as UTF-8, and a UTF-16 file without a byte-order mark uses its default order.
  for (const Charset& charset :
       {Charset{L"latin1", ""}, Charset{L"UTF-16LE", ""}, Charset{L"UTF-16BE", ""}}) {
    SCOPED_TRACE(WideToUtf8(charset.name));
    std::wstring encoded_as = charset.name == std::wstring(L"latin1") ? L"UTF-8" : charset.name;
    testing_util::TempDir dir;
    testing_util::WriteFile(dir / "log", Encode(L"\u00e9t\u00e9\nx", encoded_as));
    std::wifstream stream;
    stream.imbue(*MakeCharsetLocale(charset.name));
    stream.open((dir / "log").string(), std::ios::binary);
    Collector collector;
    collector.extractor.Extract(stream);
    EXPECT_EQ((std::vector<std::wstring>{L"\u00e9t\u00e9", L"x"}), collector.Entries());
  }
}

}  // namespace
