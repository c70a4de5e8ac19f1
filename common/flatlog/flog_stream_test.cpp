#include "common/flatlog/flog_stream.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "common/core/log_extractor.h"
#include "common/flatlog/flog_recording_stream.h"
#include "common/utils/testing/temp_dir.h"

namespace {

using norvane::flogifstream;
using norvane::wflogifstream;

class FlogStreamTest : public ::testing::Test {
 protected:
  std::wstring Write(const std::string& bytes) {
    const auto path = dir_ / "log.txt";
    std::ofstream(path.string(), std::ios::binary | std::ios::trunc) << bytes;
    return path.wstring();
  }
  static std::wstring ReadAll(std::wistream& in) {
    return std::wstring(std::istreambuf_iterator<wchar_t>(in), std::istreambuf_iterator<wchar_t>());
  }
  testing_util::TempDir dir_;
};

TEST_F(FlogStreamTest, DecodesEachCharsetAndSkipsALeadingByteOrderMark) {
  struct Case {
    std::string bytes;
    std::wstring charset;
    std::wstring expected;
  } cases[] = {
      {"\xEF\xBB\xBF"
       "abc",
       L"UTF-8", L"abc"},
      {"xyz", L"UTF-8", L"xyz"},
      {"h\xC3\xA9", L"", L"h\u00E9"},
      {"h\xC3\xA9", L"latin1", L"h\u00E9"},
      {"a\xFF"
       "b",
       L"UTF-8", L"a\uFFFDb"},
      {std::string("\xFF\xFE"
                   "a\0b\0",
                   6),
       L"UTF-16LE", L"ab"},
      {std::string("a\0b\0", 4), L"UTF-16LE", L"ab"},
      {std::string("\xFE\xFF\0a", 4), L"UTF-16LE", L"a"},  // the mark chooses big endian
      {std::string("\xFE\xFF\0a\0b", 6), L"UTF-16BE", L"ab"},
      {std::string("\0a", 2), L"UTF-16BE", L"a"},
      {"", L"UTF-16LE", L""},
  };
  for (const auto& c : cases) {
    wflogifstream in;
    in.Open(Write(c.bytes), 0, c.charset);
    ASSERT_TRUE(in.good()) << c.bytes;
    EXPECT_EQ(c.expected, ReadAll(in)) << c.bytes;
  }
}

TEST_F(FlogStreamTest, PositionsAreByteOffsets) {
  const std::wstring path = Write(
      "h\xC3\xA9llo\n"
      "\xEF\xBB\xBF"
      "next");  // 7 bytes, a mark, 4 bytes
  wflogifstream in;
  in.Open(path, 0, L"UTF-8");
  EXPECT_EQ(L'h', in.get());
  EXPECT_EQ(L'\u00E9', in.get());
  EXPECT_EQ(3, static_cast<std::streamoff>(in.tellg()));
  EXPECT_EQ(14, static_cast<std::streamoff>(in.seekg(0, std::ios_base::end).tellg()));

  // Opened elsewhere than at 0 the stream never probes for a mark.
  in.Open(path, 7, L"UTF-8");
  EXPECT_EQ(std::wstring(L"\uFEFFnext"), ReadAll(in));

  // The byte stream reads the bytes as they are.
  flogifstream bytes;
  bytes.Open(path, 0, norvane::kFlogBytes);
  EXPECT_EQ('h', bytes.get());
  bytes.Open(path, 7, norvane::kFlogBytes);
  EXPECT_EQ(0xEF, bytes.get());
}

TEST_F(FlogStreamTest, ReopenedInsideAUtf16FileDecodesFromThere) {
  const std::wstring path =
      Write(std::string("\xFF\xFE"
                        "a\0b\0c\0",
                        8));
  wflogifstream in;
  in.Open(path, 0, L"UTF-16LE");
  EXPECT_EQ(L'a', in.get());
  const std::streamoff after_a = in.tellg();
  EXPECT_EQ(4, after_a);
  in.Open(path, static_cast<std::uint64_t>(after_a), L"UTF-16LE");
  EXPECT_EQ(L"bc", ReadAll(in));
}

TEST_F(FlogStreamTest, ByteOrderOfTheMarkHoldsAtEveryPosition) {
  // The file's mark at offset 0 decides, wherever the stream is opened or sought; FF FE later is text.
  struct Case {
    std::string bytes;
    std::wstring charset;
    std::uint64_t position;
    std::wstring expected;
  } cases[] = {
      {std::string("\xFE\xFF\0a\0b\xFF\xFE\0c", 10), L"UTF-16LE", 0, L"ab\uFFFEc"},
      {std::string("\xFE\xFF\0a\0b\xFF\xFE\0c", 10), L"UTF-16LE", 4, L"b\uFFFEc"},
      {std::string("\xFF\xFE\x61\0b\0", 6), L"UTF-16BE", 4, L"b"},
      {std::string("a\0\xFF\xFE"
                   "b\0",
                   6),
       L"UTF-16LE", 2, L"\uFEFFb"},
      {std::string("\0a\xFE\xFF\0b", 6), L"UTF-16BE", 2, L"\uFEFFb"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.position);
    const std::wstring path = Write(c.bytes);
    wflogifstream in;
    in.Open(path, c.position, c.charset);
    ASSERT_TRUE(in.good());
    EXPECT_EQ(c.expected, ReadAll(in));
    // A seek to a bare byte offset, as a reader that keeps offsets makes, decodes alike.
    in.clear();
    const std::uint64_t start = c.position == 0 ? 2 : c.position;  // behind the mark
    in.rdbuf()->pubseekpos(std::wstreampos(std::streamoff(start)), std::ios_base::in);
    EXPECT_EQ(c.expected, ReadAll(in));
  }
}

// What a follower delivers from a file through either stream, read from its start with one entry per batch,
// and from every batch's resume offset on: each restart gives exactly the entries not yet delivered, and a
// second read at the end of the file nothing.
TEST_F(FlogStreamTest, ExtractionResumesAtEveryBatchOffsetWithTheSameEntries) {
  std::string lone_highs;  // UTF-16LE high surrogates without their low halves, and no final line break
  for (int i = 0; i < 56; ++i) lone_highs += std::string("\0\xDB", 2);
  std::string marked("\xFE\xFF", 2);  // a big-endian file on a little-endian channel
  for (int i = 0; i < 40; ++i) {
    for (char c : "line" + std::string(i < 10 ? "0" : "") + std::to_string(i) + "\n") {
      marked += '\0';
      marked += c;
    }
  }
  std::string unmarked;  // U+FFFE in the text of a big-endian file
  for (int i = 0; i < 33; ++i) unmarked += std::string("\0\n\xFF\xFE", 4);
  std::string long_line;  // one line of 100,016 numbered characters
  for (int i = 0; i < 10000; ++i) {
    char token[16];
    std::snprintf(token, sizeof token, "%09d,", i);
    long_line += token;
  }
  long_line += "    the end.";
  struct Case {
    std::string bytes;
    std::wstring charset;
    std::vector<std::wstring> expected;
  } cases[] = {
      {lone_highs, L"UTF-16LE", {std::wstring(55, L'\xFFFD')}},
      {marked, L"UTF-16LE", {}},
      {unmarked, L"UTF-16BE", std::vector<std::wstring>(33, L"\uFFFE")},
      {"first\n" + long_line + "\nlast\n", L"UTF-8", {L"first"}},
  };
  for (int i = 0; i < 40; ++i) {
    cases[1].expected.push_back(L"line" + std::wstring(i < 10 ? L"0" : L"") + std::to_wstring(i));
  }
  const std::wstring wide_line(long_line.begin(), long_line.end());
  for (std::size_t at = 0; at < wide_line.size(); at += LogExtractor::kMaxEntryChars) {
    cases[3].expected.push_back(wide_line.substr(at, LogExtractor::kMaxEntryChars));
  }
  cases[3].expected.push_back(L"last");

  for (const Case& c : cases) {
    const std::wstring path = Write(c.bytes);
    const int fd = ::open(boost::filesystem::path(path).string().c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    for (bool recording : {false, true}) {
      SCOPED_TRACE(testing::PrintToString(c.bytes.substr(0, 8)) + (recording ? " recording" : " file"));
      // A stream as each collector opens it.
      auto open = [&](std::int64_t offset) -> std::unique_ptr<std::wistream> {
        if (recording) {
          std::unique_ptr<norvane::FlogRecordingStream> in(new norvane::FlogRecordingStream);
          in->Open(fd, static_cast<std::uint64_t>(offset), 256, norvane::DecodingOfCharset(c.charset));
          return std::unique_ptr<std::wistream>(in.release());
        }
        std::unique_ptr<wflogifstream> in(new wflogifstream);
        in->Open(path, static_cast<std::uint64_t>(offset), c.charset);
        return std::unique_ptr<std::wistream>(in.release());
      };
      std::vector<std::vector<std::wstring>> batches;
      std::vector<std::int64_t> offsets;
      LogExtractor extractor;
      auto now = std::chrono::steady_clock::time_point();
      extractor.clock = [&now] { return now += std::chrono::seconds(1); };
      extractor.entries_handler = [&](LogExtractor::Entries& entries, std::int64_t offset) {
        batches.emplace_back(entries.begin(), entries.end());
        offsets.push_back(offset);
      };
      auto entries = [&batches] {
        std::vector<std::wstring> all;
        for (const auto& batch : batches) all.insert(all.end(), batch.begin(), batch.end());
        return all;
      };
      auto in = open(0);
      extractor.Extract(*in);
      EXPECT_EQ(c.expected, entries());
      if (entries().size() != c.expected.size()) continue;
      const std::vector<std::int64_t> resume = offsets;
      batches.clear();
      extractor.Extract(*in);
      EXPECT_EQ(0u, batches.size());

      std::size_t delivered = 0;
      for (std::size_t b = 0; b < resume.size(); ++b) {
        delivered += 1;
        SCOPED_TRACE("restart at " + std::to_string(resume[b]));
        batches.clear();
        auto again = open(resume[b]);
        extractor.Extract(*again);
        EXPECT_EQ(std::vector<std::wstring>(c.expected.begin() + delivered, c.expected.end()), entries());
      }
    }
    ::close(fd);
  }
}

TEST_F(FlogStreamTest, MissingFileSetsTheFailBit) {
  wflogifstream in;
  EXPECT_NO_THROW(in.Open((dir_ / "absent.log").wstring(), 0, L"UTF-8"));
  EXPECT_TRUE(in.fail());
  EXPECT_EQ(WEOF, in.get());
  // A later open of an existing file works again.
  in.Open(Write("ok"), 0, L"UTF-8");
  EXPECT_EQ(L"ok", ReadAll(in));
}

}  // namespace
