#include "common/update/update_helper.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/filesystem/operations.hpp>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "common/cfapi/cfapi_transport.h"
#include "common/core/config.h"
#include "common/core/event_stats.h"
#include "common/ipc/message.h"
#include "common/ipc/update_channel.h"
#include "common/storage/db_storage.h"
#include "common/utils/posix/shell_command.h"
#include "common/utils/testing/log_capture.h"
#include "common/utils/testing/temp_dir.h"
#include "common/utils/text_conv.h"

namespace {

namespace fs = boost::filesystem;
using testing_util::ReadFile;
using testing_util::TempDir;
using testing_util::WriteFile;

bool WaitFor(const std::function<bool()>& condition) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Sets TMPDIR (when given a value) for its lifetime.
class TmpdirSetting {
 public:
  explicit TmpdirSetting(const char* value) : set_(value != nullptr) {
    const char* saved = std::getenv("TMPDIR");
    had_ = saved != nullptr;
    if (had_) saved_ = saved;
    if (set_) ::setenv("TMPDIR", value, 1);
  }
  ~TmpdirSetting() {
    if (!set_) return;
    if (had_) {
      ::setenv("TMPDIR", saved_.c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }
  TmpdirSetting(const TmpdirSetting&) = delete;
  TmpdirSetting& operator=(const TmpdirSetting&) = delete;

 private:
  const bool set_;
  bool had_ = false;
  std::string saved_;
};

class NoAgent : public AgentServices {
 public:
  std::wstring GetAgentUid() override { return L"uid"; }
  std::string GetConfigHash() override { return std::string(); }
  void OnServerConfig(const std::string&, const std::string&) override {}
  void ResetAgentUid() override {}
};

class UpdateTest : public ::testing::Test {
 protected:
  UpdateTest() {
    storage_ = std::make_shared<DbStorage>(dir_ / "norvane.db");
    storage_->Init();
    WriteFile(dir_ / "norvane.ini", "[update]\nauto_update = 1\npackage_type = deb\n");
    options_.download_root = (dir_ / "downloads").string();
    options_.poll_interval = std::chrono::milliseconds(50);
    options_.hand_over_check_interval = std::chrono::milliseconds(10);
    options_.now = [this] { return clock_base_ + std::chrono::nanoseconds(++clock_ticks_); };
    options_.channel_timing = IPC::UpdateChannelTiming{
        std::chrono::milliseconds(5000), std::chrono::milliseconds(0), std::chrono::milliseconds(0), nullptr};
    options_.request_stop = [this] { stop_requested_ = true; };
  }
  // The semaphores of the channels that the tests open outlive their directory.
  ~UpdateTest() override {
    for (const char* channel : {"update.dat", "later/update.dat"}) {
      IPC::UpdateChannel::RemoveSemaphore((dir_ / channel).string());
    }
  }

  // A handler configured on, with a version requested and its package information answered (for
  // `info_version` when given); returns the package path the download is to write.
  std::string RequestDownload(UpdateHandler& handler, const std::string& version,
                              const std::string& file_name, bool forced = false,
                              const std::string& info_version = std::string()) {
    EXPECT_TRUE(handler.OnNewVersionAvailable(version, forced));
    UpdateInfo info;
    std::sscanf((info_version.empty() ? version : info_version).c_str(), "%d.%d.%d.%d", &info.verMajor,
                &info.verMinor, &info.verRevision, &info.verBuildNumber);
    info.fileName = file_name;
    info.downloadPath = "/packages/" + file_name;
    std::set<fs::path> before = Downloads();
    handler.OnUpdateInfo(info, &transport_);
    last_path_.clear();
    for (const fs::path& dir : Downloads()) {
      if (!before.count(dir)) last_path_ = (dir / file_name).string();
    }
    return last_path_;
  }

  std::set<fs::path> Downloads() {
    std::set<fs::path> dirs;
    if (!fs::exists(dir_ / "downloads")) return dirs;
    for (const auto& entry : fs::directory_iterator(dir_ / "downloads")) dirs.insert(entry.path());
    return dirs;
  }

  // The transport's download of the last requested package, with the given status.
  void Download(UpdateHandler& handler, std::int64_t status,
                const std::map<std::string, std::string>& headers = {}) {
    CurlConnection::DownloadResponse response;
    response.statusCode = status;
    response.headers = headers;
    fs::path path(last_path_);
    if (status == 200) {
      WriteFile(path, "package");
      response.filePath = path.string();
    }
    handler.OnDownloadResult(path.parent_path(), response);
  }

  // A handler on the test's clock, which moves only when told (and by a nanosecond at each look).
  UpdateHandlerOptions HandlerOptions(const std::string& own_version = std::string()) {
    return UpdateHandlerOptions{options_.download_root, own_version,
                                [this] { return clock_base_ + std::chrono::nanoseconds(++clock_ticks_); }};
  }
  void Advance(std::chrono::nanoseconds by) { clock_ticks_ += by.count(); }

  // The channel as the updater sees it.
  std::unique_ptr<IPC::UpdateChannel> OpenUpdaterSide(const std::string& channel) {
    auto updater = std::make_unique<IPC::UpdateChannel>(options_.channel_timing);
    updater->Open(channel,
                  IPC::UpdateChannel::kRead | IPC::UpdateChannel::kWrite | IPC::UpdateChannel::kBlocking);
    return updater;
  }
  static IPC::UpdateMessage Record(const std::string& version, const std::string& path, int status) {
    IPC::UpdateMessage message(version, path, IPC::UpdateMessage::kDeb, status);
    message.SetSender(status == IPC::UpdateMessage::kDownloaded ? "agent" : "updater");
    return message;
  }

  const std::chrono::steady_clock::time_point clock_base_ = std::chrono::steady_clock::now();
  std::atomic<std::int64_t> clock_ticks_{0};
  TempDir dir_;
  std::shared_ptr<DbStorage> storage_;
  UpdateHelperOptions options_;
  std::atomic<bool> stop_requested_{false};
  NoAgent agent_;
  CFApiTransport transport_{std::make_shared<EventStats>(60000, 5000), dir_.str(), true, nullptr, &agent_};
  std::string last_path_;
  testing_util::LogCapture log_;
};

TEST_F(UpdateTest, HandsAPackageToAnUpdaterProcessStopsAndLearnsTheResult) {
  std::string channel = (dir_ / "update.dat").string();
  auto helper = std::make_unique<UpdateHelper>(channel, options_);
  Config config(dir_ / "norvane.ini");
  helper->Start(storage_, config);
  std::shared_ptr<UpdateHandler> handler = helper->GetUpdateHandler();

  Miscutil::ProgramCommand updater;
  updater.argv = {FAKE_UPDATER, channel};
  updater.output_file = (dir_ / "updater.out").string();
  pid_t pid = Miscutil::StartProgram(updater);
  ASSERT_GT(pid, 0);

  std::string package = RequestDownload(*handler, "9.0.0.1", "norvane_9.0.0.1_amd64.deb");
  ASSERT_FALSE(package.empty());
  EXPECT_TRUE(transport_.HasDownloadJob());
  struct stat st;
  ASSERT_EQ(0, ::stat(fs::path(package).parent_path().c_str(), &st));
  EXPECT_EQ(0700u, st.st_mode & 0777);
  Download(*handler, 200);
  EXPECT_FALSE(handler->IsAutoUpdateOn());

  // The updater's stop request makes the agent stop; its stop confirms. The hand-over is answered: however
  // long the agent takes to stop, the package stays for the updater, which reads it again as it finishes.
  ASSERT_TRUE(WaitFor([&] { return stop_requested_.load(); }));
  Advance(UpdateHandlerOptions::kDefaultHandOverLimit);
  EXPECT_FALSE(handler->GiveUpUnansweredHandOver());
  EXPECT_TRUE(fs::exists(package));
  helper.reset();
  int result = -1;
  ASSERT_TRUE(Miscutil::WaitProgram(pid, true, &result));
  EXPECT_EQ(0, result);
  EXPECT_EQ("package 9.0.0.1 " + package + " 2 agent\nstopped\ncompleted\n", ReadFile(dir_ / "updater.out"));

  // The restarted agent reads the result and removes the download.
  UpdateHelper restarted(channel, options_);
  restarted.Start(storage_, config);
  ASSERT_TRUE(WaitFor([&] { return !fs::exists(fs::path(package).parent_path()); }));
  EXPECT_TRUE(log_.Contains("Upgrade completed successfully"));
}

// A failed download says nothing about the package: it is tried again, one status report period later and
// then with a doubling wait, and the version is never marked bad for it.
TEST_F(UpdateTest, FailedDownloadsAreSpacedInTimeAndNeverMarkAVersionBad) {
  UpdateHandler handler(HandlerOptions());
  handler.Configure(true, storage_, "DEB");
  const int waits[] = {30, 60, 120, 240, 300, 300, 300};
  for (int wait : waits) {
    SCOPED_TRACE(wait);
    RequestDownload(handler, "9.0.0.2", "a.deb");
    Download(handler, 404);
    EXPECT_FALSE(fs::exists(fs::path(last_path_).parent_path()));
    EXPECT_FALSE(handler.OnNewVersionAvailable("9.0.0.2", false));
    EXPECT_FALSE(handler.OnNewVersionAvailable("9.0.0.3", true));
    Advance(std::chrono::seconds(wait) - std::chrono::milliseconds(1));
    EXPECT_FALSE(handler.OnNewVersionAvailable("9.0.0.2", false));
    Advance(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(L"", handler.GetBadPackages());
  EXPECT_EQ(L"", storage_->GetProperty(L"BadPackages"));
  // A success starts the waits again from the first.
  handler.SetNotifyCallback([](std::string, std::string, std::string) { return true; });
  RequestDownload(handler, "9.0.0.2", "a.deb");
  Download(handler, 200);
  handler.EndHandOver(last_path_);
  handler.EnableAutoUpdate();
  RequestDownload(handler, "9.0.0.3", "a.deb");
  Download(handler, 500);
  Advance(std::chrono::seconds(30));
  EXPECT_TRUE(handler.OnNewVersionAvailable("9.0.0.3", false));
}

// A download directory that cannot be made (TMPDIR naming a regular file, as on hosts where a login
// session's TMPDIR reaches the agent) is a failed download: an error names the directory and why, the
// version is tried again after the waits of failed downloads, and it is never marked bad for it.
TEST_F(UpdateTest, ADownloadDirectoryThatCannotBeMadeIsAFailedDownload) {
  const std::string file = (dir_ / "file").string();
  WriteFile(file, "");
  const struct {
    const char* tmpdir;  // null: leave TMPDIR as it is
    std::string root;
    const char* why;
  } cases[] = {
      {file.c_str(), "", "Not a directory"},
      {nullptr, file, "File exists"},
      {nullptr, file + "/sub", "Not a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.root);
    TmpdirSetting tmpdir(c.tmpdir);
    UpdateHandlerOptions options = HandlerOptions();
    options.download_root = c.root;
    UpdateHandler handler(options);
    handler.Configure(true, storage_, "DEB");
    for (int wait : {30, 60}) {
      log_.Clear();
      ASSERT_TRUE(handler.OnNewVersionAvailable("9.0.0.2", false));
      UpdateInfo info{9, 0, 0, 2, "a.deb", "/p"};
      EXPECT_NO_THROW(handler.OnUpdateInfo(info, &transport_));
      EXPECT_FALSE(transport_.HasDownloadJob());
      bool named = false;
      for (const auto& line : log_.Lines()) {
        if (line.level == Logger::kError && line.message.find("version 9.0.0.2") != std::string::npos &&
            line.message.find("\"" + (c.root.empty() ? file : c.root) + "\"") != std::string::npos &&
            line.message.find(c.why) != std::string::npos) {
          named = true;
        }
      }
      EXPECT_TRUE(named) << wait;
      EXPECT_FALSE(handler.OnNewVersionAvailable("9.0.0.2", false));
      Advance(std::chrono::seconds(wait) - std::chrono::milliseconds(1));
      EXPECT_FALSE(handler.OnNewVersionAvailable("9.0.0.2", false));
      Advance(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(L"", handler.GetBadPackages());
  }
  EXPECT_EQ(L"", storage_->GetProperty(L"BadPackages"));
}

// Only a version newer than the agent's own is fetched, whether the offer or the package information
// names it; a version marked bad only when forced.
TEST_F(UpdateTest, FetchesOnlyNewerVersionsThatAreNotMarkedBad) {
  storage_->SetProperty(L"BadPackages", L"[9.0.0.5]");
  UpdateHandler handler(HandlerOptions("9.0.0.1"));
  handler.Configure(true, storage_, "DEB");
  struct Case {
    const char* version;
    bool forced;
    bool fetched;
  } offers[] = {{"9.0.0.1", false, false},          {"9.0.0.1", true, false}, {"9.0.0.0", false, false},
                {"8.99.0.7", true, false},          {"9.0.0.2", false, true}, {"9.0.1.0", false, true},
                {"9.0.0.5", false, false},          {"9.0.0.5", true, true},  {"10.0.0.0", false, true},
                {"99999999999.0.0.0", false, false}};
  for (const Case& c : offers) {
    EXPECT_EQ(c.fetched, handler.OnNewVersionAvailable(c.version, c.forced))
        << c.version << (c.forced ? " forced" : "");
  }
  // Package information that names another version than the offer: a newer one that is bad or not newer
  // than the agent's own is not downloaded.
  struct Info {
    int build;
    bool downloaded;
  } infos[] = {{5, false}, {3, true}, {2, true}};
  for (const Info& c : infos) {
    UpdateHandler fresh(HandlerOptions("9.0.0.1"));
    fresh.Configure(true, storage_, "DEB");
    ASSERT_TRUE(fresh.OnNewVersionAvailable("9.0.0.2", false));
    CFApiTransport transport{std::make_shared<EventStats>(60000, 5000), dir_.str(), true, nullptr, &agent_};
    UpdateInfo info{9, 0, 0, c.build, "a.deb", "/p"};
    fresh.OnUpdateInfo(info, &transport);
    EXPECT_EQ(c.downloaded, transport.HasDownloadJob()) << c.build;
  }
}

TEST_F(UpdateTest, NoNewVersionIsTakenWhileADownloadIsPending) {
  UpdateHandler handler(HandlerOptions());
  handler.Configure(true, storage_, "DEB");
  RequestDownload(handler, "9.0.0.1", "a.deb");
  EXPECT_FALSE(handler.OnNewVersionAvailable("9.0.0.2", false));
  EXPECT_FALSE(handler.OnNewVersionAvailable("9.0.0.2", true));
  Download(handler, 404);
  Advance(UpdateHandler::kFirstRetryDelay);
  EXPECT_TRUE(handler.OnNewVersionAvailable("9.0.0.2", false));
}

// The updater dates its stop request a few seconds ahead; one found minutes late (an agent that was busy
// or restarted since) is not obeyed, and updating is turned back on.
TEST_F(UpdateTest, AStopRequestDatedMinutesAgoDoesNotStopTheAgent) {
  std::string channel = (dir_ / "update.dat").string();
  UpdateHelper helper(channel, options_);
  Config config(dir_ / "norvane.ini");
  helper.Start(storage_, config);
  std::shared_ptr<UpdateHandler> handler = helper.GetUpdateHandler();
  handler->Configure(false, storage_, "DEB");

  IPC::UpdateChannel updater(options_.channel_timing);
  updater.Open(channel, IPC::UpdateChannel::kWrite | IPC::UpdateChannel::kBlocking);
  IPC::AgentStopMessage stale(boost::posix_time::second_clock::local_time() - boost::posix_time::minutes(3));
  stale.SetSender("updater");
  updater.Write(stale);
  ASSERT_TRUE(WaitFor([&] { return stop_requested_ || handler->IsAutoUpdateOn(); }));
  EXPECT_FALSE(stop_requested_);
  EXPECT_TRUE(handler->IsAutoUpdateOn());
}

TEST_F(UpdateTest, AFailedHandOverRemovesThePackageAndWaitsBeforeTheNextTry) {
  UpdateHandler handler(HandlerOptions());
  handler.Configure(true, storage_, "DEB");
  handler.SetNotifyCallback([](std::string, std::string, std::string) { return false; });
  RequestDownload(handler, "9.0.0.1", "a.deb");
  Download(handler, 200);
  EXPECT_FALSE(fs::exists(last_path_));
  EXPECT_TRUE(handler.IsAutoUpdateOn());
  EXPECT_FALSE(handler.IsHandOverPending());
  EXPECT_FALSE(handler.OnNewVersionAvailable("9.0.0.1", false));
  Advance(UpdateHandler::kFirstRetryDelay);
  EXPECT_TRUE(handler.OnNewVersionAvailable("9.0.0.1", false));
  EXPECT_EQ(L"", handler.GetBadPackages());
}

// A version may be marked bad while its download is under way (a failed upgrade's result read meanwhile):
// the package is then removed, not handed over, as the mark would have refused the offer; a forced offer
// takes a marked version, at its offer as at the download's end.
TEST_F(UpdateTest, ADownloadOfAVersionMarkedBadMeanwhileIsRemovedNotHandedOver) {
  struct Case {
    const char* what;
    bool forced;
    const char* downloaded;  // the version that the package information names
    bool handed_over;
  } cases[] = {
      {"offered", false, "9.0.0.1", false},
      {"forced", true, "9.0.0.1", true},
      // The force covers the offered version, not a newer one that the package information names.
      {"forced, a newer version downloaded", true, "9.0.0.2", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    storage_->SetProperty(L"BadPackages", L"");
    UpdateHandler handler(HandlerOptions());
    handler.Configure(true, storage_, "DEB");
    std::vector<std::string> handed_over;
    handler.SetNotifyCallback([&](std::string version, std::string, std::string) {
      handed_over.push_back(version);
      return true;
    });
    RequestDownload(handler, "9.0.0.1", "a.deb", c.forced, c.downloaded);
    handler.AddBadPackage(c.downloaded);
    log_.Clear();
    Download(handler, 200);
    EXPECT_EQ(c.handed_over ? std::vector<std::string>{c.downloaded} : std::vector<std::string>(),
              handed_over);
    EXPECT_EQ(c.handed_over, fs::exists(last_path_));
    EXPECT_EQ(c.handed_over, handler.IsHandOverPending());
    EXPECT_EQ(!c.handed_over,
              log_.Contains("Version " + std::string(c.downloaded) +
                            " was marked bad while it downloaded: the download is removed, not "
                            "handed over."));
  }
}

// After a restart of the system emptied the temporary directory, the updater's result names a download
// directory that no longer exists: nothing is logged as an error; one that exists is removed.
TEST_F(UpdateTest, AResultWhoseDownloadDirectoryIsGoneLogsNoError) {
  std::string channel = (dir_ / "update.dat").string();
  fs::create_directories(dir_ / "downloads/norvane_updates_kept");
  WriteFile(dir_ / "downloads/norvane_updates_kept/a.deb", "package");
  {
    auto updater = OpenUpdaterSide(channel);
    ASSERT_TRUE(updater->Write(Record("9.0.0.6", (dir_ / "downloads/norvane_updates_gone/a.deb").string(),
                                      IPC::UpdateMessage::kCompleted)));
    ASSERT_TRUE(updater->Write(Record("9.0.0.7", (dir_ / "downloads/norvane_updates_kept/a.deb").string(),
                                      IPC::UpdateMessage::kCompleted)));
  }
  options_.poll_interval = std::chrono::hours(1);
  UpdateHelper helper(channel, options_);
  Config config(dir_ / "norvane.ini");
  // Results waiting at the start are handled before Start returns.
  helper.Start(storage_, config);
  EXPECT_EQ(2u, log_.Count("Upgrade completed successfully"));
  EXPECT_FALSE(fs::exists(dir_ / "downloads/norvane_updates_kept"));
  EXPECT_EQ(1u, log_.Count("The downloaded package has been removed."));
  EXPECT_FALSE(log_.Contains("cannot be removed"));
  EXPECT_EQ("", ReadFile(channel));
}

// A hand-over that no answer ends is given up at its time limit, to the nanosecond: its record is withdrawn
// (or found gone, or cannot be withdrawn), its download removed, and the version fetched again after the
// wait of a failed download, never marked bad. The limit counts from the hand-over, not from the offer.
TEST_F(UpdateTest, AnUnansweredHandOverIsGivenUpAtItsTimeLimit) {
  using Withdrawal = UpdateHandler::Withdrawal;
  // A clock that moves only when told.
  std::chrono::nanoseconds elapsed{0};
  UpdateHandlerOptions options = HandlerOptions();
  options.now = [&] { return clock_base_ + elapsed; };
  UpdateHandler handler(options);
  handler.Configure(true, storage_, "DEB");
  handler.SetNotifyCallback([](std::string, std::string, std::string) { return true; });
  struct Case {
    Withdrawal withdrawal;
    bool throws;
    const char* record;
  };
  const Case* current = nullptr;
  std::vector<std::string> withdrawn;
  handler.SetWithdrawCallback([&](std::string version, std::string path, std::string type) {
    withdrawn.push_back(version + " " + path + " " + type);
    if (current->throws) throw std::runtime_error("semaphore gone");
    return current->withdrawal;
  });
  const Case cases[] = {{Withdrawal::kWithdrawn, false, "its record withdrawn from"},
                        {Withdrawal::kGone, false, "its record no longer in"},
                        {Withdrawal::kWithdrawn, true, "its record not withdrawn from"}};
  const std::chrono::seconds limit = UpdateHandlerOptions::kDefaultHandOverLimit;
  EXPECT_EQ(900, limit.count());
  const std::chrono::nanoseconds tick{1};
  elapsed += tick;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.record);
    current = &c;
    withdrawn.clear();
    RequestDownload(handler, "9.0.0.1", "a.deb");
    elapsed += std::chrono::minutes(5);
    Download(handler, 200);
    log_.Clear();
    elapsed += limit - tick;
    EXPECT_FALSE(handler.GiveUpUnansweredHandOver());
    EXPECT_TRUE(withdrawn.empty());
    EXPECT_TRUE(fs::exists(last_path_));
    EXPECT_TRUE(handler.IsHandOverPending());
    EXPECT_FALSE(handler.OnNewVersionAvailable("9.0.0.2", false));

    elapsed += tick;
    EXPECT_TRUE(handler.GiveUpUnansweredHandOver());
    EXPECT_EQ(std::vector<std::string>{"9.0.0.1 " + last_path_ + " DEB"}, withdrawn);
    EXPECT_FALSE(fs::exists(fs::path(last_path_).parent_path()));
    EXPECT_FALSE(handler.IsHandOverPending());
    EXPECT_TRUE(handler.IsAutoUpdateOn());
    EXPECT_FALSE(handler.GiveUpUnansweredHandOver());
    int warnings = 0;
    for (const auto& line : log_.Lines()) {
      if (line.level == Logger::kWarng &&
          line.message ==
              "The updater did not answer the hand-over of version 9.0.0.1 within 900 seconds: it "
              "is given up (" +
                  std::string(c.record) +
                  " the update channel, the download removed), and the version is tried again "
                  "after 30 seconds.") {
        ++warnings;
      }
    }
    EXPECT_EQ(1, warnings);
    EXPECT_EQ(c.throws, log_.Contains("Cannot withdraw the hand-over of version 9.0.0.1 from the update "
                                      "channel: semaphore gone"));
    // Taken again only once the wait of a failed download is past.
    elapsed += UpdateHandler::kFirstRetryDelay;
    EXPECT_FALSE(handler.OnNewVersionAvailable("9.0.0.1", false));
    elapsed += tick;
  }
  EXPECT_EQ(L"", handler.GetBadPackages());
  EXPECT_EQ(L"", storage_->GetProperty(L"BadPackages"));

  // Taken by the updater meanwhile (its stop request waits in the channel): the hand-over and its package
  // stay. Answered, it is never given up.
  const Case answered{Withdrawal::kAnswered, false, ""};
  current = &answered;
  withdrawn.clear();
  RequestDownload(handler, "9.0.0.1", "a.deb");
  Download(handler, 200);
  elapsed += limit;
  EXPECT_FALSE(handler.GiveUpUnansweredHandOver());
  EXPECT_EQ(1u, withdrawn.size());
  EXPECT_TRUE(fs::exists(last_path_));
  EXPECT_TRUE(handler.IsHandOverPending());
  handler.EndHandOver(last_path_);
  elapsed += limit;
  EXPECT_FALSE(handler.GiveUpUnansweredHandOver());
  EXPECT_EQ(1u, withdrawn.size());

  // A hand-over that the updater took (and asked the agent to stop for) does not hold off the next one,
  // whose record names the package type it was handed over with.
  handler.HandOverTaken();
  handler.EnableAutoUpdate();
  current = &cases[0];
  RequestDownload(handler, "9.0.0.1", "a.deb");
  Download(handler, 200);
  handler.Configure(true, storage_, "rpm");
  elapsed += limit;
  EXPECT_TRUE(handler.GiveUpUnansweredHandOver());
  EXPECT_EQ("9.0.0.1 " + last_path_ + " DEB", withdrawn.back());
}

// The helper gives the hand-over up through the channel: a record still there is taken out, the other
// side's records stay; a record that the updater took, with its stop request waiting, keeps the hand-over;
// a record gone unanswered (deleted) does not.
TEST_F(UpdateTest, AnUnansweredHandOverIsWithdrawnFromTheChannel) {
  std::string channel = (dir_ / "update.dat").string();
  // The listener never looks: the stop request stays for the helper's own look at the channel.
  options_.poll_interval = std::chrono::hours(1);
  UpdateHelper helper(channel, options_);
  Config config(dir_ / "norvane.ini");
  helper.Start(storage_, config);
  std::shared_ptr<UpdateHandler> handler = helper.GetUpdateHandler();
  auto updater = OpenUpdaterSide(channel);
  IPC::AgentStoppedMessage confirmation;
  confirmation.SetSender("agent");
  ASSERT_TRUE(updater->Write(confirmation));
  const std::string others = ReadFile(channel);

  std::string package = RequestDownload(*handler, "9.0.0.1", "a.deb");
  Download(*handler, 200);
  ASSERT_NE(others, ReadFile(channel));
  Advance(UpdateHandlerOptions::kDefaultHandOverLimit);
  ASSERT_TRUE(WaitFor([&] { return !handler->IsHandOverPending(); }));
  EXPECT_EQ(others, ReadFile(channel));
  EXPECT_FALSE(fs::exists(fs::path(package).parent_path()));
  EXPECT_TRUE(
      log_.Contains("hand-over of version 9.0.0.1 within 900 seconds: it is given up (its record "
                    "withdrawn from the update channel"));

  Advance(UpdateHandler::kFirstRetryDelay);
  package = RequestDownload(*handler, "9.0.0.1", "a.deb");
  Download(*handler, 200);
  ASSERT_TRUE(updater->Remove(Record("9.0.0.1", package, IPC::UpdateMessage::kDownloaded)));
  IPC::AgentStopMessage stop(boost::posix_time::second_clock::local_time() + boost::posix_time::seconds(10));
  stop.SetSender("updater");
  ASSERT_TRUE(updater->Write(stop));
  log_.Clear();
  Advance(UpdateHandlerOptions::kDefaultHandOverLimit);
  ASSERT_TRUE(WaitFor(
      [&] { return log_.Contains("The updater answers the hand-over of version 9.0.0.1 only now."); }));
  EXPECT_TRUE(handler->IsHandOverPending());
  EXPECT_TRUE(fs::exists(package));

  ASSERT_TRUE(updater->Remove(stop));
  ASSERT_TRUE(WaitFor([&] { return !handler->IsHandOverPending(); }));
  EXPECT_FALSE(fs::exists(fs::path(package).parent_path()));
  EXPECT_TRUE(
      log_.Contains("hand-over of version 9.0.0.1 within 900 seconds: it is given up (its record no "
                    "longer in the update channel"));
  EXPECT_EQ(others, ReadFile(channel));
  EXPECT_EQ(L"", storage_->GetProperty(L"BadPackages"));
}

TEST_F(UpdateTest, ParsesTheHandOverLimit) {
  const struct {
    const char* text;
    long seconds;  // 0: refused
  } cases[] = {{"1", 1},  {"900", 900}, {"86400", 86400}, {"86401", 0},
               {"0", 0},  {"", 0},      {"-5", 0},        {"+5", 0},
               {" 5", 0}, {"5s", 0},    {"1e3", 0},       {"99999999999999999999", 0}};
  for (const auto& c : cases) {
    std::chrono::seconds limit(7);
    EXPECT_EQ(c.seconds != 0, ParseHandOverLimit(c.text, &limit)) << c.text;
    EXPECT_EQ(c.seconds != 0 ? c.seconds : 7, limit.count()) << c.text;
  }
}

// A download that completes after the helper stopped is never handed over: it goes at once.
TEST_F(UpdateTest, ADownloadCompletedWithoutAHelperIsRemoved) {
  UpdateHandler handler(HandlerOptions());
  handler.Configure(true, storage_, "DEB");
  RequestDownload(handler, "9.0.0.1", "a.deb");
  Download(handler, 200);
  EXPECT_FALSE(fs::exists(fs::path(last_path_).parent_path()));
  EXPECT_FALSE(handler.IsHandOverPending());
  EXPECT_TRUE(handler.IsAutoUpdateOn());
}

TEST_F(UpdateTest, RetryAfterOf503) {
  struct Case {
    const char* header;  // null: none
    bool invalid;
  } cases[] = {{nullptr, false}, {"19", true},  {"3601", true},
               {"120x", true},   {"20", false}, {"3600", false}};
  for (const Case& c : cases) {
    UpdateHandler handler(HandlerOptions());
    handler.Configure(true, storage_, "DEB");
    RequestDownload(handler, "9.0.0.1", "a.deb");
    log_.Clear();
    std::map<std::string, std::string> headers;
    if (c.header) headers["RETRY-AFTER"] = c.header;
    Download(handler, 503, headers);
    EXPECT_EQ(c.invalid, log_.Contains("Invalid retry-after time")) << (c.header ? c.header : "none");
    EXPECT_FALSE(handler.OnNewVersionAvailable("9.0.0.1", false));
  }
}

TEST_F(UpdateTest, RefusesHostilePackageNamesAndBadVersions) {
  UpdateHandler handler(HandlerOptions());
  handler.Configure(true, storage_, "DEB");
  for (const char* name : {"../evil.deb", "a/b.deb", "/etc/cron.d/x.deb", "x.sh", ".deb", "..", "a.deb\n"}) {
    log_.Clear();
    ASSERT_TRUE(handler.OnNewVersionAvailable("9.0.0.1", false));
    UpdateInfo info{9, 0, 0, 1, name, "/p"};
    handler.OnUpdateInfo(info, &transport_);
    EXPECT_TRUE(log_.Contains("Refusing the package file name")) << name;
  }
  EXPECT_FALSE(transport_.HasDownloadJob());
  for (const char* version : {"8.14.0", "8.14.0.1-beta", "v8.14.0.1"}) {
    EXPECT_FALSE(handler.OnNewVersionAvailable(version, false)) << version;
  }
  EXPECT_TRUE(handler.OnNewVersionAvailable("8.14.0.1", false));
}

TEST_F(UpdateTest, AFailedUpgradeMarksTheVersionBadAndAStartThatFailsCanBeRetried) {
  std::string channel = (dir_ / "later/update.dat").string();
  UpdateHelper helper(channel, options_);
  Config config(dir_ / "norvane.ini");
  EXPECT_ANY_THROW(helper.Start(storage_, config));
  EXPECT_FALSE(helper.IsStarted());
  fs::create_directories(dir_ / "later");
  helper.Start(storage_, config);
  ASSERT_TRUE(helper.IsStarted());

  IPC::UpdateChannel updater(options_.channel_timing);
  updater.Open(channel, IPC::UpdateChannel::kWrite | IPC::UpdateChannel::kBlocking);

  // Only the directory's own name counts: a download directory named on the way to another one is not
  // enough to remove that one.
  fs::create_directories(dir_ / "downloads/norvane_updates_1");
  fs::create_directories(dir_ / "downloads/victim");
  WriteFile(dir_ / "downloads/victim/x.deb", "kept");
  IPC::UpdateMessage sideways("9.0.0.3", (dir_ / "downloads/norvane_updates_1/../victim/x.deb").string(), 2,
                              IPC::UpdateMessage::kCompleted);
  sideways.SetSender("updater");
  updater.Write(sideways);
  ASSERT_TRUE(WaitFor([&] {
    return log_.Contains("Will not remove the downloaded package directory") ||
           !fs::exists(dir_ / "downloads/victim/x.deb");
  }));
  ASSERT_TRUE(fs::exists(dir_ / "downloads/victim/x.deb"));
  EXPECT_EQ("kept", ReadFile(dir_ / "downloads/victim/x.deb"));
  EXPECT_TRUE(fs::exists(dir_ / "downloads/norvane_updates_1"));

  fs::create_directories(dir_ / "downloads/norvane_updates_x");
  IPC::UpdateMessage failed("9.0.0.3", (dir_ / "downloads/norvane_updates_x/a.deb").string(), 2,
                            IPC::UpdateMessage::kFailed);
  failed.SetSender("updater");
  updater.Write(failed);
  ASSERT_TRUE(WaitFor([&] { return !fs::exists(dir_ / "downloads/norvane_updates_x"); }));
  EXPECT_EQ(L"[9.0.0.3]", storage_->GetProperty(L"BadPackages"));
  EXPECT_TRUE(helper.GetUpdateHandler()->IsAutoUpdateOn());
}

// The updater refuses a package before it stops the agent: the agent, waiting for the stop request, reads
// the refusal at its next poll, marks the version bad, removes the download and takes newer versions again.
TEST_F(UpdateTest, ARefusalIsReadWhileTheAgentWaitsForItsStopRequest) {
  std::string channel = (dir_ / "update.dat").string();
  UpdateHelper helper(channel, options_);
  Config config(dir_ / "norvane.ini");
  helper.Start(storage_, config);
  std::shared_ptr<UpdateHandler> handler = helper.GetUpdateHandler();
  std::string package = RequestDownload(*handler, "9.0.0.1", "a.deb");
  Download(*handler, 200);
  ASSERT_TRUE(handler->IsHandOverPending());
  EXPECT_FALSE(handler->OnNewVersionAvailable("9.0.0.2", false));

  auto updater = OpenUpdaterSide(channel);
  ASSERT_TRUE(updater->Remove(Record("9.0.0.1", package, IPC::UpdateMessage::kDownloaded)));
  ASSERT_TRUE(updater->Write(Record("9.0.0.1", package, IPC::UpdateMessage::kFailed)));
  // The download goes last.
  ASSERT_TRUE(WaitFor([&] { return !fs::exists(fs::path(package).parent_path()); }));
  EXPECT_FALSE(handler->IsHandOverPending());
  EXPECT_EQ(L"[9.0.0.1]", storage_->GetProperty(L"BadPackages"));
  EXPECT_EQ("", ReadFile(channel));
  EXPECT_TRUE(handler->IsAutoUpdateOn());
  EXPECT_FALSE(handler->OnNewVersionAvailable("9.0.0.1", false));
  EXPECT_TRUE(handler->OnNewVersionAvailable("9.0.0.2", false));
}

// The upgraded agent hands the next version over while the updater still finishes the last upgrade: the
// report of that upgrade lands behind the agent's record, which stays for the updater; the agent reads the
// report, and its own hand-over stays the only one in flight.
TEST_F(UpdateTest, AReportBehindTheAgentsOwnRecordIsReadAndTheRecordKept) {
  std::string channel = (dir_ / "update.dat").string();
  UpdateHelper helper(channel, options_);
  Config config(dir_ / "norvane.ini");
  helper.Start(storage_, config);
  std::shared_ptr<UpdateHandler> handler = helper.GetUpdateHandler();
  std::string package = RequestDownload(*handler, "9.0.0.3", "a.deb");
  Download(*handler, 200);
  const std::string handed_over = ReadFile(channel);
  ASSERT_NE("", handed_over);

  fs::create_directories(dir_ / "downloads/norvane_updates_last");
  WriteFile(dir_ / "downloads/norvane_updates_last/a.deb", "package");
  auto updater = OpenUpdaterSide(channel);
  ASSERT_TRUE(updater->Write(Record("9.0.0.2", (dir_ / "downloads/norvane_updates_last/a.deb").string(),
                                    IPC::UpdateMessage::kCompleted)));
  ASSERT_TRUE(WaitFor([&] { return !fs::exists(dir_ / "downloads/norvane_updates_last"); }));
  ASSERT_TRUE(WaitFor([&] { return ReadFile(channel) == handed_over; }));
  EXPECT_TRUE(fs::exists(package));
  // A configuration pass turns updating on, but fetches nothing beside the hand-over in flight.
  helper.Configure(storage_, config);
  EXPECT_TRUE(handler->IsHandOverPending());
  EXPECT_FALSE(handler->OnNewVersionAvailable("9.0.0.4", false));
}

// After a rollback the old agent starts with the report waiting: the version is marked bad before the
// first status report can fetch it again, long before the listener's first poll.
TEST_F(UpdateTest, AReportWaitingAtStartCountsBeforeAnythingIsFetched) {
  std::string channel = (dir_ / "update.dat").string();
  fs::create_directories(dir_ / "downloads/norvane_updates_bad");
  {
    auto updater = OpenUpdaterSide(channel);
    ASSERT_TRUE(updater->Write(Record("9.0.0.7", (dir_ / "downloads/norvane_updates_bad/a.deb").string(),
                                      IPC::UpdateMessage::kFailed)));
  }
  options_.poll_interval = std::chrono::hours(1);
  UpdateHelper helper(channel, options_);
  Config config(dir_ / "norvane.ini");
  helper.Start(storage_, config);
  EXPECT_EQ(L"[9.0.0.7]", storage_->GetProperty(L"BadPackages"));
  EXPECT_FALSE(fs::exists(dir_ / "downloads/norvane_updates_bad"));
  EXPECT_EQ("", ReadFile(channel));
  EXPECT_FALSE(helper.GetUpdateHandler()->OnNewVersionAvailable("9.0.0.7", false));
}

}  // namespace
