#include "common/ipc/update_channel.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <semaphore.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <ios>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/ipc/message.h"
#include "common/utils/testing/child_process.h"
#include "common/utils/testing/log_capture.h"
#include "common/utils/testing/temp_dir.h"

namespace IPC {
namespace {

namespace fs = boost::filesystem;
using testing_util::ReadFile;
using testing_util::WriteFile;

UpdateChannelTiming FastTiming() {
  UpdateChannelTiming timing;
  timing.lock_timeout = std::chrono::milliseconds(200);
  timing.open_delay_min = std::chrono::milliseconds(0);
  timing.open_delay_span = std::chrono::milliseconds(0);
  return timing;
}

struct stat StatOf(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(0, ::stat(path.c_str(), &info)) << path;
  return info;
}

// A one-way signal between a parent and a forked child.
class Pipe {
 public:
  Pipe() { EXPECT_EQ(0, ::pipe(fds_)); }
  ~Pipe() {
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  void Signal() { EXPECT_EQ(1, ::write(fds_[1], "x", 1)); }
  bool Wait() {
    char c;
    return ::read(fds_[0], &c, 1) == 1;
  }

 private:
  int fds_[2] = {-1, -1};
};

int WaitForChild(pid_t pid) {
  int status = 0;
  if (pid <= 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// Runs body in a copy of this process. Only safe while no other thread runs (a copy of a threaded process
// can deadlock on a lock another thread held), which this checks.
pid_t Fork(const std::function<int()>& body) {
  if (testing_util::ThreadCount() != 1) {
    ADD_FAILURE() << "fork while other threads run";
    return -1;
  }
  pid_t pid = ::fork();
  if (pid == 0) {
    int code = 1;
    try {
      code = body();
    } catch (...) {
    }
    ::_exit(code);
  }
  return pid;
}

// A name of this process's own in /dev/shm, removed when the object goes.
class ShmName {
 public:
  explicit ShmName(const std::string& label)
      : path_("/dev/shm/norvane-test-" + label + "-" + std::to_string(::getpid())) {}
  ~ShmName() { ::unlink(path_.c_str()); }
  ShmName(const ShmName&) = delete;
  ShmName& operator=(const ShmName&) = delete;

  const std::string& path() const { return path_; }

 private:
  const std::string path_;
};

class UpdateChannelTest : public ::testing::Test {
 protected:
  UpdateChannelTest() {
    name_ = (fs::canonical(dir_.path()) / "update.dat").string();
    for (char& c : name_) {
      if (c == '/') c = '|';
    }
  }
  ~UpdateChannelTest() override { ::sem_unlink(("/" + name_).c_str()); }

  std::string SemaphoreFile() const { return "/dev/shm/sem." + name_; }

  testing_util::TempDir dir_;
  const std::string path_ = (dir_ / "update.dat").string();
  std::string name_;
};

TEST_F(UpdateChannelTest, NameFollowsTheCanonicalPath) {
  fs::create_directory(dir_ / "sub");
  fs::create_directory_symlink(dir_.path(), dir_ / "link");
  const std::string spellings[] = {path_, (dir_ / "sub" / ".." / "update.dat").string(),
                                   (dir_ / "link" / "update.dat").string()};
  for (const std::string& spelling : spellings) {
    SCOPED_TRACE(spelling);
    UpdateChannel channel(FastTiming());
    channel.Open(spelling, UpdateChannel::kWrite | UpdateChannel::kBlocking);
    EXPECT_EQ((fs::canonical(dir_.path()) / "update.dat").string(), channel.path());
    EXPECT_EQ(name_, channel.name());
    EXPECT_TRUE(channel.is_open());
  }
  EXPECT_EQ("/dev/shm/sem.|var|lib|kelvane-agent|update.dat",
            UpdateChannel::SemaphoreFilePath("|var|lib|kelvane-agent|update.dat"));
}

TEST_F(UpdateChannelTest, FileAndSemaphoreAreNotOpenToOtherUsers) {
  const mode_t old_umask = ::umask(0);
  UpdateChannel channel(FastTiming());
  channel.Open(path_, UpdateChannel::kRead | UpdateChannel::kBlocking);
  ::umask(old_umask);
  EXPECT_EQ(0660u, StatOf(path_).st_mode & 07777);
  EXPECT_EQ(0660u, StatOf(SemaphoreFile()).st_mode & 07777);
}

TEST_F(UpdateChannelTest, RootHandsTheSemaphoreToTheFilesOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  WriteFile(path_, "");
  ASSERT_EQ(0, ::chown(path_.c_str(), 65534, 65534));
  UpdateChannel channel(FastTiming());
  channel.Open(path_, UpdateChannel::kWrite | UpdateChannel::kBlocking);
  struct stat info = StatOf(SemaphoreFile());
  EXPECT_EQ(65534u, info.st_uid);
  EXPECT_EQ(65534u, info.st_gid);
  EXPECT_EQ(0660u, info.st_mode & 07777);
}

TEST_F(UpdateChannelTest, OpenReplacesAnEmptySemaphoreFile) {
  WriteFile(SemaphoreFile(), "");
  testing_util::LogCapture log;
  UpdateChannel channel(FastTiming());
  channel.Open(path_, UpdateChannel::kWrite | UpdateChannel::kBlocking);
  EXPECT_TRUE(log.Contains("Mutex " + name_ + " size is zero, trying remove..."));
  EXPECT_LT(0, StatOf(SemaphoreFile()).st_size);
  EXPECT_TRUE(channel.Write(AgentStoppedMessage()));
}

TEST_F(UpdateChannelTest, ADamagedSemaphoreIsReplacedAtEveryUse) {
  auto bytes_of = [](int shared, unsigned value) {
    sem_t sem;
    std::memset(&sem, 0, sizeof(sem));
    ::sem_init(&sem, shared, value);
    std::string bytes(reinterpret_cast<const char*>(&sem), sizeof(sem));
    ::sem_destroy(&sem);
    return bytes;
  };
  struct Case {
    const char* what;
    std::string content;
  } cases[] = {
      {"cut to nothing", ""},
      {"stray bytes", std::string(sizeof(sem_t), '\xa5')},
      {"one byte short", bytes_of(1, 1).substr(1)},
      {"made for one process", bytes_of(0, 1)},
      {"no longer a mutex", bytes_of(1, 2)},
  };
  UpdateChannel channel(FastTiming());
  channel.Open(path_, UpdateChannel::kRead | UpdateChannel::kWrite | UpdateChannel::kBlocking);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing_util::LogCapture log;
    {
      // In place: the file the channel opened, other bytes.
      std::ofstream out(SemaphoreFile(), std::ios::binary | std::ios::trunc);
      out << c.content;
    }
    EXPECT_TRUE(channel.Write(AgentStoppedMessage()));
    EXPECT_TRUE(log.Contains("Mutex " + name_ + " is damaged ("));
    std::shared_ptr<Message> message;
    EXPECT_TRUE(channel.Read(message));
    EXPECT_TRUE(std::dynamic_pointer_cast<AgentStoppedMessage>(message));
    EXPECT_EQ(bytes_of(1, 1), ReadFile(SemaphoreFile()));
    EXPECT_TRUE(channel.Remove());
  }
}

// The agent's user may swap the semaphore file for a symbolic link after the channel was opened, here to a
// file that holds a sound semaphore: the next use must neither follow the link nor give up, but take the
// link for damage, replace it with a semaphore of its own and go on.
TEST_F(UpdateChannelTest, ASemaphoreSwappedForALinkAfterOpenIsReplacedAtTheNextUse) {
  const std::string target = (dir_ / "sound-semaphore").string();
  struct Case {
    const char* what;
    std::function<bool(UpdateChannel&)> use;
  } cases[] = {
      {"write", [](UpdateChannel& channel) { return channel.Write(AgentStoppedMessage()); }},
      {"read",
       [](UpdateChannel& channel) {
         std::shared_ptr<Message> message;
         return channel.Read(message) && std::dynamic_pointer_cast<AgentStoppedMessage>(message) != nullptr;
       }},
  };
  UpdateChannel channel(FastTiming());
  channel.Open(path_, UpdateChannel::kRead | UpdateChannel::kWrite | UpdateChannel::kBlocking);
  ASSERT_TRUE(channel.Write(AgentStoppedMessage()));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string sound = ReadFile(SemaphoreFile());
    WriteFile(target, sound);
    ASSERT_EQ(0, ::unlink(SemaphoreFile().c_str()));
    ASSERT_EQ(0, ::symlink(target.c_str(), SemaphoreFile().c_str()));
    testing_util::LogCapture log;
    EXPECT_TRUE(c.use(channel));
    EXPECT_TRUE(log.Contains("Mutex " + name_ + " is damaged (it is a symbolic link), removing it"));
    struct stat info {};
    ASSERT_EQ(0, ::lstat(SemaphoreFile().c_str(), &info));
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(sound, ReadFile(target));
  }
  EXPECT_EQ(std::string("AgentStoppedMessage|\0AgentStoppedMessage|\0", 42), ReadFile(path_));
}

// The clean-up of a channel whose directory goes: the semaphore, named after the canonical path, goes too,
// however the path is spelt.
TEST_F(UpdateChannelTest, RemoveSemaphoreDeletesTheSemaphoreOfTheChannelOnAPath) {
  fs::create_directory_symlink(dir_.path(), dir_ / "link");
  UpdateChannel channel(FastTiming());
  channel.Open(path_, UpdateChannel::kWrite | UpdateChannel::kBlocking);
  ASSERT_TRUE(fs::exists(SemaphoreFile()));
  EXPECT_TRUE(UpdateChannel::RemoveSemaphore((dir_ / "link" / "update.dat").string()));
  EXPECT_FALSE(fs::exists(fs::symlink_status(SemaphoreFile())));
  EXPECT_FALSE(UpdateChannel::RemoveSemaphore(path_));
  EXPECT_FALSE(UpdateChannel::RemoveSemaphore((dir_ / "missing" / "update.dat").string()));
}

TEST_F(UpdateChannelTest, OpenRefusals) {
  UpdateChannel channel(FastTiming());
  try {
    channel.Open("", UpdateChannel::kRead);
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ("Unable to open unnamed channel.", e.what());
  }
  const std::string missing = (dir_ / "missing").string();
  try {
    channel.Open(missing + "/update.dat", UpdateChannel::kRead);
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ("The directory for update channel does not exist: " + missing, e.what());
  }
  EXPECT_THROW(channel.Open(path_, 0), std::ios_base::failure);
  EXPECT_FALSE(channel.is_open());

  channel.Open(path_, UpdateChannel::kRead);
  try {
    channel.Open(path_, UpdateChannel::kRead);
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ("The channel is already open. To reopen, first close it.", e.what());
  }
  channel.Close();
  EXPECT_NO_THROW(channel.Open(path_, UpdateChannel::kRead));
}

TEST_F(UpdateChannelTest, RefusesALinkInPlaceOfTheFile) {
  struct Case {
    const char* label;
    int (*make)(const char* target, const char* path);
  } cases[] = {{"symbolic link", ::symlink}, {"hard link", ::link}};
  const fs::path victim = dir_ / "victim";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    WriteFile(victim, "precious");
    ASSERT_EQ(0, c.make(victim.c_str(), path_.c_str()));
    UpdateChannel channel(FastTiming());
    EXPECT_THROW(channel.Open(path_, UpdateChannel::kWrite), std::ios_base::failure);

    // Swapped in after Open: Remove must not empty what the link points to.
    fs::remove(path_);
    channel.Open(path_, UpdateChannel::kWrite);
    fs::remove(path_);
    ASSERT_EQ(0, c.make(victim.c_str(), path_.c_str()));
    testing_util::LogCapture log;
    EXPECT_FALSE(channel.Remove());
    EXPECT_TRUE(log.Contains("Cannot remove the message: "));
    EXPECT_EQ("precious", ReadFile(victim));
    fs::remove(path_);
  }
}

// The C library links a new semaphore to its name before it removes the temporary name it made it under:
// a process opening the channel right then sees a second link for a moment, and must not give up.
TEST_F(UpdateChannelTest, ASemaphoreBeingCreatedElsewhereIsWaitedFor) {
  UpdateChannel first(FastTiming());
  first.Open(path_, UpdateChannel::kWrite | UpdateChannel::kBlocking);
  const std::string temporary = "/dev/shm/norvane-test-creating-" + std::to_string(::getpid());
  ASSERT_EQ(0, ::link(SemaphoreFile().c_str(), temporary.c_str()));
  // The first pause is Open's delay; the creator finishes while the channel waits on the second link.
  UpdateChannelTiming timing = FastTiming();
  int pauses = 0;
  timing.pause = [&](std::chrono::milliseconds) {
    if (++pauses == 2) ::unlink(temporary.c_str());
  };
  UpdateChannel second(timing);
  EXPECT_NO_THROW(second.Open(path_, UpdateChannel::kWrite | UpdateChannel::kBlocking));
  EXPECT_EQ(2, pauses);
  ::unlink(temporary.c_str());
  EXPECT_TRUE(second.Write(AgentStoppedMessage()));
}

// The agent's user owns the semaphore file in the sticky /dev/shm and may swap it for a link while root
// opens the channel: root must neither hand the link's target over nor change its mode.
TEST_F(UpdateChannelTest, RootNeverFixesTheOwnerOfALinkSwappedInForTheSemaphore) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  const ShmName shm_victim("victim");
  struct Case {
    const char* label;
    std::string victim;
    int (*make)(const char* target, const char* path);
  } cases[] = {
      {"symbolic link", (dir_ / "victim").string(), ::symlink},
      {"hard link", shm_victim.path(), ::link},
  };
  WriteFile(path_, "");
  ASSERT_EQ(0, ::chown(path_.c_str(), 65534, 65534));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    WriteFile(c.victim, "root only");
    ASSERT_EQ(0, ::chmod(c.victim.c_str(), 0600));
    ::sem_unlink(("/" + name_).c_str());
    // The swap happens in Open's delay, after the semaphore was made and checked.
    UpdateChannelTiming timing = FastTiming();
    bool swapped = false;
    timing.pause = [&](std::chrono::milliseconds delay) {
      if (swapped) {
        std::this_thread::sleep_for(delay);
        return;
      }
      swapped = true;
      struct stat info {};
      ASSERT_EQ(0, ::lstat(SemaphoreFile().c_str(), &info));
      ASSERT_EQ(0, ::unlink(SemaphoreFile().c_str()));
      ASSERT_EQ(0, c.make(c.victim.c_str(), SemaphoreFile().c_str()));
    };
    UpdateChannel channel(timing);
    EXPECT_THROW(channel.Open(path_, UpdateChannel::kWrite | UpdateChannel::kBlocking),
                 boost::system::system_error);
    EXPECT_TRUE(swapped);
    struct stat info = StatOf(c.victim);
    EXPECT_EQ(0u, info.st_uid);
    EXPECT_EQ(0u, info.st_gid);
    EXPECT_EQ(0600u, info.st_mode & 07777);
    ::unlink(SemaphoreFile().c_str());
    ::unlink(c.victim.c_str());
  }
}

TEST_F(UpdateChannelTest, WrongModeAndNeverOpened) {
  UpdateChannel never(FastTiming());
  EXPECT_FALSE(never.Remove());

  UpdateChannel reader(FastTiming());
  reader.Open(path_, UpdateChannel::kRead);
  try {
    reader.Write(AgentStoppedMessage());
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ("The channel is not open for writing.", e.what());
  }
  UpdateChannel writer(FastTiming());
  writer.Open(path_, UpdateChannel::kWrite);
  std::shared_ptr<Message> message;
  try {
    writer.Read(message);
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ("The channel is not open for reading.", e.what());
  }
  writer.Close();
  EXPECT_THROW(writer.Write(AgentStoppedMessage()), std::runtime_error);
}

TEST_F(UpdateChannelTest, AppendsRecordsAndReadsOnlyTheFirst) {
  UpdateChannel writer(FastTiming());
  writer.Open(path_, UpdateChannel::kWrite | UpdateChannel::kBlocking);
  ASSERT_TRUE(writer.Write(AgentStoppedMessage()));
  EXPECT_EQ(std::string("AgentStoppedMessage|\0", 21), ReadFile(path_));

  UpdateMessage update("1.2.3.4", "/tmp/p.deb", UpdateMessage::kDeb, UpdateMessage::kDownloaded);
  update.SetSender("agent");
  ASSERT_TRUE(writer.Write(update));
  EXPECT_EQ(
      std::string("AgentStoppedMessage|\0UpdateMessage|", 35) + update.Serialize() + std::string(1, '\0'),
      ReadFile(path_));

  UpdateChannel reader(FastTiming());
  reader.Open(path_, UpdateChannel::kRead | UpdateChannel::kBlocking);
  for (int i = 0; i < 2; ++i) {
    std::shared_ptr<Message> message;
    ASSERT_TRUE(reader.Read(message));
    ASSERT_NE(nullptr, std::dynamic_pointer_cast<AgentStoppedMessage>(message));
  }

  ASSERT_TRUE(reader.Remove());
  EXPECT_EQ("", ReadFile(path_));
  EXPECT_FALSE(reader.is_open());
  // Both ends keep working on the emptied file.
  ASSERT_TRUE(writer.Write(update));
  std::shared_ptr<Message> message;
  ASSERT_TRUE(reader.Read(message));
  auto read = std::dynamic_pointer_cast<UpdateMessage>(message);
  ASSERT_NE(nullptr, read);
  EXPECT_EQ("agent", read->GetSender());
  EXPECT_EQ("/tmp/p.deb", read->GetPath());
}

TEST_F(UpdateChannelTest, ReadsARecordWithoutItsNulUpToTheEnd) {
  WriteFile(path_, "AgentStopMessage|2016-03-05 14:03:27");
  UpdateChannel reader(FastTiming());
  reader.Open(path_, UpdateChannel::kRead | UpdateChannel::kBlocking);
  std::shared_ptr<Message> message;
  ASSERT_TRUE(reader.Read(message));
  auto stop = std::dynamic_pointer_cast<AgentStopMessage>(message);
  ASSERT_NE(nullptr, stop);
  EXPECT_EQ(boost::posix_time::time_from_string("2016-03-05 14:03:27"), stop->GetTime());
}

TEST_F(UpdateChannelTest, MalformedRecordsAreRefusedAndLeftInPlace) {
  enum Expect { kStreamFailure, kUnknownType, kPayloadRefused };
  struct Case {
    const char* label;
    std::string content;
    Expect expect;
  } cases[] = {
      {"no bar", "AgentStoppedMessage", kStreamFailure},
      {"ends at the bar", "AgentStoppedMessage|", kStreamFailure},
      {"unknown type", std::string("Bogus|x\0", 8), kUnknownType},
      {"other case", std::string("updatemessage|{}\0", 17), kUnknownType},
      {"bad payload", std::string("UpdateMessage|{bad\0", 19), kPayloadRefused},
      {"huge type name", std::string(3 * UpdateChannel::kMaxRecordSize, 'A') + "|x", kStreamFailure},
  };
  UpdateChannel reader(FastTiming());
  reader.Open(path_, UpdateChannel::kRead);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    WriteFile(path_, c.content);
    std::shared_ptr<Message> message = std::make_shared<AgentStoppedMessage>();
    try {
      reader.Read(message);
      ADD_FAILURE() << "accepted";
    } catch (const std::ios_base::failure&) {
      EXPECT_EQ(kStreamFailure, c.expect);
    } catch (const std::runtime_error& e) {
      if (c.expect == kUnknownType) {
        EXPECT_STREQ("Unknown type of message.", e.what());
        EXPECT_EQ(nullptr, message);
      } else {
        EXPECT_EQ(kPayloadRefused, c.expect);
        EXPECT_STREQ("Unable to parse the message.", e.what());
        EXPECT_NE(nullptr, std::dynamic_pointer_cast<UpdateMessage>(message));
      }
    }
    EXPECT_EQ(c.content, ReadFile(path_));
  }
}

// Each side takes its own records out of the file and leaves the other side's, wherever they stand.
TEST_F(UpdateChannelTest, RemovesSingleRecordsAndKeepsTheOthers) {
  UpdateChannel writer(FastTiming());
  writer.Open(path_, UpdateChannel::kWrite | UpdateChannel::kBlocking);
  UpdateMessage package("2.7.0.3", "/tmp/norvane_updates_b/p.deb", UpdateMessage::kDeb,
                        UpdateMessage::kDownloaded);
  package.SetSender("agent");
  UpdateMessage completed("2.7.0.2", "/tmp/norvane_updates_a/p.deb", UpdateMessage::kDeb,
                          UpdateMessage::kCompleted);
  completed.SetSender("updater");
  AgentStopMessage stop(boost::posix_time::time_from_string("2016-03-05 14:03:27"));
  ASSERT_TRUE(writer.Write(package));
  ASSERT_TRUE(writer.Write(completed));
  ASSERT_TRUE(writer.Write(stop));
  ASSERT_TRUE(writer.Write(AgentStoppedMessage()));
  const std::string package_record = "UpdateMessage|" + package.Serialize() + std::string(1, '\0');
  const std::string stop_record = "AgentStopMessage|" + stop.Serialize() + std::string(1, '\0');

  UpdateChannel reader(FastTiming());
  reader.Open(path_, UpdateChannel::kRead | UpdateChannel::kBlocking);
  std::vector<std::shared_ptr<Message>> messages;
  std::vector<std::string> refused;
  ASSERT_TRUE(reader.ReadAll(messages, refused));
  ASSERT_EQ(4u, messages.size());
  EXPECT_TRUE(refused.empty());
  EXPECT_EQ(completed.Serialize(), messages[1]->Serialize());
  EXPECT_NE(nullptr, std::dynamic_pointer_cast<AgentStoppedMessage>(messages[3]));

  // The record behind the other side's first one goes; the record in front stays as it was written.
  EXPECT_TRUE(reader.Remove(*messages[1]));
  EXPECT_EQ(package_record + stop_record + std::string("AgentStoppedMessage|\0", 21), ReadFile(path_));
  EXPECT_FALSE(reader.Remove(completed));
  // Only records whose message the filter takes.
  EXPECT_EQ(1u, writer.RemoveIf([](const Message& m) { return m.GetType() == kAgentStoppedMessageType; }));
  EXPECT_EQ(package_record + stop_record, ReadFile(path_));
  // A record matches by its content once read, not by how it was spelt.
  WriteFile(path_, package_record + "AgentStopMessage|2016-03-05 14:03:27.000000" + std::string(1, '\0'));
  EXPECT_TRUE(writer.Remove(stop));
  EXPECT_EQ(package_record, ReadFile(path_));
  // The other side's writer goes on appending to the rewritten file.
  ASSERT_TRUE(writer.Write(AgentStoppedMessage()));
  EXPECT_EQ(package_record + std::string("AgentStoppedMessage|\0", 21), ReadFile(path_));
}

// The whole content of a file held open by a descriptor, also after its name is gone.
std::string ReadDescriptor(int fd) {
  std::string data;
  char buffer[4096];
  ssize_t n;
  while ((n = ::pread(fd, buffer, sizeof(buffer), static_cast<off_t>(data.size()))) > 0) {
    data.append(buffer, static_cast<std::size_t>(n));
  }
  return data;
}

// A file removed from under the channel, or another file put in its place, is left alone: the channel
// opens the file at its path again (making it when missing) and reads, writes and removes records there.
TEST_F(UpdateChannelTest, FollowsItsPathWhenTheFileIsRemovedOrReplaced) {
  const std::string old_record = std::string("AgentStoppedMessage|\0", 21);
  UpdateMessage package("2.7.0.2", "/tmp/norvane_updates_a/p.deb", UpdateMessage::kDeb,
                        UpdateMessage::kDownloaded);
  package.SetSender("agent");
  const std::string package_record = "UpdateMessage|" + package.Serialize() + std::string(1, '\0');
  const std::string stop_record = "AgentStopMessage|2016-Mar-05 14:03:27" + std::string(1, '\0');
  struct Case {
    const char* label;
    bool replace;  // another file, holding a stop request, is renamed into the path; else the file is removed
    const char* notice;
  } cases[] = {
      {"removed", false, " is gone; opening the channel again."},
      {"replaced", true, " is no longer the file this process opened; opening the channel again."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove(path_);
    testing_util::LogCapture log;
    UpdateChannel channel(FastTiming());
    channel.Open(path_, UpdateChannel::kRead | UpdateChannel::kWrite | UpdateChannel::kBlocking);
    ASSERT_TRUE(channel.Write(AgentStoppedMessage()));
    const int old_file = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_LE(0, old_file);
    if (c.replace) {
      WriteFile(dir_ / "new", stop_record);
      fs::rename(dir_ / "new", path_);
    } else {
      fs::remove(path_);
    }

    // Only what the file at the path holds is read and taken out.
    std::vector<std::shared_ptr<Message>> messages;
    std::vector<std::string> refused;
    ASSERT_TRUE(channel.ReadAll(messages, refused));
    ASSERT_EQ(c.replace ? 1u : 0u, messages.size());
    EXPECT_TRUE(fs::is_regular_file(path_));
    EXPECT_EQ(1u, log.Count(std::string("The update channel file ") + path_ + c.notice));
    EXPECT_EQ(c.replace ? 1u : 0u, channel.RemoveIf([](const Message&) { return true; }));
    EXPECT_FALSE(channel.Remove(AgentStoppedMessage()));
    ASSERT_TRUE(channel.Write(package));
    EXPECT_EQ(package_record, ReadFile(path_));
    std::shared_ptr<Message> message;
    ASSERT_TRUE(channel.Read(message));
    EXPECT_EQ(package.Serialize(), message->Serialize());
    EXPECT_EQ(old_record, ReadDescriptor(old_file));
    ::close(old_file);

    // Each operation follows the path, not only the first after a change.
    fs::remove(path_);
    ASSERT_TRUE(channel.Write(AgentStoppedMessage()));
    EXPECT_EQ(old_record, ReadFile(path_));
  }
}

// A directory in the file's place cannot be the channel: every operation fails, logged at error level
// through a limiter, and touches nothing; once the directory goes the file is made again.
TEST_F(UpdateChannelTest, ADirectoryInPlaceOfTheFileIsReportedUntilItGoes) {
  testing_util::LogCapture log;
  UpdateChannel channel(FastTiming());
  channel.Open(path_, UpdateChannel::kRead | UpdateChannel::kWrite | UpdateChannel::kBlocking);
  ASSERT_TRUE(channel.Write(AgentStoppedMessage()));
  fs::remove(path_);
  fs::create_directory(path_);
  WriteFile(fs::path(path_) / "inside", "x");

  std::vector<std::function<void()>> operations = {
      [&] { channel.Write(AgentStoppedMessage()); },
      [&] {
        std::shared_ptr<Message> message;
        channel.Read(message);
      },
      [&] {
        std::vector<std::shared_ptr<Message>> messages;
        std::vector<std::string> refused;
        channel.ReadAll(messages, refused);
      },
      [&] { channel.RemoveIf([](const Message&) { return true; }); },
      [&] { channel.Remove(AgentStoppedMessage()); },
      [&] { channel.IsEmpty(); },
  };
  for (std::size_t i = 0; i < operations.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_THROW(operations[i](), ChannelUnavailable);
  }
  // Emptying the channel as a whole refuses the directory too.
  EXPECT_FALSE(channel.Remove());
  EXPECT_TRUE(log.Contains("Cannot remove the message: "));
  EXPECT_EQ("x", ReadFile(fs::path(path_) / "inside"));
  // Two lines, the second announcing that the others are suppressed.
  std::size_t errors = 0;
  std::size_t suppressing = 0;
  for (const testing_util::CapturedLine& line : log.Lines()) {
    if (line.message.find("The update channel cannot be opened: ") == std::string::npos) continue;
    EXPECT_EQ(Logger::kError, line.level);
    ++errors;
    if (line.suffix.find("Suppressing further messages like this") != std::string::npos) ++suppressing;
  }
  EXPECT_EQ(2u, errors);
  EXPECT_EQ(1u, suppressing);

  fs::remove_all(path_);
  EXPECT_TRUE(channel.IsEmpty());
  ASSERT_TRUE(channel.Write(AgentStoppedMessage()));
  EXPECT_EQ(std::string("AgentStoppedMessage|\0", 21), ReadFile(path_));
  EXPECT_TRUE(log.Contains("The update channel has been opened again: " + path_));
}

// Made again by the updater (root), the file must still be the agent's, who runs as the data directory's
// owner. A file that already exists keeps its owner.
TEST_F(UpdateChannelTest, RootHandsAFileItMakesToTheOwnerOfItsDirectory) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  ASSERT_EQ(0, ::chown(dir_.str().c_str(), 65534, 65534));
  WriteFile(path_, "");
  UpdateChannel channel(FastTiming());
  channel.Open(path_, UpdateChannel::kRead | UpdateChannel::kWrite | UpdateChannel::kBlocking);
  EXPECT_EQ(0u, StatOf(path_).st_uid);
  fs::remove(path_);
  ASSERT_TRUE(channel.Write(AgentStoppedMessage()));
  struct stat info = StatOf(path_);
  EXPECT_EQ(65534u, info.st_uid);
  EXPECT_EQ(65534u, info.st_gid);
}

// A record that cannot be read belongs to nobody: ReadAll takes it, and only it, out of the file.
TEST_F(UpdateChannelTest, ReadAllTakesOutOnlyTheRecordsThatCannotBeRead) {
  const std::string good = std::string("AgentStoppedMessage|\0", 21);
  struct Case {
    const char* label;
    std::string broken;
    const char* error;
  } cases[] = {
      {"unknown type", std::string("Bogus|x\0", 8), "Unknown type of message."},
      {"bad payload", std::string("UpdateMessage|{bad\0", 19), "Unable to parse the message."},
      {"oversized", "UpdateMessage|" + std::string(UpdateChannel::kMaxRecordSize, ' ') + std::string(1, '\0'),
       "longer than"},
  };
  UpdateChannel reader(FastTiming());
  reader.Open(path_, UpdateChannel::kRead | UpdateChannel::kBlocking);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    WriteFile(path_, good + c.broken + good);
    std::vector<std::shared_ptr<Message>> messages;
    std::vector<std::string> refused;
    ASSERT_TRUE(reader.ReadAll(messages, refused));
    EXPECT_EQ(2u, messages.size());
    ASSERT_EQ(1u, refused.size());
    EXPECT_NE(std::string::npos, refused[0].find(c.error)) << refused[0];
    EXPECT_EQ(good + good, ReadFile(path_));
  }
  // A last record cut short goes; one without its NUL is read up to the end of the file.
  WriteFile(path_, good + "AgentStoppedMessage|");
  std::vector<std::shared_ptr<Message>> messages;
  std::vector<std::string> refused;
  ASSERT_TRUE(reader.ReadAll(messages, refused));
  EXPECT_EQ(1u, messages.size());
  EXPECT_EQ(good, ReadFile(path_));
  WriteFile(path_, good + "AgentStopMessage|2016-03-05 14:03:27");
  refused.clear();
  ASSERT_TRUE(reader.ReadAll(messages, refused));
  ASSERT_EQ(2u, messages.size());
  EXPECT_TRUE(refused.empty());
  EXPECT_NE(nullptr, std::dynamic_pointer_cast<AgentStopMessage>(messages[1]));
  // A file beyond the limit is not read at all.
  WriteFile(path_, std::string(UpdateChannel::kMaxFileSize + 1, 'x'));
  EXPECT_THROW(reader.ReadAll(messages, refused), std::ios_base::failure);
  WriteFile(path_, std::string(UpdateChannel::kMaxFileSize, 'x'));
  refused.clear();
  ASSERT_TRUE(reader.ReadAll(messages, refused));
  EXPECT_EQ(1u, refused.size());
  EXPECT_EQ("", ReadFile(path_));
}

// The other side may empty the file between a reader's look at its size and its read: the empty file is
// no broken record (a reader that took it for one would empty the file again and lose what the other
// side wrote next).
TEST_F(UpdateChannelTest, AnEmptiedFileHoldsNoMessage) {
  UpdateChannel writer(FastTiming());
  writer.Open(path_, UpdateChannel::kWrite | UpdateChannel::kBlocking);
  ASSERT_TRUE(writer.Write(AgentStoppedMessage()));
  ASSERT_TRUE(writer.Remove());
  UpdateChannel reader(FastTiming());
  reader.Open(path_, UpdateChannel::kRead | UpdateChannel::kBlocking);
  std::shared_ptr<Message> message = std::make_shared<AgentStoppedMessage>();
  ASSERT_TRUE(reader.Read(message));
  EXPECT_EQ(nullptr, message);

  ASSERT_TRUE(writer.Write(AgentStoppedMessage()));
  ASSERT_TRUE(reader.Read(message));
  EXPECT_NE(nullptr, std::dynamic_pointer_cast<AgentStoppedMessage>(message));
}

// A message whose record ("UpdateMessage|<payload>" and its NUL) is `size` bytes long.
UpdateMessage MessageWithRecordSize(std::size_t size) {
  const std::size_t empty =
      std::string("UpdateMessage|").size() + UpdateMessage("1", "", 2, 1).Serialize().size() + 1;
  return UpdateMessage("1", std::string(size - empty, 'p'), 2, 1);
}

TEST_F(UpdateChannelTest, RecordSizeLimitHoldsAtItsEdge) {
  constexpr std::size_t kMax = UpdateChannel::kMaxRecordSize;
  struct Case {
    const char* label;
    std::size_t size;  // of the record with its NUL
    bool fits;
  } cases[] = {{"at the limit", kMax, true}, {"one past", kMax + 1, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const UpdateMessage message = MessageWithRecordSize(c.size);
    const std::string record = "UpdateMessage|" + message.Serialize() + std::string(1, '\0');
    ASSERT_EQ(c.size, record.size());

    WriteFile(path_, "");
    UpdateChannel writer(FastTiming());
    writer.Open(path_, UpdateChannel::kWrite);
    if (c.fits) {
      EXPECT_TRUE(writer.Write(message));
      EXPECT_EQ(record, ReadFile(path_));
    } else {
      EXPECT_THROW(writer.Write(message), std::runtime_error);
      EXPECT_EQ("", ReadFile(path_));
    }

    // Read with its NUL, and without one (the payload then runs to the end of the file).
    for (const bool nul : {true, false}) {
      const UpdateMessage sent = MessageWithRecordSize(nul ? c.size : c.size + 1);
      const std::string content = "UpdateMessage|" + sent.Serialize() + (nul ? std::string(1, '\0') : "");
      ASSERT_EQ(c.size, content.size());
      WriteFile(path_, content);
      UpdateChannel reader(FastTiming());
      reader.Open(path_, UpdateChannel::kRead);
      std::shared_ptr<Message> read;
      if (c.fits) {
        ASSERT_TRUE(reader.Read(read));
        auto update = std::dynamic_pointer_cast<UpdateMessage>(read);
        ASSERT_NE(nullptr, update);
        EXPECT_EQ(sent.GetPath(), update->GetPath());
      } else {
        EXPECT_THROW(reader.Read(read), std::ios_base::failure);
      }
      EXPECT_EQ(content, ReadFile(path_));
    }
  }
}

TEST_F(UpdateChannelTest, NonBlockingCallsGiveWayToAnotherProcess) {
  UpdateChannel writer(FastTiming());
  writer.Open(path_, UpdateChannel::kWrite | UpdateChannel::kRead);
  ASSERT_TRUE(writer.Write(AgentStoppedMessage()));

  Pipe taken, release;
  pid_t child = Fork([&] {
    sem_t* sem = ::sem_open(("/" + name_).c_str(), 0);
    if (sem == SEM_FAILED || ::sem_wait(sem) != 0) return 2;
    taken.Signal();
    release.Wait();
    ::sem_post(sem);
    return 0;
  });
  ASSERT_TRUE(taken.Wait());
  const std::string before = ReadFile(path_);
  EXPECT_FALSE(writer.Write(AgentStoppedMessage()));
  std::shared_ptr<Message> message;
  EXPECT_FALSE(writer.Read(message));
  EXPECT_EQ(nullptr, message);
  EXPECT_EQ(before, ReadFile(path_));
  release.Signal();
  EXPECT_EQ(0, WaitForChild(child));
  EXPECT_TRUE(writer.Write(AgentStoppedMessage()));
  EXPECT_EQ(before.size() + 21, ReadFile(path_).size());
}

TEST_F(UpdateChannelTest, BlockingWriteRecoversASemaphoreLeftTakenByADeadProcess) {
  UpdateChannel writer(FastTiming());
  writer.Open(path_, UpdateChannel::kWrite | UpdateChannel::kBlocking);
  pid_t child = Fork([&] {
    sem_t* sem = ::sem_open(("/" + name_).c_str(), 0);
    return sem != SEM_FAILED && ::sem_wait(sem) == 0 ? 0 : 2;  // dies holding it
  });
  ASSERT_EQ(0, WaitForChild(child));

  testing_util::LogCapture log;
  const mode_t old_umask = ::umask(0);
  EXPECT_TRUE(writer.Write(AgentStoppedMessage()));
  ::umask(old_umask);
  EXPECT_TRUE(log.Contains("removing it as abandoned"));
  EXPECT_EQ(std::string("AgentStoppedMessage|\0", 21), ReadFile(path_));
  // The new semaphore is free again and just as closed to other users.
  EXPECT_EQ(0660u, StatOf(SemaphoreFile()).st_mode & 07777);
  EXPECT_TRUE(writer.Write(AgentStoppedMessage()));
}

TEST_F(UpdateChannelTest, TwoProcessesWritingAtOnceNeverMixRecords) {
  constexpr int kRecords = 200;
  const std::string long_path(3000, 'p');
  auto write_many = [&](const std::string& sender) {
    UpdateChannel writer(FastTiming());
    writer.Open(path_, UpdateChannel::kWrite | UpdateChannel::kBlocking);
    UpdateMessage message("1.0.0.0", long_path, 2, 1);
    message.SetSender(sender);
    for (int i = 0; i < kRecords; ++i) {
      if (!writer.Write(message)) return 3;
    }
    return 0;
  };
  pid_t child = Fork([&] { return write_many("child"); });
  EXPECT_EQ(0, write_many("parent"));
  ASSERT_EQ(0, WaitForChild(child));

  const std::string content = ReadFile(path_);
  int parent = 0, from_child = 0;
  std::size_t start = 0;
  while (start < content.size()) {
    std::size_t end = content.find('\0', start);
    ASSERT_NE(std::string::npos, end);
    const std::string record = content.substr(start, end - start);
    ASSERT_EQ(0u, record.rfind("UpdateMessage|", 0));
    UpdateMessage read;
    ASSERT_NO_THROW(read.Deserialize(record.substr(14)));
    EXPECT_EQ(long_path, read.GetPath());
    (read.GetSender() == "parent" ? parent : from_child)++;
    start = end + 1;
  }
  EXPECT_EQ(kRecords, parent);
  EXPECT_EQ(kRecords, from_child);

  // A reader in another process sees the first record.
  pid_t reader = Fork([&] {
    UpdateChannel channel(FastTiming());
    channel.Open(path_, UpdateChannel::kRead | UpdateChannel::kBlocking);
    std::shared_ptr<Message> message;
    return channel.Read(message) && std::dynamic_pointer_cast<UpdateMessage>(message) ? 0 : 4;
  });
  EXPECT_EQ(0, WaitForChild(reader));
}

}  // namespace
}  // namespace IPC
