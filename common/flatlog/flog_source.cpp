#include "common/flatlog/flog_source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/filesystem/path.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "common/flatlog/archive_signature.h"
#include "common/flatlog/copy_start.h"
#include "common/flatlog/flog_descriptors.h"
#include "common/flatlog/flog_event.h"
#include "common/flatlog/flog_file_place.h"
#include "common/flatlog/flog_recording_stream.h"
#include "common/flatlog/flog_session.h"
#include "common/flatlog/flog_stream.h"
#include "common/parsers/event_assembler.h"
#include "common/utils/file_name_filter.h"
#include "common/utils/logger.h"
#include "common/utils/pause_gate.h"
#include "common/utils/posix/host_name.h"

namespace {

const std::size_t kWindow = FLogSessionSettings::kCrcDataSize;

std::string Format(const char* format, const std::string& a, const std::string& b = std::string()) {
  std::vector<char> text(std::strlen(format) + a.size() + b.size() + 1);
  std::snprintf(text.data(), text.size(), format, a.c_str(), b.c_str());
  return text.data();
}

// Reads up to size bytes at offset; fewer at the end of the file or on an error.
std::vector<char> ReadBytes(int fd, std::int64_t offset, std::size_t size) {
  std::vector<char> data(size);
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::pread(fd, data.data() + got, size - got, static_cast<off_t>(offset) + got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  data.resize(got);
  return data;
}

EventBookmarkKey KeyOf(const EventBookmark& bookmark) {
  return EventBookmarkKey{bookmark.collectorId, bookmark.sectionId, bookmark.sourceId};
}

}  // namespace

FLogCollectorEx::Source::Source(const std::wstring& path, Session& session, FileBookmarkMap& stored)
    : path_(path), utf8_path_(WideToUtf8(path)), session_(session) {
  stored_ = EventBookmark{kFileCollectorId, session.channelUtf8(), UTF8String(), UTF8String()};
  extractor_.event_marker = session.eventMarker();
  const int error = OpenFile();
  open_error_ = error;
  // A file without a descriptor to spare waits for one like an unreadable file waits for permission.
  const bool later = error == EACCES || FLogDescriptors::IsShortage(error);
  if (error == ENOENT) throw FileSlippedOutException(path);
  if (error != 0 && !later) {
    throw std::runtime_error(Format("Unable to open log file [%s]: %s.", utf8_path_, std::strerror(error)));
  }
  if (!BelongsTo(session.currentSettings())) {
    throw std::runtime_error(Format("An erroneous attempt to handle an outsider log file [%s].", utf8_path_));
  }
  // Whether the file was followed before is told by the name it is found under, also when it is opened
  // later under another one.
  known_before_ = BelongsTo(session.previousSettings());
  if (later) {
    // Decided once the file can be read, against the bookmarks no other file claimed; a file new to the
    // configuration starts where it stood now, so that what is written while it waits is read.
    start_ = Start::kStored;
    struct stat info;
    if (::stat(utf8_path_.c_str(), &info) == 0 && info.st_dev == device_ && info.st_ino == inode_) {
      found_size_ = static_cast<std::int64_t>(info.st_size);
    }
  } else {
    StartFromStored(stored);
  }
  // A file that waits for a descriptor is tried by the session in its turn.
  if ((!IsOpen() && !FLogDescriptors::IsShortage(error)) || (IsOpen() && position_ < FileSize())) {
    session_.OnNotification(Notification({path_}, Notification::kModified, 0, -1));
  }
}

FLogCollectorEx::Source::Source(const std::wstring& path, Session& session, SeekSpec seek)
    : path_(path), utf8_path_(WideToUtf8(path)), session_(session) {
  stored_ = EventBookmark{kFileCollectorId, session.channelUtf8(), UTF8String(), UTF8String()};
  extractor_.event_marker = session.eventMarker();
  Reset(path, seek);
}

FLogCollectorEx::Source::~Source() {
  Unlink();
  FLogDescriptors::Process().Close(fd_);
}

namespace {

std::int64_t ModificationTime(const struct stat& info) {
  return static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
}

// The steady-clock time of a file's modification time, no later than now (the wall clock may have been
// set back since).
std::chrono::steady_clock::time_point SteadyTimeOf(const struct stat& info) {
  const auto now = std::chrono::steady_clock::now();
  const std::int64_t wall = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count();
  const std::int64_t age = std::min<std::int64_t>(std::max<std::int64_t>(wall - ModificationTime(info), 0),
                                                  std::int64_t(86400) * 1000000000);
  return now - std::chrono::nanoseconds(age);
}

}  // namespace

int FLogCollectorEx::Source::OpenFile() {
  const int fd = FLogDescriptors::Process().Open(utf8_path_, session_.RetriesWaitingFile());
  if (fd < 0) {
    const int error = errno == 0 ? EBADF : errno;
    struct stat info;
    if (fd_ < 0 && !KnowsFile() && ::stat(utf8_path_.c_str(), &info) == 0) {
      device_ = info.st_dev;
      inode_ = info.st_ino;
    }
    return error;
  }
  struct stat info;
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    const int error = S_ISDIR(info.st_mode) ? EISDIR : EINVAL;
    FLogDescriptors::Process().Close(fd);
    return error;
  }
  if (fd_ < 0 && KnowsFile() && (info.st_dev != device_ || info.st_ino != inode_)) {
    // The name holds another file now: this one was renamed or deleted, which its notifications tell.
    FLogDescriptors::Process().Close(fd);
    return ENOENT;
  }
  FLogDescriptors::Process().Close(fd_);
  fd_ = fd;
  device_ = info.st_dev;
  inode_ = info.st_ino;
  released_ = false;
  changed_ = SteadyTimeOf(info);
  opened_ = std::chrono::steady_clock::now();
  return 0;
}

bool FLogCollectorEx::Source::Release() {
  // The sides of a copy-and-truncate rotation keep what the other side needs of them in memory (positions,
  // fingerprints, heads); a copy whose start is not decided yet needs its file.
  if (fd_ < 0 || start_ != Start::kNone || copy_.pending || draining_) return false;
  struct stat info;
  if (::fstat(fd_, &info) != 0 || info.st_nlink == 0 ||
      static_cast<std::int64_t>(info.st_size) != position_) {
    return false;
  }
  FLogDescriptors::Process().Close(fd_);
  fd_ = -1;
  released_ = true;
  released_size_ = static_cast<std::int64_t>(info.st_size);
  released_mtime_ = ModificationTime(info);
  return true;
}

bool FLogCollectorEx::Source::ChangedSinceRelease() const {
  struct stat info;
  if (!released_ || fd_ >= 0 || ::stat(utf8_path_.c_str(), &info) != 0) return false;
  if (info.st_dev != device_ || info.st_ino != inode_) return false;
  return static_cast<std::int64_t>(info.st_size) != released_size_ ||
         ModificationTime(info) != released_mtime_;
}

bool FLogCollectorEx::Source::HoldsFileAt(const std::wstring& path) const {
  if (fd_ < 0 && !KnowsFile()) return true;
  struct stat info;
  if (::stat(WideToUtf8(path).c_str(), &info) != 0) return false;
  return info.st_dev == device_ && info.st_ino == inode_;
}

bool FLogCollectorEx::Source::IsDeleted() const {
  struct stat info;
  if (fd_ < 0) {
    if (::stat(utf8_path_.c_str(), &info) != 0) return true;
    return KnowsFile() && (info.st_dev != device_ || info.st_ino != inode_);
  }
  return ::fstat(fd_, &info) == 0 && info.st_nlink == 0;
}

std::wstring FLogCollectorEx::Source::CurrentPath() const { return CurrentPathOf(fd_); }

void FLogCollectorEx::Source::NotePlace(const std::wstring& place) {
  const std::string utf8 = WideToUtf8(place);
  if (stored_.value == utf8) return;
  EventBookmark next = stored_;
  next.value = utf8;
  // Without a row yet, the first one stored carries it.
  if (!next.sourceId.empty()) session_.sink().StoreBookmark(KeyOf(stored_), next);
  stored_ = next;
}

std::wstring FLogCollectorEx::Source::ProcPath() const { return L"/proc/self/fd/" + std::to_wstring(fd_); }

std::int64_t FLogCollectorEx::Source::FileSize() const {
  struct stat info;
  if (fd_ < 0 || ::fstat(fd_, &info) != 0) return 0;
  return static_cast<std::int64_t>(info.st_size);
}

namespace {

// The bookmark source id of a file's content at the position, from its first bytes and the bytes just
// before the position (min(window, position) of each); empty when either is short.
std::string FingerprintOf(const std::vector<char>& head, const std::vector<char>& anchor,
                          std::int64_t position) {
  const std::size_t window = static_cast<std::size_t>(std::min<std::int64_t>(kWindow, position));
  if (position <= 0 || head.size() < window || anchor.size() != window) return std::string();
  const std::vector<char> first(head.begin(), head.begin() + static_cast<std::ptrdiff_t>(window));
  return FormatFileSourceId(window >= kWindow ? Crc64(first) : 0, Crc64(anchor),
                            static_cast<std::uint64_t>(position));
}

}  // namespace

namespace {

std::string FingerprintOfFile(int fd, std::int64_t position) {
  const std::size_t window = static_cast<std::size_t>(std::min<std::int64_t>(kWindow, position));
  const std::vector<char> head = ReadBytes(fd, 0, window);
  const std::vector<char> anchor = ReadBytes(fd, position - static_cast<std::int64_t>(window), window);
  return FingerprintOf(head, anchor, position);
}

}  // namespace

std::string FLogCollectorEx::Source::FingerprintAt(std::int64_t position) const {
  if (position <= 0 || fd_ < 0) return std::string();
  return FingerprintOfFile(fd_, position);
}

std::string FLogCollectorEx::Source::FileFingerprintAt(std::int64_t position) const {
  if (fd_ >= 0 || position <= 0 || !released_) return FingerprintAt(position);
  // Given up: looked at for a moment by its name, when that still holds the file, with one of the
  // descriptors a pass may use besides the followed files'.
  const int fd = ::open(utf8_path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::string();
  struct stat info;
  std::string fingerprint;
  if (::fstat(fd, &info) == 0 && info.st_dev == device_ && info.st_ino == inode_) {
    fingerprint = FingerprintOfFile(fd, position);
  }
  ::close(fd);
  return fingerprint;
}

bool FLogCollectorEx::Source::ReadFingerprint(const norvane::FlogRecordingStream& text, std::int64_t position,
                                              std::string& fingerprint, std::vector<char>& head) {
  if (position <= 0) {
    fingerprint.clear();
    head.clear();
    return true;
  }
  const std::size_t window = static_cast<std::size_t>(std::min<std::int64_t>(kWindow, position));
  std::vector<char> anchor;
  if (!text.Recorded(static_cast<std::uint64_t>(position) - window, static_cast<std::uint64_t>(position),
                     anchor))
    return false;
  if (pass_head_.size() < window && !text.Recorded(0, window, pass_head_)) return false;
  head.assign(pass_head_.begin(), pass_head_.begin() + static_cast<std::ptrdiff_t>(window));
  fingerprint = FingerprintOf(head, anchor, position);
  return !fingerprint.empty();
}

std::vector<char> FLogCollectorEx::Source::HeadAt(std::int64_t position) const {
  if (position <= 0 || fd_ < 0) return std::vector<char>();
  return ReadBytes(fd_, 0, static_cast<std::size_t>(std::min<std::int64_t>(kWindow, position)));
}

void FLogCollectorEx::Source::MoveTo(std::int64_t position, bool store) {
  position_ = position;
  fingerprint_ = FingerprintAt(position);
  head_ = HeadAt(position);
  if (!store || fingerprint_.empty() || fingerprint_ == stored_.sourceId) return;
  EventBookmark next = stored_;
  next.sourceId = fingerprint_;
  session_.sink().StoreBookmark(KeyOf(stored_), next);
  stored_ = next;
}

void FLogCollectorEx::Source::StartFromStored(FileBookmarkMap& stored) {
  const std::int64_t size = FileSize();
  std::int64_t position = 0;
  bool look = !(stored.empty() && session_.claimedBookmarks().empty());
  if (!known_before_) {
    position = found_size_ >= 0 ? found_size_ : size;
    look = look && session_.previousSettings().directory.empty();
  }
  if (look) {
    norvane::flogifstream bytes;
    bytes.Open(ProcPath(), 0, norvane::kFlogBytes);
    bool shared = false;
    const auto found = ClaimFileBookmark(stored, session_.claimedBookmarks(), path_, bytes, &shared);
    if (found.first) {
      // A row shared with another file moves on with that file's reading: this one stores its own.
      if (!shared) stored_ = *found.first;
      position = std::min<std::int64_t>(static_cast<std::int64_t>(found.second), size);
      if (shared) {
        LOG_DEBUG(L"'" << path_ << L"' holds what was read of another file found at start. Reading it from "
                       << L"byte " << position << L".");
      }
    }
  }
  MoveTo(position, true);
}

void FLogCollectorEx::Source::StartFromSeek(SeekSpec seek) {
  const std::int64_t position = seek.fromEnd ? FileSize() + seek.offset : seek.offset;
  if (position < 0) throw FileSlippedOutException(path_);
  MoveTo(position, true);
}

void FLogCollectorEx::Source::ApplyStart() {
  const Start start = start_;
  start_ = Start::kNone;
  if (start == Start::kStored) StartFromStored(session_.unclaimedBookmarks());
  if (start == Start::kSeek) StartFromSeek(pending_seek_);
}

void FLogCollectorEx::Source::Reset(const std::wstring& path, SeekSpec seek) {
  Unlink();
  copy_ = CopyCheck();
  copied_at_truncation_ = -1;
  copied_content_ = -1;
  replaced_id_.clear();
  archive_noted_ = false;
  resume_unclaimed_ = seek.offset == 0 && !seek.fromEnd;
  path_ = path;
  utf8_path_ = WideToUtf8(path);
  stored_.sourceId.clear();
  position_ = 0;
  fingerprint_.clear();
  const int error = OpenFile();
  if (error == EACCES || FLogDescriptors::IsShortage(error)) {
    FLogDescriptors::Process().Close(fd_);
    fd_ = -1;
    start_ = Start::kSeek;
    pending_seek_ = seek;
    return;
  }
  if (error != 0) throw FileSlippedOutException(path);
  start_ = Start::kNone;
  StartFromSeek(seek);
}

void FLogCollectorEx::Source::Rename(const std::wstring& path) {
  path_ = path;
  utf8_path_ = WideToUtf8(path);
}

bool FLogCollectorEx::Source::BelongsTo(const FLogSessionSettings& settings) const {
  std::wstring path = path_;
  NormalizePathSeparators(path);
  return session_.InScope(settings, path);
}

void FLogCollectorEx::Source::StartAsCopyOf(Source& original) {
  copy_ = CopyCheck();
  copy_.pending = true;
  copy_.candidates.assign(original.history_.rbegin(), original.history_.rend());
  copy_.candidates.insert(copy_.candidates.begin(),
                          Mark{original.position_, original.fingerprint_, original.head_});
  copy_.truncations = original.truncations_;
  copied_at_truncation_ = -1;
  copied_content_ = -1;
  Unlink();
  original_ = &original;
  original.copies_.push_back(this);
  if (IsOpen() && start_ == Start::kNone) ResolveCopy(FileSize());
}

void FLogCollectorEx::Source::ResumeIfHolding(std::string source_id) {
  replaced_id_ = std::move(source_id);
  if (IsOpen() && start_ == Start::kNone) ResolveReplaced();
}

void FLogCollectorEx::Source::ResolveReplaced() {
  if (replaced_id_.empty()) return;
  std::string source_id;
  source_id.swap(replaced_id_);
  norvane::flogifstream bytes;
  bytes.Open(ProcPath(), 0, norvane::kFlogBytes);
  if (!bytes || !HoldsBookmarkedContent(bytes, source_id)) return;
  const std::int64_t position = static_cast<std::int64_t>(ParseHexField(source_id, 34, 16));
  LOG_DEBUG(L"'" << path_ << L"' holds what was read of the file it replaced; reading it from byte "
                 << position << L".");
  MoveTo(position, true);
}

void FLogCollectorEx::Source::ResumeUnclaimed() {
  if (!resume_unclaimed_) return;
  resume_unclaimed_ = false;
  FileBookmarkMap& unclaimed = session_.unclaimedBookmarks();
  if (position_ != 0 || unclaimed.empty()) return;
  norvane::flogifstream bytes;
  bytes.Open(ProcPath(), 0, norvane::kFlogBytes);
  if (!bytes) return;
  const auto found = TakeFileBookmark(unclaimed, bytes);
  if (!found.first) return;
  stored_ = *found.first;
  const std::int64_t position = std::min<std::int64_t>(static_cast<std::int64_t>(found.second), FileSize());
  LOG_DEBUG(L"'" << path_ << L"' holds what a stored bookmark no file claimed at start was made of; reading "
                 << L"it from byte " << position << L".");
  MoveTo(position, true);
}

bool FLogCollectorEx::Source::ResolveCopy(std::int64_t size) {
  if (!copy_.pending) return true;
  const std::vector<char> head = ReadBytes(fd_, 0, kWindow);
  for (std::size_t i = 0; i < copy_.candidates.size(); ++i) {
    const Mark& candidate = copy_.candidates[i];
    if (candidate.position <= 0) continue;
    // Nothing copied yet: wait for the copy's first bytes.
    if (head.empty()) return false;
    if (candidate.head.empty()) continue;
    const std::size_t common = std::min(head.size(), candidate.head.size());
    if (!std::equal(head.begin(), head.begin() + common, candidate.head.begin())) continue;
    if (size < candidate.position) {
      // The copy of this content stops short of what was read: all it holds was read when its original
      // has been found truncated since (its last lines, written between the copy and the truncation, were
      // read from the original). It is read from its end, so that its row is one a restart finds it by.
      // Else it is still being written.
      if (common < candidate.head.size() || !ContentTruncatedSince(candidate, i == 0, head, size)) {
        return false;
      }
      copy_.pending = false;
      copied_content_ = static_cast<std::int64_t>(copy_.truncations) - static_cast<std::int64_t>(i);
      LOG_DEBUG(L"'" << path_ << L"' holds only what was read of a followed file; reading it from its end at "
                     << L"byte " << size << L".");
      MoveTo(size, true);
      return true;
    }
    if (FingerprintAt(candidate.position) != candidate.fingerprint) continue;
    copy_.pending = false;
    if (i == 0) copied_at_truncation_ = static_cast<std::int64_t>(copy_.truncations);
    copied_content_ = static_cast<std::int64_t>(copy_.truncations) - static_cast<std::int64_t>(i);
    LOG_DEBUG(L"'" << path_ << L"' is a copy of a followed file; reading it from byte " << candidate.position
                   << L".");
    MoveTo(candidate.position, true);
    return true;
  }
  // Not a copy of anything read: read whole. The twin link stays, so that whichever of the two reads
  // common content first, the other skips it.
  copy_.pending = false;
  MoveTo(0, false);
  return true;
}

bool FLogCollectorEx::Source::ContentTruncatedSince(const Mark& mark, bool current,
                                                    const std::vector<char>& head, std::int64_t size) const {
  if (!current) return true;
  if (original_ == nullptr) return false;
  // A copy shorter than what the original holds now and beginning like it may still be being made.
  if (original_->position_ > size) {
    const std::size_t common = std::min(head.size(), original_->head_.size());
    if (std::equal(head.begin(), head.begin() + common, original_->head_.begin())) return false;
  }
  // The truncations found since the copy was: the marks after the newest one it was given.
  const Mark* known = copy_.candidates.size() > 1 ? &copy_.candidates[1] : nullptr;
  for (auto it = original_->history_.rbegin(); it != original_->history_.rend(); ++it) {
    if (known != nullptr && it->position == known->position && it->fingerprint == known->fingerprint) break;
    if (it->position >= mark.position && it->head.size() >= mark.head.size() &&
        std::equal(mark.head.begin(), mark.head.end(), it->head.begin())) {
      return true;
    }
  }
  return false;
}

void FLogCollectorEx::Source::CatchUpWithTwin(std::int64_t size) {
  // Only what was read of the content this file holds counts. A side that reads another one (a copy of an
  // earlier content, or the original once it found its file truncated after this copy's content) says
  // nothing of this one, even where the first bytes of both contents agree.
  const auto content_of = [](const Source& copy) { return copy.copied_content_; };
  std::vector<const Mark*> marks;
  std::vector<Mark> current;
  current.reserve(1 + copies_.size());
  if (original_ != nullptr) {
    const std::int64_t mine = content_of(*this);
    const std::int64_t now = static_cast<std::int64_t>(original_->truncations_);
    if (mine < 0 || mine == now) {
      current.push_back(Mark{original_->position_, original_->fingerprint_, std::vector<char>()});
    }
    // The original's marks, oldest first, are those of the contents before its current one.
    const std::int64_t first = now - static_cast<std::int64_t>(original_->history_.size());
    for (std::size_t i = 0; i < original_->history_.size(); ++i) {
      if (mine < 0 || mine == first + static_cast<std::int64_t>(i)) marks.push_back(&original_->history_[i]);
    }
  }
  for (const Source* copy : copies_) {
    const std::int64_t content = content_of(*copy);
    if (!copy->copy_.pending && (content < 0 || content == static_cast<std::int64_t>(truncations_)))
      current.push_back(Mark{copy->position_, copy->fingerprint_, std::vector<char>()});
  }
  for (const Mark& mark : current) marks.push_back(&mark);
  std::int64_t target = position_;
  for (const Mark* mark : marks) {
    if (mark->position <= target || mark->position > size || mark->fingerprint.empty()) continue;
    if (FingerprintAt(mark->position) == mark->fingerprint) target = mark->position;
  }
  // A side that has read past all this file holds of the same content (a copy still being written): what
  // both files hold alike up to here has been read.
  std::vector<const Source*> sides;
  for (const Source* copy : copies_) {
    if (content_of(*copy) == static_cast<std::int64_t>(truncations_)) sides.push_back(copy);
  }
  if (original_ != nullptr && content_of(*this) >= 0 &&
      content_of(*this) == static_cast<std::int64_t>(original_->truncations_)) {
    sides.push_back(original_);
  }
  for (const Source* side : sides) {
    if (target >= size || side->position_ <= size || side->copy_.pending) continue;
    const std::string mine = FingerprintAt(size);
    if (!mine.empty() && mine == side->FileFingerprintAt(size)) target = size;
  }
  // The original may have read on in the copied content after the copy was found, up to its truncation,
  // past the copy's end too: that is not read again.
  const std::int64_t read_end = CopiedContentReadEnd();
  if (read_end > 0) {
    target = std::max<std::int64_t>(
        target, static_cast<std::int64_t>(CopyReadStart(static_cast<std::uint64_t>(position_),
                                                        static_cast<std::uint64_t>(read_end),
                                                        static_cast<std::uint64_t>(size))));
  }
  if (target > position_) MoveTo(target, true);
}

std::int64_t FLogCollectorEx::Source::CopiedContentReadEnd() const {
  if (original_ == nullptr || copied_at_truncation_ < 0) return -1;
  const Source& original = *original_;
  const std::uint64_t since = original.truncations_ - static_cast<std::uint64_t>(copied_at_truncation_);
  if (since == 0) {
    // Not found truncated yet: the reading ended when the file no longer holds what was read.
    if (original.fd_ < 0 || original.position_ <= 0) return -1;
    if (original.FileSize() >= original.position_ &&
        original.FingerprintAt(original.position_) == original.fingerprint_) {
      return -1;
    }
    return original.position_;
  }
  // The first truncation found after the copy was found ended the content.
  if (since > original.history_.size()) return -1;
  return original.history_[original.history_.size() - static_cast<std::size_t>(since)].position;
}

bool FLogCollectorEx::Source::ReadsAsText(std::int64_t size) {
  const ArchiveProbe probe = ProbeArchive(ReadBytes(fd_, 0, kArchiveProbeSize));
  if (probe.kind == ArchiveProbe::kText) return true;
  if (probe.kind == ArchiveProbe::kArchive) {
    if (!archive_noted_) {
      LOG_DEBUG(L"'" << path_ << L"' begins with the signature of " << probe.format
                     << L" and is not read as text.");
      archive_noted_ = true;
    }
    MoveTo(size, false);
  }
  return false;
}

void FLogCollectorEx::Source::Unlink() {
  if (original_ != nullptr) {
    auto& siblings = original_->copies_;
    siblings.erase(std::remove(siblings.begin(), siblings.end(), this), siblings.end());
    original_ = nullptr;
  }
  for (Source* copy : copies_) copy->original_ = nullptr;
  copies_.clear();
}

std::pair<bool, int> FLogCollectorEx::Source::Collect() {
  PauseGate* gate = session_.sink().GetPauseGate();
  if (gate != nullptr && gate->IsPaused()) {
    LOG_DEBUG(L"Collection of new events from files is suspended.");
    gate->WaitWhilePaused();
  }
  if (fd_ < 0) {
    const int error = OpenFile();
    if (error != 0) return std::make_pair(false, error);
  }
  if (start_ != Start::kNone) ApplyStart();
  ResolveReplaced();
  // The first bytes a pass keeps go with it.
  struct DropHead {
    std::vector<char>& head;
    ~DropHead() { std::vector<char>().swap(head); }
  } drop_head{pass_head_};
  std::int64_t size = 0;
  {
    struct stat info;
    if (::fstat(fd_, &info) == 0) {
      size = static_cast<std::int64_t>(info.st_size);
      changed_ = SteadyTimeOf(info);
    }
  }
  if (!ResolveCopy(size)) return std::make_pair(false, 0);
  ResumeUnclaimed();
  if (position_ > size || (position_ > 0 && FingerprintAt(position_) != fingerprint_)) {
    LOG_TRACE_RL(L"Log file '" << path_ << L"' was truncated or rewritten; reading it from the start.");
    if (position_ > 0) {
      history_.push_back(Mark{position_, fingerprint_, head_});
      ++truncations_;
      if (history_.size() > kCopiedContentsKept) history_.erase(history_.begin());
      // A copy that waits because it ends before the position may be finished now: it is looked at again.
      for (const Source* copy : copies_) {
        if (copy->copy_.pending) {
          session_.OnNotification(Notification({copy->path_}, Notification::kModified, 0, -1));
        }
      }
    }
    // The old row stays for a copy that may hold that content, while it is among the last few; one no copy
    // claims goes at the next start.
    if (const auto dropped = replaced_rows_.Remember(stored_)) {
      session_.sink().RemoveBookmark(KeyOf(*dropped));
    }
    stored_.sourceId.clear();
    MoveTo(0, false);
  }
  CatchUpWithTwin(size);
  if (position_ >= size || !ReadsAsText(size)) return std::make_pair(false, 0);

  // A line whose writer has not written its rest yet is not waited for: it stays in the file, from its first
  // byte, until its rest arrives or it is due, and the section's other files are read meanwhile. A file read
  // for the last time is read to its end.
  const auto now = CutLineHold::Clock::now();
  extractor_.hold_cut_lines = !draining_ && !cut_line_.Due(position_, size, now);

  // Every bookmark of the pass is made from the bytes the pass decoded: the file may be truncated and
  // written again while a batch is decoded, and its new bytes must not describe what was read before.
  norvane::FlogRecordingStream text;
  errno = 0;
  text.Open(fd_, static_cast<std::uint64_t>(position_), kWindow,
            norvane::DecodingOfCharset(session_.currentSettings().charset));
  if (!text) return std::make_pair(false, errno != 0 ? errno : EBADF);
  pass_head_ = text.Head();
  {
    std::string fingerprint;
    std::vector<char> head;
    if (!ReadFingerprint(text, position_, fingerprint, head) || fingerprint != fingerprint_) {
      // Changed since it was checked above: the next pass finds out how.
      session_.OnNotification(Notification({path_}, Notification::kModified, 0, -1));
      return std::make_pair(false, 0);
    }
  }

  bool stopped = false;
  bool unfinished = false;
  extractor_.entries_handler = [&](LogExtractor::Entries& entries, std::int64_t resume_offset) {
    OnEntries(text, entries, resume_offset, stopped, unfinished);
  };
  extractor_.stop_condition = [&] {
    if (!stopped && gate != nullptr && gate->IsPaused()) stopped = unfinished = true;
    return stopped;
  };
  struct Disarm {
    LogExtractor& extractor;
    ~Disarm() {
      extractor.entries_handler = nullptr;
      extractor.stop_condition = nullptr;
    }
  } disarm{extractor_};
  extractor_.Extract(text);
  cut_line_.Note(extractor_.HeldCutLine() && !unfinished, position_, size, now);
  // Rewritten while it was read: the next pass starts it over.
  if (text.FileChanged() && !unfinished) {
    session_.OnNotification(Notification({path_}, Notification::kModified, 0, -1));
  }
  return std::make_pair(unfinished, 0);
}

void FLogCollectorEx::Source::OnEntries(norvane::FlogRecordingStream& text, LogExtractor::Entries& entries,
                                        std::int64_t resume_offset, bool& stopped, bool& unfinished) {
  if (stopped) return;
  PauseGate* gate = session_.sink().GetPauseGate();
  if (gate != nullptr && gate->IsPaused()) {
    // Entries read while the store filled up wait in the file until it has room.
    stopped = unfinished = true;
    return;
  }
  if (resume_offset < position_) {
    LOG_ERROR_RL(L"Cannot tell how far '" << path_ << L"' has been read; collection stops for now.");
    stopped = true;
    return;
  }
  std::list<Event::Ptr> events;
  const std::string host = GetFQDN();
  for (std::wstring& text : entries) {
    Event::Ptr event = FLogEvent::Create();
    Event::AttributeMap fields;
    fields[kFieldTimestamp] = Event::Attribute(Value(boost::posix_time::microsec_clock::universal_time()));
    fields[kFieldHostname] = Event::Attribute(Value(host));
    fields[kFieldFilePath] = Event::Attribute(Value(utf8_path_));
    if (session_.assembler().AssembleEvent(WideToUtf8(text), std::move(fields), event) && event) {
      events.push_back(std::move(event));
    }
  }
  std::string fingerprint;
  std::vector<char> head;
  if (!ReadFingerprint(text, resume_offset, fingerprint, head)) {
    LOG_ERROR_RL(L"The bytes read from '" << path_ << L"' are no longer known; collection stops for now.");
    stopped = true;
    return;
  }
  EventBookmark next = stored_;
  if (!fingerprint.empty()) next.sourceId = fingerprint;
  if (!session_.HandOver(events, KeyOf(stored_), next)) {
    stopped = unfinished = true;
    return;
  }
  stored_ = next;
  position_ = resume_offset;
  fingerprint_ = fingerprint;
  if (head_.size() < kWindow) head_ = head;
  text.ForgetBefore(static_cast<std::uint64_t>(std::max<std::int64_t>(resume_offset - kWindow, 0)));
}
