#include "common/flatlog/flog_stream.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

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
