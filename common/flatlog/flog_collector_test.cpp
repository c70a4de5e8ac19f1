// The one-directory file collector end to end: real files, inotify, the event assembler, the event queue
// and a SQLite store in a temporary directory; real logrotate for rotations.
#include "common/flatlog/flog_collector.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/filesystem.hpp>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <type_traits>

#include "common/core/config.h"
#include "common/core/event_stats.h"
#include "common/flatlog/copy_start.h"
#include "common/flatlog/file_bookmark.h"
#include "common/flatlog/flog_event.h"
#include "common/flatlog/flog_test_descriptors.h"
#include "common/flatlog/posix/monitor_test_util.h"
#include "common/storage/db_storage.h"
#include "common/storage/event_queue.h"
#include "common/utils/logger.h"
#include "common/utils/pause_gate.h"
#include "common/utils/testing/log_capture.h"
#include "common/utils/testing/temp_dir.h"

extern char** environ;

namespace {

// A fault for the seeks of the standard file streams (which go through lseek64): once armed for a file
// and a seek origin (and offset), the next such seek of that file runs an action right after it, on the
// seeking thread.
std::mutex seek_fault_mutex;
std::atomic<ino_t> seek_fault_inode{0};
std::atomic<int> seek_fault_whence{SEEK_END};
std::atomic<off64_t> seek_fault_offset{-1};  // -1: any
std::function<void()> seek_fault_action;     // guarded by seek_fault_mutex
std::atomic<int> seek_fault_runs{0};

}  // namespace

extern "C" off64_t lseek64(int fd, off64_t offset, int whence) noexcept {
  using Real = off64_t (*)(int, off64_t, int);
  static const Real real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "lseek64"));
  const off64_t result = real(fd, offset, whence);
  ino_t inode = seek_fault_inode.load();
  struct stat status;
  const off64_t at = seek_fault_offset.load();
  if (inode != 0 && whence == seek_fault_whence.load() && (at < 0 || at == offset) &&
      ::fstat(fd, &status) == 0 && status.st_ino == inode &&
      seek_fault_inode.compare_exchange_strong(inode, 0)) {
    std::function<void()> action;
    {
      std::lock_guard<std::mutex> lock(seek_fault_mutex);
      action.swap(seek_fault_action);
    }
    if (action) action();
    ++seek_fault_runs;
  }
  return result;
}

namespace {

namespace fs = boost::filesystem;
using testing_util::DebugLevel;
using testing_util::TempDir;

// The destination as a data controller would give it: the queue for events, the store for bookmarks.
class StoreSink : public EventCollector::EventSink {
 public:
  using AddEventsResult = decltype(std::declval<EventCollector::EventSink&>().AddEvents(
      std::declval<std::list<Event::Ptr>&>(), std::declval<const EventBookmarkKey&>(),
      std::declval<const EventBookmark&>()));

  StoreSink(DbStorage* store, EventQueue* queue, PauseGate* gate, EventStats* stats)
      : store_(store), queue_(queue), gate_(gate), stats_(stats) {}

  AddEventsResult AddEvents(std::list<Event::Ptr>& events, const EventBookmarkKey& key,
                            const EventBookmark& bookmark) override {
    return Store(*queue_, events, key, bookmark);
  }
  void StoreBookmark(const EventBookmarkKey& key, const EventBookmark& bookmark) override {
    store_->StoreBookmark(key, bookmark);
  }
  EventBookmarkValue GetBookmark(const EventBookmarkKey& key) const override {
    return store_->GetBookmark(key);
  }
  std::vector<EventBookmark> GetBookmarks(const UTF8String& collector,
                                          const UTF8String& section) const override {
    return store_->GetBookmarks(collector, section);
  }
  void RemoveBookmark(const EventBookmarkKey& key) override { store_->RemoveBookmark(key); }
  void RemoveBookmarks(const std::vector<EventBookmark>& bookmarks) override {
    store_->RemoveBookmarks(bookmarks);
  }
  PauseGate* GetPauseGate() override { return gate_; }
  EventStats* GetEventStats() override { return stats_; }
  bool IsEventAccepted(const Event::Ptr&) override { return true; }

 private:
  // The queue takes a vector; a refused batch (when the queue can refuse) stays with the caller.
  template <class Queue>
  static AddEventsResult Store(Queue& queue, std::list<Event::Ptr>& events, const EventBookmarkKey& key,
                               const EventBookmark& bookmark) {
    Event::List batch(events.begin(), events.end());
    if constexpr (std::is_void<decltype(queue.AddEvents(batch, key, bookmark))>::value) {
      queue.AddEvents(batch, key, bookmark);
      events.clear();
      return AddEventsResult();
    } else {
      const bool stored = queue.AddEvents(batch, key, bookmark);
      if (stored) events.clear();
      return static_cast<AddEventsResult>(stored);
    }
  }

  DbStorage* store_;
  EventQueue* queue_;
  PauseGate* gate_;
  EventStats* stats_;
};

void AppendLines(const fs::path& path, const std::string& prefix, int first, int last) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  for (int i = first; i <= last; ++i) {
    const std::string line = prefix + std::to_string(i) + "\n";
    ASSERT_EQ(static_cast<ssize_t>(line.size()), ::write(fd, line.data(), line.size()));
  }
  ::close(fd);
}

// Lines prefix<first> to prefix<last> in one write.
void AppendAtOnce(const fs::path& path, const std::string& prefix, int first, int last) {
  std::string text;
  for (int i = first; i <= last; ++i) text += prefix + std::to_string(i) + "\n";
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(static_cast<ssize_t>(text.size()), ::write(fd, text.data(), text.size()));
  ::close(fd);
}

void RewriteLines(const fs::path& path, const std::string& prefix, int count) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ::close(fd);
  AppendLines(path, prefix, 1, count);
}

std::vector<std::string> Numbered(const std::string& prefix, int first, int last) {
  std::vector<std::string> lines;
  for (int i = first; i <= last; ++i) lines.push_back(prefix + std::to_string(i));
  return lines;
}

// Runs a program to its end; its exit status, or -1.
int RunProgram(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t pid;
  if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class FLogCollectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RegisterFLogEvent();
    logs_ = temp_ / "logs";
    fs::create_directories(logs_);
    OpenStore();
  }

  void TearDown() override {
    StopCollector();
    CloseStore();
  }

  void OpenStore() {
    store_ = std::make_shared<DbStorage>(temp_ / "norvane.db");
    store_->Init();
    stats_ = std::make_shared<EventStats>(60000, 5000);
    queue_ = std::make_unique<EventQueue>(store_, stats_, &gate_);
  }

  void CloseStore() {
    queue_.reset();
    store_.reset();
  }

  Config MakeConfig(const std::string& extra = std::string()) const {
    return Config("[filelog|app]\ndirectory=" + logs_.string() + "\ninclude=app.log*\n" + extra);
  }

  void StartCollector(const Config& config) {
    FLogCollector::Options options;
    options.session.copyTruncHold = hold_;
    options.session.retryFirst = retry_first_;
    collector_ = FLogCollectorFactory(options).Create();
    collector_->RemoveUnusedBookmarks(config, store_.get());
    collector_->ConfigureAndStart(
        config,
        [this](const std::wstring&) {
          return std::make_shared<StoreSink>(store_.get(), queue_.get(), &gate_, stats_.get());
        },
        queue_.get());
    ASSERT_TRUE(collector_->IsStarted());
  }

  void StopCollector() {
    if (!collector_) return;
    collector_->StopIfStarted();
    collector_.reset();
  }

  // Stops the collector and reopens the store: what a restart of the agent keeps.
  void Restart(const Config& config) {
    StopCollector();
    CloseStore();
    OpenStore();
    StartCollector(config);
  }

  std::vector<std::string> StoredTexts() const {
    Event::List events;
    store_->GetEvents(0, std::numeric_limits<std::size_t>::max(), events);
    std::vector<std::string> texts;
    for (const Event::Ptr& event : events) texts.push_back(event->GetText());
    return texts;
  }

  // Waits until at least count events are stored; the stored texts. The limit only guards against a hang.
  std::vector<std::string> WaitForStored(std::size_t count,
                                         std::chrono::seconds deadline = std::chrono::seconds(120)) const {
    const auto end = std::chrono::steady_clock::now() + deadline;
    std::vector<std::string> texts = StoredTexts();
    while (texts.size() < count && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      texts = StoredTexts();
    }
    return texts;
  }

  // Whether a stored event has this text within 60 seconds.
  bool WaitForText(const std::string& text) const {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (std::vector<std::string> texts = StoredTexts();
         std::find(texts.begin(), texts.end(), text) == texts.end(); texts = StoredTexts()) {
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

  std::vector<EventBookmark> FileBookmarks() const {
    std::vector<EventBookmark> files;
    for (const EventBookmark& b : store_->GetBookmarks("filelog", "app")) {
      if (b.sourceId != "SESSION") files.push_back(b);
    }
    return files;
  }

  TempDir temp_;
  fs::path logs_;
  std::shared_ptr<DbStorage> store_;
  std::shared_ptr<EventStats> stats_;
  PauseGate gate_;
  std::unique_ptr<EventQueue> queue_;
  EventCollector::Ptr collector_;
  std::chrono::milliseconds hold_{400};
  std::chrono::milliseconds retry_first_{50};
};

TEST_F(FLogCollectorTest, AppendedLinesBecomeStoredEventsWithTheirBookmark) {
  const fs::path log = logs_ / "app.log";
  AppendLines(log, "before start ", 1, 3);  // a file new to the channel is followed from its end
  StartCollector(MakeConfig());
  AppendLines(log, "line ", 1, 50);
  EXPECT_EQ(Numbered("line ", 1, 50), WaitForStored(50));

  Event::List events;
  store_->GetEvents(0, 1 << 20, events);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(FLogEvent::kTypeId, events.front()->GetTypeId());
  EXPECT_EQ(Value(log.string()), events.front()->GetAttribute(kFieldFilePath).content);

  StopCollector();
  const std::vector<EventBookmark> bookmarks = FileBookmarks();
  ASSERT_EQ(1u, bookmarks.size());
  EXPECT_EQ(fs::file_size(log), ParseHexField(bookmarks[0].sourceId, 34, 16));
}

TEST_F(FLogCollectorTest, RestartResumesExactlyWhereReadingStopped) {
  const fs::path log = logs_ / "app.log";
  RewriteLines(log, "line ", 0);
  const Config config = MakeConfig();
  StartCollector(config);
  AppendLines(log, "line ", 1, 10);
  ASSERT_EQ(10u, WaitForStored(10).size());
  StopCollector();
  AppendLines(log, "line ", 11, 25);  // written while the agent is down
  Restart(config);
  AppendLines(log, "line ", 26, 30);
  EXPECT_EQ(Numbered("line ", 1, 30), WaitForStored(30));
  StopCollector();
  EXPECT_EQ(Numbered("line ", 1, 30), StoredTexts());
}

TEST_F(FLogCollectorTest, FileTruncatedWhileStoppedIsReadFromItsStart) {
  struct {
    const char* name;
    int rewritten;  // lines written after the truncation: fewer or more bytes than were read
  } cases[] = {{"shorter", 3}, {"longer", 40}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path log = logs_ / "app.log";
    RewriteLines(log, "old ", 0);
    const Config config = MakeConfig();
    StartCollector(config);
    AppendLines(log, "old ", 1, 10);
    ASSERT_EQ(10u, WaitForStored(10).size());
    StopCollector();
    RewriteLines(log, "new ", c.rewritten);
    Restart(config);
    std::vector<std::string> expected = Numbered("old ", 1, 10);
    for (const std::string& line : Numbered("new ", 1, c.rewritten)) expected.push_back(line);
    EXPECT_EQ(expected, WaitForStored(expected.size()));
    StopCollector();
    EXPECT_EQ(expected, StoredTexts());
    CloseStore();
    fs::remove(temp_ / "norvane.db");
    OpenStore();
  }
}

TEST_F(FLogCollectorTest, ClosedGateStopsReadingUntilItOpens) {
  DebugLevel debug;
  testing_util::LogCapture log_capture;
  const fs::path log = logs_ / "app.log";
  RewriteLines(log, "line ", 0);
  StartCollector(MakeConfig());
  AppendLines(log, "line ", 1, 5);
  ASSERT_EQ(5u, WaitForStored(5).size());

  gate_.Pause();
  AppendLines(log, "line ", 6, 12);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!log_capture.Contains("Collection of new events from files is suspended.") &&
         std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(log_capture.Contains("Collection of new events from files is suspended."));
  EXPECT_EQ(5u, StoredTexts().size());
  gate_.Resume();
  EXPECT_EQ(Numbered("line ", 1, 12), WaitForStored(12));
  StopCollector();
  EXPECT_EQ(Numbered("line ", 1, 12), StoredTexts());
}

TEST_F(FLogCollectorTest, MissingDirectoryAndDisabledChannels) {
  testing_util::LogCapture log_capture;
  store_->StoreBookmark(EventBookmarkKey{"filelog", "gone", "SESSION"},
                        EventBookmark{"filelog", "gone", "SESSION", "[filelog|gone]"});
  const Config config("[filelog|app]\ndirectory=" + logs_.string() +
                      "/missing\n[filelog|off]\nenabled=no\ndirectory=" + logs_.string() + "\n");
  StartCollector(config);
  EXPECT_TRUE(
      log_capture.Contains("Failed to initialize channel [filelog|app] because of improper configuration. "
                           "Invalid path specification "
                           "in the 'directory' key."));
  EXPECT_TRUE(store_->GetBookmarks("filelog", "gone").empty());
}

// The numbers of the lines "line <n>" as ranges: "3-7 12".
std::string LineRanges(const std::vector<std::string>& lines) {
  std::string out;
  int first = -1, last = -1;
  const auto flush = [&] {
    if (first < 0) return;
    out += (out.empty() ? "" : " ") + std::to_string(first);
    if (last != first) out += "-" + std::to_string(last);
  };
  for (const std::string& line : lines) {
    const int number = std::stoi(line.substr(line.find(' ') + 1));
    if (number != last + 1) {
      flush();
      first = number;
    }
    last = number;
  }
  flush();
  return out;
}

// Rotations by logrotate, about every 0.45 s, while a writer appends numbered lines: every line is stored
// exactly once. The collector lags behind the writer, so that a rotation often finds lines unread, and
// notifications of one rotation are often handled after the next one has renamed the files again. A
// copy made by copytruncate is reported late when logrotate's sync of the copy outlasts the hold of new
// files, and not at all when the name was created again within that hold. The filter keeps the rotated
// files in view, or (create mode) lets them leave it. At the production hold of new files. A collector that
// waits for nothing may lag any number of rotations behind on a loaded machine: then logrotate keeps every
// rotated file, since a file it deletes before the collector found it is lost whatever the collector does.
struct RotationCase {
  const char* mode;
  const char* include;
  bool catch_up;  // whether a rotation waits until the collector has stored what was written before it
};

// The test names print the parameters: as text, the same in every build.
void PrintTo(const RotationCase& c, std::ostream* os) {
  *os << c.mode << ", include=" << c.include << (c.catch_up ? "" : ", lagging");
}

class FLogCollectorRotationTest : public FLogCollectorTest,
                                  public ::testing::WithParamInterface<RotationCase> {};

TEST_P(FLogCollectorRotationTest, NoLineLostOrDuplicated) {
  DebugLevel debug;
  testing_util::LogCapture log_capture;
  const fs::path log = logs_ / "app.log";
  RewriteLines(log, "line ", 0);
  constexpr int kRotations = 6;
  const int kept = GetParam().catch_up ? 3 : kRotations;
  const fs::path conf = temp_ / "logrotate.conf";
  testing_util::WriteFile(conf, "\"" + log.string() + "\" {\n  rotate " + std::to_string(kept) +
                                    "\n  missingok\n  nocompress\n  " + GetParam().mode + "\n}\n");
  const std::string state = (temp_ / "logrotate.state").string();
  StartCollector(
      Config("[filelog|app]\ndirectory=" + logs_.string() + "\ninclude=" + GetParam().include + "\n"));

  std::mutex mutex;  // no line is written while logrotate runs
  std::condition_variable written_changed;
  int written = 0;
  bool stop = false;
  std::thread writer([&] {
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(mutex);
        if (stop) return;
        AppendLines(log, "line ", written + 1, written + 1);
        ++written;
      }
      written_changed.notify_all();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  constexpr int kLinesBetween = 150;
  int failures = 0;
  // A rotation comes kLinesBetween lines after the previous one, and (catch_up) once the collector has
  // stored what was written before it was due; the lines written while it waits are often still unread
  // when it comes. Without, notifications of several rotations wait at once.
  int rotated_at = 0;
  for (int r = 1; r <= kRotations; ++r) {
    int due;
    {
      std::unique_lock<std::mutex> lock(mutex);
      written_changed.wait(lock, [&] { return written >= rotated_at + kLinesBetween; });
      due = written;
    }
    if (GetParam().catch_up) {
      ASSERT_GE(WaitForStored(static_cast<std::size_t>(due)).size(), static_cast<std::size_t>(due));
    }
    std::lock_guard<std::mutex> lock(mutex);
    rotated_at = written;
    if (RunProgram({"logrotate", "-f", "-s", state, conf.string()}) != 0) ++failures;
  }
  int total;
  {
    std::lock_guard<std::mutex> lock(mutex);
    stop = true;
    total = written;
  }
  writer.join();
  EXPECT_EQ(0, failures);
  EXPECT_TRUE(fs::exists(logs_ / "app.log.3"));

  WaitForStored(static_cast<std::size_t>(total));
  StopCollector();
  const std::vector<std::string> stored = StoredTexts();
  std::map<std::string, int> counts;
  for (const std::string& text : stored) ++counts[text];
  std::vector<std::string> lost, duplicated;
  for (const std::string& line : Numbered("line ", 1, total)) {
    if (counts[line] == 0) lost.push_back(line);
    if (counts[line] > 1) duplicated.push_back(line);
  }
  EXPECT_EQ(static_cast<std::size_t>(total), stored.size());
  EXPECT_TRUE(lost.empty()) << "lost: " << LineRanges(lost);
  EXPECT_TRUE(duplicated.empty()) << "duplicated: " << LineRanges(duplicated);
  if (::testing::Test::HasFailure()) {
    for (const auto& line : log_capture.Lines()) std::cerr << line.message << "\n";
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, FLogCollectorRotationTest,
                         ::testing::Values(RotationCase{"create", "app.log*", true},
                                           RotationCase{"create", "app.log", true},
                                           RotationCase{"copytruncate", "app.log*", true},
                                           RotationCase{"create", "app.log", false},
                                           RotationCase{"copytruncate", "app.log*", false}),
                         [](const ::testing::TestParamInfo<RotationCase>& info) {
                           return std::string(info.param.mode) +
                                  (std::string(info.param.include).back() == '*' ? "InView" : "OutOfView") +
                                  (info.param.catch_up ? "" : "Lagging");
                         });

// Lines "line 1" to "line <total>", each stored once, in any order.
void ExpectEachLineOnce(int total, const std::vector<std::string>& stored) {
  std::map<std::string, int> counts;
  for (const std::string& text : stored) ++counts[text];
  std::vector<std::string> lost, duplicated;
  for (const std::string& line : Numbered("line ", 1, total)) {
    if (counts[line] == 0) lost.push_back(line);
    if (counts[line] > 1) duplicated.push_back(line);
  }
  EXPECT_TRUE(lost.empty()) << "lost: " << LineRanges(lost);
  EXPECT_TRUE(duplicated.empty()) << "duplicated: " << LineRanges(duplicated);
  EXPECT_EQ(static_cast<std::size_t>(total), stored.size());
}

void WaitForLog(const testing_util::LogCapture& capture, const std::string& text) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!capture.Contains(text) && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(capture.Contains(text)) << text;
}

// Create-mode rotations with the rotated files out of the filter: a reader follows its file through every
// rename, also between two names outside the filter, and reads it to its end.
TEST_F(FLogCollectorTest, FileRenamedTwiceOutOfViewBeforeItIsReadIsReadToItsEnd) {
  DebugLevel debug;
  testing_util::LogCapture log_capture;
  const fs::path log = logs_ / "app.log";
  RewriteLines(log, "line ", 0);
  StartCollector(Config("[filelog|app]\ndirectory=" + logs_.string() + "\ninclude=*.log\n"));
  AppendLines(log, "line ", 1, 5);
  ASSERT_EQ(5u, WaitForStored(5).size());

  // The reader waits at the closed gate with lines 6-10 unread while two rotations rename its file twice.
  gate_.Pause();
  AppendLines(log, "line ", 6, 10);
  WaitForLog(log_capture, "Collection of new events from files is suspended.");
  fs::rename(log, logs_ / "app.log.1");
  AppendLines(log, "line ", 11, 15);
  fs::rename(logs_ / "app.log.1", logs_ / "app.log.2");
  fs::rename(log, logs_ / "app.log.1");
  AppendLines(log, "line ", 16, 20);
  // A writer that still holds a rotated file open.
  AppendLines(logs_ / "app.log.2", "line ", 21, 25);
  gate_.Resume();
  WaitForStored(25);
  // Files out of view are read until they have been quiet for a second.
  AppendLines(logs_ / "app.log.1", "line ", 26, 30);
  WaitForStored(30);
  StopCollector();
  ExpectEachLineOnce(30, StoredTexts());
}

// Moved out of the watched directory (logrotate's olddir) while its writer holds it open: what the writer
// appends through its descriptor is read, then the file is let go with its bookmark.
TEST_F(FLogCollectorTest, FileMovedOutOfTheDirectoryIsReadToItsEndThenLetGo) {
  const fs::path log = logs_ / "app.log";
  const fs::path old = temp_ / "old";
  fs::create_directories(old);
  RewriteLines(log, "", 0);
  StartCollector(Config("[filelog|app]\ndirectory=" + logs_.string() + "\ninclude=*.log\n"));
  const int fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_LE(0, fd);
  std::string lines;
  for (int i = 11; i <= 15; ++i) lines += "line " + std::to_string(i) + "\n";
  AppendLines(log, "line ", 1, 10);
  ASSERT_EQ(10u, WaitForStored(10).size());
  fs::rename(log, old / "app.log.1");
  const bool written = ::write(fd, lines.data(), lines.size()) == static_cast<ssize_t>(lines.size());
  ::close(fd);
  ASSERT_TRUE(written);
  AppendLines(log, "line ", 16, 20);
  WaitForStored(20);
  ExpectEachLineOnce(20, StoredTexts());
  // Once quiet, no descriptor on it, and only the bookmark of the new app.log.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while ((!flatlog_testing::OpenFilesIn(old).empty() || FileBookmarks().size() != 1) &&
         std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(flatlog_testing::OpenFilesIn(old).empty());
  EXPECT_EQ(1u, FileBookmarks().size());
}

// Deleted while its writer holds it open (at once, or renamed and then deleted as logrotate's rotate 0
// does): what the writer appends through its descriptor is read as long as it goes on growing, then the
// file is let go with its bookmark.
TEST_F(FLogCollectorTest, FileDeletedWhileWrittenIsReadOnUntilQuietThenLetGo) {
  StartCollector(Config("[filelog|app]\ndirectory=" + logs_.string() + "\ninclude=*.log*\n"));
  std::size_t delivered = 0;
  for (const bool renamed_first : {false, true}) {
    SCOPED_TRACE(renamed_first ? "renamed, then deleted" : "deleted");
    const std::string prefix = renamed_first ? "b " : "a ";
    const fs::path log = logs_ / (renamed_first ? "b.log" : "a.log");
    const int fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_LE(0, fd);
    const auto write = [&](int first, int last) {
      std::string lines;
      for (int i = first; i <= last; ++i) lines += prefix + std::to_string(i) + "\n";
      return ::write(fd, lines.data(), lines.size()) == static_cast<ssize_t>(lines.size());
    };
    ASSERT_TRUE(write(1, 10));
    delivered += 10;
    ASSERT_EQ(delivered, WaitForStored(delivered).size());
    if (renamed_first) {
      // As logrotate's rotate 0 does; the writer's new file takes the name.
      fs::rename(log, logs_ / "b.log.1");
      AppendLines(log, "new ", 1, 2);
      fs::remove(logs_ / "b.log.1");
      delivered += 2;
    } else {
      fs::remove(log);
    }
    ASSERT_TRUE(write(11, 15));
    delivered += 5;
    ASSERT_EQ(delivered, WaitForStored(delivered).size());
    // Written once the deletion was seen and the file read up to then.
    const bool written = write(16, 20);
    ::close(fd);
    ASSERT_TRUE(written);
    delivered += 5;
    EXPECT_EQ(delivered, WaitForStored(delivered).size());
  }
  std::vector<std::string> expected = Numbered("a ", 1, 20);
  for (const std::string& line : Numbered("b ", 1, 20)) expected.push_back(line);
  expected.insert(expected.end(), {"new 1", "new 2"});
  std::sort(expected.begin(), expected.end());
  std::vector<std::string> texts = StoredTexts();
  std::sort(texts.begin(), texts.end());
  EXPECT_EQ(expected, texts);
  // Once quiet, no descriptor on the deleted files, and no bookmark but that of the new b.log.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while ((flatlog_testing::OpenFilesIn(logs_).size() != 1 || FileBookmarks().size() != 1) &&
         std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(1u, flatlog_testing::OpenFilesIn(logs_).size());
  EXPECT_EQ(1u, FileBookmarks().size());
}

// Moved out of the watched directory while read and still followed when the agent stops: the next start
// reads it on from where its reading stopped, where it was last seen.
TEST_F(FLogCollectorTest, FileMovedOutOfViewIsReadOnAfterARestartWhereItWasLastSeen) {
  const fs::path log = logs_ / "app.log";
  const fs::path old = temp_ / "old";
  fs::create_directories(old);
  RewriteLines(log, "", 0);
  const Config config("[filelog|app]\ndirectory=" + logs_.string() + "\ninclude=*.log\n");
  StartCollector(config);
  const int fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_LE(0, fd);
  const auto write = [fd](int first, int last) {
    std::string lines;
    for (int i = first; i <= last; ++i) lines += "line " + std::to_string(i) + "\n";
    return ::write(fd, lines.data(), lines.size()) == static_cast<ssize_t>(lines.size());
  };
  ASSERT_TRUE(write(1, 10));
  ASSERT_EQ(10u, WaitForStored(10).size());
  fs::rename(log, old / "app.log.1");
  ASSERT_TRUE(write(11, 15));
  ASSERT_EQ(15u, WaitForStored(15).size());
  StopCollector();
  const bool written = write(16, 20);
  ::close(fd);
  ASSERT_TRUE(written);
  Restart(config);
  WaitForStored(20);
  ExpectEachLineOnce(20, StoredTexts());
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!flatlog_testing::OpenFilesIn(old).empty() && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(flatlog_testing::OpenFilesIn(old).empty());
}

// Under a descriptor limit that leaves the followed files fewer descriptors than files, idle readers are
// closed for the files that wait. A closed reader whose file is deleted, or renamed out of the directory,
// goes with its bookmark; one whose file was renamed within the directory, found at its old name, is
// found again by its file's identity and read on from where it was.
TEST_F(FLogCollectorTest, ClosedReadersGoWithTheirFileAndFindItRenamedInView) {
  // Under a limit of 128 the followed files hold at most 64 descriptors.
  flatlog_testing::LoweredDescriptorLimit limit(128);
  ASSERT_TRUE(limit.lowered());
  DebugLevel debug;
  testing_util::LogCapture log_capture;
  StartCollector(Config("[filelog|app]\ndirectory=" + logs_.string() + "\ninclude=*.log\n"));
  std::map<std::string, std::string> content;  // by canonical path
  const fs::path logs = fs::canonical(logs_);
  for (int n = 0; n < 70; ++n) {
    const std::string name = "f" + std::to_string(100 + n) + ".log";
    content[(logs / name).string()] = "file " + name + "\n";
    std::ofstream((logs / name).string(), std::ios::app) << content[(logs / name).string()];
  }
  // The six files that waited are read once six idle readers are closed.
  ASSERT_EQ(70u, WaitForStored(70).size());
  const std::set<std::string> open = flatlog_testing::OpenFilesIn(logs);
  std::vector<std::string> closed, kept;
  for (const auto& file : content) (open.count(file.first) != 0 ? kept : closed).push_back(file.first);
  ASSERT_LE(3u, closed.size());
  ASSERT_LE(2u, kept.size());
  const std::string deleted = closed[0], moved_out = closed[1], renamed = closed[2];
  const fs::path renamed_to = logs / "renamed.log";
  const auto bookmark_of = [&](const std::string& path) {
    const std::string& text = content[path];
    return FormatFileSourceId(0, Crc64(text.data(), text.size()), text.size());
  };
  const auto has_bookmark = [&](const std::string& path) {
    for (const EventBookmark& bookmark : FileBookmarks()) {
      if (bookmark.sourceId == bookmark_of(path)) return true;
    }
    return false;
  };
  ASSERT_TRUE(has_bookmark(deleted) && has_bookmark(moved_out) && has_bookmark(renamed));

  // Held at the closed gate by an open reader, the session finds the notifications of all that follows
  // queued in order: a followed file deleted (its descriptor goes free), the two closed files gone, and
  // the third written to and renamed, so that the write is noticed at its old name.
  gate_.Pause();
  std::ofstream(kept[0], std::ios::app) << "file held\n";
  WaitForLog(log_capture, "Collection of new events from files is suspended.");
  fs::remove(kept[1]);
  fs::remove(deleted);
  fs::create_directories(temp_ / "elsewhere");
  fs::rename(moved_out, temp_ / "elsewhere" / "out.log");
  std::ofstream(renamed, std::ios::app) << "file renamed later\n";
  fs::rename(renamed, renamed_to);
  gate_.Resume();

  const auto stored_once = [&](const std::string& text) {
    const std::vector<std::string> texts = StoredTexts();
    return std::count(texts.begin(), texts.end(), text) == 1;
  };
  EXPECT_TRUE(WaitForText("file renamed later"));
  EXPECT_TRUE(WaitForText("file held"));
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while ((has_bookmark(deleted) || has_bookmark(moved_out)) && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(has_bookmark(deleted));
  EXPECT_FALSE(has_bookmark(moved_out));
  // Read on where it was, not again from its start as a new file.
  EXPECT_TRUE(stored_once(content[renamed].substr(0, content[renamed].size() - 1)));
  EXPECT_TRUE(stored_once("file renamed later"));
  Event::List events;
  store_->GetEvents(0, std::numeric_limits<std::size_t>::max(), events);
  for (const Event::Ptr& event : events) {
    if (event->GetText() == "file renamed later") {
      EXPECT_EQ(renamed_to.string(), event->GetAttribute(kFieldFilePath).content.AsString());
    }
  }
}

// A file renamed out of the filter while the agent is stopped, or before it was read to its end, resumes
// from its bookmark after a restart.
TEST_F(FLogCollectorTest, FileOutOfViewWithUnreadLinesResumesAfterRestart) {
  DebugLevel debug;
  testing_util::LogCapture log_capture;
  const fs::path log = logs_ / "app.log";
  RewriteLines(log, "line ", 0);
  const Config config("[filelog|app]\ndirectory=" + logs_.string() + "\ninclude=*.log\n");
  StartCollector(config);
  AppendLines(log, "line ", 1, 5);
  ASSERT_EQ(5u, WaitForStored(5).size());
  gate_.Pause();
  AppendLines(log, "line ", 6, 10);
  WaitForLog(log_capture, "Collection of new events from files is suspended.");
  StopCollector();
  gate_.Resume();
  fs::rename(log, logs_ / "app.log.1");
  AppendLines(log, "line ", 11, 15);
  Restart(config);
  AppendLines(log, "line ", 16, 20);
  WaitForStored(20);
  AppendLines(log, "line ", 21, 21);
  WaitForStored(21);
  StopCollector();
  ExpectEachLineOnce(21, StoredTexts());
}

// A followed file replaced under its name (an edited copy renamed over it, or written after it was
// deleted) reads on where the reading of the file it replaced ended only when it holds what was read: a
// file shorter than that, or with other bytes before that position, is read from its start.
TEST_F(FLogCollectorTest, FileReplacedUnderItsNameReadsOnOnlyWhenItHoldsWhatWasRead) {
  StartCollector(Config("[filelog|app]\ndirectory=" + logs_.string() + "\ninclude=*.log\n"));
  struct Case {
    const char* what;
    int kept;      // the old lines the new file begins with
    bool changed;  // its last old line differs
    bool renamed;  // renamed over the old file, else written under the name after it was deleted
    bool resumes;  // only the new line is read
  } cases[] = {
      {"edited copy renamed over it", 10, false, true, true},
      {"edited copy written after its deletion", 10, false, false, true},
      {"shorter copy", 6, false, true, false},
      {"copy with another last line", 10, true, true, false},
  };
  std::vector<std::string> expected;
  int number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string prefix = "case " + std::to_string(++number) + " of the replaced files, line ";
    const fs::path log = logs_ / (std::to_string(number) + ".log");
    AppendLines(log, prefix, 1, 10);
    for (const std::string& line : Numbered(prefix, 1, 10)) expected.push_back(line);
    ASSERT_TRUE(WaitForText(prefix + "10"));

    std::vector<std::string> lines = Numbered(prefix, 1, c.kept);
    if (c.changed) lines.back() += " changed";
    lines.push_back(prefix + "new");
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    const fs::path target = c.renamed ? logs_ / (std::to_string(number) + ".new") : log;
    if (!c.renamed) fs::remove(log);
    monitor_test::Append(target, text);
    if (c.renamed) fs::rename(target, log);
    if (c.resumes) {
      expected.push_back(prefix + "new");
    } else {
      expected.insert(expected.end(), lines.begin(), lines.end());
    }
    ASSERT_TRUE(WaitForText(prefix + "new"));
  }
  StopCollector();
  EXPECT_EQ(expected, StoredTexts());
}

// copytruncate by hand: the copy, then the truncation.
void CopyAndTruncate(const fs::path& live, const fs::path& copy) {
  fs::copy_file(live, copy);
  fs::resize_file(live, 0);
}

// A file that begins with a compressor's signature is not read, whatever its name, and that is said once; a
// file whose first bytes are only the beginning of a signature waits for more, and its lines arrive whole.
TEST_F(FLogCollectorTest, ArchivesAreNotReadAndTextIsReadWhateverItsFirstBytes) {
  DebugLevel debug;
  testing_util::LogCapture log_capture;
  const fs::path archive = logs_ / "app.log.1";
  const auto append = [](const fs::path& path, const std::string& text) {
    std::ofstream(path.string(), std::ios::binary | std::ios::app) << text;
  };
  StartCollector(MakeConfig());
  // Created in this order, each is handled after the one before.
  append(archive, std::string("\x1F\x8B\x08\x00\x00\x00\x00\x00\x00\x03", 10) + "binary\nbytes\n");
  append(logs_ / "app.log.paren", "(");
  append(logs_ / "app.log.marker", "marker 1\n");
  ASSERT_EQ(1u, WaitForStored(1).size());
  append(archive, "more binary\n");
  append(logs_ / "app.log.paren", "line one)\n(line two)\n");
  append(logs_ / "app.log.marker", "marker 2\n");
  const std::vector<std::string> texts = WaitForStored(4);
  EXPECT_EQ((std::multiset<std::string>{"marker 1", "(line one)", "(line two)", "marker 2"}),
            std::multiset<std::string>(texts.begin(), texts.end()));
  EXPECT_EQ(1u, log_capture.Count("'" + archive.string() +
                                  "' begins with the signature of gzip and is not read as text."));
}

// Two copy-and-truncate rotations while the reader waits at the closed gate, so that their notifications are
// handled after the first copy was renamed and a second copy took its name: each copy is known by its
// content, whenever it is noticed and under whatever name.
TEST_F(FLogCollectorTest, CopiesNoticedLateAreKnownByTheirContent) {
  DebugLevel debug;
  testing_util::LogCapture log_capture;
  const fs::path log = logs_ / "app.log";
  RewriteLines(log, "line ", 0);
  StartCollector(MakeConfig());
  AppendLines(log, "line ", 1, 10);
  ASSERT_EQ(10u, WaitForStored(10).size());

  gate_.Pause();
  AppendLines(log, "line ", 11, 15);
  WaitForLog(log_capture, "Collection of new events from files is suspended.");
  CopyAndTruncate(log, logs_ / "app.log.1");
  AppendLines(log, "line ", 16, 20);
  fs::rename(logs_ / "app.log.1", logs_ / "app.log.2");
  CopyAndTruncate(log, logs_ / "app.log.1");
  AppendLines(log, "line ", 21, 25);
  gate_.Resume();
  WaitForStored(25);
  // Handled after everything the rotations left queued.
  AppendLines(log, "line ", 26, 26);
  WaitForStored(26);
  StopCollector();
  ExpectEachLineOnce(26, StoredTexts());
}

// A copy-and-truncate rotation whose copy is noticed while it is still being made, and while the reader of
// the live file goes on reading it: the copy's first part is what the reader had read, its rest what the
// reader reads meanwhile. Each line comes from one of the two files only, and what the live file lost by
// its truncation before it was read comes from the copy.
TEST_F(FLogCollectorTest, CopyNoticedWhileItIsMadeSharesNoLineWithTheLiveFile) {
  DebugLevel debug;
  testing_util::LogCapture log_capture;
  hold_ = std::chrono::hours(1);  // a new file is handed on by the modification of its live file only
  const fs::path log = logs_ / "app.log";
  const fs::path copy = logs_ / "app.log.1";
  const auto append_at_once = [](const fs::path& path, int first, int last) {
    std::string text;
    for (int i = first; i <= last; ++i) text += "line " + std::to_string(i) + "\n";
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(static_cast<ssize_t>(text.size()), ::write(fd, text.data(), text.size()));
    ::close(fd);
  };
  RewriteLines(log, "line ", 0);
  StartCollector(MakeConfig());
  append_at_once(log, 1, 20);
  ASSERT_EQ(20u, WaitForStored(20).size());

  // The copy has reached the reader's position when the writer adds lines 21-40, whose modification hands
  // the copy on: it is known as a copy before the reader reads on.
  fs::copy_file(log, copy);
  append_at_once(log, 21, 40);
  WaitForLog(log_capture, "'" + copy.string() + "' is a copy of '" + log.string() + "'");
  ASSERT_GE(WaitForStored(40).size(), 40u);
  // The copy is finished and the live file truncated: lines 21-40 were read from the live file already.
  append_at_once(copy, 21, 40);
  fs::resize_file(log, 0);
  append_at_once(log, 41, 45);
  // Handled after everything the rotation left queued.
  append_at_once(log, 46, 46);
  ASSERT_TRUE(WaitForText("line 46")) << "line 46 not stored";
  StopCollector();
  ExpectEachLineOnce(46, StoredTexts());
  if (::testing::Test::HasFailure()) {
    for (const auto& line : log_capture.Lines()) std::cerr << line.message << "\n";
  }
}

// The seek fault for the file at `path`, disarmed when it goes.
class SeekFault {
 public:
  SeekFault(const fs::path& path, int whence, std::function<void()> action, off64_t offset = -1) {
    struct stat status;
    EXPECT_EQ(0, ::stat(path.c_str(), &status));
    inode_ = status.st_ino;
    seek_fault_runs = 0;
    Arm(whence, std::move(action), offset);
  }
  ~SeekFault() {
    seek_fault_inode = 0;
    std::lock_guard<std::mutex> lock(seek_fault_mutex);
    seek_fault_action = nullptr;
  }
  SeekFault(const SeekFault&) = delete;
  SeekFault& operator=(const SeekFault&) = delete;

  // Arms it again (from an action too).
  void Arm(int whence, std::function<void()> action, off64_t offset = -1) {
    {
      std::lock_guard<std::mutex> lock(seek_fault_mutex);
      seek_fault_action = std::move(action);
    }
    seek_fault_whence = whence;
    seek_fault_offset = offset;
    seek_fault_inode = inode_;
  }

  // Whether the actions have run `count` times within 60 seconds, a bound against a hang only.
  bool WaitRuns(int count) const {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (seek_fault_runs < count && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return seek_fault_runs >= count;
  }

 private:
  ino_t inode_;
};

// A copy-and-truncate rotation that falls inside a pass: at its end, between the reader's look at where its
// file ends and its reading of the bytes before its position, by which it knows what it read; in a batch,
// between the reading of the batch's text and of those bytes; at its start, between the check that the file
// holds what was read and the reading of its first bytes. Those bytes must be what was read, not what the
// file holds since, and a file written again must not be read from the old position. The copy then starts
// where the reading ended, and the truncated file is read from its start: each line is stored once. The
// truncation shows by the file's first bytes, or, in a pass that began on an empty file, by the file's
// being shorter than the position.
TEST_F(FLogCollectorTest, CopyOfARotationDuringAPassStartsWhereTheReadingEnded) {
  struct {
    const char* name;
    bool from_empty;  // the pass begins on the empty file, and lines 1-20 come when its reading starts
    int written;      // lines in the truncated file before it is read again: none, or more bytes than read
    int rotate_at;    // the seek that the rotation follows: to the end, or (SEEK_SET) that of a batch,
    off64_t offset;   // or the one to the position (after lines 1-10) when the pass starts; -1: any
  } cases[] = {{"truncated", false, 0, SEEK_END, -1},
               {"written past the position", false, 40, SEEK_END, -1},
               {"from empty", true, 0, SEEK_END, -1},
               {"from empty, in a batch", true, 0, SEEK_SET, -1},
               {"at the start of a pass", false, 40, SEEK_SET, 71}};
  DebugLevel debug;
  const fs::path log = logs_ / "app.log";
  const fs::path copy = logs_ / "app.log.1";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing_util::LogCapture log_capture;
    RewriteLines(log, "line ", 0);
    StartCollector(MakeConfig());
    std::mutex mutex;  // no line is written while the rotation runs
    const auto rotate = [&] {
      std::lock_guard<std::mutex> lock(mutex);
      CopyAndTruncate(log, copy);
      if (c.written > 0) AppendAtOnce(log, "line ", 21, 20 + c.written);
    };
    if (c.from_empty) {
      SeekFault fault(log, SEEK_CUR, [&] {
        AppendAtOnce(log, "line ", 1, 20);
        fault.Arm(c.rotate_at, rotate);
      });
      fs::resize_file(log, 0);  // a modification of the empty file
      ASSERT_TRUE(fault.WaitRuns(2));
    } else {
      AppendLines(log, "line ", 1, 10);
      ASSERT_EQ(10u, WaitForStored(10).size());
      // In the pass that reads lines 11-20 (or, at its end, the one that read lines 1-10).
      SeekFault fault(log, c.rotate_at, rotate, c.offset);
      {
        std::lock_guard<std::mutex> lock(mutex);
        AppendLines(log, "line ", 11, 20);
      }
      ASSERT_TRUE(fault.WaitRuns(1));
    }
    const int total = 20 + c.written;
    AppendLines(log, "line ", total + 1, total + 5);
    WaitForLog(log_capture, "Creating a new 'Source' object for '" + copy.string() + "'.");
    // Handled after everything the rotation left queued.
    AppendLines(log, "line ", total + 6, total + 6);
    ASSERT_TRUE(WaitForText("line " + std::to_string(total + 6)));
    StopCollector();
    ExpectEachLineOnce(total + 6, StoredTexts());
    // A content read has a row of the truncated file (kept for its copy) and one of the copy, no more: a
    // position stored again is not inserted in a row of its own.
    std::multiset<std::string> rows;
    for (const EventBookmark& bookmark : FileBookmarks()) rows.insert(bookmark.sourceId);
    for (const std::string& row : rows) EXPECT_LE(rows.count(row), 2u) << row;
    if (::testing::Test::HasFailure()) {
      for (const auto& line : log_capture.Lines()) std::cerr << line.message << "\n";
      return;
    }
    CloseStore();
    fs::remove(temp_ / "norvane.db");
    OpenStore();
    fs::remove_all(logs_);
    fs::create_directories(logs_);
  }
}

// A followed file replaced by an edited copy of itself renamed over it, while the last pass over the
// replaced file is cut short (the destination's gate closes as it starts): the copy is read on from where
// the reading of the file it replaced ends, once it has ended, and not from its start.
TEST_F(FLogCollectorTest, EditedCopyWaitsUntilTheFileItReplacedIsReadToItsEnd) {
  DebugLevel debug;
  testing_util::LogCapture log_capture;
  const fs::path log = logs_ / "app.log";
  const fs::path edited = logs_ / "app.new";
  RewriteLines(log, "line ", 0);
  StartCollector(MakeConfig());
  AppendLines(log, "line ", 1, 20);
  ASSERT_EQ(20u, WaitForStored(20).size());
  std::string text;
  for (const std::string& line : Numbered("line ", 1, 21)) text += line + "\n";
  monitor_test::Append(edited, text);
  {
    SeekFault fault(log, SEEK_SET, [this] { gate_.Pause(); });
    fs::rename(edited, log);
    ASSERT_TRUE(fault.WaitRuns(1));
  }
  WaitForLog(log_capture, "Collection of new events from files is suspended.");
  gate_.Resume();
  ASSERT_TRUE(WaitForText("line 21"));
  // Handled after everything the replacement left queued.
  AppendLines(log, "line ", 22, 22);
  ASSERT_TRUE(WaitForText("line 22"));
  StopCollector();
  ExpectEachLineOnce(22, StoredTexts());
}

// A copy that the agent had not looked at when it stopped, of a file whose truncation its reader had found:
// after the restart the copy is read from where the reading of that content ended.
TEST_F(FLogCollectorTest, CopyFoundAtStartResumesWhereTheTruncatedFileWasRead) {
  const fs::path log = logs_ / "app.log";
  RewriteLines(log, "line ", 0);
  const Config config = MakeConfig();
  StartCollector(config);
  AppendLines(log, "line ", 1, 10);
  ASSERT_EQ(10u, WaitForStored(10).size());
  // Made under a name outside the filter, so that it comes into view only while the agent is stopped.
  CopyAndTruncate(log, logs_ / "copy.tmp");
  AppendLines(log, "line ", 11, 15);
  ASSERT_EQ(15u, WaitForStored(15).size());
  StopCollector();
  fs::rename(logs_ / "copy.tmp", logs_ / "app.log.1");
  AppendLines(logs_ / "app.log.1", "line ", 16, 20);  // written to the copy after it was made
  Restart(config);
  WaitForStored(20);
  AppendLines(log, "line ", 21, 21);
  ASSERT_TRUE(WaitForText("line 21")) << "line 21 not stored";
  StopCollector();
  ExpectEachLineOnce(21, StoredTexts());
}

// A copy made while the agent was stopped of a file that stays at its name (logrotate's copy): both hold what
// was read up to the file's stored row, whichever of them the start looks at first (the older first), and
// each keeps a row of its own for the next start. What was written while the agent was stopped is read once,
// from the copy or the file; what the copy alone holds past that row is read, and so is what the file alone
// holds past the copy's end.
TEST_F(FLogCollectorTest, CopyMadeWhileStoppedBesideItsFileResumesFromTheFilesRow) {
  const fs::path log = logs_ / "app.log";
  const fs::path copy = logs_ / "app.log.1";
  const Config config = MakeConfig();
  const struct {
    bool copy_first;
    int while_stopped;  // lines appended to the file before the copy was made
    int in_copy_only;   // lines appended to the copy alone
    int in_file_only;   // lines appended to the file after the copy was made
  } cases[] = {{false, 0, 0, 0}, {false, 0, 2, 0}, {true, 0, 2, 0}, {false, 3, 0, 0},
               {true, 3, 0, 0},  {false, 3, 0, 2}, {true, 3, 0, 2}, {true, 3, 2, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.copy_first ? "copy" : "file") + " looked at first, " +
                 std::to_string(c.while_stopped) + " lines written while stopped, " +
                 std::to_string(c.in_copy_only) + " in the copy alone, " + std::to_string(c.in_file_only) +
                 " in the file alone");
    const int read = 60;
    const int copied = read + c.while_stopped;
    const int last = copied + c.in_copy_only + c.in_file_only;
    RewriteLines(log, "line ", 0);
    StartCollector(config);
    AppendLines(log, "line ", 1, read);
    ASSERT_EQ(static_cast<std::size_t>(read), WaitForStored(read).size());
    StopCollector();
    AppendLines(log, "line ", read + 1, copied);
    fs::copy_file(log, copy);
    AppendLines(copy, "line ", copied + 1, copied + c.in_copy_only);
    AppendLines(log, "line ", copied + c.in_copy_only + 1, last);
    const std::time_t now = std::time(nullptr);
    fs::last_write_time(c.copy_first ? copy : log, now - 10);
    fs::last_write_time(c.copy_first ? log : copy, now);
    Restart(config);
    AppendLines(log, "line ", last + 1, last + 1);
    for (int i = read + 1; i <= last + 1; ++i) ASSERT_TRUE(WaitForText("line " + std::to_string(i)));
    // The next start finds each file by its own row.
    Restart(config);
    AppendLines(log, "line ", last + 2, last + 2);
    ASSERT_TRUE(WaitForText("line " + std::to_string(last + 2)));
    StopCollector();
    ExpectEachLineOnce(last + 2, StoredTexts());
    CloseStore();
    fs::remove(temp_ / "norvane.db");
    OpenStore();
    fs::remove_all(logs_);
    fs::create_directories(logs_);
  }
}

// A copy made while the agent runs of a file that stays at its name (logrotate's copy) holds only what was
// read: placed at its end without being read, it keeps a row of its own, and a restart does not read it
// again.
TEST_F(FLogCollectorTest, CopyPlacedAtItsEndIsNotReadAgainAfterARestart) {
  DebugLevel debug;
  testing_util::LogCapture log_capture;
  const fs::path log = logs_ / "app.log";
  const fs::path copy = logs_ / "app.log.1";
  const Config config = MakeConfig();
  RewriteLines(log, "line ", 0);
  StartCollector(config);
  AppendLines(log, "line ", 1, 60);
  ASSERT_EQ(60u, WaitForStored(60).size());
  fs::copy_file(log, copy);
  WaitForLog(log_capture,
             "'" + copy.string() + "' is a copy of '" + log.string() + "'. Reading it from byte ");
  AppendLines(log, "line ", 61, 70);
  ASSERT_EQ(70u, WaitForStored(70).size());
  Restart(config);
  AppendLines(log, "line ", 71, 71);
  ASSERT_TRUE(WaitForText("line 71"));
  StopCollector();
  ExpectEachLineOnce(71, StoredTexts());
}

// A copy-and-truncate rotation whose copy ends before the reader's position in the truncated file: the
// reader read lines written between the copy and the truncation, which only the live file held. Everything
// the copy holds was read, whether it comes into view after the truncation was found or before (taken for a
// copy still being made until then): it is not read, now or after a restart.
TEST_F(FLogCollectorTest, CopyEndingBeforeTheReadingOfItsContentEndedIsNotReadAgain) {
  DebugLevel debug;
  const fs::path log = logs_ / "app.log";
  const fs::path made = logs_ / "copy.tmp";  // outside the filter
  const fs::path copy = logs_ / "app.log.1";
  const Config config = MakeConfig();
  for (const bool before_truncation : {false, true}) {
    SCOPED_TRACE(before_truncation ? "in view before the truncation" : "in view after the truncation");
    testing_util::LogCapture log_capture;
    RewriteLines(log, "line ", 0);
    StartCollector(config);
    AppendLines(log, "line ", 1, 60);
    ASSERT_EQ(60u, WaitForStored(60).size());
    fs::copy_file(log, made);
    AppendLines(log, "line ", 61, 70);  // lost by the truncation, read before it
    ASSERT_EQ(70u, WaitForStored(70).size());
    if (before_truncation) {
      fs::rename(made, copy);
      WaitForLog(log_capture, "'" + copy.string() + "' is a copy of a followed file still being made.");
    }
    fs::resize_file(log, 0);
    AppendLines(log, "line ", 71, 75);
    ASSERT_EQ(75u, WaitForStored(75).size());
    if (!before_truncation) fs::rename(made, copy);
    // The copy's reader keeps a row at the copy's end, which the copy matches after the restart.
    const std::string end = FormatFileSourceId(0, 0, fs::file_size(copy)).substr(34);
    const auto row_at_end = [&] {
      for (const EventBookmark& row : FileBookmarks()) {
        if (row.sourceId.size() == kFileSourceIdSize && row.sourceId.substr(34) == end) return true;
      }
      return false;
    };
    for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
         !row_at_end() && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(row_at_end());
    Restart(config);
    // Handled after everything the restart left queued.
    AppendLines(log, "line ", 76, 76);
    ASSERT_TRUE(WaitForText("line 76"));
    StopCollector();
    ExpectEachLineOnce(76, StoredTexts());
    if (::testing::Test::HasFailure()) {
      for (const auto& line : log_capture.Lines()) std::cerr << line.message << "\n";
      return;
    }
    CloseStore();
    fs::remove(temp_ / "norvane.db");
    OpenStore();
    fs::remove_all(logs_);
    fs::create_directories(logs_);
  }
}

// A copy-and-truncate rotation whose copy ends before where the reader's reading of its content ended,
// looked at when the reader has found the file truncated and read nothing since: the reader, at the start
// of the new content, holds no content a copy could be matched with at byte 0. All the copy holds was read.
TEST_F(FLogCollectorTest, CopyLookedAtRightAfterTheTruncationWasFoundIsNotReadFromItsStart) {
  DebugLevel debug;
  testing_util::LogCapture log_capture;
  const fs::path log = logs_ / "app.log";
  const fs::path made = logs_ / "copy.tmp";  // outside the filter
  const fs::path copy = logs_ / "app.log.1";
  RewriteLines(log, "line ", 0);
  StartCollector(MakeConfig());
  AppendLines(log, "line ", 1, 60);
  ASSERT_EQ(60u, WaitForStored(60).size());
  fs::copy_file(log, made);
  AppendLines(log, "line ", 61, 70);  // lost by the truncation, read before it
  ASSERT_EQ(70u, WaitForStored(70).size());
  const std::uintmax_t read = fs::file_size(log);
  fs::resize_file(log, 0);
  WaitForLog(log_capture,
             "The content of '" + log.string() + "' before byte " + std::to_string(read) + " has changed.");
  fs::rename(made, copy);
  WaitForLog(log_capture, "Creating a new 'Source' object for '" + copy.string() + "'.");
  AppendLines(log, "line ", 71, 75);
  ASSERT_TRUE(WaitForText("line 75"));
  StopCollector();
  ExpectEachLineOnce(75, StoredTexts());
  if (::testing::Test::HasFailure()) {
    for (const auto& line : log_capture.Lines()) std::cerr << line.message << "\n";
  }
}

// A copy-and-truncate rotation whose copy the channel looks at only after its reader has found the followed
// file truncated again and again (an agent far behind its notifications, a copy waiting to be looked at
// again), as many times as the reader keeps contents in mind: the copy is still known as a copy of what was
// read, not read from its start, and the lines that only it holds arrive.
TEST_F(FLogCollectorTest, CopyLookedAtAfterManyTruncationsIsReadOnlyPastWhatWasRead) {
  DebugLevel debug;
  testing_util::LogCapture log_capture;
  const fs::path log = logs_ / "app.log";
  const fs::path made = logs_ / "copy.tmp";  // outside the filter
  const fs::path copy = logs_ / "app.log.1";
  RewriteLines(log, "line ", 0);
  StartCollector(MakeConfig());
  AppendLines(log, "line ", 1, 10);
  ASSERT_EQ(10u, WaitForStored(10).size());
  // Lines 11-12 were written before the copy and lost by the truncation before they were read.
  fs::copy_file(log, made);
  AppendAtOnce(made, "line ", 11, 12);
  int next = 13;
  for (std::size_t truncation = 0; truncation < kCopiedContentsKept; ++truncation) {
    fs::resize_file(log, 0);
    AppendAtOnce(log, "line ", next, next + 4);
    next += 5;
    ASSERT_TRUE(WaitForText("line " + std::to_string(next - 1)));
  }
  fs::rename(made, copy);
  WaitForLog(log_capture, "Creating a new 'Source' object for '" + copy.string() + "'.");
  // Handled after everything the rename left queued.
  AppendLines(log, "line ", next, next);
  ASSERT_TRUE(WaitForText("line " + std::to_string(next)));
  ASSERT_TRUE(WaitForText("line 12"));
  StopCollector();
  ExpectEachLineOnce(next, StoredTexts());
  if (::testing::Test::HasFailure()) {
    for (const auto& line : log_capture.Lines()) std::cerr << line.message << "\n";
  }
}

// A copy-and-truncate copy noticed while it is too short to tell (it ends before the reader's position in
// the followed file) is looked at again whenever it changes while it is made. Its rest is written before a
// look or within one (logrotate on another core while the collector's thread waits for its turn): right
// after the look first measured the copy, or right after the look compared the copy with what was read,
// before whatever the look does next opens it again; it ends past the reader's position (lines the reader
// has not read yet) or short of it (lines the reader read past the copy's end); the followed file is
// truncated in the same look, after it, or before it and found so by its reader first. Each line is stored
// once: no copy is read from its start. A new file that only begins like the followed file is read whole.
TEST_F(FLogCollectorTest, CopyLookedAtWhileItGrowsSharesNoLineWithTheLiveFile) {
  enum Growth { kBeforeLook, kWithinLook, kAfterCompare, kTruncationFoundFirst };
  const struct {
    const char* name;
    Growth growth;
    int copied;              // lines of the finished copy; the reader has read 60
    bool truncated_in_look;  // before the look ends (right after the copy was finished), else after it
    bool new_file;           // its first two lines are the followed file's, its other lines its own
  } cases[] = {
      {"grown past the reading within a look, truncated after it", kWithinLook, 62, false, false},
      {"grown past the reading and truncated within a look", kWithinLook, 62, true, false},
      {"grown past the reading right after a look compared it, truncated after it", kAfterCompare, 62, false,
       false},
      {"grown past the reading and truncated right after a look compared it", kAfterCompare, 62, true, false},
      {"grown short of the reading within a look, truncated after it", kWithinLook, 58, false, false},
      {"grown short of the reading and truncated within a look", kWithinLook, 58, true, false},
      {"grown past the reading before a look, truncated after it", kBeforeLook, 62, false, false},
      {"grown past the reading and truncated before a look", kBeforeLook, 62, true, false},
      {"grown past the reading, truncation found before a look", kTruncationFoundFirst, 62, true, false},
      {"grown short of the reading, truncation found before a look", kTruncationFoundFirst, 58, true, false},
      {"a new file grown past the reading within a look", kWithinLook, 80, false, true},
  };
  constexpr int kRead = 60;
  DebugLevel debug;
  hold_ = std::chrono::hours(1);         // a new file is handed on by the modification of its live file only
  retry_first_ = std::chrono::hours(1);  // a copy put off is looked at again only when it changes
  const fs::path log = logs_ / "app.log";
  const fs::path copy = logs_ / "app.log.1";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing_util::LogCapture log_capture;
    const std::string prefix = c.new_file ? "other " : "line ";
    const int unread = c.new_file ? kRead : std::max(c.copied, kRead);  // the followed file's last line
    const int total = unread + 4;
    RewriteLines(log, "line ", 0);
    StartCollector(MakeConfig());
    AppendAtOnce(log, "line ", 1, 40);
    ASSERT_EQ(40u, WaitForStored(40).size());
    // Made as far as its first lines when the writer's next lines hand it on; for a look that compares it
    // up to the bytes before the reader's position, as far as the reader's first bytes of the file.
    int made = c.new_file ? 1 : 5;
    if (c.growth == kAfterCompare) {
      made = 0;
      for (std::size_t size = 0; size < kCrcDataSize;) {
        size += ("line " + std::to_string(++made) + "\n").size();
      }
    }
    AppendAtOnce(copy, "line ", 1, made);
    AppendAtOnce(log, "line ", 41, kRead);
    WaitForLog(log_capture, "'" + copy.string() + "' is a copy of a followed file still being made.");
    ASSERT_EQ(static_cast<std::size_t>(kRead), WaitForStored(kRead).size());

    const auto finish_copy = [&] {
      if (unread > kRead) AppendAtOnce(log, "line ", kRead + 1, unread);
      AppendAtOnce(copy, prefix, made + 2, c.copied);
    };
    const auto truncate = [&] {
      fs::resize_file(log, 0);
      AppendAtOnce(log, "line ", unread + 1, unread + 3);
    };
    // The looks at the copy that came to an end: taken for a copy, put off, or taken for another file.
    const auto looks = [&] {
      return log_capture.Count("'" + copy.string() + "' is ") +
             log_capture.Count("'" + copy.string() + "' holds only");
    };
    const std::size_t before = looks();
    if (c.growth == kTruncationFoundFirst) {
      // The reader's pass waits at the closed gate while the copy is finished and the file truncated.
      gate_.Pause();
      if (unread > kRead) AppendAtOnce(log, "line ", kRead + 1, unread);
      fs::resize_file(log, 0);
      WaitForLog(log_capture, "Collection of new events from files is suspended.");
      AppendAtOnce(copy, "line ", made + 1, c.copied);
      AppendAtOnce(log, "line ", unread + 1, unread + 3);
      gate_.Resume();
    } else {
      const auto grow = [&] {
        finish_copy();
        if (c.truncated_in_look) truncate();
      };
      // Before a look compares the copy with what was read: when the copy is opened for it. Within the
      // look: when the look first measures the copy, or, once the compare has sought the bytes before the
      // reader's position (the last it reads), when the copy is opened next, whatever the look measures
      // then.
      const bool after_compare = c.growth == kAfterCompare;
      const std::uint64_t read = fs::file_size(log);
      SeekFault fault(
          copy, c.growth == kWithinLook ? SEEK_END : SEEK_SET,
          [&] {
            if (after_compare) {
              fault.Arm(SEEK_SET, grow, 0);
            } else {
              grow();
            }
          },
          after_compare ? static_cast<off64_t>(read - std::min<std::uint64_t>(kCrcDataSize, read)) : -1);
      AppendAtOnce(copy, "line ", made + 1, made + 1);
      ASSERT_TRUE(fault.WaitRuns(after_compare ? 2 : 1));
    }
    for (const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         looks() == before && std::chrono::steady_clock::now() < end;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_LT(before, looks());
    if (!c.truncated_in_look) {
      // Once the reader has read what the followed file holds past what the copy was compared with.
      ASSERT_LE(static_cast<std::size_t>(unread), WaitForStored(unread).size());
      truncate();
    }
    // The next rotation's rename looks at a copy put off once more.
    fs::rename(copy, logs_ / "app.log.2");
    std::vector<std::string> expected = Numbered("line ", 1, total);
    if (c.new_file) {
      expected.insert(expected.end(), {"line 1", "line 2"});
      for (const std::string& line : Numbered(prefix, made + 2, c.copied)) expected.push_back(line);
    }
    // The last line once the others are stored, so that the stop cuts no reading short.
    WaitForStored(expected.size() - 1);
    AppendLines(log, "line ", total, total);
    ASSERT_TRUE(WaitForText("line " + std::to_string(total)));
    StopCollector();
    if (c.new_file) {
      std::sort(expected.begin(), expected.end());
      std::vector<std::string> stored = StoredTexts();
      std::sort(stored.begin(), stored.end());
      EXPECT_EQ(expected, stored);
    } else {
      ExpectEachLineOnce(total, StoredTexts());
    }
    if (::testing::Test::HasFailure()) {
      for (const auto& line : log_capture.Lines()) std::cerr << line.message << "\n";
      return;
    }
    CloseStore();
    fs::remove(temp_ / "norvane.db");
    OpenStore();
    fs::remove_all(logs_);
    fs::create_directories(logs_);
  }
}

// A copy under a name that only extends the followed file's (app.log2, not a rotated name like app.log.1)
// is another file: read whole from byte 0, though its content is what was read from the followed file.
TEST_F(FLogCollectorTest, CopyUnderALongerNameThatIsNoRotatedNameIsReadWhole) {
  const fs::path log = logs_ / "app.log";
  RewriteLines(log, "line ", 0);
  StartCollector(MakeConfig());
  AppendLines(log, "line ", 1, 20);
  ASSERT_EQ(20u, WaitForStored(20).size());
  fs::copy_file(log, logs_ / "app.log2");
  // Written after the copy: once it is stored, whatever the copy was taken for has been read.
  AppendLines(logs_ / "app.log2", "after ", 1, 1);
  ASSERT_TRUE(WaitForText("after 1"));
  StopCollector();
  std::vector<std::string> expected = Numbered("line ", 1, 20);
  for (const std::string& line : Numbered("line ", 1, 20)) expected.push_back(line);
  expected.push_back("after 1");
  EXPECT_EQ(expected, StoredTexts());
}

// Lines written in two write() calls 20 ms apart arrive whole: the reader waits for the rest of a line cut
// between two writes (200 ms, production), though not after a line end. A line whose halves the test could
// not write within 150 ms of each other proves nothing, and the round is played again with another file.
TEST_F(FLogCollectorTest, LinesWrittenInTwoPartsArriveWhole) {
  for (int round = 0; round < 3; ++round) RewriteLines(logs_ / ("a" + std::to_string(round) + ".log"), "", 0);
  StartCollector(Config("[filelog|app]\ndirectory=" + logs_.string() + "\ninclude=*.log\n"));
  bool conclusive = false;
  std::vector<std::string> expected;
  for (int round = 0; round < 3 && !conclusive; ++round) {
    const fs::path log = logs_ / ("a" + std::to_string(round) + ".log");
    const int fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_LE(0, fd);
    conclusive = true;
    expected.clear();
    for (int seq = 0; seq < 3; ++seq) {
      const std::string first = "round " + std::to_string(round) + " line " + std::to_string(seq) + " first ";
      const std::string second = "second\n";
      const auto began = std::chrono::steady_clock::now();
      ASSERT_EQ(static_cast<ssize_t>(first.size()), ::write(fd, first.data(), first.size()));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      ASSERT_EQ(static_cast<ssize_t>(second.size()), ::write(fd, second.data(), second.size()));
      if (std::chrono::steady_clock::now() - began >= std::chrono::milliseconds(150)) conclusive = false;
      expected.push_back(first + "second");
      std::this_thread::sleep_for(std::chrono::milliseconds(400));
    }
    ::close(fd);
    ASSERT_TRUE(WaitForText(expected.back()) || !conclusive);
  }
  ASSERT_TRUE(conclusive);
  std::vector<std::string> texts = StoredTexts();
  const std::string round = expected.front().substr(0, expected.front().find(" line"));
  texts.erase(
      std::remove_if(texts.begin(), texts.end(),
                     [&](const std::string& text) { return text.compare(0, round.size(), round) != 0; }),
      texts.end());
  EXPECT_EQ(expected, texts);
}

// Many one-line files appear at once: each is held back as a possible rotated copy for the production hold
// (400 ms), the holds side by side, and a file read to a line end is not waited on for more. One after
// another, at 200 ms a file, they took 40 s at the least, however fast the machine; together they take
// well under a second, and a loaded machine is given 30 s.
TEST_F(FLogCollectorTest, ManyNewFilesAtOnceAreTakenInTogether) {
  constexpr int kFiles = 200;
  StartCollector(Config("[filelog|app]\ndirectory=" + logs_.string() + "\ninclude=*.log\n"));
  const fs::path staging = temp_ / "staging";
  fs::create_directories(staging);
  for (int i = 1; i <= kFiles; ++i) AppendLines(staging / ("f" + std::to_string(i) + ".log"), "line ", i, i);
  const auto start = std::chrono::steady_clock::now();
  for (int i = 1; i <= kFiles; ++i) {
    const std::string name = "f" + std::to_string(i) + ".log";
    fs::rename(staging / name, logs_ / name);
  }
  WaitForStored(kFiles);
  const auto taken = std::chrono::steady_clock::now() - start;
  StopCollector();
  ExpectEachLineOnce(kFiles, StoredTexts());
  EXPECT_LT(taken, std::chrono::seconds(30))
      << std::chrono::duration_cast<std::chrono::milliseconds>(taken).count() << " ms";
}

// A file renamed out of the filter right after it appeared, before its creation was handled (the
// copy-and-truncate stage holds it back), is found under its new name and read from its start.
TEST_F(FLogCollectorTest, FileRenamedOutOfViewRightAfterItAppearedIsRead) {
  StartCollector(Config("[filelog|app]\ndirectory=" + logs_.string() + "\ninclude=*.log\n"));
  const fs::path log = logs_ / "app.log";
  AppendLines(log, "line ", 1, 20);
  fs::rename(log, logs_ / "app.log.1");
  WaitForStored(20);
  StopCollector();
  ExpectEachLineOnce(20, StoredTexts());
}

// The inotify descriptors of the process.
std::vector<int> InotifyDescriptors() {
  std::vector<int> fds;
  for (const auto& fd_target : flatlog_testing::DescriptorTargets()) {
    if (fd_target.second.find("inotify") != std::string::npos) fds.push_back(fd_target.first);
  }
  return fds;
}

// Holds the monitor once it has taken in everything the kernel reported so far: held in its wait with
// nothing left to read, it has handed every change on. False when it never got there.
bool HoldCaughtUp(monitor_test::MonitorPause& pause, const std::vector<int>& fds) {
  for (int tries = 0; tries < 1000; ++tries) {
    if (pause.Hold(std::chrono::milliseconds(60000)) == 0) return false;
    bool unread = false;
    for (const int fd : fds) {
      pollfd ready{fd, POLLIN, 0};
      if (::poll(&ready, 1, 0) > 0) unread = true;
    }
    if (!unread) return true;
    pause.Release();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// logrotate's `create` while the writer makes the name again in the middle of the rotation: the writer's
// file goes to a backup, and logrotate creates the name once more. The monitor reports that creation while
// the new file still has the name, then falls behind: by the time it looks at the next two rotations, their
// renames of the name report later files. The new file is known by its creation, and read to its end.
TEST_F(FLogCollectorTest, FileCreatedWhereTheWritersFileJustWasIsReadAfterLaterRotations) {
  // Held files are handed on by their renames here, whatever the machine's pace.
  hold_ = std::chrono::milliseconds(60000);
  const fs::path log = logs_ / "app.log";
  RewriteLines(log, "", 0);
  StartCollector(Config("[filelog|app]\ndirectory=" + logs_.string() + "\ninclude=*.log\n"));
  AppendLines(log, "line ", 1, 10);
  ASSERT_EQ(10u, WaitForStored(10).size());
  const std::vector<int> inotify = InotifyDescriptors();
  ASSERT_FALSE(inotify.empty());
  const std::string name = log.string(), first = (logs_ / "app.log.1").string(),
                    second = (logs_ / "app.log.2").string(), third = (logs_ / "app.log.3").string();
  std::string lines;
  for (int i = 21; i <= 30; ++i) lines += "line " + std::to_string(i) + "\n";
  monitor_test::MonitorPause pause;

  fs::rename(log, first);
  AppendLines(log, "line ", 11, 20);  // the writer, before logrotate creates the name
  ASSERT_TRUE(HoldCaughtUp(pause, inotify));
  pause.Release();
  fs::rename(log, logs_ / "app.log-backup");
  const int created = ::open(name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  ASSERT_LE(0, created);
  ASSERT_TRUE(HoldCaughtUp(pause, inotify));
  // Behind the monitor's back: two rotations, and the writer writes on into the file it holds.
  const auto create = [](const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    return fd >= 0 && ::close(fd) == 0;
  };
  const bool rotated =
      ::rename(first.c_str(), second.c_str()) == 0 && ::rename(name.c_str(), first.c_str()) == 0 &&
      create(name) && ::rename(second.c_str(), third.c_str()) == 0 &&
      ::rename(first.c_str(), second.c_str()) == 0 && ::rename(name.c_str(), first.c_str()) == 0 &&
      create(name) && ::write(created, lines.data(), lines.size()) == ssize_t(lines.size());
  pause.Release();
  ::close(created);
  ASSERT_TRUE(rotated);
  WaitForStored(30);
  StopCollector();
  ExpectEachLineOnce(30, StoredTexts());
}

// Changes lost to an overflow of the kernel's event queue lose no line: after the overflow every followed
// file is read to its end, a file rotated out of view included, and files created meanwhile are read whole.
TEST_F(FLogCollectorTest, QueueOverflowLosesNoLine) {
  const long limit = monitor_test::QueueLimit();
  if (limit <= 0 || limit > (1L << 20)) GTEST_SKIP() << "inotify queue limit " << limit;
  const fs::path log = logs_ / "app.log";
  const fs::path other = logs_ / "other.log";
  RewriteLines(log, "", 0);
  RewriteLines(other, "", 0);
  StartCollector(Config("[filelog|app]\ndirectory=" + logs_.string() + "\ninclude=*.log\n"));
  AppendLines(log, "line ", 0, 9);
  AppendLines(other, "other ", 0, 9);
  ASSERT_EQ(20u, WaitForStored(20).size());

  // Made before the monitor is held: while it is, nothing may allocate.
  monitor_test::EventFlood flood(logs_);
  const std::string rotated = (logs_ / "app.log.1").string();
  const std::string created = (logs_ / "new.log").string();
  const auto text = [](const std::string& prefix, int first, int last) {
    std::string lines;
    for (int i = first; i <= last; ++i) lines += prefix + std::to_string(i) + "\n";
    return lines;
  };
  const std::string app_lines = text("line ", 10, 19), new_app_lines = text("line ", 20, 29);
  const std::string other_lines = text("other ", 10, 19), new_lines = text("new ", 0, 9);
  monitor_test::MonitorPause pause;
  ASSERT_GT(pause.Hold(), 0);
  const bool flooded = flood.Run(limit);
  // Lost: lines appended, a rotation out of view with lines after it, a new file.
  const bool written =
      monitor_test::AppendRaw(log.string(), app_lines) &&
      monitor_test::AppendRaw(other.string(), other_lines) && ::rename(log.c_str(), rotated.c_str()) == 0 &&
      monitor_test::AppendRaw(log.string(), new_app_lines) && monitor_test::AppendRaw(created, new_lines);
  pause.Release();
  ASSERT_TRUE(flooded);
  ASSERT_TRUE(written);

  std::vector<std::string> expected = Numbered("line ", 0, 29);
  for (const std::string& line : Numbered("other ", 0, 19)) expected.push_back(line);
  for (const std::string& line : Numbered("new ", 0, 9)) expected.push_back(line);
  std::sort(expected.begin(), expected.end());
  std::vector<std::string> texts = WaitForStored(expected.size());
  std::sort(texts.begin(), texts.end());
  EXPECT_EQ(expected, texts);
}

// A rotation out of view that leaves no file in view when the lost changes are looked at again: the
// rotated file is read to its end all the same.
TEST_F(FLogCollectorTest, QueueOverflowLosesNoLineOfAFileRotatedOutOfView) {
  const long limit = monitor_test::QueueLimit();
  if (limit <= 0 || limit > (1L << 20)) GTEST_SKIP() << "inotify queue limit " << limit;
  const fs::path log = logs_ / "app.log";
  RewriteLines(log, "", 0);
  StartCollector(Config("[filelog|app]\ndirectory=" + logs_.string() + "\ninclude=app.log\n"));
  AppendLines(log, "line ", 0, 9);
  ASSERT_EQ(10u, WaitForStored(10).size());

  // Made before the monitor is held: while it is, nothing may allocate.
  monitor_test::EventFlood flood(logs_);
  const std::string rotated = (logs_ / "app.log.1").string();
  std::string lines;
  for (int i = 10; i <= 19; ++i) lines += "line " + std::to_string(i) + "\n";
  const int fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_LE(0, fd);
  monitor_test::MonitorPause pause;
  ASSERT_GT(pause.Hold(), 0);
  const bool flooded = flood.Run(limit);
  const bool written = ::rename(log.c_str(), rotated.c_str()) == 0 &&
                       ::write(fd, lines.data(), lines.size()) == ssize_t(lines.size());
  pause.Release();
  ::close(fd);
  ASSERT_TRUE(flooded);
  ASSERT_TRUE(written);
  std::vector<std::string> texts = WaitForStored(20);
  std::sort(texts.begin(), texts.end());
  std::vector<std::string> expected = Numbered("line ", 0, 19);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(expected, texts);
}

}  // namespace
