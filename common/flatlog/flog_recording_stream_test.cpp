#include "common/flatlog/flog_recording_stream.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

#include "common/core/log_extractor.h"
#include "common/utils/testing/temp_dir.h"

namespace {

using norvane::FlogRecordingStream;

class FlogRecordingStreamTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (fd_ >= 0) ::close(fd_);
  }
  int Write(const std::string& bytes) {
    std::ofstream(path_.string(), std::ios::binary | std::ios::trunc) << bytes;
    if (fd_ < 0) fd_ = ::open(path_.string().c_str(), O_RDONLY | O_CLOEXEC);
    return fd_;
  }
  static std::wstring ReadAll(std::wistream& in) {
    return std::wstring(std::istreambuf_iterator<wchar_t>(in), std::istreambuf_iterator<wchar_t>());
  }
  static std::int64_t Tell(std::wistream& in) {
    return static_cast<std::int64_t>(in.rdbuf()->pubseekoff(0, std::ios_base::cur, std::ios_base::in));
  }
  testing_util::TempDir dir_;
  boost::filesystem::path path_ = dir_ / "log.txt";
  int fd_ = -1;
};

TEST_F(FlogRecordingStreamTest, DecodesLikeTheFileStream) {
  struct Case {
    std::string bytes;
    norvane::FlogDecoding decoding;
    std::uint64_t position;
    std::wstring expected;
  } cases[] = {
      {"\xEF\xBB\xBF"
       "abc",
       norvane::kFlogUtf8, 0, L"abc"},
      {"h\xC3\xA9!", norvane::kFlogUtf8, 1, L"\u00E9!"},
      {"a\xFF"
       "b",
       norvane::kFlogUtf8, 0, L"a\uFFFDb"},
      {std::string("\xFF\xFE"
                   "a\0b\0",
                   6),
       norvane::kFlogUtf16LE, 0, L"ab"},
      {std::string("\xFE\xFF\0a\0b", 6), norvane::kFlogUtf16LE, 4, L"b"},  // the mark chooses big endian
      {std::string("\0a", 2), norvane::kFlogUtf16BE, 0, L"a"},
      {"", norvane::kFlogUtf8, 0, L""},
  };
  for (const auto& c : cases) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    FlogRecordingStream in;
    in.Open(Write(c.bytes), c.position, 256, c.decoding);
    ASSERT_TRUE(in.good()) << c.bytes;
    EXPECT_EQ(c.expected, ReadAll(in)) << c.bytes;
  }
}

TEST_F(FlogRecordingStreamTest, KeepsTheBytesItReadWhenTheFileIsRewritten) {
  // A multi-byte character in front of the position and after it.
  const std::string first =
      "\xC3\xA9"
      "0123456789\n\xE2\x82\xAC"
      "abc\n";
  FlogRecordingStream in;
  in.Open(Write(first), 2, 2, norvane::kFlogUtf8);
  wchar_t chars[4];
  ASSERT_TRUE(in.read(chars, 4));
  EXPECT_EQ(L"0123", std::wstring(chars, 4));
  EXPECT_EQ(6, Tell(in));

  // Truncated and written again past the bytes read: the stream goes on with the bytes it read, also after
  // a seek back, and ends there.
  Write("XXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXX\n");
  std::vector<char> bytes;
  ASSERT_TRUE(in.Recorded(0, 6, bytes));
  EXPECT_EQ(
      "\xC3\xA9"
      "0123",
      std::string(bytes.begin(), bytes.end()));
  std::wstring rest = ReadAll(in);
  EXPECT_EQ(L"456789\n\u20ACabc\n", rest);
  in.clear();
  ASSERT_EQ(13, static_cast<std::int64_t>(in.rdbuf()->pubseekpos(13, std::ios_base::in)));
  EXPECT_EQ(L"\u20ACabc\n", ReadAll(in));

  // Dropped bytes are no longer told; the rest are.
  in.ForgetBefore(10);
  EXPECT_FALSE(in.Recorded(6, 12, bytes));
  ASSERT_TRUE(in.Recorded(10, 13, bytes));
  EXPECT_EQ("89\n", std::string(bytes.begin(), bytes.end()));
}

TEST_F(FlogRecordingStreamTest, WaitsForTheRestOfALineCutBetweenTwoWrites) {
  // Also when the cut line is the file's first, read from its start where a byte-order mark is looked for.
  struct Case {
    std::string written;
    std::string rest;
    std::vector<std::wstring> lines;
  } cases[] = {
      {"first\nsec", "ond\n", {L"first", L"second"}},
      {"fir", "st\n", {L"first"}},
      {"\xEF\xBB\xBF"
       "fir",
       "st\n",
       {L"first"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.written);
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    FlogRecordingStream in;
    in.Open(Write(c.written), 0, 256, norvane::kFlogUtf8, std::chrono::milliseconds(5000));
    std::thread writer([this, &c] {
      // The writer's second write() comes a moment after the reader has begun.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      std::ofstream(path_.string(), std::ios::binary | std::ios::app) << c.rest;
    });
    std::vector<std::wstring> lines;
    for (std::wstring line; std::getline(in, line);) lines.push_back(line);
    writer.join();
    EXPECT_EQ(c.lines, lines);
  }
}

TEST_F(FlogRecordingStreamTest, ACutLineOfARewrittenFileStaysUnread) {
  {
    FlogRecordingStream in;
    in.Open(Write("one\ntw"), 0, 256, norvane::kFlogUtf8);
    EXPECT_EQ(L"one\ntw", ReadAll(in));  // the end of the data, for now
  }
  FlogRecordingStream in;
  in.Open(Write("one\ntw"), 0, 256, norvane::kFlogUtf8);
  // The rest of "tw..." went elsewhere (a copy) before the file was truncated and written again.
  Write("another content\n");
  EXPECT_EQ(L"one\n", ReadAll(in));
  EXPECT_TRUE(in.FileChanged());
}

TEST_F(FlogRecordingStreamTest, GrowsWithTheFileAndTellsPositionsToTheExtractor) {
  std::string text;
  for (int i = 0; i < 3000; ++i) text += "\xC3\xA9 line " + std::to_string(i) + "\n";
  FlogRecordingStream in;
  in.Open(Write(text.substr(0, 100)), 0, 256, norvane::kFlogUtf8);
  // Written after the stream read its first bytes.
  std::ofstream(path_.string(), std::ios::binary | std::ios::trunc) << text;
  LogExtractor extractor;
  std::size_t entries = 0;
  std::int64_t last = 0;
  extractor.entries_handler = [&](LogExtractor::Entries& batch, std::int64_t resume) {
    entries += batch.size();
    std::vector<char> bytes;
    const std::uint64_t from = static_cast<std::uint64_t>(std::max<std::int64_t>(resume - 256, 0));
    ASSERT_TRUE(in.Recorded(from, static_cast<std::uint64_t>(resume), bytes));
    EXPECT_EQ(text.substr(from, resume - from), std::string(bytes.begin(), bytes.end()));
    last = resume;
    in.ForgetBefore(from);
  };
  extractor.Extract(in);
  EXPECT_EQ(3000u, entries);
  EXPECT_EQ(static_cast<std::int64_t>(text.size()), last);
}

}  // namespace
