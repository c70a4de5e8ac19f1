/*
 * Exercises the update channel listener against a real channel file in a temporary directory. The
 * fixture owns a listener polling every 10 ms, a Send helper that opens a fresh writer channel per
 * record, and an owner channel through which handlers consume what they get. Each test starts a
 * listener, writes records or disturbs the file, its directory or its semaphore, then waits with
 * WaitUntil for handler deliveries or for lines captured by LogCapture, and stops the listener
 * before checking the file. The fixture's destructor stops its listener before unlinking the
 * semaphore named after the file's canonical path.
 */
#include "common/ipc/message_listener.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <semaphore.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/filesystem/operations.hpp>
#include <chrono>
#include <cstdio>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/ipc/message.h"
#include "common/ipc/update_channel.h"
#include "common/utils/testing/child_process.h"
#include "common/utils/testing/log_capture.h"
#include "common/utils/testing/temp_dir.h"
#include "common/utils/testing/wall_clock_step.h"

namespace IPC {
namespace {

namespace fs = boost::filesystem;
using testing_util::ReadFile;
using testing_util::WriteFile;

// Short enough that redeliveries, retries and reopenings show up many times within WaitUntil's
// five-second deadline.
constexpr std::chrono::milliseconds kPoll(10);

// Every channel and listener in these tests uses this timing. It sets both open-delay fields to
// zero and the lock timeout to 500 ms, so a test is not held up by those waits.
UpdateChannelTiming FastTiming() {
  UpdateChannelTiming timing;
  timing.lock_timeout = std::chrono::milliseconds(500);
  timing.open_delay_min = std::chrono::milliseconds(0);
  timing.open_delay_span = std::chrono::milliseconds(0);
  return timing;
}

// Waits for a condition with a deadline.
bool WaitUntil(const std::function<bool()>& condition) {
  // Returns false instead of hanging, so the calling ASSERT_TRUE fails once five seconds pass; the
  // condition is checked again every 2 ms.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Collects what a handler receives; thread-safe.
class Inbox {
 public:
  // The handler captures this Inbox, so the Inbox must outlive every listener holding the handler.
  // Because `then` runs before the count grows, a test that waits for size N also knows the side
  // effect of delivery N is done. For example, at the second Send in
  // RedeliversAMessageUntilItsHandlerRemovesIt, the first record has already been removed.
  MessageListener::Handler Handler(std::function<void(const std::shared_ptr<Message>&)> then = nullptr) {
    return [this, then](std::shared_ptr<Message> message) {
      if (then) then(message);  // before the message counts as received
      std::lock_guard<std::mutex> lock(mutex_);
      messages_.push_back(message);
    };
  }
  std::size_t size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_.size();
  }
  // vector::at throws std::out_of_range past the end, so reading a delivery that never came fails
  // the test instead of reading garbage.
  std::shared_ptr<Message> at(std::size_t i) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_.at(i);
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<Message>> messages_;  // guarded by mutex_
};

class MessageListenerTest : public ::testing::Test {
 protected:
  // Builds the semaphore name from the canonical file path, with every '/' turned into '|' and a
  // leading '/' added. For /tmp/d/update.dat this gives "/|tmp|d|update.dat". The destructor
  // unlinks the semaphore under this name, and ASemaphoreThatCannotBeUsedRemovesNothing finds its
  // file under /dev/shm by it.
  MessageListenerTest() {
    std::string name = (fs::canonical(dir_.path()) / "update.dat").string();
    for (char& c : name) {
      if (c == '/') c = '|';
    }
    semaphore_ = "/" + name;
  }
  // Stop comes first, so a running listener thread cannot make the semaphore again after it has
  // been unlinked.
  ~MessageListenerTest() override {
    listener_.Stop();
    ::sem_unlink(semaphore_.c_str());
  }

  // A new writer per record. A failed ASSERT ends only this helper, so the calling test goes on
  // and fails later, at its own wait.
  void Send(const Message& message) {
    UpdateChannel writer(FastTiming());
    writer.Open(path_, UpdateChannel::kWrite | UpdateChannel::kBlocking);
    ASSERT_TRUE(writer.Write(message));
  }

  // A downloaded deb update with sender "agent". The fixture's listener has no recipient, so it
  // takes this record.
  static UpdateMessage Update(const std::string& version) {
    UpdateMessage message(version, "/tmp/p.deb", UpdateMessage::kDeb, UpdateMessage::kDownloaded);
    message.SetSender("agent");
    return message;
  }

  // Declared first: path_ is initialized from it.
  testing_util::TempDir dir_;
  const std::string path_ = (dir_ / "update.dat").string();
  std::string semaphore_;
  testing_util::LogCapture log_;
  // What handlers use outlives the listener.
  Inbox inbox_;
  Inbox consumed_;
  UpdateChannel owner_{FastTiming()};
  MessageListener listener_{path_, kPoll, FastTiming()};
};

// Stopping a listener that never started logs nothing. With an hour between polls, the first poll
// alone creates the empty file. Stop must interrupt the sleep, or the test would wait an hour.
TEST_F(MessageListenerTest, StartAndStopLogOnlyWhatTheyDo) {
  listener_.Stop();
  EXPECT_TRUE(log_.Lines().empty());

  MessageListener idle(path_, std::chrono::hours(1), FastTiming());
  idle.Start();
  ASSERT_TRUE(WaitUntil([&] { return log_.Contains("Started listening to the update channel: " + path_); }));
  EXPECT_TRUE(fs::exists(path_));
  EXPECT_EQ("", ReadFile(path_));
  EXPECT_TRUE(log_.Contains("Update channel listener started successfully"));

  log_.Clear();
  idle.Start();
  // A second Start logs only that it is starting and creates no second thread.
  ASSERT_EQ(1u, log_.Lines().size());
  EXPECT_EQ("Starting update channel listener...", log_.Lines()[0].message);

  // Interrupts the hour-long sleep between polls.
  idle.Stop();
  EXPECT_TRUE(log_.Contains("Thread interrupted exception is caught in listener thread"));
  EXPECT_TRUE(log_.Contains("Stop listening to the update channel: " + path_));
  EXPECT_TRUE(log_.Contains("Update channel listener stopped successfully"));
  EXPECT_FALSE(log_.Contains("New message observed"));
}

TEST_F(MessageListenerTest, RedeliversAMessageUntilItsHandlerRemovesIt) {
  listener_.RegisterHandler(kUpdateMessageType, inbox_.Handler());
  listener_.Start();
  Send(Update("1.2.3.4"));
  // This handler never removes the record, so two deliveries prove redelivery, and the second
  // delivery still carries the same record.
  ASSERT_TRUE(WaitUntil([&] { return inbox_.size() >= 2; }));
  auto message = std::dynamic_pointer_cast<UpdateMessage>(inbox_.at(1));
  ASSERT_NE(nullptr, message);
  EXPECT_EQ("1.2.3.4", message->GetVersion());
  EXPECT_EQ("agent", message->GetSender());
  EXPECT_TRUE(log_.Contains("Received message: " + Update("1.2.3.4").Serialize()));
  EXPECT_TRUE(log_.Contains("The message has been passed to the corresponding handler."));
  listener_.Stop();

  // A handler that consumes its message through its owner's channel gets it once.
  owner_.Open(path_, UpdateChannel::kWrite | UpdateChannel::kBlocking);
  owner_.Remove();
  // Replacing the handler while the listener is stopped, then starting it again, is allowed.
  listener_.RegisterHandler(kUpdateMessageType,
                            consumed_.Handler([&](const std::shared_ptr<Message>&) { owner_.Remove(); }));
  listener_.Start();
  Send(Update("1.0.0.1"));
  ASSERT_TRUE(WaitUntil([&] { return consumed_.size() == 1; }));
  Send(Update("1.0.0.2"));
  ASSERT_TRUE(WaitUntil([&] { return consumed_.size() == 2; }));
  EXPECT_EQ("1.0.0.1", std::dynamic_pointer_cast<UpdateMessage>(consumed_.at(0))->GetVersion());
  EXPECT_EQ("1.0.0.2", std::dynamic_pointer_cast<UpdateMessage>(consumed_.at(1))->GetVersion());
}

TEST_F(MessageListenerTest, StepsOfTheWallClockDelayNoPoll) {
  // Each step lands in a sleep between polls, which take a fraction of the interval; the record written
  // after it is read at the next poll, whichever way the clock went.
  testing_util::WallClockStep wall_clock;
  // A 100 ms interval keeps each sleep between polls long enough for a step to land in it.
  MessageListener listener(path_, std::chrono::milliseconds(100), FastTiming());
  owner_.Open(path_, UpdateChannel::kWrite | UpdateChannel::kBlocking);
  listener.RegisterHandler(kUpdateMessageType,
                           consumed_.Handler([&](const std::shared_ptr<Message>&) { owner_.Remove(); }));
  listener.Start();
  ASSERT_TRUE(WaitUntil([&] { return log_.Contains("Started listening to the update channel: " + path_); }));
  // Backward, forward, then backward again, so both directions are stepped while the listener
  // sleeps.
  const std::chrono::hours steps[] = {std::chrono::hours(-1), std::chrono::hours(23),
                                      std::chrono::hours(-24)};
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(std::to_string(steps[i].count()) + " h");
    wall_clock.Step(steps[i]);
    Send(Update("1.0.0." + std::to_string(i + 1)));
    // Each record must arrive within the deadline after its step. A sleep that followed the wall
    // clock would miss it by hours.
    ASSERT_TRUE(WaitUntil([&] { return consumed_.size() == i + 1; }));
  }
  listener.Stop();
}

TEST_F(MessageListenerTest, LeavesMessagesForTheOtherSideInPlace) {
  listener_.RegisterHandler(kUpdateMessageType, inbox_.Handler());
  // RegisterHandler subscribes, so the type has to be unsubscribed explicitly here.
  listener_.Unsubscribe(kUpdateMessageType);
  listener_.Start();
  Send(Update("1.2.3.4"));
  ASSERT_TRUE(
      WaitUntil([&] { return log_.Count("Message handler is found, but currently is unsubscribed.") >= 2; }));
  EXPECT_EQ(0u, inbox_.size());
  listener_.Subscribe(kUpdateMessageType);
  ASSERT_TRUE(WaitUntil([&] { return inbox_.size() >= 1; }));
  listener_.Stop();

  // A type without a handler stays as well.
  owner_.Open(path_, UpdateChannel::kWrite | UpdateChannel::kBlocking);
  owner_.Remove();
  // The fixture's listener has no handler for this type.
  Send(AgentStopMessage(boost::posix_time::time_from_string("2016-03-05 14:03:27")));
  const std::string record = ReadFile(path_);
  listener_.Start();
  ASSERT_TRUE(WaitUntil([&] { return log_.Count("No message handler found for the message.") >= 2; }));
  // Byte for byte, so nothing was removed or rewritten after at least two polls.
  EXPECT_EQ(record, ReadFile(path_));
}

// Records are written raw as "type|payload" followed by a NUL. The explicit lengths keep that
// trailing NUL in the string, while "incomplete record" lacks it. The "[]" payload is refused by
// UpdateMessage::Deserialize, as RefusesBadPayloads in the message tests shows.
TEST_F(MessageListenerTest, EmptiesTheChannelWhenAMessageCannotBeReadOrHandled) {
  struct Case {
    const char* label;
    std::string content;
    std::string error;
  } cases[] = {
      {"unknown type", std::string("Bogus|{}\0", 9), "Unknown type of message."},
      {"refused payload", std::string("UpdateMessage|[]\0", 17), "Unable to parse the message."},
      {"incomplete record", "AgentStoppedMessage|", "incomplete"},
      {"handler throws", std::string("AgentStoppedMessage|\0", 21), "handler failed"},
  };
  listener_.RegisterHandler(kAgentStoppedMessageType,
                            [](std::shared_ptr<Message>) { throw std::runtime_error("handler failed"); });
  listener_.RegisterHandler(kUpdateMessageType, inbox_.Handler());
  listener_.Start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Clears the log, so each case's lines are checked on their own.
    log_.Clear();
    WriteFile(path_, c.content);
    ASSERT_TRUE(
        WaitUntil([&] { return log_.Contains("Removing the message") && fs::file_size(path_) == 0; }));
    EXPECT_TRUE(log_.Contains("Could not read or process the message: "));
    EXPECT_TRUE(log_.Contains(c.error));
  }
  // Polling goes on.
  Send(Update("1.2.3.4"));
  ASSERT_TRUE(WaitUntil([&] { return inbox_.size() >= 1; }));
}

// A listener with a recipient passes over what is meant for the other side, also when it stands first, and
// hands over everything meant for its owner in one poll, in the order of the file.
TEST_F(MessageListenerTest, DeliversTheOwnersRecordsBehindTheOtherSidesInOnePoll) {
  WriteFile(path_, "");
  UpdateMessage package("2.7.0.3", "/tmp/norvane_updates_b/p.deb", UpdateMessage::kDeb,
                        UpdateMessage::kDownloaded);
  UpdateMessage completed("2.7.0.2", "/tmp/norvane_updates_a/p.deb", UpdateMessage::kDeb,
                          UpdateMessage::kCompleted);
  AgentStopMessage stop(boost::posix_time::time_from_string("2016-03-05 14:03:27"));
  Send(package);
  Send(completed);
  Send(stop);
  // The first record, through its terminating NUL; it is the package.
  const std::string package_record = ReadFile(path_).substr(0, ReadFile(path_).find('\0') + 1);

  owner_.Open(path_, UpdateChannel::kWrite | UpdateChannel::kBlocking);
  std::mutex polls_mutex;
  std::vector<std::size_t> polls;  // the polls seen by each delivery
  // Removes just the delivered record through the owner's channel. It then notes how many polls
  // had been logged by then: both entries equal to one prove that one poll delivered both.
  const auto consume = [&](const std::shared_ptr<Message>& message) {
    owner_.Remove(*message);
    std::lock_guard<std::mutex> lock(polls_mutex);
    polls.push_back(log_.Count("New message observed"));
  };
  MessageListener agent(path_, kPoll, FastTiming(), IsForAgent);
  agent.RegisterHandler(kUpdateMessageType, consumed_.Handler(consume));
  agent.RegisterHandler(kAgentStopMessageType, consumed_.Handler(consume));
  agent.Start();
  ASSERT_TRUE(WaitUntil([&] { return consumed_.size() >= 2; }));
  agent.Stop();
  ASSERT_EQ(2u, consumed_.size());
  EXPECT_EQ(completed.Serialize(), consumed_.at(0)->Serialize());
  EXPECT_EQ(stop.Serialize(), consumed_.at(1)->Serialize());
  EXPECT_EQ(package_record, ReadFile(path_));
  EXPECT_EQ(std::vector<std::size_t>({1, 1}), polls);
  EXPECT_FALSE(log_.Contains("No message handler found for the message."));
  EXPECT_FALSE(log_.Contains("unsubscribed"));
  EXPECT_FALSE(log_.Contains("Received message: " + package.Serialize()));

  // The other side's listener takes the package that the agent's passed over.
  MessageListener updater(path_, kPoll, FastTiming(), IsForUpdater);
  updater.RegisterHandler(kUpdateMessageType, inbox_.Handler(consume));
  updater.Start();
  ASSERT_TRUE(WaitUntil([&] { return inbox_.size() >= 1; }));
  updater.Stop();
  EXPECT_EQ(package.Serialize(), inbox_.at(0)->Serialize());
  EXPECT_EQ("", ReadFile(path_));
}

// A handler that fails costs only its own record.
TEST_F(MessageListenerTest, AFailingHandlerLosesOnlyItsOwnRecord) {
  listener_.Stop();
  WriteFile(path_, "");
  Send(Update("1.2.3.4"));
  Send(AgentStoppedMessage());
  const std::string update_record = ReadFile(path_).substr(0, ReadFile(path_).find('\0') + 1);
  // Both records are meant for the updater. The update stays because its handler is unsubscribed;
  // the stopped record goes because its handler throws.
  MessageListener updater(path_, kPoll, FastTiming(), IsForUpdater);
  updater.RegisterHandler(kUpdateMessageType, inbox_.Handler());
  updater.Unsubscribe(kUpdateMessageType);
  updater.RegisterHandler(kAgentStoppedMessageType,
                          [](std::shared_ptr<Message>) { throw std::runtime_error("handler failed"); });
  updater.Start();
  ASSERT_TRUE(WaitUntil([&] { return log_.Contains("Removing the message"); }));
  updater.Stop();
  EXPECT_TRUE(log_.Contains("handler failed"));
  EXPECT_EQ(update_record, ReadFile(path_));
}

// Handlers run with no lock held, so calling back into the listener does not deadlock. Since the
// handler unsubscribes its own type without removing the record, the next poll finds it
// unsubscribed, and the inbox stays at exactly one.
TEST_F(MessageListenerTest, HandlersMayChangeTheirListener) {
  listener_.RegisterHandler(kAgentStoppedMessageType, inbox_.Handler([&](const std::shared_ptr<Message>&) {
    listener_.Subscribe(kAgentStoppedMessageType);
    listener_.RegisterHandler(kUpdateMessageType, [](std::shared_ptr<Message>) {});
    listener_.Unsubscribe(kAgentStoppedMessageType);
  }));
  listener_.Start();
  Send(AgentStoppedMessage());
  ASSERT_TRUE(
      WaitUntil([&] { return log_.Contains("Message handler is found, but currently is unsubscribed."); }));
  EXPECT_EQ(1u, inbox_.size());
  EXPECT_TRUE(log_.Contains("The message has been passed to the corresponding handler."));
}

TEST_F(MessageListenerTest, SubscribingAnUnknownTypeChangesNothing) {
  // Both names are known message types, but this fixture registered no handlers, so each call logs
  // once and subscribes nothing.
  listener_.Subscribe("UpdateMessage");
  listener_.Unsubscribe("AgentStopMessage");
  EXPECT_EQ(2u, log_.Count("No message handler is registered for this type."));
}

// Removes the semaphore of a channel on another path than the fixture's when the test ends.
class SemaphoreOf {
 public:
  explicit SemaphoreOf(std::string path) : path_(std::move(path)) {}
  // Declared before the listener in its test, so it runs after the listener is gone.
  ~SemaphoreOf() { UpdateChannel::RemoveSemaphore(path_); }

 private:
  std::string path_;
};

TEST_F(MessageListenerTest, TriesToOpenTheChannelAgainUntilItCan) {
  const fs::path directory = dir_ / "restored";
  const std::string path = (directory / "update.dat").string();
  SemaphoreOf semaphore(path);
  MessageListener listener(path, kPoll, FastTiming());
  listener.RegisterHandler(kUpdateMessageType, inbox_.Handler());
  listener.Start();
  ASSERT_TRUE(WaitUntil([&] { return log_.Contains("Could not open the update channel: "); }));
  EXPECT_TRUE(log_.Contains("The directory for update channel does not exist: "));
  // Polled every 10 ms, the failure is logged twice in the limiter's window, not at every poll.
  ASSERT_TRUE(WaitUntil([&] { return log_.Count("Could not open the update channel: ") >= 2; }));

  fs::create_directory(directory);
  ASSERT_TRUE(WaitUntil([&] { return log_.Contains("Started listening to the update channel: "); }));
  // Still exactly two: the failures logged before the directory existed are all that the limiter
  // let through.
  EXPECT_EQ(2u, log_.Count("Could not open the update channel: "));
  UpdateChannel writer(FastTiming());
  writer.Open(path, UpdateChannel::kWrite | UpdateChannel::kBlocking);
  ASSERT_TRUE(writer.Write(Update("1.2.3.4")));
  ASSERT_TRUE(WaitUntil([&] { return inbox_.size() >= 1; }));
  listener.Stop();
  EXPECT_TRUE(log_.Contains("Update channel listener stopped successfully"));
}

// The file removed, or another put in its place: the listener makes or opens the file at the path again
// and receives what is written there.
TEST_F(MessageListenerTest, FollowsTheFileAtThePath) {
  listener_.RegisterHandler(kUpdateMessageType, inbox_.Handler([&](const std::shared_ptr<Message>& message) {
    owner_.Remove(*message);
  }));
  owner_.Open(path_, UpdateChannel::kRead | UpdateChannel::kWrite | UpdateChannel::kBlocking);
  listener_.Start();
  ASSERT_TRUE(WaitUntil([&] { return log_.Contains("Started listening to the update channel: "); }));

  // Waits for the listener to make the file again before writing to it.
  fs::remove(path_);
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(path_); }));
  Send(Update("1.2.3.4"));
  ASSERT_TRUE(WaitUntil([&] { return inbox_.size() >= 1; }));

  WriteFile(dir_ / "new", std::string("UpdateMessage|") + Update("1.2.3.5").Serialize() + '\0');
  // A rename puts another file at the path. The final wait shows the handler's removal through
  // owner_ emptied that new file.
  fs::rename(dir_ / "new", path_);
  ASSERT_TRUE(WaitUntil([&] { return inbox_.size() >= 2; }));
  EXPECT_EQ(Update("1.2.3.5").Serialize(), inbox_.at(1)->Serialize());
  ASSERT_TRUE(WaitUntil([&] { return fs::file_size(path_) == 0; }));
}

// A directory in the file's place for a while: the listener logs it and removes nothing, neither then nor
// from the file made afterwards; what is written there reaches its handler, and stays for its owner.
TEST_F(MessageListenerTest, ADirectoryInPlaceOfTheFileRemovesNothing) {
  listener_.RegisterHandler(kUpdateMessageType, inbox_.Handler());
  listener_.Start();
  ASSERT_TRUE(WaitUntil([&] { return log_.Contains("Started listening to the update channel: "); }));
  fs::remove(path_);
  fs::create_directory(path_);
  ASSERT_TRUE(WaitUntil([&] { return log_.Contains("The update channel cannot be opened: "); }));
  EXPECT_TRUE(fs::is_directory(path_));
  fs::remove(path_);

  Send(Update("1.2.3.4"));
  // Two deliveries, because this handler does not consume; the file still holds the one record
  // afterwards.
  ASSERT_TRUE(WaitUntil([&] { return inbox_.size() >= 2; }));
  EXPECT_EQ(std::string("UpdateMessage|") + Update("1.2.3.4").Serialize() + '\0', ReadFile(path_));
  EXPECT_FALSE(log_.Contains("Removing the message"));
}

// The records are not at fault when the channel's semaphore cannot be used (here a directory in place of
// its file): they stay, and are delivered once it can be used again.
TEST_F(MessageListenerTest, ASemaphoreThatCannotBeUsedRemovesNothing) {
  listener_.RegisterHandler(kUpdateMessageType, inbox_.Handler());
  listener_.Start();
  Send(Update("1.2.3.4"));
  ASSERT_TRUE(WaitUntil([&] { return inbox_.size() >= 1; }));
  const std::string record = ReadFile(path_);
  // Named semaphores live under /dev/shm as "sem." plus the name without its leading '/'. A
  // directory there keeps the semaphore from being opened.
  const std::string semaphore_file = "/dev/shm/sem." + semaphore_.substr(1);
  // The listener may make the semaphore again between the two steps.
  for (int attempt = 0; ::mkdir(semaphore_file.c_str(), 0700) != 0; ++attempt) {
    // Only EEXIST is expected: the semaphore still exists, so it is unlinked and mkdir is tried
    // again, at most 100 times.
    ASSERT_EQ(EEXIST, errno);
    ASSERT_LT(attempt, 100);
    ::sem_unlink(semaphore_.c_str());
  }
  // Removes the directory even when an ASSERT ends the test early, so the fixture's sem_unlink and
  // later runs are not blocked.
  struct Cleanup {
    std::string path;
    ~Cleanup() {
      boost::system::error_code ignored;
      fs::remove(path, ignored);
    }
  } cleanup{semaphore_file};
  // Two polls have failed (the limiter lets two lines through): the polls are made one after the other.
  ASSERT_TRUE(WaitUntil([&] { return log_.Count("Could not take the lock of the update channel: ") >= 2; }));
  const std::size_t delivered = inbox_.size();
  EXPECT_EQ(record, ReadFile(path_));
  fs::remove(semaphore_file);
  // Delivery resumes once the directory is gone. The record stays because this handler does not
  // consume it.
  ASSERT_TRUE(WaitUntil([&] { return inbox_.size() > delivered; }));
  EXPECT_EQ(record, ReadFile(path_));
  EXPECT_FALSE(log_.Contains("Removing the message"));
}

// Runs in a process of its own: writes one update record into the channel at `path`.
int WriteUpdateMain(const std::string& path) {
  // Exit codes are 0 when the record was written, 2 when Write refused it, and 1 when an exception
  // was thrown, whose text goes to stderr.
  try {
    UpdateChannel writer(FastTiming());
    writer.Open(path, UpdateChannel::kWrite | UpdateChannel::kBlocking);
    UpdateMessage message("9.8.7.6", "/var/lib/kelvane-agent/pkg.rpm", UpdateMessage::kRpm,
                          UpdateMessage::kCompleted);
    message.SetSender("updater");
    return writer.Write(message) ? 0 : 2;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}
// Registers the entry point at static initialization under the name SpawnChild uses below.
const bool kWriteUpdateRegistered = testing_util::RegisterChildMain("write-update", &WriteUpdateMain);

TEST_F(MessageListenerTest, ReceivesWhatAnotherProcessWrites) {
  listener_.RegisterHandler(kUpdateMessageType, inbox_.Handler());
  listener_.Start();
  // Waits until the listener has made the file, so the child writes into the channel being
  // listened to.
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(path_); }));
  // The listener thread runs: the writer is a new program, not a copy of this process.
  ASSERT_EQ(0, testing_util::WaitForExitCode(testing_util::SpawnChild("write-update", path_)));
  ASSERT_TRUE(WaitUntil([&] { return inbox_.size() >= 1; }));
  auto message = std::dynamic_pointer_cast<UpdateMessage>(inbox_.at(0));
  ASSERT_NE(nullptr, message);
  EXPECT_EQ("updater", message->GetSender());
  EXPECT_EQ(UpdateMessage::kRpm, message->GetPackageType());
  EXPECT_EQ(UpdateMessage::kCompleted, message->GetStatus());
}

}  // namespace
}  // namespace IPC
