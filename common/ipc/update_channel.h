// The update channel between the agent and the updater: the file "update.dat" in the agent's data
// directory, into which either side appends typed message records ("<type>|<payload>\0"), guarded by a
// POSIX named semaphore that every participant opens by a name derived from the file's canonical path.
//
// Read gives the first record and Remove empties the whole file, as peers of every version do. ReadAll
// gives every record, and Remove of a message and RemoveIf take single records out under the semaphore,
// so that a side consumes what is meant for it and leaves the other side's records in place. Each process
// (and each thread) opens its own channel object on the path; an object is confined to one thread at a
// time.
//
// A channel follows its path: before each operation on the file it compares the file at the path with the
// one it holds (device and inode) and, when that file is gone or has been replaced, opens the file at the
// path again, creating it as Open does. It never writes records into, nor takes records out of, a file that
// is no longer at its path. While the path holds nothing it can open, every operation fails with
// ChannelUnavailable, which the channel logs at error level, rate-limited.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/utils/log_rate_limiter.h"

namespace IPC {

class Message;

// The file at the channel's path cannot be opened (a directory or a link in its place, no permission, its
// directory gone). Nothing was read, written or removed.
class ChannelUnavailable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class IpcChannel {
 public:
  virtual void Open(const std::string& path, std::uint32_t mode) = 0;
  virtual bool Read(std::shared_ptr<Message>& message) = 0;
  virtual bool Write(const Message& message) = 0;
  virtual bool Remove() = 0;
  virtual void Close() = 0;

 protected:
  ~IpcChannel() = default;
};

// Time limits of a channel; tests shorten them.
struct UpdateChannelTiming {
  // How long Read and Write wait for the semaphore before taking it for abandoned by a dead process.
  std::chrono::milliseconds lock_timeout{5000};
  // Open sleeps for a random time in [open_delay_min, open_delay_min + open_delay_span).
  std::chrono::milliseconds open_delay_min{100};
  std::chrono::milliseconds open_delay_span{200};
  // How Open waits: its random delay, and each pause while a semaphore shows a second link. Empty: the
  // thread sleeps. Tests put their own here to act on the channel's files at that moment.
  std::function<void(std::chrono::milliseconds)> pause;
};

class UpdateChannel final : public IpcChannel {
 public:
  enum Mode : std::uint32_t { kRead = 1, kWrite = 2, kBlocking = 4 };

  // The longest record Read accepts; longer ones are refused without being read whole.
  static constexpr std::size_t kMaxRecordSize = 64 * 1024;
  // The longest file that ReadAll, Remove of a message and RemoveIf read.
  static constexpr std::size_t kMaxFileSize = 16 * kMaxRecordSize;

  explicit UpdateChannel(const UpdateChannelTiming& timing = UpdateChannelTiming());
  ~UpdateChannel();
  UpdateChannel(const UpdateChannel&) = delete;
  UpdateChannel& operator=(const UpdateChannel&) = delete;

  // Opens (and creates, owner and group only) the channel file and the semaphore. The directory part
  // of the path must exist and is made canonical. The file must be a regular file with a single link,
  // not a symbolic link. A file that a process running as root creates is handed to the owner of its
  // directory (the agent's user owns the data directory). The semaphore is made readable and writable by the
  // owner and group of the channel file only (a process running as root hands it to the file's owner),
  // through a descriptor of its file, which must be a regular file with a single link as well. Throws
  // std::runtime_error, std::ios_base::failure, boost::filesystem::filesystem_error or
  // boost::system::system_error.
  void Open(const std::string& path, std::uint32_t mode) override;

  // Reads the first record into message. False when the semaphore is busy and the channel is not
  // blocking. An empty file holds no record: message is emptied and the call succeeds (another process
  // may have emptied the file since the caller looked; that is no broken record). Throws
  // std::runtime_error "Unknown type of message." (message emptied), what the message's Deserialize
  // throws (message partly filled), std::ios_base::failure for an incomplete, oversized or unreadable
  // record, boost::interprocess::interprocess_exception for semaphore errors.
  // In blocking mode waits for the semaphore up to the lock timeout, then deletes it as abandoned and
  // starts again.
  bool Read(std::shared_ptr<Message>& message) override;

  // Appends the message's record. False when the semaphore is busy and the channel is not blocking.
  // Throws like Read; std::runtime_error for a record longer than kMaxRecordSize.
  bool Write(const Message& message) override;

  // Reads every record of the file, in order, into messages. Records that cannot be read (an unknown
  // type, a payload that its message refuses, an incomplete or oversized record) are taken out of the
  // file, and why each was refused is added to refused. False when the semaphore is busy and the channel
  // is not blocking. Throws std::ios_base::failure for a file longer than kMaxFileSize or one that cannot
  // be read or rewritten, and like Read for semaphore errors.
  bool ReadAll(std::vector<std::shared_ptr<Message>>& messages, std::vector<std::string>& refused);

  // Takes the first record that holds this message (the same type, and the same payload once read) out
  // of the file, under the semaphore; every other record stays. False when there is none, or when the
  // semaphore is busy and the channel is not blocking. Throws like ReadAll.
  bool Remove(const Message& message);
  // Takes every record whose message `which` accepts out of the file; returns how many. Records that
  // cannot be read stay. Throws like ReadAll.
  std::size_t RemoveIf(const std::function<bool(const Message&)>& which);

  // Closes the channel and empties the file at its path without taking the semaphore. The file stays
  // usable for Read and Write with the old mode. False (and logged) when the file cannot be reopened, and
  // when the channel was never opened.
  bool Remove() override;

  // Makes sure the channel holds the file at its path: opens it again, creating it when missing, when the
  // file it holds is gone or has been replaced. Read, Write, ReadAll and the removal of messages do this
  // first. Throws ChannelUnavailable when the file at the path cannot be opened (logged at error level,
  // rate-limited), std::runtime_error when the channel is not open.
  void Follow();
  // True when the file at the channel's path holds nothing; follows the path first.
  bool IsEmpty();

  // Throws std::ios_base::failure when closing the file fails.
  void Close() override;

  const std::string& path() const { return path_; }
  // The semaphore name: the path with every slash and backslash replaced by "|".
  const std::string& name() const { return name_; }
  bool is_open() const { return open_; }

  // The file that holds the semaphore of a channel name.
  static std::string SemaphoreFilePath(const std::string& name);
  // Deletes the semaphore of the channel on `path` (spelt as for Open), which outlives the channel's file:
  // whoever removes the file removes the semaphore too. The path's directory must still exist, since the
  // name follows its canonical form. True when a semaphore was deleted.
  static bool RemoveSemaphore(const std::string& path);

 private:
  void OpenFile(bool truncate);
  void CloseFile();
  bool IsOpenFor(std::uint32_t bit) const { return attached_ && (mode_ & bit) != 0; }
  // Takes the semaphore and runs body under it; repeats after deleting an abandoned semaphore.
  // False when the semaphore is busy in non-blocking mode.
  bool WithSemaphore(const std::function<void()>& body);
  // Gives the semaphore file the owner, group and mode it must have; throws on failure.
  void FixSemaphorePermissions();
  // Appends the file's bytes from `offset` to `data`, at most a buffer's worth: how many, 0 at its end.
  std::size_t ReadChunk(off_t offset, std::string& data);
  // False when the file holds nothing at all.
  bool ReadFirstRecord(std::string& type, std::string& payload);
  struct ParsedRecord;
  // The whole file, read under the semaphore, cut into records.
  std::vector<ParsedRecord> ReadRecords(std::string& data);
  // Rewrites the file without the records marked dropped.
  void DropRecords(const std::string& data, const std::vector<ParsedRecord>& records);
  void AppendRecord(const std::string& record);

  UpdateChannelTiming timing_;
  std::string path_;
  std::string name_;
  int fd_ = -1;    // the channel file, opened read-write in append mode
  dev_t dev_ = 0;  // the device and inode of fd_'s file
  ino_t ino_ = 0;
  std::uint32_t mode_ = 0;
  bool open_ = false;
  // The channel follows its path with mode_: from Open or Remove until Close. fd_ may be closed meanwhile,
  // while the path holds nothing that can be opened.
  bool attached_ = false;
  LogRateLimiter unavailable_log_;  // for the errors of a path that cannot be opened
};

}  // namespace IPC
