// One followed log file of a globbing file session.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "common/core/log_extractor.h"
#include "common/flatlog/cut_line_hold.h"
#include "common/flatlog/file_bookmark.h"
#include "common/flatlog/flog_collector_ex.h"
#include "common/flatlog/flog_config.h"
#include "common/flatlog/posix/directory_monitor_ex.h"

// Knows the file's path and how far it has been read, finds where to resume from the stored bookmarks,
// and on each collection pass cuts the new text into entries, makes them events and hands each batch to
// the sink with the bookmark of the byte just after the batch's last entry. The read position moves only
// with batches the sink took, so an interrupted, failed or refused pass leaves it after the last batch
// handed over.
//
// The file stays open from the moment the source finds it: a file that is renamed away or deleted can
// still be read to its end. Each pass first checks the fingerprint of the bytes before the read position;
// a file that no longer holds them (truncated, or rewritten) is read again from its start.
//
// While other files wait for a descriptor, a source read to the end of its file gives its descriptor up
// (Release) in its turn (FLogDescriptors::TurnOrder). It opens the file again by its name when a pass needs
// it, and only the file it had: the same device and inode, and the fingerprint of the bytes before its
// position, so reading goes on where it stood.
//
// Used only by its session's collection task and handlers, which the session serialises; the session
// outlives it.
namespace norvane {
class FlogRecordingStream;
}

class FLogCollectorEx::Source {
 public:
  // The file could not be opened or positioned.
  class FileSlippedOutException : public std::exception {
   public:
    explicit FileSlippedOutException(std::wstring path) : path_(std::move(path)) {}
    const std::wstring& path() const { return path_; }

   private:
    std::wstring path_;
  };

  // Where a source starts: an offset from the start or from the end of the file.
  struct SeekSpec {
    std::int64_t offset;
    bool fromEnd;
  };

  // A file found at start: resumes from the stored bookmark that matches its content (taking it out of
  // `stored`), else starts at 0 when the file was in scope before and at its end when it is new to the
  // configuration. A file that cannot be opened for lack of permission or of a descriptor is opened later by
  // Collect.
  // Throws FileSlippedOutException when the file is gone and std::runtime_error for another open error or
  // a file outside the section.
  Source(const std::wstring& path, Session& session, FileBookmarkMap& stored);
  // A file that came into view: starts at the seek spec. Throws as Reset.
  Source(const std::wstring& path, Session& session, SeekSpec seek);
  ~Source();
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;

  // Follows another file at the path, from the seek spec, forgetting the old one (its bookmark row stays
  // until the session removes it). A file that cannot be opened for lack of permission or of a descriptor
  // is opened by Collect. Throws FileSlippedOutException when the file is gone.
  void Reset(const std::wstring& path, SeekSpec seek);
  // The same file under a new name (a rename): only the path changes.
  void Rename(const std::wstring& path);

  // One collection pass: (unfinished, errno). Unfinished when the pass stopped because the destination
  // paused or refused a batch; errno when the file could not be opened (13 without permission, 24 or 23
  // without a descriptor). Blocks while the destination's gate is closed; thread interruption passes out.
  // Other exceptions pass out with the position after the last batch handed over.
  std::pair<bool, int> Collect();

  // Whether the file's directory and name lie in the scope of the settings.
  bool BelongsTo(const FLogSessionSettings& settings) const;

  // Takes this file, just created, as a copy of `original` made by a copy-and-truncate rotation when it
  // holds what the original had read: it then starts where the original stands, and the two skip what the
  // other has read while their contents agree. Until the copy has grown to that position the decision
  // waits; a file that turns out to hold other data is read from its start.
  void StartAsCopyOf(Source& original);

  // Takes this file, just come into view under a name whose followed file went, for that file put back
  // edited when it holds what was read of it (HoldsBookmarkedContent with the gone file's bookmark): it
  // then starts at the bookmark's position. Decided when the file is opened.
  void ResumeIfHolding(std::string source_id);

  // True when the path names the file of this source (or its file is not known yet).
  bool HoldsFileAt(const std::wstring& path) const;
  bool IsSameFileAsPath() const { return HoldsFileAt(path_); }
  bool IsOpen() const { return fd_ >= 0; }
  // The error of the first open of a file found at start (0: opened).
  int open_error() const { return open_error_; }
  // The identity of the file (known from its status also while it cannot be opened).
  dev_t device() const { return device_; }
  ino_t inode() const { return inode_; }
  // True when the file has no name left (or, not open, its path names nothing or another file).
  bool IsDeleted() const;
  // The path by which the open file is reached now; empty when it has no name left or the source is
  // closed.
  std::wstring CurrentPath() const;
  // Keeps in the bookmark where the file was last seen out of view (empty: in view, or nowhere to be found
  // again), and stores the bookmark when that changed, so that a restart looks for the file there.
  void NotePlace(const std::wstring& place);

  // Closes the file when the source is read to the end of a file that still has a name, with no start or
  // copy decision pending. False (kept open) otherwise.
  bool Release();
  bool released() const { return released_; }
  // For a released source: whether the file at its path is still the one it had and looks changed (size
  // or modification time) since it was released.
  bool ChangedSinceRelease() const;
  // When the file last changed, as far as the source knows: its modification time when it was opened, and
  // each pass that found new data or a truncation since.
  std::chrono::steady_clock::time_point changed() const { return changed_; }
  // When the source last opened its file.
  std::chrono::steady_clock::time_point opened() const { return opened_; }
  // Kept by the session: whether the source waits for a descriptor and under which path it was counted,
  // and the key under which it is in the session's index of open sources.
  bool waiting() const { return waiting_; }
  const std::wstring& waiting_path() const { return waiting_path_; }
  void set_waiting(bool waiting) {
    waiting_ = waiting;
    if (waiting) {
      waiting_path_ = path_;
    } else {
      std::wstring().swap(waiting_path_);
    }
  }
  bool indexed() const { return indexed_; }
  std::chrono::steady_clock::time_point index_key() const { return index_key_; }
  void set_index(bool indexed, std::chrono::steady_clock::time_point key) {
    indexed_ = indexed;
    index_key_ = key;
  }

  const std::wstring& path() const { return path_; }
  const std::string& utf8Path() const { return utf8_path_; }
  std::int64_t position() const { return position_; }
  // The bookmark row stored for this source; its source id is empty while none is.
  const EventBookmark& bookmark() const { return stored_; }
  bool draining() const { return draining_; }
  // The last pass kept back a line its writer has not finished (CutLineHold): the file is to be read again
  // when that line is due, also if it does not change.
  bool HoldsCutLine() const { return cut_line_.held(); }
  CutLineHold::Clock::time_point CutLineDue() const { return cut_line_.due(); }
  void set_draining(bool draining) { draining_ = draining; }

 private:
  enum class Start { kNone, kStored, kSeek };
  typedef DirectoryMonitorEx::Notification Notification;
  // How far a file had been read: the position, its fingerprint and the bytes of the file's head.
  struct Mark {
    std::int64_t position;
    std::string fingerprint;
    std::vector<char> head;
  };
  struct CopyCheck {
    bool pending = false;
    std::vector<Mark> candidates;
    std::uint64_t truncations = 0;  // the original's truncations found when the copy was found
  };

  // Opens the path; 0 or errno. Keeps the old descriptor when the open fails. Once the file is known, a
  // path that names another file fails with ENOENT.
  int OpenFile();
  bool KnowsFile() const { return device_ != 0 || inode_ != 0; }
  // Runs the start decision that waited for the file to be opened.
  void ApplyStart();
  void StartFromStored(FileBookmarkMap& stored);
  void StartFromSeek(SeekSpec seek);
  // Sets the position, its fingerprint and, when it differs from the stored row, stores it.
  void MoveTo(std::int64_t position, bool store);
  std::int64_t FileSize() const;
  // The bookmark source id of the file's content at the position; empty at 0 or when unreadable.
  std::string FingerprintAt(std::int64_t position) const;
  std::vector<char> HeadAt(std::int64_t position) const;
  // FingerprintAt, also of a file given up (Release) that its path still names.
  std::string FileFingerprintAt(std::int64_t position) const;
  // Resolves a pending copy decision; false while it still waits.
  bool ResolveCopy(std::int64_t size);
  // Whether the original has been found truncated after it held the content of the mark (`current`: the
  // mark was where the original stood when this copy was found): then the copy, whose first bytes and size
  // are given, is finished. False while the copy begins like what the original holds now and is shorter.
  bool ContentTruncatedSince(const Mark& mark, bool current, const std::vector<char>& head,
                             std::int64_t size) const;
  void ResolveReplaced();
  // A file that came into view and is read from its start, no copy of what a followed file read: when it
  // holds what a stored bookmark that no file claimed at start was made of (a rotated name or a copy of a
  // file that waited for a descriptor then), it is read on from that bookmark, as a restart would.
  void ResumeUnclaimed();
  // Moves past what the original (also before its truncations) or a copy has read, where the contents
  // agree.
  void CatchUpWithTwin(std::int64_t size);
  // How far the original read the content that this copy was found to hold, once that reading has ended
  // (the original found its file truncated since, or its file no longer holds that content); -1 while it
  // goes on or is not known.
  std::int64_t CopiedContentReadEnd() const;
  // Whether the data beyond the position is to be read as text. A file that begins with a compressor's or
  // an archive format's signature is not: it counts as read to its end (noted once); and a file too short
  // yet to tell waits for more bytes.
  bool ReadsAsText(std::int64_t size);
  void Unlink();
  std::wstring ProcPath() const;
  // The fingerprint of the position and the file's first min(256, position) bytes, from the bytes the
  // pass read (its first bytes are kept for the rest of the pass); false when the pass did not read them.
  bool ReadFingerprint(const norvane::FlogRecordingStream& text, std::int64_t position,
                       std::string& fingerprint, std::vector<char>& head);
  void OnEntries(norvane::FlogRecordingStream& text, LogExtractor::Entries& entries,
                 std::int64_t resume_offset, bool& stopped, bool& unfinished);

  std::wstring path_;
  std::string utf8_path_;
  Session& session_;
  LogExtractor extractor_;
  int fd_ = -1;
  dev_t device_ = 0;
  ino_t inode_ = 0;
  std::int64_t position_ = 0;
  std::string fingerprint_;  // FingerprintAt(position_) when the position was set
  EventBookmark stored_;     // the row stored for this source
  Start start_ = Start::kNone;
  SeekSpec pending_seek_{0, false};
  CopyCheck copy_;
  // A copy found to hold the content its original was reading then: the original's truncations found at
  // that time (the next one ends that content); -1 otherwise.
  std::int64_t copied_at_truncation_ = -1;
  // A copy found to hold a content of its original: the original's truncations found while it read that
  // content; -1 when not known.
  std::int64_t copied_content_ = -1;
  std::string replaced_id_;        // the bookmark of the file this one may replace, until it is opened
  bool resume_unclaimed_ = false;  // ResumeUnclaimed is due at the next pass
  std::vector<char> head_;         // the file's first min(256, position_) bytes when the position was set
  std::vector<char>
      pass_head_;              // the file's first 256 bytes as the pass found them, when it starts past them
  std::vector<Mark> history_;  // where the file stood each time it was found truncated, latest last
  std::uint64_t truncations_ = 0;      // how often the file was found truncated after it had been read
  ReplacedContentRows replaced_rows_;  // the rows of the contents it held before its last truncations
  // The two sides of a copy-and-truncate rotation: the file a copy was made of, and the copies of a file.
  Source* original_ = nullptr;
  std::vector<Source*> copies_;
  bool draining_ = false;
  CutLineHold cut_line_;
  bool archive_noted_ = false;  // the file was found to be an archive, and that was logged
  // A file found at start: whether its name when it was found lies in the scope of the previous settings.
  bool known_before_ = false;
  // A file found at start that could not be opened then: its size when it was found, where it starts
  // when it is new to the configuration (-1: not known).
  std::int64_t found_size_ = -1;
  int open_error_ = 0;
  std::chrono::steady_clock::time_point changed_;
  std::chrono::steady_clock::time_point opened_;
  // Closed while idle: the file's size and modification time (nanoseconds) then.
  bool released_ = false;
  std::int64_t released_size_ = 0;
  std::int64_t released_mtime_ = 0;
  bool waiting_ = false;
  std::wstring waiting_path_;
  bool indexed_ = false;
  std::chrono::steady_clock::time_point index_key_;
};
