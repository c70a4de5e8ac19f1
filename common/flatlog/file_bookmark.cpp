/*
 * Computes and matches content fingerprints that let a followed file be recognised again, and
 * keeps a channel's settings as a bookmark row. FileBookmarkState turns a decoded stream's
 * position, plus the raw bytes at the head and before that position, into a source id of three hex
 * fields. RefreshBookmark runs these steps in order, since the windows depend on the position just
 * read. At start, ParseFileBookmarks keys stored rows by head CRC. TakeFileBookmark and
 * ClaimFileBookmark then match those rows against each file through FindFileBookmark, moving
 * matched rows into ClaimedFileBookmarks so that later files can share them.
 */
#include "common/flatlog/file_bookmark.h"

#include <algorithm>
#include <array>
#include <boost/algorithm/string/trim.hpp>
#include <cstdio>
#include <locale>
#include <sstream>

#include "common/core/config.h"
#include "common/flatlog/flog_stream.h"
#include "common/utils/ini_file.h"
#include "common/utils/logger.h"

// The collector id of the file rows and settings rows built here, and the source id that marks a
// channel's settings row.
const char* const kFileCollectorId = "filelog";
const char* const kSettingsBookmarkId = "SESSION";

namespace {

const std::uint64_t kCrc64Polynomial = 0x42F0E1EBA9EA3693ull;

// Built once on first use; function-local static initialisation is thread-safe in C++11. Entry i
// is byte i, put in the top byte and shifted through eight polynomial steps, so Crc64 handles a
// whole byte per lookup.
const std::array<std::uint64_t, 256>& Crc64Table() {
  static const std::array<std::uint64_t, 256> table = [] {
    std::array<std::uint64_t, 256> entries{};
    for (std::uint64_t i = 0; i < 256; ++i) {
      std::uint64_t crc = i << 56;
      for (int bit = 0; bit < 8; ++bit) {
        crc = (crc & (1ull << 63)) ? (crc << 1) ^ kCrc64Polynomial : crc << 1;
      }
      entries[i] = crc;
    }
    return entries;
  }();
  return table;
}

// The bytes a fingerprint covers, ending at a position: 100 gives 100, 300 gives 256, and 0 gives
// 0, so the read is empty.
std::size_t CrcWindow(std::uint64_t position) {
  return static_cast<std::size_t>(std::min<std::uint64_t>(kCrcDataSize, position));
}

}  // namespace

// Clearing first drops an eof or fail state left by an earlier read, which would make seekg fail.
// A short read is cut to gcount: offset 900 and size 256 in a 1000-byte stream return 100 bytes.
std::vector<char> ReadAt(std::istream& bytes, std::uint64_t offset, std::size_t size) {
  std::vector<char> data(size);
  bytes.clear();
  if (size == 0 || !bytes.seekg(static_cast<std::streamoff>(offset))) {
    bytes.clear();
    return std::vector<char>();
  }
  bytes.read(data.data(), static_cast<std::streamsize>(size));
  data.resize(static_cast<std::size_t>(std::max<std::streamsize>(bytes.gcount(), 0)));
  bytes.clear();
  return data;
}

// The index mixes the register's top byte with the next input byte, then the register shifts left
// one byte. It starts at all ones and is inverted at the end.
std::uint64_t Crc64(const void* data, std::size_t size) {
  if (size == 0) return 0;
  const auto& table = Crc64Table();
  const unsigned char* bytes = static_cast<const unsigned char*>(data);
  std::uint64_t crc = ~0ull;
  for (std::size_t i = 0; i < size; ++i) crc = table[((crc >> 56) ^ bytes[i]) & 0xff] ^ (crc << 8);
  return ~crc;
}

// Precision 16 zero-pads each field to 16 upper-case hex digits, so the text is 16+1+16+1+16 = 50
// characters with ';' at 16 and 33. For example, (1, 0xABCDEF, 300) gives
// 0000000000000001;0000000000ABCDEF;000000000000012C.
std::string FormatFileSourceId(std::uint64_t head_crc, std::uint64_t anchor_crc, std::uint64_t position) {
  char text[kFileSourceIdSize + 1];
  std::snprintf(text, sizeof(text), "%.*llX;%.*llX;%.*llX", 16, static_cast<unsigned long long>(head_crc), 16,
                static_cast<unsigned long long>(anchor_crc), 16, static_cast<unsigned long long>(position));
  return text;
}

// Shifts in four bits per digit, so a length of 16 fills at most 64 bits. Callers read the head at
// offset 0, the anchor at 17 and the position at 34.
std::uint64_t ParseHexField(const std::string& text, std::size_t offset, std::size_t length) {
  std::uint64_t number = 0;
  for (std::size_t i = offset; i < text.size() && i < offset + length; ++i) {
    const char c = text[i];
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      break;
    }
    number = (number << 4) | static_cast<std::uint64_t>(digit);
  }
  return number;
}

FileBookmarkState::FileBookmarkState(const UTF8String& channel)
    : key_{kFileCollectorId, channel, UTF8String()},
      bookmark_{kFileCollectorId, channel, UTF8String(), UTF8String()} {}

// Learning the end moves the buffer, so the position is sought again afterwards. When only the end
// cannot be found, the current offset is restored.
void FileBookmarkState::RefreshPosition(std::wistream& decoded) {
  decoded.clear();
  std::wstreambuf* buffer = decoded.rdbuf();
  if (!buffer) {
    position_ = kNoPosition;
    return;
  }
  const std::streamoff current = buffer->pubseekoff(0, std::ios_base::cur, std::ios_base::in);
  const std::streamoff end = buffer->pubseekoff(0, std::ios_base::end, std::ios_base::in);
  if (current < 0 || end < 0) {
    position_ = kNoPosition;
    if (current >= 0) buffer->pubseekpos(current, std::ios_base::in);
    return;
  }
  // A current offset beyond the end means the file was truncated below what was read. For example,
  // read to 300 in a file cut to 50 restarts at 0.
  position_ = current <= end ? static_cast<std::uint64_t>(current) : 0;
  buffer->pubseekpos(static_cast<std::streamoff>(position_), std::ios_base::in);
}

// At position 100 both windows are [0,100). At 300 the head is [0,256) and the anchor is [44,300).
// At 0 both are empty.
void FileBookmarkState::ReadHeadAndAnchor(std::istream& bytes) {
  const std::size_t window = CrcWindow(position_);
  head_ = ReadAt(bytes, 0, window);
  anchor_ = ReadAt(bytes, position_ - window, window);
}

void FileBookmarkState::UpdateBookmark() {
  // Empty windows mean position 0 or nothing readable, and the bookmark stays as it was. The key
  // takes the old id first, so the store can find the row being replaced.
  if (head_.empty() || anchor_.empty()) return;
  key_.sourceId = bookmark_.sourceId;
  // A head under 256 bytes records 0, the key under which short files are looked up later.
  const std::uint64_t head_crc = head_.size() >= kCrcDataSize ? Crc64(head_) : 0;
  bookmark_.sourceId = FormatFileSourceId(head_crc, Crc64(anchor_), position_);
}

void FileBookmarkState::Detach() {
  key_.sourceId.clear();
  bookmark_.sourceId.clear();
}

void FileBookmarkState::RefreshBookmark(std::wistream& decoded, std::istream& bytes) {
  RefreshPosition(decoded);
  if (position_ == kNoPosition) return;
  ReadHeadAndAnchor(bytes);
  UpdateBookmark();
}

std::pair<boost::optional<EventBookmark>, std::uint64_t> FindFileBookmark(const FileBookmarkMap& bookmarks,
                                                                          std::uint64_t head_crc,
                                                                          std::istream& bytes) {
  // Each row's position comes from offset 34. The descending sort tries the furthest first, and
  // stable_sort keeps the map's order among equal positions.
  std::vector<std::pair<std::uint64_t, const EventBookmark*>> candidates;
  const auto range = bookmarks.equal_range(head_crc);
  for (auto it = range.first; it != range.second; ++it) {
    candidates.emplace_back(ParseHexField(it->second.sourceId, 34, 16), &it->second);
  }
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  for (const auto& candidate : candidates) {
    const std::uint64_t position = candidate.first;
    const std::size_t window = CrcWindow(position);
    // An empty read (position 0, or nothing readable before it) skips the row. A row fits when the
    // CRC of the up to 256 bytes before its position equals its anchor field.
    const std::vector<char> before = ReadAt(bytes, position - window, window);
    if (before.empty()) continue;
    if (Crc64(before) == ParseHexField(candidate.second->sourceId, 17, 16)) {
      bytes.clear();
      return std::make_pair(boost::optional<EventBookmark>(*candidate.second), position);
    }
  }
  bytes.clear();
  return std::make_pair(boost::optional<EventBookmark>(), std::uint64_t(0));
}

std::uint64_t ReadHeadCrc(std::istream& bytes) {
  const std::vector<char> head = ReadAt(bytes, 0, kCrcDataSize);
  // A file under 256 bytes gets 0, matching the head field recorded for positions under 256.
  return head.size() == kCrcDataSize ? Crc64(head) : 0;
}

std::pair<boost::optional<EventBookmark>, std::uint64_t> TakeFileBookmark(FileBookmarkMap& bookmarks,
                                                                          std::istream& bytes) {
  std::uint64_t key = ReadHeadCrc(bytes);
  auto found = FindFileBookmark(bookmarks, key, bytes);
  // Rows taken while a file was under 256 bytes sit under key 0, so a miss under the real head
  // retries there.
  if (!found.first && key != 0) {
    key = 0;
    found = FindFileBookmark(bookmarks, key, bytes);
  }
  if (found.first) {
    // Only the first row with the same source id under the matching key is erased, so a duplicate
    // stays for another file.
    const auto range = bookmarks.equal_range(key);
    for (auto it = range.first; it != range.second; ++it) {
      if (it->second.sourceId == found.first->sourceId) {
        bookmarks.erase(it);
        break;
      }
    }
  }
  return found;
}

namespace {

std::uint64_t StreamSize(std::istream& bytes) {
  bytes.clear();
  // A failed seek and an empty stream both give 0.
  const std::streamoff size = bytes.seekg(0, std::ios_base::end) ? std::streamoff(bytes.tellg()) : -1;
  bytes.clear();
  return size > 0 ? static_cast<std::uint64_t>(size) : 0;
}

}  // namespace

std::uint64_t EndOfSameBytes(std::istream& a, std::istream& b, std::uint64_t position) {
  // Compares 64 KiB chunks up to the shorter size. A differing chunk, or a short read from a,
  // returns position unchanged. Sizes 1000 and 1500 from 700 compare [700,1000) and return 1000.
  const std::uint64_t end = std::min(StreamSize(a), StreamSize(b));
  const std::size_t kChunk = 64 * 1024;
  for (std::uint64_t offset = position; offset < end; offset += kChunk) {
    const std::size_t size = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, end - offset));
    const std::vector<char> from_a = ReadAt(a, offset, size);
    if (from_a.size() != size || from_a != ReadAt(b, offset, size)) return position;
  }
  return std::max(end, position);
}

std::pair<boost::optional<EventBookmark>, std::uint64_t> ClaimFileBookmark(FileBookmarkMap& bookmarks,
                                                                           ClaimedFileBookmarks& claimed,
                                                                           const std::wstring& path,
                                                                           std::istream& bytes,
                                                                           bool* shared) {
  *shared = false;
  // Claimed rows are searched under the head CRC, then under 0, as TakeFileBookmark does for
  // stored rows.
  auto taken = TakeFileBookmark(bookmarks, bytes);
  auto other = FindFileBookmark(claimed.rows, ReadHeadCrc(bytes), bytes);
  if (!other.first) other = FindFileBookmark(claimed.rows, 0, bytes);
  // A claimed row wins only when it lies strictly further into the file than the taken row; on a
  // tie the taken row is returned.
  if (other.first && (!taken.first || other.second > taken.second)) {
    // The row taken out of the stored ones is not needed: it goes back for another file.
    if (taken.first) bookmarks.emplace(ParseHexField(taken.first->sourceId, 0, 16), *taken.first);
    *shared = true;
    // What a file that claimed the row before holds at the same offsets is read from that file alone: a
    // copy left beside its file (logrotate's copy) holds nothing past the row that the file does not, and
    // the file reads on past the copy's end.
    const std::uint64_t from = other.second;
    // Each earlier claimant is compared from the row's own position, and the largest end wins. A
    // claimant that no longer opens adds nothing.
    const auto range = claimed.files.equal_range(other.first->sourceId);
    for (auto it = range.first; it != range.second; ++it) {
      norvane::flogifstream claimant;
      claimant.Open(it->second, 0, norvane::kFlogBytes);
      if (claimant) other.second = std::max(other.second, EndOfSameBytes(bytes, claimant, from));
    }
    bytes.clear();
    claimed.files.emplace(other.first->sourceId, path);
    return other;
  }
  // An unshared match moves into claimed under its head field, with this file recorded as a
  // claimant. No match leaves both maps untouched.
  if (taken.first) {
    claimed.rows.emplace(ParseHexField(taken.first->sourceId, 0, 16), *taken.first);
    claimed.files.emplace(taken.first->sourceId, path);
  }
  return taken;
}

bool HoldsBookmarkedContent(std::istream& bytes, const std::string& source_id) {
  const std::uint64_t position = ParseHexField(source_id, 34, 16);
  // A source id of another length, or position 0, is rejected; this covers the empty id too.
  if (source_id.size() != kFileSourceIdSize || position == 0) return false;
  bytes.clear();
  const std::streamoff size = bytes.seekg(0, std::ios_base::end) ? std::streamoff(bytes.tellg()) : -1;
  bytes.clear();
  // The file must reach the position. Otherwise a shorter file whose last bytes give the anchor
  // CRC would pass.
  if (size < 0 || static_cast<std::uint64_t>(size) < position) return false;
  // Below byte 256 the expected head is 0 and no head is read.
  const std::uint64_t head_crc = position >= kCrcDataSize ? ReadHeadCrc(bytes) : 0;
  if (head_crc != ParseHexField(source_id, 0, 16)) return false;
  const std::size_t window = CrcWindow(position);
  return Crc64(ReadAt(bytes, position - window, window)) == ParseHexField(source_id, 17, 16);
}

void GoneFileBookmarks::Remember(const std::wstring& path, const std::string& source_id) {
  // Taking first keeps one entry per path and moves a renewed path to the newest end. Past kKept
  // entries the oldest goes.
  Take(path);
  entries_.emplace_back(path, source_id);
  if (entries_.size() > kKept) entries_.pop_front();
}

std::string GoneFileBookmarks::Take(const std::wstring& path) {
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->first != path) continue;
    std::string source_id = std::move(it->second);
    entries_.erase(it);
    return source_id;
  }
  return std::string();
}

boost::optional<EventBookmark> ReplacedContentRows::Remember(const EventBookmark& row) {
  if (!IsValidFileBookmark(row)) return boost::none;
  // Once the deque holds more than kKept rows, the oldest leaves the back and goes to the caller.
  rows_.push_front(row);
  if (rows_.size() <= kKept) return boost::none;
  EventBookmark dropped = std::move(rows_.back());
  rows_.pop_back();
  return dropped;
}

bool IsValidFileBookmark(const EventBookmark& bookmark) {
  const std::string& id = bookmark.sourceId;
  if (id.empty()) return false;
  // Only the length and the separator positions are checked, not the hex digits. An empty id is
  // rejected without a warning.
  if (id.size() == kFileSourceIdSize && id[16] == ';' && id[33] == ';') return true;
  LOG_WARNG_RL(L"A broken bookmark was received: " << Utf8ToWide(id) << L", with its effective size of "
                                                   << id.size() << L" bytes.");
  return false;
}

ParsedFileBookmarks ParseFileBookmarks(const UTF8String& channel, const std::vector<EventBookmark>& stored) {
  ParsedFileBookmarks parsed;
  for (const EventBookmark& bookmark : stored) {
    // Only this channel's settings row is passed over. A settings row of another channel fails
    // validation below.
    if (bookmark.collectorId == kFileCollectorId && bookmark.sectionId == channel &&
        bookmark.sourceId == kSettingsBookmarkId) {
      continue;
    }
    if (IsValidFileBookmark(bookmark)) {
      // multimap places equal keys after the existing ones, so rows under one head CRC keep their
      // stored order for FindFileBookmark's stable sort.
      parsed.valid.emplace(ParseHexField(bookmark.sourceId, 0, 16), bookmark);
    } else {
      LOG_WARNG(L"An invalid bookmark was received for channel <" << Utf8ToWide(channel) << L">: "
                                                                  << bookmark);
      parsed.invalid.push_back(bookmark);
    }
  }
  return parsed;
}

EventBookmark MakeSettingsBookmark(const UTF8String& channel, const boost::property_tree::wptree& section) {
  std::wostringstream out;
  WriteIniTree(out, section, Utf8ToWide(std::string(kFileCollectorId) + "|" + channel));
  std::wstring text = out.str();
  // Trimming with the classic locale drops surrounding whitespace, such as a trailing newline.
  boost::algorithm::trim(text, std::locale::classic());
  return EventBookmark{kFileCollectorId, channel, kSettingsBookmarkId, WideToUtf8(text)};
}

boost::optional<boost::property_tree::wptree> ParseSettingsBookmark(const UTF8String& channel,
                                                                    const UTF8String& value) {
  if (value.empty()) return boost::none;
  Config::Tree tree;
  Config::ParseText(value, tree);
  // The section is the first child under the filelog node, whatever its name.
  const auto files = tree.get_child_optional(Utf8ToWide(kFileCollectorId));
  if (!files || files->empty()) {
    LOG_ERROR(L"The stored settings of channel <"
              << Utf8ToWide(channel) << L"> hold no file section. Starting without previous settings.");
    return boost::none;
  }
  return files->front().second;
}
