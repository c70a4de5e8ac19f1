/*
 * Exercises the bookmark code on real files in a temporary directory. It covers fingerprints taken
 * at a read position, and lookup of stored rows in grown, truncated and rewritten files. It also
 * covers the content check for a file that took a gone file's name, and one stored row shared by
 * several files at start. Expected ids are built with FormatFileSourceId and CrcOf over the same
 * bytes written to disk, so each case checks the streams against a direct computation.
 */
#include "common/flatlog/file_bookmark.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/filesystem/operations.hpp>
#include <fstream>
#include <iterator>

#include "common/flatlog/flog_stream.h"
#include "common/utils/logger.h"
#include "common/utils/testing/log_capture.h"
#include "common/utils/testing/temp_dir.h"

namespace {

using norvane::flogifstream;
using norvane::wflogifstream;

std::string Bytes(std::size_t size) {
  std::string bytes(size, '\0');
  // The i/26 term shifts the cycle every 26 bytes, so the pattern does not repeat every 26 bytes.
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
  return bytes;
}

// CRC-64 of bytes [from, to), using the same ranges as the head and anchor windows.
std::uint64_t CrcOf(const std::string& bytes, std::size_t from, std::size_t to) {
  return Crc64(bytes.data() + from, to - from);
}

// A file row of channel web; an empty value means the file is in view.
EventBookmark FileMark(const std::string& id, const std::string& value = "") {
  return EventBookmark{"filelog", "web", id, value};
}

class FileBookmarkTest : public ::testing::Test {
 protected:
  void SetUp() override { Logger::SetLevel(1); }
  void TearDown() override { Logger::SetLevel(0); }
  // Truncates and rewrites app.log, so each case starts from exactly the given bytes.
  std::wstring Write(const std::string& bytes) {
    std::ofstream(path_.string(), std::ios::binary | std::ios::trunc) << bytes;
    return path_.wstring();
  }
  testing_util::TempDir dir_;
  boost::filesystem::path path_ = dir_ / "app.log";
};

TEST(Crc64Test, CatalogueCheckValueAndEmptyInput) {
  // The check input 123456789; an empty input gives 0.
  EXPECT_EQ(0x62EC59E3F1A4F00Aull, Crc64("123456789", 9));
  EXPECT_EQ(0u, Crc64("", 0));
  EXPECT_NE(Crc64("a", 1), Crc64("b", 1));
}

TEST(FileSourceIdTest, FormatAndParse) {
  const std::string id = FormatFileSourceId(1, 0xABCDEFull, 300);
  EXPECT_EQ("0000000000000001;0000000000ABCDEF;000000000000012C", id);
  EXPECT_EQ(kFileSourceIdSize, id.size());
  EXPECT_EQ(0xABCDEFull, ParseHexField(id, 17, 16));
  EXPECT_EQ(300u, ParseHexField(id, 34, 16));
  // An all-ones field parses back, so the full 64-bit range round-trips.
  EXPECT_EQ(0xFFFFFFFFFFFFFFFFull, ParseHexField(FormatFileSourceId(~0ull, 0, 0), 0, 16));
  EXPECT_EQ(0xabull, ParseHexField("ab;cd", 0, 16));  // stops at the first other character
  EXPECT_EQ(0u, ParseHexField("zz", 0, 16));
  EXPECT_EQ(0u, ParseHexField("12", 5, 16));  // beyond the text
}

TEST_F(FileBookmarkTest, SourceIdFollowsThePosition) {
  const std::string bytes = Bytes(400);
  struct Case {
    std::uint64_t position;
    std::string expected;
  } cases[] = {
      {0, ""},
      {100, FormatFileSourceId(0, CrcOf(bytes, 0, 100), 100)},
      {255, FormatFileSourceId(0, CrcOf(bytes, 0, 255), 255)},
      {256, FormatFileSourceId(CrcOf(bytes, 0, 256), CrcOf(bytes, 0, 256), 256)},
      {300, FormatFileSourceId(CrcOf(bytes, 0, 256), CrcOf(bytes, 44, 300), 300)},
  };
  const std::wstring path = Write(bytes);
  for (const auto& c : cases) {
    FileBookmarkState state("web");
    wflogifstream decoded;
    // The decoded stream starts at the case's position, which RefreshPosition reads back; the raw
    // stream supplies the window bytes.
    decoded.Open(path, c.position, L"UTF-8");
    flogifstream raw;
    raw.Open(path, 0, norvane::kFlogBytes);
    state.RefreshBookmark(decoded, raw);
    EXPECT_EQ(c.position, state.position());
    EXPECT_EQ(c.expected, state.bookmark().sourceId) << c.position;
    // A first computation copies the still empty id into the key.
    EXPECT_EQ("", state.key().sourceId);
    EXPECT_EQ("filelog", state.bookmark().collectorId);
    EXPECT_EQ("web", state.key().sectionId);
  }
}

TEST_F(FileBookmarkTest, KeyKeepsThePreviousIdAndTruncationRestartsAtZero) {
  const std::wstring path = Write(Bytes(300));
  FileBookmarkState state("web");
  wflogifstream decoded;
  decoded.Open(path, 0, L"UTF-8");
  flogifstream raw;
  raw.Open(path, 0, norvane::kFlogBytes);
  decoded.ignore(100);
  state.RefreshBookmark(decoded, raw);
  const std::string first = state.bookmark().sourceId;
  // Moves the decoded stream from 100 to 300, the end; the refresh keeps the id for 100 in the
  // key.
  decoded.ignore(200);
  state.RefreshBookmark(decoded, raw);
  EXPECT_EQ(first, state.key().sourceId);
  EXPECT_EQ(300u, ParseHexField(state.bookmark().sourceId, 34, 16));

  // Cut to 50 bytes, offset 300 lies past the end, so the position falls to 0 and the stream is
  // sought there. With empty windows, the id stays the one for 300.
  boost::filesystem::resize_file(path_, 50);
  const std::string before = state.bookmark().sourceId;
  state.RefreshBookmark(decoded, raw);
  EXPECT_EQ(0u, state.position());
  EXPECT_EQ(0, static_cast<std::streamoff>(decoded.tellg()));
  EXPECT_EQ(before, state.bookmark().sourceId);  // nothing to fingerprint at 0
}

TEST_F(FileBookmarkTest, FindPrefersTheFurthestPositionThatStillFits) {
  const std::string bytes = Bytes(6000);
  const std::uint64_t head = CrcOf(bytes, 0, 256);
  FileBookmarkMap stored;
  // Rows at 1000 and 5000 fit the 6000-byte file; the row at 7000 reads nothing and the row at 0
  // is skipped.
  for (std::uint64_t p : {1000u, 5000u}) {
    stored.emplace(head, FileMark(FormatFileSourceId(head, CrcOf(bytes, p - 256, p), p)));
  }
  stored.emplace(head, FileMark(FormatFileSourceId(head, 1234, 7000)));  // beyond the end
  stored.emplace(head, FileMark(FormatFileSourceId(head, 0, 0)));
  Write(bytes);
  flogifstream raw;
  raw.Open(path_.wstring(), 0, norvane::kFlogBytes);
  EXPECT_EQ(head, ReadHeadCrc(raw));
  auto found = FindFileBookmark(stored, head, raw);
  ASSERT_TRUE(found.first);
  EXPECT_EQ(5000u, found.second);
  EXPECT_TRUE(raw.good());

  // At 3000 bytes nothing before 5000 can be read, so 1000 is the furthest fit.
  boost::filesystem::resize_file(path_, 3000);
  raw.Open(path_.wstring(), 0, norvane::kFlogBytes);
  found = FindFileBookmark(stored, head, raw);
  ASSERT_TRUE(found.first);
  EXPECT_EQ(1000u, found.second);

  // Rewritten before 1000: nothing fits.
  Write(Bytes(2000).replace(900, 10, "XXXXXXXXXX"));
  // This text differs at [900,910), inside the window [744,1000) of the 1000 row; the other rows
  // lie past its end.
  raw.Open(path_.wstring(), 0, norvane::kFlogBytes);
  found = FindFileBookmark(stored, head, raw);
  EXPECT_FALSE(found.first);
  EXPECT_EQ(0u, found.second);
}

TEST_F(FileBookmarkTest, ShortFileIsFoundUnderHeadZeroAfterItGrows) {
  const std::string bytes = Bytes(400);
  Write(bytes.substr(0, 100));
  FileBookmarkState state("web");
  wflogifstream decoded;
  decoded.Open(path_.wstring(), 100, L"UTF-8");
  flogifstream raw;
  raw.Open(path_.wstring(), 0, norvane::kFlogBytes);
  state.RefreshBookmark(decoded, raw);
  // Bookmarked at 100 while the file held 100 bytes, so the head field is 0.
  EXPECT_EQ(0u, ParseHexField(state.bookmark().sourceId, 0, 16));

  const ParsedFileBookmarks parsed = ParseFileBookmarks("web", {state.bookmark()});
  Write(bytes);
  raw.Open(path_.wstring(), 0, norvane::kFlogBytes);
  const std::uint64_t head = ReadHeadCrc(raw);
  EXPECT_NE(0u, head);
  // Grown to 400 bytes, the file's head CRC misses the row; under key 0 the anchor over [0,100)
  // still matches.
  EXPECT_FALSE(FindFileBookmark(parsed.valid, head, raw).first);
  const auto found = FindFileBookmark(parsed.valid, 0, raw);
  ASSERT_TRUE(found.first);
  EXPECT_EQ(100u, found.second);
}

// `bytes` with its last 8 bytes replaced so that its CRC-64 is `crc`: the CRC's steps run backwards from
// the register `crc` stands for to the register after the bytes kept.
std::string WithCrc(std::string bytes, std::uint64_t crc) {
  const std::uint64_t polynomial = 0x42F0E1EBA9EA3693ull;
  std::uint64_t table[256];
  int by_low_byte[256];
  std::fill(std::begin(by_low_byte), std::end(by_low_byte), -1);
  for (int i = 0; i < 256; ++i) {
    std::uint64_t entry = static_cast<std::uint64_t>(i) << 56;
    for (int bit = 0; bit < 8; ++bit) entry = (entry & (1ull << 63)) ? (entry << 1) ^ polynomial : entry << 1;
    table[i] = entry;
    by_low_byte[entry & 0xff] = i;
  }
  bytes.resize(bytes.size() - 8);
  // The register after the kept bytes, with the final inversion undone.
  const std::uint64_t kept = ~Crc64(bytes.data(), bytes.size());
  // A step over byte b from register r gives table[(r >> 56) ^ b] ^ (r << 8), whose low byte names the
  // entry; back from the end over eight zero bytes, the start register less `kept` is the bytes to add.
  std::uint64_t r = ~crc;
  // Going backwards, the low byte of r << 8 is zero, so the result's low byte is table[i]'s, which
  // names i. With a zero input byte, i is also the previous register's top byte.
  for (int step = 0; step < 8; ++step) {
    const int i = by_low_byte[r & 0xff];
    EXPECT_LE(0, i);
    r = ((r ^ table[i]) >> 8) | (static_cast<std::uint64_t>(i) << 56);
  }
  // Started from kept with tail's bytes, each step picks the same entry as from r with zero bytes.
  // The registers stay apart by tail shifted one byte further left, which is gone after eight
  // steps.
  const std::uint64_t tail = r ^ kept;
  // Most significant first, the order in which the register's top byte is consumed.
  for (int k = 0; k < 8; ++k) bytes += static_cast<char>(tail >> (56 - 8 * k));
  EXPECT_EQ(crc, Crc64(bytes.data(), bytes.size()));
  return bytes;
}

// A file that took a followed file's place is read on from its bookmark only when it holds what was read:
// each condition alone keeps it from that.
TEST_F(FileBookmarkTest, ContentHeldUpToTheBookmarkedPosition) {
  const std::string read = Bytes(1000);
  // Head [0, 256) and anchor [444, 700) lie apart.
  const std::string id = FormatFileSourceId(CrcOf(read, 0, 256), CrcOf(read, 444, 700), 700);
  const std::string short_id = FormatFileSourceId(0, CrcOf(read, 0, 100), 100);
  std::string other_head = read;
  other_head[10] = '#';
  std::string other_anchor = read;
  other_anchor[699] = '#';
  // Ends before the position with bytes before it that carry the anchor CRC: only the size tells.
  const std::string forged = read.substr(0, 444) + WithCrc(read.substr(444, 250), CrcOf(read, 444, 700));
  // Each false case breaks one check: head, anchor, length, empty file, the head field of a short
  // position, position 0, or a missing id.
  struct Case {
    const char* what;
    std::string content;
    std::string id;
    bool held;
  } cases[] = {
      {"the same and more", read + "more\n", id, true},
      {"exactly up to the position", read.substr(0, 700), id, true},
      {"other first bytes", other_head, id, false},
      {"other bytes before the position", other_anchor, id, false},
      {"shorter than the position", forged, id, false},
      {"empty", "", id, false},
      {"a position before byte 256", read, short_id, true},
      {"a position before byte 256 with a head CRC", read,
       FormatFileSourceId(CrcOf(read, 0, 256), CrcOf(read, 0, 100), 100), false},
      {"position 0", read, FormatFileSourceId(0, 0, 0), false},
      {"no bookmark", read, "", false},
  };
  for (const Case& c : cases) {
    Write(c.content);
    flogifstream raw;
    raw.Open(path_.wstring(), 0, norvane::kFlogBytes);
    EXPECT_EQ(c.held, HoldsBookmarkedContent(raw, c.id)) << c.what;
    // Whatever the answer, the stream must be left readable.
    EXPECT_TRUE(raw.good()) << c.what;
  }
}

// Two files found at start that hold what was read up to one stored row (a copy made while the agent was
// stopped and the file it was made of): the first reads on from the row, the second only past what the
// first holds at the same offsets.
TEST_F(FileBookmarkTest, ASharedRowIsReadOnOnlyPastWhatAnEarlierClaimantHolds) {
  // 200000 bytes, so one case can differ after the first 64 KiB chunk that EndOfSameBytes
  // compares.
  const std::string base = Bytes(200000);
  const std::uint64_t row = 700;
  const std::string id = FormatFileSourceId(CrcOf(base, 0, 256), CrcOf(base, row - 256, row), row);
  const auto with = [](std::string bytes, std::size_t at) {
    bytes[at] = '#';
    return bytes;
  };
  // second_from is the end of what both files hold from the row, or the row itself when a compared
  // byte differs. A difference past the shorter file's end is not compared.
  const struct {
    const char* what;
    std::string first;
    std::string second;
    std::uint64_t second_from;
  } cases[] = {
      {"both the same", base.substr(0, 1000), base.substr(0, 1000), 1000},
      {"the second shorter", base.substr(0, 1500), base.substr(0, 1000), 1000},
      {"the second grew past the first", base.substr(0, 1000), base.substr(0, 1500), 1000},
      {"a byte past the row differs", base.substr(0, 1000), with(base.substr(0, 1000), 850), row},
      {"the last byte both hold differs", base.substr(0, 1000), with(base.substr(0, 1500), 999), row},
      {"a byte differs past the shorter one's end", base.substr(0, 1000), with(base.substr(0, 1500), 1200),
       1000},
      {"a byte differs past the first 64 KiB", base, with(base, 100000), row},
      {"the first ends at the row", base.substr(0, row), base.substr(0, 1000), row},
  };
  const boost::filesystem::path first = dir_ / "first.log";
  const boost::filesystem::path second = dir_ / "second.log";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::ofstream(first.string(), std::ios::binary | std::ios::trunc) << c.first;
    std::ofstream(second.string(), std::ios::binary | std::ios::trunc) << c.second;
    FileBookmarkMap stored;
    stored.emplace(CrcOf(base, 0, 256), FileMark(id));
    ClaimedFileBookmarks claimed;
    // Starting true shows that an unshared claim resets it.
    bool shared = true;
    flogifstream raw;
    raw.Open(first.wstring(), 0, norvane::kFlogBytes);
    auto found = ClaimFileBookmark(stored, claimed, first.wstring(), raw, &shared);
    ASSERT_TRUE(found.first);
    EXPECT_EQ(row, found.second);
    EXPECT_FALSE(shared);
    // The only stored row moved into claimed, so the second file matches through claimed alone.
    EXPECT_TRUE(stored.empty());
    raw.Open(second.wstring(), 0, norvane::kFlogBytes);
    found = ClaimFileBookmark(stored, claimed, second.wstring(), raw, &shared);
    ASSERT_TRUE(found.first);
    EXPECT_EQ(id, found.first->sourceId);
    EXPECT_TRUE(shared);
    EXPECT_EQ(c.second_from, found.second);
    EXPECT_TRUE(raw.good());
  }

  // A third file that holds what both hold reads on past the furthest of them; a claimant that is gone
  // holds nothing.
  std::ofstream(first.string(), std::ios::binary | std::ios::trunc) << base.substr(0, 1000);
  std::ofstream(second.string(), std::ios::binary | std::ios::trunc) << base.substr(0, 1500);
  const boost::filesystem::path third = dir_ / "third.log";
  std::ofstream(third.string(), std::ios::binary | std::ios::trunc) << base.substr(0, 2000);
  FileBookmarkMap stored;
  stored.emplace(CrcOf(base, 0, 256), FileMark(id));
  ClaimedFileBookmarks claimed;
  bool shared = false;
  // The second file reads on past the first to 1000. The third compares with both claimants from
  // the row and takes the larger end, 1500.
  for (const auto& file : {std::make_pair(first, row), std::make_pair(second, std::uint64_t(1000)),
                           std::make_pair(third, std::uint64_t(1500))}) {
    flogifstream raw;
    raw.Open(file.first.wstring(), 0, norvane::kFlogBytes);
    EXPECT_EQ(file.second, ClaimFileBookmark(stored, claimed, file.first.wstring(), raw, &shared).second)
        << file.first;
  }
  for (const auto& gone : {first, second, third}) boost::filesystem::remove(gone);
  const boost::filesystem::path fourth = dir_ / "fourth.log";
  std::ofstream(fourth.string(), std::ios::binary | std::ios::trunc) << base.substr(0, 2000);
  flogifstream raw;
  raw.Open(fourth.wstring(), 0, norvane::kFlogBytes);
  // No claimant opens once they are removed, so the fourth file reads on from the row.
  EXPECT_EQ(row, ClaimFileBookmark(stored, claimed, fourth.wstring(), raw, &shared).second);
}

TEST(GoneFileBookmarksTest, TheLastNamesAreKeptAndEachIsTakenOnce) {
  GoneFileBookmarks gone;
  gone.Remember(L"/logs/a.log", "a1");
  // Remembering a path again replaces its entry, and a taken entry is gone.
  gone.Remember(L"/logs/a.log", "a2");
  EXPECT_EQ("a2", gone.Take(L"/logs/a.log"));
  EXPECT_EQ("", gone.Take(L"/logs/a.log"));
  // kKept + 1 names push out name 0, while names 1 through kKept remain.
  for (std::size_t i = 0; i <= GoneFileBookmarks::kKept; ++i) {
    gone.Remember(L"/logs/" + std::to_wstring(i) + L".log", std::to_string(i));
  }
  EXPECT_EQ("", gone.Take(L"/logs/0.log"));
  EXPECT_EQ("1", gone.Take(L"/logs/1.log"));
  EXPECT_EQ(std::to_string(GoneFileBookmarks::kKept),
            gone.Take(L"/logs/" + std::to_wstring(GoneFileBookmarks::kKept) + L".log"));
}

TEST(ReplacedContentRowsTest, TheRowsOfTheLastContentsStayAndTheOldestGoes) {
  const auto row = [](std::uint64_t i) {
    return EventBookmark{"filelog", "web", FormatFileSourceId(0, i, 100 * i), ""};
  };
  ReplacedContentRows rows;
  // A content whose row was never stored takes no place.
  EXPECT_FALSE(rows.Remember(EventBookmark{"filelog", "web", "", ""}));
  for (std::uint64_t i = 1; i <= ReplacedContentRows::kKept; ++i) EXPECT_FALSE(rows.Remember(row(i))) << i;
  // Row i has position 100 * i; each row beyond kKept drops the row kKept older.
  for (std::uint64_t i = ReplacedContentRows::kKept + 1; i <= ReplacedContentRows::kKept + 3; ++i) {
    const auto dropped = rows.Remember(row(i));
    ASSERT_TRUE(dropped) << i;
    EXPECT_EQ(row(i - ReplacedContentRows::kKept).sourceId, dropped->sourceId);
    EXPECT_EQ("web", dropped->sectionId);
  }
}

TEST_F(FileBookmarkTest, StoredBookmarksAreSortedIntoValidAndInvalid) {
  const std::string a = FormatFileSourceId(7, 1, 10);
  const std::string b = FormatFileSourceId(7, 2, 20);
  std::string comma = a;
  comma[16] = ',';
  testing_util::LogCapture capture;
  // The settings row is skipped. a, b and a with a place value are valid under head 7. The comma
  // id, the empty id and short are invalid.
  const ParsedFileBookmarks parsed = ParseFileBookmarks(
      "web", {FileMark("SESSION", "[filelog|web]"), FileMark(a), FileMark(comma), FileMark(b),
              FileMark(a, "/var/log/old/web.log.1"), FileMark(""), FileMark("short")});
  // A value is the place where the file was last seen out of view: such a row is valid too.
  ASSERT_EQ(3u, parsed.valid.size());
  EXPECT_EQ(a, parsed.valid.begin()->second.sourceId);  // equal head CRCs keep their order
  EXPECT_EQ(b, std::next(parsed.valid.begin())->second.sourceId);
  EXPECT_EQ("/var/log/old/web.log.1", std::next(parsed.valid.begin(), 2)->second.value);
  EXPECT_EQ(7u, parsed.valid.begin()->first);
  ASSERT_EQ(3u, parsed.invalid.size());
  EXPECT_EQ(comma, parsed.invalid[0].sourceId);
  // Only non-empty broken ids get the broken warning, each with its byte count; all three invalid
  // rows get the channel warning.
  EXPECT_TRUE(capture.Contains("A broken bookmark was received: " + comma +
                               ", with its effective size of 50 bytes."));
  EXPECT_TRUE(capture.Contains("A broken bookmark was received: short, with its effective size of 5 bytes."));
  EXPECT_TRUE(capture.Contains("An invalid bookmark was received for channel <web>: key:\"filelog|web|\""));
  EXPECT_EQ(3u, capture.Count("An invalid bookmark was received for channel <web>"));
}

TEST_F(FileBookmarkTest, SettingsBookmarkRoundTrip) {
  boost::property_tree::wptree section;
  section.put(L"directory", L"/var/log/web");
  section.put(L"include", L"*.log");
  section.put(L"charset", L"UTF-8");
  const EventBookmark mark = MakeSettingsBookmark("web", section);
  EXPECT_EQ("filelog", mark.collectorId);
  EXPECT_EQ("web", mark.sectionId);
  EXPECT_EQ("SESSION", mark.sourceId);
  // The text opens with the section header, and trimming removed the final newline.
  EXPECT_EQ(0u, mark.value.find("[filelog|web]\n")) << mark.value;
  EXPECT_NE('\n', mark.value.back());

  const auto back = ParseSettingsBookmark("web", mark.value);
  ASSERT_TRUE(back);
  EXPECT_EQ(L"/var/log/web", back->get<std::wstring>(L"directory"));
  EXPECT_EQ(L"*.log", back->get<std::wstring>(L"include"));
  EXPECT_EQ(L"UTF-8", back->get<std::wstring>(L"charset"));

  EXPECT_FALSE(ParseSettingsBookmark("web", ""));
  testing_util::LogCapture capture;
  // Text that does not parse and text without a filelog section both give none, and the missing
  // section is logged.
  EXPECT_FALSE(ParseSettingsBookmark("web", "[[[ not ini \xFF"));
  EXPECT_FALSE(ParseSettingsBookmark("web", "[server]\nhost=x"));
  EXPECT_TRUE(capture.Contains("The stored settings of channel <web> hold no file section."));
}

}  // namespace
