// The reader of one followed file of a one-directory file channel.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <ios>
#include <istream>
#include <memory>
#include <string>
#include <vector>

#include "common/core/event.h"
#include "common/core/log_extractor.h"
#include "common/flatlog/cut_line_hold.h"
#include "common/flatlog/file_bookmark.h"

class FLogConfig;
class FLogSession;

// Whether the file at `path` belongs to a channel with `settings`: its directory is the settings'
// directory (a relative one taken against `base`), compared as the same file-system object, and its name
// passes the settings' include and exclude lists. Throws boost::filesystem::filesystem_error when neither
// directory can be looked up.
bool IsChannelFile(const std::wstring& path, const FLogConfig& settings, const std::wstring& base);

// Reads one file from its stored position: decodes it in the channel's character set, cuts it into entries
// at the event marker, assembles an FLogEvent of each and hands them to the session's sink in batches, each
// with the bookmark of the byte just after its last entry.
//
// Keeps the file open from the moment it finds it and reads it through that descriptor: the reader follows
// its file, not a name, so a file renamed any number of times, or deleted, is still read to its end. The
// path is only the name the file was last known by (it goes into the events). While files wait for a
// descriptor, the session may close the reader in its turn (Close): the reader keeps the file's identity
// and position and opens it again by name (Reopen), only when the name still holds that file.
//
// Owned by its session; every call runs on the thread that holds the session's collection lock (or the
// session's configuring thread at start). The session must outlive the source.
class FLogSource {
 public:
  // Thrown when the file cannot be opened or positioned.
  class FileSlippedOutException : public std::exception {
   public:
    explicit FileSlippedOutException(std::wstring path, int error = 0)
        : path_(std::move(path)), error_(error) {}
    const std::wstring& path() const { return path_; }
    // The errno of the failed open; 0 when unknown.
    int error() const { return error_; }

   private:
    std::wstring path_;
    int error_;
  };

  // A byte offset from the start or the end of the file.
  struct StartPosition {
    std::int64_t offset;
    std::ios_base::seekdir origin;
    static StartPosition FromBegin(std::int64_t offset = 0) { return {offset, std::ios_base::beg}; }
    static StartPosition FromEnd() { return {0, std::ios_base::end}; }
  };

  struct CollectResult {
    bool unfinished;  // the destination's gate closed during the pass: data may remain
    int error;        // errno when the file could not be opened; nothing was read then
    bool more;        // the pass used up its time while data remained
  };

  // A file that appeared while the channel runs. Throws FileSlippedOutException.
  FLogSource(const std::wstring& path, FLogSession& session, StartPosition start);
  // A file found when the channel starts: resumes from the matching bookmark of `bookmarks` (which it takes
  // out of the map) or chooses its start from the previous settings; stores a first bookmark when none
  // matched, and asks the session for a pass when the file holds unread data. Throws
  // FileSlippedOutException when no descriptor is to be had, std::runtime_error for a file that cannot be
  // opened otherwise or is not the channel's.
  // `found_size`, when given, is the file's size when the channel found it: a file that had to wait for a
  // descriptor starts where it stood then, when no bookmark matches and the previous settings do not know
  // it (from its start when it is shorter by now).
  FLogSource(const std::wstring& path, FLogSession& session, FileBookmarkMap& bookmarks,
             std::uint64_t found_size = kNoSize);
  ~FLogSource();
  FLogSource(const FLogSource&) = delete;
  FLogSource& operator=(const FLogSource&) = delete;

  static constexpr std::uint64_t kNoSize = ~std::uint64_t(0);

  // Gives the descriptor up; the identity, name and position stay, and the file's size and modification
  // time, by which ChangedSinceClose tells a change.
  void Close();
  bool IsOpen() const { return fd_ >= 0; }
  // Opens the closed reader's file again at `path` (which becomes its name): 0; ESTALE when the path holds
  // another file, ENOENT when none; or the errno of the open.
  int Reopen(const std::wstring& path);
  // Whether the file at `path` is the closed reader's own: it has the reader's identity and holds what was
  // read before the position (always at position 0). A file deleted while its reader was closed may leave
  // its identity to a new file. Looks through a descriptor outside the followed files' share, for a
  // moment: 0 with `held` set; else the errno of the open (ESTALE for a file of another identity).
  int CheckContentAt(const std::wstring& path, bool* held) const;
  // Whether the closed reader's file may have changed since it was closed: its name holds no file or
  // another one, or its size or modification time differ.
  bool ChangedSinceClose() const;
  // When the reader was last opened or found its file grown; kept by the session.
  std::chrono::steady_clock::time_point changed() const { return changed_; }
  // When the reader last opened its file.
  std::chrono::steady_clock::time_point opened() const { return opened_; }
  // Whether the reader is open and read to the end of its file, which still has a name.
  bool ReadToEnd() const;
  void set_changed(std::chrono::steady_clock::time_point changed) { changed_ = changed; }

  // Points the reader at the file at `path` and the position; the bookmark row stays the reader's. Throws
  // FileSlippedOutException.
  void Reset(const std::wstring& path, StartPosition start);
  // Moves the reader of the same file to the position. Throws FileSlippedOutException.
  void Seek(StartPosition start);
  // Stores a row for the current position at once, for a reader placed past its file's start without
  // reading: a restart finds the file by it.
  void StorePosition();
  // The followed file under a new name (a rename); the position and identity stay.
  void Rename(const std::wstring& path);
  // One collection pass. Waits while the destination's gate is closed (an interruption point). Exceptions
  // of the assembler or the sink pass out after the position of the last stored batch was bookmarked.
  // A pass that has run for `budget` stops before its next read.
  CollectResult Collect(std::chrono::milliseconds budget = std::chrono::milliseconds(500));
  // Whether the file at `path` holds this reader's head bytes and, before its position, its anchor bytes:
  // the file is the one read so far, or a copy of it; false at position 0. The content the reader followed
  // before it found its file truncated or replaced, the last kCopiedContentsKept times, counts too (its copy
  // may be noticed only after the truncation). `position`, when given, receives the position that matched;
  // `replaced` whether the match was with such earlier content.
  bool ContentHeldBy(const std::wstring& path, std::uint64_t* position = nullptr,
                     bool* replaced = nullptr) const;
  // Whether the file at `path` is shorter than the position of one of the states that ContentHeldBy
  // looks at and begins with that state's head bytes, as far as it goes (an empty file too): a copy of
  // what was read that is still being written.
  bool BeginningHeldBy(const std::wstring& path) const;
  // Whether the file at `path` is a finished copy of content that the reader found truncated or replaced
  // after reading past the copy's end (lines written between the copy and the truncation): shorter than
  // where that content was read up to, it holds all of its head bytes and, as far as it goes into them, its
  // anchor bytes, and it does not begin like what the followed file holds now (a copy of that may still be
  // being made). All it holds was read; `size` receives its length.
  bool WholeCopyReadPast(const std::wstring& path, std::uint64_t* size) const;
  // Whether the followed file still holds what was read before the position (true at position 0).
  bool HoldsReadContent() const;
  // How often the reader found its file truncated or replaced.
  std::uint64_t truncations() const { return truncations_; }
  // The position the reading of the file's earlier content had reached when the reader found it truncated
  // or replaced for the given time (from 1), for the last kCopiedContentsKept times: where that content was
  // read up to. False when that time is not kept (or has not come).
  bool ContentEndAt(std::uint64_t truncation, std::uint64_t* position) const;

  // Whether `path` is known to name the file this reader follows.
  bool FollowsFileAt(const std::wstring& path) const;
  // Whether the followed file has no name left.
  bool IsDeleted() const;
  // A path that opens the followed file itself, whatever its name is now.
  std::wstring ReadPath() const;
  // The path by which the open file is reached now; empty when it has no name left or the reader is
  // closed.
  std::wstring CurrentPath() const;
  // Keeps in the bookmark where the file was last seen out of view (empty: in view, or nowhere to be found
  // again), and stores the bookmark when that changed, so that a restart looks for the file there.
  void NotePlace(const std::wstring& place);
  // Takes the stored row over when it records the reader's position in the content read: the reader's
  // stores rewrite it, and it goes with the reader.
  void TakeOverRow(const EventBookmark& row);

  const std::wstring& path() const { return path_; }
  // The followed file's device and inode; 0 when unknown.
  std::uint64_t device() const { return device_; }
  std::uint64_t inode() const { return inode_; }
  std::uint64_t position() const { return state_.position(); }
  // The last pass kept back a line its writer has not finished (CutLineHold): the file is to be read again
  // when that line is due, also if it does not change.
  bool HoldsCutLine() const { return cut_line_.held(); }
  CutLineHold::Clock::time_point CutLineDue() const { return cut_line_.due(); }
  // A reader of a file out of view reads it to its end, cut line included: it goes once the file is quiet.
  void set_draining(bool draining) { draining_ = draining; }
  const FileBookmarkState& state() const { return state_; }

 private:
  // Opens the file at the path as the followed one; 0 or errno (the old descriptor then stays).
  int OpenFile();
  // Opens both streams at the position (from the start when the file no longer holds what was read);
  // 0 or an errno.
  int OpenStreams(std::wistream& decoded, std::istream& bytes);
  void RememberReplaced(const FileBookmarkState& state);
  // Whether the data beyond the position is to be read as text. A file that begins with a compressor's or
  // an archive format's signature is not: it counts as read to its end (noted once); and a file too short
  // yet to tell waits for more bytes.
  bool ReadsAsText(std::istream& bytes);
  Event::Ptr MakeEvent(const std::wstring& entry) const;
  void StoreBookmark();

  std::wstring path_;
  std::string path_utf8_;
  int fd_ = -1;  // the followed file
  // The identity of the followed file; 0 when unknown.
  std::uint64_t device_ = 0;
  std::uint64_t inode_ = 0;
  FileBookmarkState state_;
  // The states of the content read before the file was found truncated or replaced, newest first: the last
  // few, for the copies of rotations noticed after the next rotation.
  std::vector<FileBookmarkState> replaced_;
  ReplacedContentRows replaced_rows_;
  std::uint64_t truncations_ = 0;
  bool archive_noted_ = false;  // the file was found to be an archive, and that was logged
  bool draining_ = false;
  CutLineHold cut_line_;
  // The positions reached when the file was found truncated or replaced, newest first: the last
  // kCopiedContentsKept.
  std::vector<std::uint64_t> content_ends_;
  std::chrono::steady_clock::time_point changed_;
  std::chrono::steady_clock::time_point opened_;
  // The file's size and modification time (ns) when the reader was closed.
  std::uint64_t closed_size_ = 0;
  std::int64_t closed_time_ = 0;
  FLogSession& session_;
  LogExtractor extractor_;
};
