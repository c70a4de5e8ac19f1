#include "common/ipc/update_channel.h"

#include <errno.h>
#include <fcntl.h>
#include <semaphore.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/interprocess/exceptions.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <cstring>
#include <ios>
#include <random>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "common/ipc/message.h"
#include "common/utils/logger.h"

namespace IPC {

namespace {

constexpr mode_t kFileMode = 0660;
constexpr mode_t kSemaphoreMode = 0660;
// How long a semaphore file with a second link is taken for one being created.
constexpr std::chrono::milliseconds kCreationLinkWait{1000};

std::string ErrnoText(int error) { return std::system_category().message(error); }

[[noreturn]] void ThrowSemaphoreError(int error) {
  throw boost::interprocess::interprocess_exception(boost::interprocess::error_info(error));
}

std::string SemaphoreName(const std::string& name) { return "/" + name; }

// The channel's name, which names its semaphore: the path of its file (its directory canonical) with every
// slash turned into '|'.
std::string ChannelName(std::string path) {
  for (char& c : path) {
    if (c == '\\' || c == '/') c = '|';
  }
  return path;
}

// How a semaphore that is shared between processes looks in memory: the bytes that mark it as shared (they
// tell the C library how to wait on it), taken from one made here. A semaphore file whose bytes differ there
// would make the library's waits and posts fail fatally.
class SharedSemaphoreLayout {
 public:
  static const SharedSemaphoreLayout& Get() {
    static const SharedSemaphoreLayout layout;
    return layout;
  }

  // Empty when the bytes are those of a usable semaphore taken as a mutex, else what is wrong with them.
  std::string Check(const unsigned char* bytes) const {
    for (std::size_t offset : flag_bytes_) {
      if (bytes[offset] != shared_[offset]) return "it is not marked as shared between processes";
    }
    sem_t copy;
    std::memcpy(&copy, bytes, sizeof(sem_t));
    int value = -1;
    if (::sem_getvalue(&copy, &value) != 0 || value < 0 || value > 1) {
      return "its value " + std::to_string(value) + " is not that of a mutex";
    }
    return std::string();
  }

 private:
  SharedSemaphoreLayout() {
    sem_t shared;
    sem_t local;
    std::memset(&shared, 0, sizeof(sem_t));
    std::memset(&local, 0, sizeof(sem_t));
    ::sem_init(&shared, 1, 0);
    ::sem_init(&local, 0, 0);
    std::memcpy(shared_, &shared, sizeof(sem_t));
    unsigned char local_bytes[sizeof(sem_t)];
    std::memcpy(local_bytes, &local, sizeof(sem_t));
    // The whole aligned word that holds a differing byte is compared.
    constexpr std::size_t kWord = sizeof(int);
    for (std::size_t offset = 0; offset < sizeof(sem_t); ++offset) {
      if (shared_[offset] == local_bytes[offset]) continue;
      for (std::size_t i = offset / kWord * kWord; i < std::min(sizeof(sem_t), (offset / kWord + 1) * kWord);
           ++i) {
        if (std::find(flag_bytes_.begin(), flag_bytes_.end(), i) == flag_bytes_.end())
          flag_bytes_.push_back(i);
      }
    }
    ::sem_destroy(&shared);
    ::sem_destroy(&local);
  }

  unsigned char shared_[sizeof(sem_t)];
  std::vector<std::size_t> flag_bytes_;
};

// Empty when the open semaphore file holds a usable semaphore, else what is wrong with it. The file lies
// in /dev/shm, writable by the agent's user: it is checked before each use of its memory, since a mapping
// of a file that has been cut short ends the process with SIGBUS at the first access.
std::string CheckSemaphoreFile(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return "fstat failed: " + ErrnoText(errno);
  if (!S_ISREG(info.st_mode)) return "it is not a regular file";
  if (info.st_size != static_cast<off_t>(sizeof(sem_t))) {
    return "its size is " + std::to_string(info.st_size) + " bytes, not " + std::to_string(sizeof(sem_t));
  }
  unsigned char bytes[sizeof(sem_t)];
  ssize_t n;
  while ((n = ::pread(fd, bytes, sizeof(bytes), 0)) < 0 && errno == EINTR) {
  }
  if (n != static_cast<ssize_t>(sizeof(bytes))) return "it cannot be read";
  return SharedSemaphoreLayout::Get().Check(bytes);
}

// The semaphore file of a channel, opened and mapped by this process for one operation and checked before
// every use of its memory. Never shared with the C library's own table of open semaphores.
class MappedSemaphore {
 public:
  MappedSemaphore(int fd, sem_t* sem) : fd_(fd), sem_(sem) {}
  ~MappedSemaphore() {
    ::munmap(sem_, sizeof(sem_t));
    ::close(fd_);
  }
  MappedSemaphore(const MappedSemaphore&) = delete;
  MappedSemaphore& operator=(const MappedSemaphore&) = delete;
  sem_t* get() const { return sem_; }
  // Empty while the file still holds a usable semaphore.
  std::string Damage() const { return CheckSemaphoreFile(fd_); }

 private:
  int fd_;
  sem_t* sem_;
};

// How many times in a row a damaged semaphore is replaced before an operation gives up.
constexpr int kDamagedSemaphoreRetries = 10;

// Opens, checks and maps the channel's semaphore, creating it with value 1 when missing (created tells
// whether this call made it). A damaged semaphore is logged, deleted and made anew.
std::unique_ptr<MappedSemaphore> OpenMappedSemaphore(const std::string& name, bool& created) {
  created = false;
  const std::string sem_name = SemaphoreName(name);
  const std::string sem_file = UpdateChannel::SemaphoreFilePath(name);
  for (int damaged = 0;;) {
    int fd = ::open(sem_file.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      if (errno != ENOENT && errno != ELOOP) ThrowSemaphoreError(errno);
      if (errno == ELOOP) {
        LOG_ERROR(L"Mutex " << Logger::Escaped(name) << L" is damaged (it is a symbolic link), removing it");
        if (++damaged > kDamagedSemaphoreRetries) ThrowSemaphoreError(ELOOP);
        ::sem_unlink(sem_name.c_str());
        continue;
      }
      sem_t* sem = ::sem_open(sem_name.c_str(), O_CREAT | O_EXCL, kSemaphoreMode, 1u);
      if (sem != SEM_FAILED) {
        ::sem_close(sem);
        created = true;
      } else if (errno != EEXIST) {
        ThrowSemaphoreError(errno);
      }
      continue;
    }
    const std::string damage = CheckSemaphoreFile(fd);
    if (damage.empty()) {
      void* memory = ::mmap(nullptr, sizeof(sem_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
      if (memory != MAP_FAILED) return std::make_unique<MappedSemaphore>(fd, static_cast<sem_t*>(memory));
      int error = errno;
      ::close(fd);
      ThrowSemaphoreError(error);
    }
    ::close(fd);
    LOG_ERROR(L"Mutex " << Logger::Escaped(name) << L" is damaged (" << Logger::Escaped(damage)
                        << L"), removing it");
    if (++damaged > kDamagedSemaphoreRetries) ThrowSemaphoreError(EINVAL);
    ::sem_unlink(sem_name.c_str());
  }
}

void Pause(const UpdateChannelTiming& timing, std::chrono::milliseconds delay) {
  if (timing.pause) {
    timing.pause(delay);
  } else if (delay.count() > 0) {
    std::this_thread::sleep_for(delay);
  }
}

void SleepRandomly(const UpdateChannelTiming& timing) {
  std::chrono::milliseconds delay = timing.open_delay_min;
  if (timing.open_delay_span.count() > 0) {
    thread_local std::minstd_rand generator{std::random_device{}()};
    delay += std::chrono::milliseconds(
        std::uniform_int_distribution<long long>(0, timing.open_delay_span.count() - 1)(generator));
  }
  Pause(timing, delay);
}

}  // namespace

UpdateChannel::UpdateChannel(const UpdateChannelTiming& timing) : timing_(timing) {}

UpdateChannel::~UpdateChannel() {
  try {
    Close();
  } catch (const std::exception& e) {
    LOG_ERROR(L"Cannot close the update channel: " << Logger::Escaped(e.what()));
  }
}

std::string UpdateChannel::SemaphoreFilePath(const std::string& name) { return "/dev/shm/sem." + name; }

bool UpdateChannel::RemoveSemaphore(const std::string& path) {
  const boost::filesystem::path given(path);
  std::string name = path;
  if (!given.parent_path().empty()) {
    boost::system::error_code ec;
    const boost::filesystem::path directory = boost::filesystem::canonical(given.parent_path(), ec);
    if (ec) return false;
    name = (directory / given.filename()).string();
  }
  return ::sem_unlink(SemaphoreName(ChannelName(name)).c_str()) == 0;
}

void UpdateChannel::Open(const std::string& path, std::uint32_t mode) {
  if (path.empty()) throw std::runtime_error("Unable to open unnamed channel.");
  if (open_) throw std::runtime_error("The channel is already open. To reopen, first close it.");
  CloseFile();  // the file that a Remove left open

  const boost::filesystem::path given(path);
  const boost::filesystem::path directory = given.parent_path();
  if (!directory.empty()) {
    if (!boost::filesystem::exists(directory)) {
      throw std::runtime_error("The directory for update channel does not exist: " + directory.string());
    }
    path_ = (boost::filesystem::canonical(directory) / given.filename()).string();
  } else {
    path_ = path;
  }

  if ((mode & (kRead | kWrite)) == 0) {
    throw std::ios_base::failure("The update channel must be opened for reading or writing.");
  }
  OpenFile(false);

  name_ = ChannelName(path_);

  const std::string sem_file = SemaphoreFilePath(name_);
  struct stat info {};
  if (::stat(sem_file.c_str(), &info) == 0 && info.st_size == 0) {
    LOG_WARNG(L"Mutex " << Logger::Escaped(name_) << L" size is zero, trying remove...");
    ::sem_unlink(SemaphoreName(name_).c_str());
  }
  bool created = false;
  OpenMappedSemaphore(name_, created);

  SleepRandomly(timing_);
  FixSemaphorePermissions();

  mode_ = mode;
  open_ = true;
  attached_ = true;
}

void UpdateChannel::OpenFile(bool truncate) {
  CloseFile();
  // No symbolic links and nothing but a regular file: the directory may be writable by a less
  // privileged user than the process.
  constexpr int kFlags = O_RDWR | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  bool created = false;
  int fd = -1;
  // The file may come and go between the two attempts.
  for (int attempt = 0; fd < 0 && attempt < 3; ++attempt) {
    fd = ::open(path_.c_str(), kFlags | O_CREAT | O_EXCL, kFileMode);
    if (fd >= 0) {
      created = true;
    } else if (errno == EEXIST) {
      fd = ::open(path_.c_str(), kFlags);
      if (fd < 0 && errno != ENOENT) break;
    } else {
      break;
    }
  }
  if (fd < 0) {
    throw std::ios_base::failure("Cannot open the update channel " + path_ + ": " + ErrnoText(errno));
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    throw std::ios_base::failure("The update channel is not a regular file: " + path_);
  }
  // A second hard link would let whoever placed it have another file (one of root's) written or emptied.
  if (info.st_nlink != 1) {
    ::close(fd);
    throw std::ios_base::failure("The update channel has more than one link: " + path_);
  }
  if (truncate && ::ftruncate(fd, 0) != 0) {
    int error = errno;
    ::close(fd);
    throw std::ios_base::failure("Cannot empty the update channel " + path_ + ": " + ErrnoText(error));
  }
  // Made by root (the updater, or the agent before it gives up root), the file goes to the owner of the
  // data directory, whom the agent runs as: otherwise an agent that runs as a user could not open it.
  struct stat directory {};
  if (created && ::geteuid() == 0 &&
      ::stat(boost::filesystem::path(path_).parent_path().string().c_str(), &directory) == 0 &&
      (directory.st_uid != info.st_uid || directory.st_gid != info.st_gid) &&
      ::fchown(fd, directory.st_uid, directory.st_gid) != 0) {
    LOG_ERROR(L"Cannot hand the update channel " << Logger::Escaped(path_)
                                                 << L" to the owner of its directory: " << ErrnoText(errno));
  }
  fd_ = fd;
  dev_ = info.st_dev;
  ino_ = info.st_ino;
}

void UpdateChannel::CloseFile() {
  if (fd_ < 0) return;
  int rc = ::close(fd_);
  fd_ = -1;
  open_ = false;
  if (rc != 0)
    throw std::ios_base::failure("Cannot close the update channel " + path_ + ": " + ErrnoText(errno));
}

void UpdateChannel::Close() {
  attached_ = false;
  CloseFile();
}

void UpdateChannel::Follow() {
  if (!attached_) throw std::runtime_error("The channel is not open.");
  if (fd_ >= 0) {
    struct stat info {};
    const bool found = ::lstat(path_.c_str(), &info) == 0;
    if (found && info.st_dev == dev_ && info.st_ino == ino_) return;
    const bool gone = !found && errno == ENOENT;
    LOG_WARNG(L"The update channel file "
              << Logger::Escaped(path_)
              << (gone ? L" is gone" : L" is no longer the file this process opened")
              << L"; opening the channel again.");
    ::close(fd_);
    fd_ = -1;
  }
  try {
    OpenFile(false);
  } catch (const std::exception& e) {
    if (Logger::IsEnabled(Logger::kError)) {
      std::wstring suffix;
      if (unavailable_log_.Check(suffix)) {
        NORVANE_LOG_RECORD(Logger::kError, suffix,
                           L"The update channel cannot be opened: " << Logger::Escaped(e.what()));
      }
    }
    throw ChannelUnavailable(e.what());
  }
  LOG_TRACE(L"The update channel has been opened again: " << Logger::Escaped(path_));
}

bool UpdateChannel::IsEmpty() {
  Follow();
  struct stat info {};
  if (::fstat(fd_, &info) != 0) {
    throw std::ios_base::failure("Cannot read the status of the update channel " + path_ + ": " +
                                 ErrnoText(errno));
  }
  return info.st_size == 0;
}

namespace {

// Closes a descriptor when the scope ends.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

void UpdateChannel::FixSemaphorePermissions() {
  // The semaphore file lies in the sticky, world-writable /dev/shm and belongs to the agent's user, who
  // may replace it at any time: everything is done through one descriptor of the file itself, never by
  // its path, and neither a symbolic link nor a second hard link is accepted.
  const std::string sem_file = SemaphoreFilePath(name_);
  Descriptor sem(::open(sem_file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat info {};
  if (sem.get() < 0 || ::fstat(sem.get(), &info) != 0) {
    int error = errno;
    LOG_ERROR(L"stat(" << Logger::Escaped(name_) << L") failed: " << ErrnoText(error));
    throw boost::system::system_error(error, boost::system::system_category(), "stat() failed");
  }
  // The C library makes a semaphore under a temporary name and links it to its own name before it removes
  // the temporary one: a semaphore that another process (or thread) is creating right now shows two links
  // for a moment. A second link that stays is refused.
  // It is looked at again at least once, however late this thread runs.
  const auto link_deadline = std::chrono::steady_clock::now() + kCreationLinkWait;
  for (auto pause = std::chrono::milliseconds(1); S_ISREG(info.st_mode) && info.st_nlink > 1;
       pause = std::min(pause * 2, std::chrono::milliseconds(50))) {
    Pause(timing_, pause);
    if (::fstat(sem.get(), &info) != 0) {
      int error = errno;
      LOG_ERROR(L"stat(" << Logger::Escaped(name_) << L") failed: " << ErrnoText(error));
      throw boost::system::system_error(error, boost::system::system_category(), "stat() failed");
    }
    if (std::chrono::steady_clock::now() >= link_deadline) break;
  }
  if (!S_ISREG(info.st_mode) || info.st_nlink != 1) {
    LOG_ERROR(L"The mutex file of the channel is not a regular file with a single link: "
              << Logger::Escaped(sem_file));
    throw boost::system::system_error(
        EPERM, boost::system::system_category(),
        "The mutex file of the channel is not a regular file with a single link");
  }
  // Whoever may write the channel file may use its semaphore, and nobody else. Only root can hand the
  // semaphore over to the file's owner (the agent may run as an unprivileged user).
  struct stat file_info {};
  if (fd_ >= 0 && ::fstat(fd_, &file_info) == 0 && ::geteuid() == 0 &&
      (info.st_uid != file_info.st_uid || info.st_gid != file_info.st_gid)) {
    if (::fchown(sem.get(), file_info.st_uid, file_info.st_gid) != 0) {
      int error = errno;
      LOG_ERROR(L"chown(" << Logger::Escaped(name_) << L", " << file_info.st_uid << L", " << file_info.st_gid
                          << L") failed: " << ErrnoText(error));
      throw boost::system::system_error(error, boost::system::system_category(),
                                        "Unable to set the owner of mutex file of the channel");
    }
  }
  if ((info.st_mode & 07777) != kSemaphoreMode) {
    if (::fchmod(sem.get(), kSemaphoreMode) != 0) {
      int error = errno;
      LOG_ERROR(L"chmod(" << Logger::Escaped(name_) << L", 0660) failed: " << ErrnoText(error));
      throw boost::system::system_error(error, boost::system::system_category(),
                                        "Unable to set permissions on mutex file of the channel");
    }
  }
}

bool UpdateChannel::WithSemaphore(const std::function<void()>& body) {
  for (;;) {
    bool created = false;
    std::unique_ptr<MappedSemaphore> sem = OpenMappedSemaphore(name_, created);
    if (created) {
      try {
        FixSemaphorePermissions();
      } catch (const std::exception&) {
        // Logged; this process can still use the semaphore it made.
      }
    }
    // The semaphore is polled rather than waited on inside the C library: its file is checked before
    // every touch of its memory, and a file cut short under a sleeping waiter would end the process.
    const auto deadline = std::chrono::steady_clock::now() + timing_.lock_timeout;
    auto pause = std::chrono::milliseconds(1);
    std::string damage;
    bool abandoned = false;
    for (;;) {
      damage = sem->Damage();
      if (!damage.empty()) break;
      int rc;
      while ((rc = ::sem_trywait(sem->get())) != 0 && errno == EINTR) {
      }
      if (rc == 0) break;
      if (errno != EAGAIN) ThrowSemaphoreError(errno);
      if ((mode_ & kBlocking) == 0) return false;
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) {
        abandoned = true;
        break;
      }
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
      pause = std::min(pause * 2, std::chrono::milliseconds(20));
    }
    if (!damage.empty()) {
      LOG_ERROR(L"Mutex " << Logger::Escaped(name_) << L" is damaged (" << Logger::Escaped(damage)
                          << L"), removing it");
      ::sem_unlink(SemaphoreName(name_).c_str());
      continue;
    }
    if (abandoned) {
      LOG_WARNG(L"Mutex " << Logger::Escaped(name_)
                          << L" was not released in time, removing it as abandoned");
      // A semaphore that cannot be deleted would be waited on again and again.
      if (::sem_unlink(SemaphoreName(name_).c_str()) != 0 && errno != ENOENT) ThrowSemaphoreError(errno);
      continue;
    }
    // Posted however the body ends, unless its file was damaged meanwhile: then there is nothing left to
    // post, and the next operation makes a new semaphore.
    struct Post {
      MappedSemaphore& sem;
      const std::string& name;
      ~Post() {
        const std::string damage = sem.Damage();
        if (damage.empty()) {
          ::sem_post(sem.get());
          return;
        }
        LOG_ERROR(L"Mutex " << Logger::Escaped(name) << L" is damaged (" << Logger::Escaped(damage)
                            << L"), removing it");
        ::sem_unlink(SemaphoreName(name).c_str());
      }
    } post{*sem, name_};
    body();
    return true;
  }
}

bool UpdateChannel::Write(const Message& message) {
  if (!IsOpenFor(kWrite)) throw std::runtime_error("The channel is not open for writing.");
  std::string record = message.GetType();
  record += '|';
  record += message.Serialize();
  record += '\0';
  if (record.size() > kMaxRecordSize)
    throw std::runtime_error("The message is too large for the update channel.");
  return WithSemaphore([&] {
    Follow();
    AppendRecord(record);
  });
}

void UpdateChannel::AppendRecord(const std::string& record) {
  std::size_t done = 0;
  while (done < record.size()) {
    ssize_t n = ::write(fd_, record.data() + done, record.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::ios_base::failure("Cannot write to the update channel " + path_ + ": " + ErrnoText(errno));
    }
    done += static_cast<std::size_t>(n);
  }
}

bool UpdateChannel::Read(std::shared_ptr<Message>& message) {
  if (!IsOpenFor(kRead)) throw std::runtime_error("The channel is not open for reading.");
  return WithSemaphore([&] {
    Follow();
    std::string type;
    std::string payload;
    if (!ReadFirstRecord(type, payload)) {
      message.reset();
      return;
    }
    const MessageFactory* factory = FindMessageFactory(type);
    if (factory == nullptr) {
      message.reset();
      throw std::runtime_error("Unknown type of message.");
    }
    message = factory->Create();
    message->Deserialize(payload);
  });
}

std::size_t UpdateChannel::ReadChunk(off_t offset, std::string& data) {
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::pread(fd_, buffer, sizeof(buffer), offset);
    if (n >= 0) {
      data.append(buffer, static_cast<std::size_t>(n));
      return static_cast<std::size_t>(n);
    }
    if (errno != EINTR) {
      throw std::ios_base::failure("Cannot read the update channel " + path_ + ": " + ErrnoText(errno));
    }
  }
}

bool UpdateChannel::ReadFirstRecord(std::string& type, std::string& payload) {
  std::string data;
  std::size_t bar = std::string::npos;
  std::size_t end = std::string::npos;  // the NUL that ends the record
  for (;;) {
    if (bar == std::string::npos) bar = data.find('|');
    if (bar != std::string::npos) {
      end = data.find('\0', bar + 1);
      if (end != std::string::npos) break;
    }
    if (data.size() > kMaxRecordSize) break;
    if (ReadChunk(static_cast<off_t>(data.size()), data) == 0) break;
  }
  if (data.empty()) return false;
  if ((end != std::string::npos ? end + 1 : data.size()) > kMaxRecordSize) {
    throw std::ios_base::failure("The message in the update channel is longer than " +
                                 std::to_string(kMaxRecordSize) + " bytes.");
  }
  if (bar == std::string::npos || (end == std::string::npos && bar + 1 == data.size())) {
    throw std::ios_base::failure("The message in the update channel is incomplete.");
  }
  type = data.substr(0, bar);
  payload = data.substr(bar + 1, (end == std::string::npos ? data.size() : end) - bar - 1);
  return true;
}

struct UpdateChannel::ParsedRecord {
  std::size_t begin = 0;
  std::size_t end = 0;               // past the NUL, or the end of the file
  std::shared_ptr<Message> message;  // null when the record cannot be read
  std::string error;                 // why it cannot be read
  bool dropped = false;
};

std::vector<UpdateChannel::ParsedRecord> UpdateChannel::ReadRecords(std::string& data) {
  data.clear();
  while (ReadChunk(static_cast<off_t>(data.size()), data) != 0) {
    if (data.size() > kMaxFileSize) {
      throw std::ios_base::failure("The update channel is longer than " + std::to_string(kMaxFileSize) +
                                   " bytes.");
    }
  }
  std::vector<ParsedRecord> records;
  for (std::size_t begin = 0; begin < data.size();) {
    ParsedRecord record;
    record.begin = begin;
    const std::size_t bar = data.find('|', begin);
    const std::size_t nul = bar == std::string::npos ? std::string::npos : data.find('\0', bar + 1);
    record.end = nul == std::string::npos ? data.size() : nul + 1;
    if (bar == std::string::npos || (nul == std::string::npos && bar + 1 == data.size())) {
      record.error = "The message in the update channel is incomplete.";
    } else if (record.end - record.begin > kMaxRecordSize) {
      record.error =
          "The message in the update channel is longer than " + std::to_string(kMaxRecordSize) + " bytes.";
    } else {
      const MessageFactory* factory = FindMessageFactory(data.substr(begin, bar - begin));
      if (factory == nullptr) {
        record.error = "Unknown type of message.";
      } else {
        try {
          std::shared_ptr<Message> message = factory->Create();
          message->Deserialize(
              data.substr(bar + 1, (nul == std::string::npos ? data.size() : nul) - bar - 1));
          record.message = message;
        } catch (const std::exception& e) {
          record.error = e.what();
        }
      }
    }
    begin = record.end;
    records.push_back(std::move(record));
  }
  return records;
}

void UpdateChannel::DropRecords(const std::string& data, const std::vector<ParsedRecord>& records) {
  std::string kept;
  for (const ParsedRecord& record : records) {
    if (!record.dropped) kept.append(data, record.begin, record.end - record.begin);
  }
  if (kept.size() == data.size()) return;
  if (::ftruncate(fd_, 0) != 0) {
    throw std::ios_base::failure("Cannot empty the update channel " + path_ + ": " + ErrnoText(errno));
  }
  AppendRecord(kept);
}

bool UpdateChannel::ReadAll(std::vector<std::shared_ptr<Message>>& messages,
                            std::vector<std::string>& refused) {
  if (!IsOpenFor(kRead)) throw std::runtime_error("The channel is not open for reading.");
  messages.clear();
  return WithSemaphore([&] {
    Follow();
    std::string data;
    std::vector<ParsedRecord> records = ReadRecords(data);
    for (ParsedRecord& record : records) {
      if (record.message) {
        messages.push_back(record.message);
      } else {
        refused.push_back(record.error);
        record.dropped = true;
      }
    }
    DropRecords(data, records);
  });
}

bool UpdateChannel::Remove(const Message& message) {
  const std::string type = message.GetType();
  const std::string payload = message.Serialize();
  bool first = true;
  return RemoveIf([&](const Message& candidate) {
           if (!first || candidate.GetType() != type || candidate.Serialize() != payload) return false;
           first = false;
           return true;
         }) > 0;
}

std::size_t UpdateChannel::RemoveIf(const std::function<bool(const Message&)>& which) {
  if (!attached_) throw std::runtime_error("The channel is not open.");
  std::size_t removed = 0;
  WithSemaphore([&] {
    Follow();
    std::string data;
    std::vector<ParsedRecord> records = ReadRecords(data);
    for (ParsedRecord& record : records) {
      if (record.message && which(*record.message)) {
        record.dropped = true;
        ++removed;
      }
    }
    DropRecords(data, records);
  });
  return removed;
}

bool UpdateChannel::Remove() {
  CloseFile();
  if (path_.empty()) return false;
  try {
    OpenFile(true);
  } catch (const std::exception& e) {
    LOG_ERROR(L"Cannot remove the message: " << Logger::Escaped(e.what()));
    return false;
  }
  attached_ = true;
  return true;
}

}  // namespace IPC
