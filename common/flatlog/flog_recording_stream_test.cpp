#include "common/flatlog/flog_recording_stream.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>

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

TEST_F(FlogRecordingStreamTest, ALineCutBetweenTwoWritesIsReadToTheEndOfTheDataAtOnce) {
  // Also when the cut line is the file's first, read from its start where a byte-order mark is looked for.
  struct Case {
    std::string written;
    std::vector<std::wstring> lines;
  } cases[] = {
      {"first\nsec", {L"first", L"sec"}},
      {"fir", {L"fir"}},
      {"\xEF\xBB\xBF"
       "fir",
       {L"fir"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.written);
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    FlogRecordingStream in;
    in.Open(Write(c.written), 0, 256, norvane::kFlogUtf8);
    std::vector<std::wstring> lines;
    for (std::wstring line; std::getline(in, line);) lines.push_back(line);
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

std::string NumberedLines(const std::string& prefix, int count) {
  std::string text;
  char line[32];
  for (int i = 0; i < count; ++i) {
    std::snprintf(line, sizeof line, "%s %05d\n", prefix.c_str(), i);
    text += line;
  }
  return text;
}

// The file that RewriteBetweenReads truncates and writes again.
const char* g_rewritten = nullptr;

void RewriteBetweenReads() {
  std::ofstream(g_rewritten, std::ios::binary | std::ios::trunc) << NumberedLines("new", 16000);
}

// Truncated and written again between the first read of its data and the read of its first bytes (a
// copy-and-truncate rotation while the reader is slow): the stream gives what it read, with the first bytes
// it read it with, and nothing of the new content, which would be taken for the rest of the old one.
TEST_F(FlogRecordingStreamTest, AFileRewrittenBetweenTheFirstReadsGivesOnlyWhatWasRead) {
  const std::string old_content = NumberedLines("old", 8000);  // longer than one read
  for (const std::uint64_t position : {0, 100}) {
    SCOPED_TRACE(position);
    const int fd = Write(old_content);
    const std::string path = path_.string();
    g_rewritten = path.c_str();
    norvane::g_flog_recording_between_reads = RewriteBetweenReads;
    FlogRecordingStream in;
    in.Open(fd, position, 256, norvane::kFlogUtf8);
    norvane::g_flog_recording_between_reads = nullptr;
    ASSERT_TRUE(in.good());
    const std::wstring text = ReadAll(in);
    EXPECT_EQ(std::wstring::npos, text.find(L"new")) << "the new content was read";
    ASSERT_FALSE(text.empty());
    const std::string read(text.begin(), text.end());
    EXPECT_TRUE(read == old_content.substr(static_cast<std::size_t>(position), read.size()))
        << "the " << read.size() << " bytes read are not the old content's";
    const std::vector<char>& head = in.Head();
    EXPECT_TRUE(std::string(head.begin(), head.end()) == old_content.substr(0, 256)) << "another head";
    EXPECT_TRUE(in.FileChanged());
  }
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
