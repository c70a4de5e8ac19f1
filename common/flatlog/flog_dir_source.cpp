#include "common/flatlog/flog_dir_source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/format.hpp>
#include <boost/thread/thread.hpp>
#include <cerrno>
#include <cstring>
#include <list>
#include <stdexcept>
#include <type_traits>

#include "common/flatlog/archive_signature.h"
#include "common/flatlog/copy_start.h"
#include "common/flatlog/flog_descriptors.h"
#include "common/flatlog/flog_dir_session.h"
#include "common/flatlog/flog_event.h"
#include "common/flatlog/flog_file_place.h"
#include "common/flatlog/flog_stream.h"
#include "common/parsers/event_assembler.h"
#include "common/utils/file_name_filter.h"
#include "common/utils/logger.h"
#include "common/utils/pause_gate.h"
#include "common/utils/posix/host_name.h"

namespace fs = boost::filesystem;

namespace {

// A batch that the sink reports as not stored; sinks whose AddEvents returns nothing store every batch.
template <class Sink>
bool AddBatch(Sink& sink, std::list<Event::Ptr>& events, const EventBookmarkKey& key,
              const EventBookmark& bookmark) {
  if constexpr (std::is_void<decltype(sink.AddEvents(events, key, bookmark))>::value) {
    sink.AddEvents(events, key, bookmark);
    return true;
  } else {
    return static_cast<bool>(sink.AddEvents(events, key, bookmark));
  }
}

// Ends a pass whose file was truncated and written again while it was read: what was read since cannot be
// told apart from the file's new content.
class ReplacedDuringPass : public std::runtime_error {
 public:
  ReplacedDuringPass() : std::runtime_error("The file was truncated while it was read.") {}
};

// Ends a pass whose entries handler failed earlier: the extractor may offer the rest once more.
class PassAborted : public std::runtime_error {
 public:
  PassAborted() : std::runtime_error("The collection pass was abandoned.") {}
};

// Whether the bytes hold the state's head bytes at 0 and its anchor bytes just before its position.
bool HoldsContent(std::istream& bytes, const FileBookmarkState& state) {
  const std::uint64_t position = state.position();
  if (position == 0) return true;
  const std::vector<char>& head = state.head();
  const std::vector<char>& anchor = state.anchor();
  if (anchor.empty() || anchor.size() > position) return false;
  return ReadAt(bytes, 0, head.size()) == head &&
         ReadAt(bytes, position - anchor.size(), anchor.size()) == anchor;
}

// Whether the file reached the state's position when its anchor bytes were read: one found shorter was
// truncated after its text was read (its first bytes may be anything by then, even the same).
bool AnchorRead(const FileBookmarkState& state) {
  const std::uint64_t position = state.position();
  if (position == 0 || position == FileBookmarkState::kNoPosition) return true;
  return state.anchor().size() == std::min<std::uint64_t>(kCrcDataSize, position);
}

std::wstring DirectoryOf(const std::wstring& path) {
  const std::size_t slash = path.find_last_of(L'/');
  if (slash == std::wstring::npos) return L".";
  if (slash == 0) return L"/";
  return path.substr(0, slash);
}

std::wstring NameOf(const std::wstring& path) {
  const std::size_t slash = path.find_last_of(L'/');
  return slash == std::wstring::npos ? path : path.substr(slash + 1);
}

std::string ErrorText(int error) { return std::strerror(error); }

bool Identify(const std::string& path, std::uint64_t& device, std::uint64_t& inode) {
  struct stat status;
  if (::stat(path.c_str(), &status) != 0) return false;
  device = static_cast<std::uint64_t>(status.st_dev);
  inode = static_cast<std::uint64_t>(status.st_ino);
  return true;
}

}  // namespace

bool IsChannelFile(const std::wstring& path, const FLogConfig& settings, const std::wstring& base) {
  fs::path directory(WideToUtf8(settings.directory));
  if (directory.is_relative()) directory = fs::path(WideToUtf8(base)) / directory;
  if (!fs::equivalent(fs::path(WideToUtf8(DirectoryOf(path))), directory)) return false;
  return FileNameFilter(settings.include, settings.exclude).IsMatch(NameOf(path));
}

FLogSource::FLogSource(const std::wstring& path, FLogSession& session, StartPosition start)
    : path_(path), path_utf8_(WideToUtf8(path)), state_(session.channel()), session_(session) {
  extractor_.event_marker = session.eventMarker();
  Reset(path, start);
}

FLogSource::FLogSource(const std::wstring& path, FLogSession& session, FileBookmarkMap& bookmarks,
                       std::uint64_t found_size)
    : path_(path), path_utf8_(WideToUtf8(path)), state_(session.channel()), session_(session) {
  extractor_.event_marker = session.eventMarker();

  const int open_error = OpenFile();
  norvane::flogifstream bytes;
  if (open_error == 0) bytes.Open(ReadPath(), 0, norvane::kFlogBytes);
  if (open_error != 0 || !bytes) {
    const int error = open_error != 0 ? open_error : errno;
    if (FLogDescriptors::IsShortage(error)) throw FileSlippedOutException(path, error);
    throw std::runtime_error(
        (boost::format("Unable to open log file [%s]: %s.") % path_utf8_ % ErrorText(error)).str());
  }
  if (!IsChannelFile(path, session.settings(), session.baseDirectory())) {
    throw std::runtime_error(
        (boost::format("An erroneous attempt to handle an outsider log file [%s].") % path_utf8_).str());
  }
  bytes.seekg(0, std::ios_base::end);
  const std::streamoff end = bytes.tellg();
  const std::uint64_t size = end > 0 ? static_cast<std::uint64_t>(end) : 0;
  bytes.clear();

  const FLogConfig& previous = session.previousSettings();
  bool known = false;
  if (!previous.directory.empty()) {
    try {
      known = IsChannelFile(path, previous, session.baseDirectory());
    } catch (const fs::filesystem_error&) {
      known = false;
    }
  }
  std::uint64_t start = known ? 0 : size;
  if (!known && found_size != kNoSize) start = found_size <= size ? found_size : 0;
  const bool look =
      (known || previous.directory.empty()) && !(bookmarks.empty() && session.claimedBookmarks().empty());
  bool matched = false;
  bool shared = false;
  if (look) {
    const auto found = ClaimFileBookmark(bookmarks, session.claimedBookmarks(), path, bytes, &shared);
    if (found.first) {
      start = std::min(found.second, size);
      matched = true;
    }
  }
  state_.set_position(start);
  state_.ReadHeadAndAnchor(bytes);
  // A row shared with another file moves on with that file's reading: this one stores its own at once.
  if (shared) {
    LOG_DEBUG(L"'" << path << L"' holds what was read of another file found at start. Reading it from byte "
                   << start << L".");
  }
  if (!matched || shared) {
    state_.UpdateBookmark();
    if (IsValidFileBookmark(state_.bookmark())) {
      session.sink().StoreBookmark(state_.key(), state_.bookmark());
      state_.MarkStored();
    }
  }
  if (size > start) {
    session.OnNotification(FLogSession::Notification({path}, FLogSession::Notification::kModified, 0));
  }
}

FLogSource::~FLogSource() { FLogDescriptors::Process().Close(fd_); }

int FLogSource::OpenFile() {
  const int fd = FLogDescriptors::Process().Open(path_utf8_, session_.RetriesWaitingFile());
  if (fd < 0) return errno != 0 ? errno : EBADF;
  struct stat status;
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    FLogDescriptors::Process().Close(fd);
    return S_ISDIR(status.st_mode) ? EISDIR : EINVAL;
  }
  FLogDescriptors::Process().Close(fd_);
  fd_ = fd;
  opened_ = std::chrono::steady_clock::now();
  device_ = static_cast<std::uint64_t>(status.st_dev);
  inode_ = static_cast<std::uint64_t>(status.st_ino);
  return 0;
}

void FLogSource::Close() {
  if (fd_ < 0) return;
  struct stat status;
  if (::fstat(fd_, &status) == 0) {
    closed_size_ = static_cast<std::uint64_t>(status.st_size);
    closed_time_ = static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1000000000 + status.st_mtim.tv_nsec;
  }
  FLogDescriptors::Process().Close(fd_);
  fd_ = -1;
}

int FLogSource::Reopen(const std::wstring& path) {
  const std::string narrow = WideToUtf8(path);
  const int fd = FLogDescriptors::Process().Open(narrow, session_.RetriesWaitingFile());
  if (fd < 0) return errno != 0 ? errno : EBADF;
  struct stat status;
  if (::fstat(fd, &status) != 0 || static_cast<std::uint64_t>(status.st_dev) != device_ ||
      static_cast<std::uint64_t>(status.st_ino) != inode_) {
    FLogDescriptors::Process().Close(fd);
    return ESTALE;
  }
  FLogDescriptors::Process().Close(fd_);
  fd_ = fd;
  opened_ = std::chrono::steady_clock::now();
  path_ = path;
  path_utf8_ = narrow;
  return 0;
}

int FLogSource::CheckContentAt(const std::wstring& path, bool* held) const {
  const int fd = ::open(WideToUtf8(path).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return errno != 0 ? errno : EBADF;
  int error = 0;
  struct stat status;
  if (::fstat(fd, &status) != 0 || static_cast<std::uint64_t>(status.st_dev) != device_ ||
      static_cast<std::uint64_t>(status.st_ino) != inode_) {
    error = ESTALE;
  } else {
    norvane::flogifstream bytes;
    errno = 0;
    bytes.Open(L"/proc/self/fd/" + std::to_wstring(fd), 0, norvane::kFlogBytes);
    if (bytes) {
      *held = HoldsContent(bytes, state_);
    } else {
      error = errno != 0 ? errno : EBADF;
    }
  }
  ::close(fd);
  return error;
}

bool FLogSource::ReadToEnd() const {
  struct stat status;
  return fd_ >= 0 && ::fstat(fd_, &status) == 0 && status.st_nlink != 0 &&
         static_cast<std::uint64_t>(status.st_size) == state_.position();
}

bool FLogSource::ChangedSinceClose() const {
  if (fd_ >= 0) return true;
  struct stat status;
  if (::stat(path_utf8_.c_str(), &status) != 0) return true;
  return static_cast<std::uint64_t>(status.st_dev) != device_ ||
         static_cast<std::uint64_t>(status.st_ino) != inode_ ||
         static_cast<std::uint64_t>(status.st_size) != closed_size_ ||
         static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1000000000 + status.st_mtim.tv_nsec !=
             closed_time_;
}

std::wstring FLogSource::ReadPath() const {
  return fd_ < 0 ? path_ : L"/proc/self/fd/" + std::to_wstring(fd_);
}

std::wstring FLogSource::CurrentPath() const { return CurrentPathOf(fd_); }

void FLogSource::TakeOverRow(const EventBookmark& row) {
  state_.UpdateBookmark();
  if (state_.bookmark().sourceId == row.sourceId) state_.MarkStored();
}

void FLogSource::NotePlace(const std::wstring& place) {
  const std::string utf8 = WideToUtf8(place);
  if (state_.bookmark().value == utf8) return;
  state_.set_place(utf8);
  StoreBookmark();
}

bool FLogSource::IsDeleted() const {
  struct stat status;
  if (fd_ < 0) return ::stat(path_utf8_.c_str(), &status) != 0;
  return ::fstat(fd_, &status) == 0 && status.st_nlink == 0;
}

void FLogSource::Reset(const std::wstring& path, StartPosition start) {
  archive_noted_ = false;
  path_ = path;
  path_utf8_ = WideToUtf8(path);
  const int error = OpenFile();
  if (error != 0) throw FileSlippedOutException(path, error);
  Seek(start);
}

void FLogSource::Seek(StartPosition start) {
  norvane::flogifstream bytes;
  errno = 0;
  bytes.Open(ReadPath(), 0, norvane::kFlogBytes);
  if (!bytes) throw FileSlippedOutException(path_, errno);
  bytes.seekg(start.offset, start.origin);
  const std::streamoff position = bytes.tellg();
  if (position < 0) throw FileSlippedOutException(path_);
  bytes.clear();
  state_.set_position(static_cast<std::uint64_t>(position));
  state_.ReadHeadAndAnchor(bytes);
}

void FLogSource::StorePosition() {
  state_.UpdateBookmark();
  if (!IsValidFileBookmark(state_.bookmark())) return;
  session_.sink().StoreBookmark(state_.key(), state_.bookmark());
  state_.MarkStored();
}

void FLogSource::Rename(const std::wstring& path) {
  path_ = path;
  path_utf8_ = WideToUtf8(path);
}

bool FLogSource::FollowsFileAt(const std::wstring& path) const {
  std::uint64_t device = 0, inode = 0;
  if (inode_ == 0 || !Identify(WideToUtf8(path), device, inode)) return false;
  return device == device_ && inode == inode_;
}

bool FLogSource::ContentHeldBy(const std::wstring& path, std::uint64_t* position, bool* replaced) const {
  norvane::flogifstream bytes;
  bytes.Open(path, 0, norvane::kFlogBytes);
  if (!bytes) return false;
  for (const FileBookmarkState& state : replaced_) {
    if (!HoldsContent(bytes, state)) continue;
    if (position != nullptr) *position = state.position();
    if (replaced != nullptr) *replaced = true;
    return true;
  }
  // At position 0 the reader has read nothing of what its file holds now: no copy holds what it read.
  if (state_.position() == 0 || !HoldsContent(bytes, state_)) return false;
  if (position != nullptr) *position = state_.position();
  if (replaced != nullptr) *replaced = false;
  return true;
}

bool FLogSource::BeginningHeldBy(const std::wstring& path) const {
  norvane::flogifstream bytes;
  bytes.Open(path, 0, norvane::kFlogBytes);
  if (!bytes) return false;
  bytes.seekg(0, std::ios_base::end);
  const std::streamoff end = bytes.tellg();
  bytes.clear();
  if (end < 0) return false;
  const std::uint64_t size = static_cast<std::uint64_t>(end);
  const auto begins = [&](const FileBookmarkState& state) {
    if (state.position() == 0 || size >= state.position()) return false;
    const std::vector<char>& head = state.head();
    const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(size, head.size()));
    return ReadAt(bytes, 0, count) == std::vector<char>(head.begin(), head.begin() + count);
  };
  for (const FileBookmarkState& state : replaced_) {
    if (begins(state)) return true;
  }
  return begins(state_);
}

bool FLogSource::WholeCopyReadPast(const std::wstring& path, std::uint64_t* size) const {
  norvane::flogifstream bytes;
  bytes.Open(path, 0, norvane::kFlogBytes);
  if (!bytes) return false;
  bytes.seekg(0, std::ios_base::end);
  const std::streamoff end = bytes.tellg();
  bytes.clear();
  if (end <= 0) return false;
  const std::uint64_t length = static_cast<std::uint64_t>(end);
  const auto shorter_copy = [&](const FileBookmarkState& state, bool whole) {
    const std::uint64_t position = state.position();
    if (position == 0 || position == FileBookmarkState::kNoPosition || length >= position) return false;
    const std::vector<char>& head = state.head();
    const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(length, head.size()));
    if (whole && (head.empty() || count < head.size())) return false;
    if (ReadAt(bytes, 0, count) != std::vector<char>(head.begin(), head.begin() + count)) return false;
    // The part of the bytes before the position that the copy reaches.
    const std::vector<char>& anchor = state.anchor();
    const std::uint64_t anchor_start = position - anchor.size();
    if (!whole || length <= anchor_start) return true;
    const std::size_t reached = static_cast<std::size_t>(length - anchor_start);
    return ReadAt(bytes, anchor_start, reached) ==
           std::vector<char>(anchor.begin(), anchor.begin() + reached);
  };
  if (shorter_copy(state_, false)) return false;
  for (const FileBookmarkState& state : replaced_) {
    if (!shorter_copy(state, true)) continue;
    *size = length;
    return true;
  }
  return false;
}

void FLogSource::RememberReplaced(const FileBookmarkState& state) {
  ++truncations_;
  content_ends_.insert(content_ends_.begin(),
                       state.position() == FileBookmarkState::kNoPosition ? 0 : state.position());
  if (content_ends_.size() > kCopiedContentsKept) content_ends_.pop_back();
  if (state.position() == 0 || state.position() == FileBookmarkState::kNoPosition) return;
  replaced_.insert(replaced_.begin(), state);
  if (replaced_.size() > kCopiedContentsKept) replaced_.pop_back();
  // The state's stored row stays with the content, for its copy, while it is among the last few.
  if (const auto dropped = replaced_rows_.Remember(state.bookmark())) {
    session_.sink().RemoveBookmark(
        EventBookmarkKey{dropped->collectorId, dropped->sectionId, dropped->sourceId});
  }
}

bool FLogSource::HoldsReadContent() const {
  norvane::flogifstream bytes;
  bytes.Open(ReadPath(), 0, norvane::kFlogBytes);
  return bytes && HoldsContent(bytes, state_);
}

bool FLogSource::ContentEndAt(std::uint64_t truncation, std::uint64_t* position) const {
  if (truncation == 0 || truncation > truncations_) return false;
  const std::uint64_t index = truncations_ - truncation;
  if (index >= content_ends_.size()) return false;
  *position = content_ends_[static_cast<std::size_t>(index)];
  return true;
}

int FLogSource::OpenStreams(std::wistream& decoded_base, std::istream& bytes_base) {
  auto& decoded = static_cast<norvane::wflogifstream&>(decoded_base);
  auto& bytes = static_cast<norvane::flogifstream&>(bytes_base);
  if (fd_ < 0) {
    // A closed reader reads on only in the file it followed.
    const int error = inode_ != 0 ? Reopen(path_) : OpenFile();
    if (error != 0) return error;
  }
  errno = 0;
  const std::wstring read_path = ReadPath();
  bytes.Open(read_path, 0, norvane::kFlogBytes);
  if (!bytes) return errno != 0 ? errno : EBADF;
  // A file that no longer holds what was read before its position was truncated and written again: it is
  // read from its start.
  if (!HoldsContent(bytes, state_)) {
    LOG_DEBUG(L"The content of '" << path_ << L"' before byte " << state_.position()
                                  << L" has changed. Reading it from its start.");
    RememberReplaced(state_);
    state_.set_position(0);
    state_.ReadHeadAndAnchor(bytes);
    state_.Detach();
  }
  decoded.Open(read_path, state_.position(), session_.settings().charset);
  if (!decoded) return errno != 0 ? errno : EBADF;
  return 0;
}

Event::Ptr FLogSource::MakeEvent(const std::wstring& entry) const {
  Event::AttributeMap fields;
  fields["timestamp"] = Event::Attribute(Value(boost::posix_time::microsec_clock::universal_time()));
  fields["hostname"] = Event::Attribute(Value(GetFQDN()));
  fields[kFieldFilePath] = Event::Attribute(Value(path_utf8_));
  Event::Ptr event = FLogEvent::Create();
  if (!session_.assembler().AssembleEvent(WideToUtf8(entry), std::move(fields), event)) return Event::Ptr();
  return event;
}

bool FLogSource::ReadsAsText(std::istream& bytes) {
  // Looked at through the descriptor, without moving the streams.
  struct stat status;
  if (::fstat(fd_, &status) != 0) return true;
  const std::uint64_t end = static_cast<std::uint64_t>(status.st_size);
  if (state_.position() >= end) return true;
  std::vector<char> head(kArchiveProbeSize);
  std::size_t got = 0;
  while (got < head.size()) {
    const ssize_t n = ::pread(fd_, head.data() + got, head.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  const ArchiveProbe probe = ProbeArchive(head.data(), got);
  if (probe.kind == ArchiveProbe::kText) return true;
  if (probe.kind == ArchiveProbe::kArchive) {
    if (!archive_noted_) {
      LOG_DEBUG(L"'" << path_ << L"' begins with the signature of " << probe.format
                     << L" and is not read as text.");
      archive_noted_ = true;
    }
    state_.set_position(end);
    state_.ReadHeadAndAnchor(bytes);
  }
  return false;
}

void FLogSource::StoreBookmark() {
  // A reader that has never been past the first byte has nothing to record.
  if (state_.bookmark().sourceId.empty()) return;
  session_.sink().StoreBookmark(state_.key(), state_.bookmark());
  state_.MarkStored();
}

FLogSource::CollectResult FLogSource::Collect(std::chrono::milliseconds budget) {
  EventCollector::EventSink& sink = session_.sink();
  PauseGate* gate = sink.GetPauseGate();
  if (gate != nullptr && gate->IsPaused()) {
    LOG_DEBUG(L"Collection of new events from files is suspended.");
    gate->WaitWhilePaused();
  }

  norvane::wflogifstream decoded;
  norvane::flogifstream bytes;
  const int error = OpenStreams(decoded, bytes);
  if (error != 0) return CollectResult{false, error, false};

  // The file's first bytes as this pass found them. A batch counts only while the file still begins with
  // them: its end position, head and anchor are read after its text, and a file truncated and written
  // again meanwhile holds other bytes there.
  const std::vector<char> opening_head = ReadAt(bytes, 0, kCrcDataSize);
  const auto intact = [&] { return ReadAt(bytes, 0, opening_head.size()) == opening_head; };
  // A file truncated and written again since it was found to hold what was read would be read from the
  // position in its new content, and these first bytes would be the new ones: it is looked at again.
  if (!HoldsContent(bytes, state_)) {
    LOG_DEBUG(L"'" << path_ << L"' was truncated while it was read. Reading it again.");
    return CollectResult{false, 0, true};
  }
  if (!ReadsAsText(bytes)) return CollectResult{false, 0, false};

  const auto deadline = std::chrono::steady_clock::now() + budget;
  // A line whose writer has not written its rest yet is not waited for: it stays in the file, from its first
  // byte, until its rest arrives or it is due, and the section's other files are read meanwhile. A file read
  // for the last time is read to its end.
  const auto now = CutLineHold::Clock::now();
  std::int64_t size = -1;
  {
    struct stat status;
    if (::fstat(fd_, &status) == 0) size = static_cast<std::int64_t>(status.st_size);
  }
  const std::int64_t start = static_cast<std::int64_t>(state_.position());
  extractor_.hold_cut_lines = !draining_ && !cut_line_.Due(start, size, now);
  bool unfinished = false;
  bool more = false;
  bool failed = false;
  // The state at the last batch that the destination stored.
  FileBookmarkState stored = state_;

  extractor_.entries_handler = [&](LogExtractor::Entries& entries, std::int64_t resume_offset) {
    if (failed) throw PassAborted();
    try {
      std::list<Event::Ptr> events;
      for (const std::wstring& entry : entries) {
        Event::Ptr event = MakeEvent(entry);
        if (event) events.push_back(std::move(event));
      }
      if (!intact()) throw ReplacedDuringPass();
      if (resume_offset >= 0) {
        state_.set_position(static_cast<std::uint64_t>(resume_offset));
        state_.ReadHeadAndAnchor(bytes);
        state_.UpdateBookmark();
      } else {
        state_.RefreshBookmark(decoded, bytes);
      }
      if (!intact() || !AnchorRead(state_)) throw ReplacedDuringPass();
      for (;;) {
        if (gate != nullptr) gate->WaitWhilePaused();
        if (AddBatch(sink, events, state_.key(), state_.bookmark())) {
          state_.MarkStored();
          break;
        }
        // Refused as a whole: nothing was stored. Offered again once the destination has room.
        if (gate == nullptr || !gate->IsPaused())
          boost::this_thread::sleep_for(boost::chrono::milliseconds(100));
      }
      if (state_.position() != FileBookmarkState::kNoPosition) stored = state_;
    } catch (...) {
      failed = true;
      throw;
    }
  };
  extractor_.stop_condition = [&] {
    if (gate != nullptr && gate->IsPaused()) {
      unfinished = true;
      return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      more = true;
      return true;
    }
    return false;
  };

  try {
    extractor_.Extract(decoded);
  } catch (const ReplacedDuringPass&) {
    extractor_.entries_handler = nullptr;
    extractor_.stop_condition = nullptr;
    LOG_DEBUG(L"'" << path_ << L"' was truncated while it was read. Reading it again.");
    state_ = stored;
    StoreBookmark();
    return CollectResult{false, 0, true};
  } catch (...) {
    extractor_.entries_handler = nullptr;
    extractor_.stop_condition = nullptr;
    try {
      state_ = stored;
      StoreBookmark();
    } catch (const std::exception& e) {
      LOG_ERROR(L"Could not store the read position of '" << path_ << L"': " << e.what());
    }
    throw;
  }
  extractor_.entries_handler = nullptr;
  extractor_.stop_condition = nullptr;
  const FileBookmarkState before = state_;
  state_.RefreshBookmark(decoded, bytes);
  // Checked after the bytes around the position were read: a truncation between the look at the file's
  // end and that reading leaves the position of what was read with the bytes of what the file holds now,
  // which would match neither the file nor its copy.
  if (!intact() || !AnchorRead(state_)) {
    LOG_DEBUG(L"'" << path_ << L"' was truncated while it was read. Reading it again.");
    state_ = stored;
    StoreBookmark();
    return CollectResult{unfinished, 0, true};
  }
  if (state_.position() == FileBookmarkState::kNoPosition) {
    state_.set_position(before.position());
  } else if (state_.position() < before.position()) {
    // Truncated under the reader.
    RememberReplaced(before);
    state_.Detach();
    state_.UpdateBookmark();
  }
  StoreBookmark();
  cut_line_.Note(extractor_.HeldCutLine() && !unfinished && !more,
                 static_cast<std::int64_t>(state_.position()), size, now);
  return CollectResult{unfinished, 0, more};
}
