// File identity and the bookmarks of the file collectors. A followed file is recognised by its contents
// around the resume position, not by its name: its bookmark's source id "A;B;P" holds the CRC-64 of the
// file's first 256 bytes (A, 0 while fewer lie before P), the CRC-64 of the up to 256 bytes before P (B)
// and P, each as 16 upper-case hexadecimal digits. A second bookmark per channel, "SESSION", keeps the
// channel's merged section as INI text so that the next start can tell which files are new to the
// configuration.
#pragma once

#include <boost/optional.hpp>
#include <boost/property_tree/ptree.hpp>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <istream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "common/storage/event_bookmark.h"
#include "common/utils/text_conv.h"

// CRC-64/WE: polynomial 0x42F0E1EBA9EA3693, most significant bit first, initial value and final XOR all
// ones; 0 for no bytes. Thread-safe.
std::uint64_t Crc64(const void* data, std::size_t size);
inline std::uint64_t Crc64(const std::vector<char>& bytes) { return Crc64(bytes.data(), bytes.size()); }

extern const char* const kFileCollectorId;     // "filelog"
extern const char* const kSettingsBookmarkId;  // "SESSION"
constexpr std::size_t kCrcDataSize = 256;
constexpr std::size_t kFileSourceIdSize = 50;

// The source id of a file bookmark.
std::string FormatFileSourceId(std::uint64_t head_crc, std::uint64_t anchor_crc, std::uint64_t position);
// The hexadecimal number (either case) at text[offset, offset + length), read up to its first other
// character; 0 without a digit or when the range lies outside the text.
std::uint64_t ParseHexField(const std::string& text, std::size_t offset, std::size_t length);

// Stored file bookmarks by head CRC, equal keys in the order they were read.
typedef std::multimap<std::uint64_t, EventBookmark> FileBookmarkMap;

// The read position of one followed file and the bookmark that records it. Confined to the thread that
// reads the file.
// Reads up to `size` bytes from `offset`; returns the bytes actually read. Leaves the stream cleared.
std::vector<char> ReadAt(std::istream& bytes, std::uint64_t offset, std::size_t size);

class FileBookmarkState {
 public:
  // A position that could not be determined.
  static constexpr std::uint64_t kNoPosition = ~std::uint64_t(0);

  explicit FileBookmarkState(const UTF8String& channel);

  std::uint64_t position() const { return position_; }
  void set_position(std::uint64_t position) { position_ = position; }
  // The key names the source id stored before the last computation; the bookmark the current one.
  const EventBookmarkKey& key() const { return key_; }
  const EventBookmark& bookmark() const { return bookmark_; }
  // The first min(256, position) bytes of the file and the min(256, position) bytes before the position,
  // as last read.
  const std::vector<char>& head() const { return head_; }
  const std::vector<char>& anchor() const { return anchor_; }

  // Sets the position from the decoded stream: its current position, or 0 when the file is now shorter;
  // kNoPosition when neither can be told. Leaves the stream at the position.
  void RefreshPosition(std::wistream& decoded);
  // Reads the head and anchor bytes for the current position from the byte stream.
  void ReadHeadAndAnchor(std::istream& bytes);
  // Recomputes the source id from the head and anchor bytes, keeping the old one as the key's; does
  // nothing at position 0.
  void UpdateBookmark();
  // RefreshPosition, ReadHeadAndAnchor and UpdateBookmark; stops after the first when the position cannot
  // be told.
  void RefreshBookmark(std::wistream& decoded, std::istream& bytes);
  // Leaves the stored row of the current bookmark to the content read so far, for a copy of it found
  // later (after a restart too): the next bookmark is stored in a row of its own.
  void Detach();
  // The current bookmark was stored: the next store rewrites its row, also when the bookmark has not been
  // recomputed since (which would otherwise insert a second row with the same source id).
  void MarkStored() { key_.sourceId = bookmark_.sourceId; }
  // Where the file was last seen out of view, kept in the bookmark's value (empty while in view).
  void set_place(const UTF8String& place) { bookmark_.value = place; }

 private:
  std::uint64_t position_ = 0;
  std::vector<char> head_;
  std::vector<char> anchor_;
  EventBookmarkKey key_;
  EventBookmark bookmark_;
};

// Of the stored bookmarks under head_crc, the one with the largest position whose preceding bytes (up to
// 256) still have its anchor CRC in the file, and that position; (none, 0) when none matches. Reads only
// what the file holds.
std::pair<boost::optional<EventBookmark>, std::uint64_t> FindFileBookmark(const FileBookmarkMap& bookmarks,
                                                                          std::uint64_t head_crc,
                                                                          std::istream& bytes);

// The CRC-64 of the file's first 256 bytes, 0 when it is shorter.
std::uint64_t ReadHeadCrc(std::istream& bytes);

// FindFileBookmark under the file's head CRC, then under 0 (bookmarks taken before byte 256); the match is
// taken out of the map.
std::pair<boost::optional<EventBookmark>, std::uint64_t> TakeFileBookmark(FileBookmarkMap& bookmarks,
                                                                          std::istream& bytes);

// The stored rows that files found at start claimed, and the files that read on from each of them.
struct ClaimedFileBookmarks {
  FileBookmarkMap rows;
  std::multimap<std::string, std::wstring> files;  // source id of a row -> path of a file that claimed it

  bool empty() const { return rows.empty(); }
  void clear() {
    rows.clear();
    files.clear();
  }
};

// TakeFileBookmark for the file at `path` found when a channel starts, where one stored row may belong to
// more than one file: a rotation that copies a followed file and leaves it in place makes a second file that
// holds what was read of the first up to its row's position. A row taken out of `bookmarks` moves to
// `claimed`; when a row in `claimed` matches further into the file than any left in `bookmarks`, that row
// is returned, stays in `claimed`, and `shared` is set: the file needs a row of its own. A file that shares
// a row reads on from it only what the files that claimed the row before it do not hold at the same
// offsets: when one of them holds the same bytes from the row's position up to the end of the shorter of
// the two, the returned position is that end (a copy made while the agent was stopped of a file left in
// place yields nothing the file still holds, and the file reads on past the copy's end). The file is
// recorded among the row's claimants.
std::pair<boost::optional<EventBookmark>, std::uint64_t> ClaimFileBookmark(FileBookmarkMap& bookmarks,
                                                                           ClaimedFileBookmarks& claimed,
                                                                           const std::wstring& path,
                                                                           std::istream& bytes, bool* shared);

// The end of the shorter of the two streams when both hold the same bytes from `position` to it; else
// `position`. Leaves both streams cleared.
std::uint64_t EndOfSameBytes(std::istream& a, std::istream& b, std::uint64_t position);

// Whether the file holds the content the bookmark with `source_id` was taken of, so that a file that took
// the bookmarked file's place reads on from the bookmark's position: the file is at least that position
// long, its first 256 bytes have the bookmark's head CRC (which is 0 for a position before byte 256) and
// the bytes before the position its anchor CRC. False at position 0. Leaves the stream cleared.
bool HoldsBookmarkedContent(std::istream& bytes, const std::string& source_id);

// The bookmarks of the last followed files that went from the names they were last known under (deleted,
// replaced by a rename, or left the directory), for a file that takes such a name later and holds the
// bookmarked content (HoldsBookmarkedContent). Keeps the last kKept names. Confined to the collection of
// its session.
class GoneFileBookmarks {
 public:
  static constexpr std::size_t kKept = 64;

  void Remember(const std::wstring& path, const std::string& source_id);
  // The source id remembered for the path, taken out; empty when none is.
  std::string Take(const std::wstring& path);

 private:
  std::deque<std::pair<std::wstring, std::string>> entries_;  // oldest first, one per path
};

// The stored rows of the contents a followed file held before it was found truncated or replaced, newest
// first. Each row stays for a copy of that content that only a later start may find (a rotation's copy
// that was not read before the agent stopped); the rows of the last kKept contents stay, so that a file
// truncated again and again (copy-and-truncate rotation) keeps a bounded number of rows. Confined to the
// reader of the file.
class ReplacedContentRows {
 public:
  static constexpr std::size_t kKept = 8;

  // Remembers the row of the content just replaced; returns the row of the content that no longer counts
  // among the last kKept, which the caller removes from the store. A row without a valid file source id
  // (nothing was stored) is not remembered.
  boost::optional<EventBookmark> Remember(const EventBookmark& row);

 private:
  std::deque<EventBookmark> rows_;  // newest first
};

// True for a source id of 50 bytes with ';' at offsets 16 and 33. Other non-empty source ids are logged
// (rate limited) as broken. The value is empty, or, for a file last seen out of view, the path where it
// was seen (UTF-8), where the next start looks for it.
bool IsValidFileBookmark(const EventBookmark& bookmark);

struct ParsedFileBookmarks {
  FileBookmarkMap valid;
  std::vector<EventBookmark> invalid;  // to be removed
};
// Sorts a channel's stored bookmarks: the settings bookmark is passed over, valid file bookmarks are keyed
// by their head CRC, the others logged and listed for removal.
ParsedFileBookmarks ParseFileBookmarks(const UTF8String& channel, const std::vector<EventBookmark>& stored);

// The settings bookmark of a channel: its merged section as INI text under [filelog|<channel>].
EventBookmark MakeSettingsBookmark(const UTF8String& channel, const boost::property_tree::wptree& section);
// The section kept by a settings bookmark's value; none for an empty value, or when the text holds no
// file section (a broken text is logged as an error).
boost::optional<boost::property_tree::wptree> ParseSettingsBookmark(const UTF8String& channel,
                                                                    const UTF8String& value);
