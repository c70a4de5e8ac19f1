/*
 * Drives the process-wide daemon through Create, Start and Stop on a temporary data directory,
 * with a transport recorder that captures deliveries, a collector factory that counts what each
 * collector added, and an update helper that counts its calls. Each test writes norvane.ini,
 * starts the daemon and waits on the count of completed configuration passes before checking
 * destinations, store files, log lines and delivered texts. The fixture's destructor calls
 * Destroy, because Create returns any daemon that still exists and ignores its arguments; tests
 * that loop over cases must call Destroy themselves before their next Create.
 */
#include "norvane/daemon/agent_daemon.h"

#include <gtest/gtest.h>

#include <boost/filesystem/operations.hpp>
#include <boost/make_shared.hpp>
#include <boost/regex.hpp>
#include <chrono>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "common/core/config.h"
#include "common/storage/db_storage.h"
#include "common/utils/logger.h"
#include "common/utils/testing/log_capture.h"
#include "common/utils/testing/temp_dir.h"
#include "norvane/daemon/testing/daemon_fakes.h"

namespace fs = boost::filesystem;

namespace {

using daemon_test::FakeCollectorFactory;
using daemon_test::NamedTransport;
using daemon_test::TransportRecorder;
using testing_util::LogCapture;
using testing_util::ReadFile;
using testing_util::TempDir;
using testing_util::WriteFile;

template <typename Predicate>
bool WaitFor(Predicate predicate, std::chrono::milliseconds deadline = std::chrono::seconds(15)) {
  auto end = std::chrono::steady_clock::now() + deadline;
  while (!predicate()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// A helper that records what the daemon asks of it.
class RecordingUpdateHelper : public UpdateHelperInterface {
 public:
  // With failToStart, Start throws "Permission denied", the reason the daemon's log line must
  // carry; the counters are atomic because the daemon's main thread bumps them while the test
  // thread reads them.
  explicit RecordingUpdateHelper(bool failToStart = false) : failToStart_(failToStart) {}
  void Start(const std::shared_ptr<DbStorage>&, const Config&) override {
    if (failToStart_) throw std::runtime_error("Permission denied");
    ++starts;
  }
  void Configure(const std::shared_ptr<DbStorage>&, const Config&) override { ++configures; }
  void Stop() override { ++stops; }
  // No handler, so the transports get none from this helper.
  UpdateHandlerPtr GetUpdateHandler() override { return nullptr; }
  std::atomic<int> starts{0}, configures{0}, stops{0};

 private:
  const bool failToStart_;
};

class AgentDaemonTest : public ::testing::Test {
 protected:
  AgentDaemonTest() { fs::create_directories(data_); }
  ~AgentDaemonTest() override { AgentDaemon::Destroy(); }

  // Short timings (20 ms settle, retries from 50 ms doubling to 200 ms) let passes and backoff
  // happen well within WaitFor's deadline; the registration function stays empty, and no test here
  // calls Init, which would invoke it.
  AgentDaemon* Create(AgentDaemon::Options options = AgentDaemon::Options()) {
    recorder_.RegisterAll(options.transports);
    // The daemon calls this from its own threads while SetMachineId writes from the test thread,
    // hence mutex_.
    options.machineIdReader = [this] {
      std::lock_guard<std::mutex> lock(mutex_);
      return machineId_;
    };
    options.systemUuidReader = [] { return std::wstring(L"system-uuid"); };
    options.configSettleDelay = std::chrono::milliseconds(20);
    options.retryDelayMin = std::chrono::milliseconds(50);
    options.retryDelayMax = std::chrono::milliseconds(200);
    // Records the channel path and the count of helpers made; helpersFail_ is read when each
    // helper is made, so clearing it makes only later helpers start. helper_ always holds the
    // latest one.
    options.updateHelperCreator = [this](const fs::path& channel) {
      channelFile_ = channel;
      ++helpersMade_;
      helper_ = std::make_shared<RecordingUpdateHelper>(helpersFail_.load());
      return helper_;
    };
    // Again here, because AgentIdentity removes data_ between its cases.
    fs::create_directories(data_);
    AgentDaemon* daemon = AgentDaemon::Create(data_, log_, AgentDaemon::RegistrationFunction(), options);
    // Registered before Start so the first pass already finds the "filelog" factory.
    daemon->AddCollectorFactory(filelog_);
    return daemon;
  }

  // The file appears with its whole content: the running daemon's monitor never sees it emptied, which a
  // writer held up between the truncation and the write would show it for as long as it settles.
  static void ReplaceFile(const fs::path& path, const std::string& text) {
    WriteFile(path.string() + ".tmp", text);
    fs::rename(path.string() + ".tmp", path);
  }
  void WriteIni(const std::string& text) { ReplaceFile(data_ / "norvane.ini", text); }
  void StopUnderLoad(bool nearlyFullStore);

  // The default destination's name is the empty string.
  static std::set<std::wstring> Names(AgentDaemon* daemon) {
    std::set<std::wstring> names;
    for (const auto& destination : daemon->GetDestinations()) names.insert(destination.first);
    return names;
  }

  // At least, not exactly: one rewrite of the file may be seen as several changes, each with its
  // own pass.
  static bool WaitForPasses(AgentDaemon* daemon, std::uint64_t passes) {
    return WaitFor([&] { return daemon->GetCompletedPasses() >= passes; });
  }

  void SetMachineId(const std::wstring& id) {
    std::lock_guard<std::mutex> lock(mutex_);
    machineId_ = id;
  }

  // The texts of the events that a store file holds.
  static std::vector<std::string> StoredTexts(const fs::path& path) {
    // Opens the file with its own store, so it is read only after Stop has closed the daemon's
    // stores.
    DbStorage store(path);
    store.Init();
    Event::List events;
    // A bound of 2^40, far above anything these tests store, so one call returns every event.
    store.GetEvents(0, std::size_t(1) << 40, events);
    std::vector<std::string> texts;
    for (const auto& event : events) texts.push_back(event->GetText());
    return texts;
  }

  TempDir dir_;
  fs::path data_ = dir_ / "data";
  fs::path log_ = dir_ / "log";
  fs::path storage_ = dir_ / "data" / "storage";
  TransportRecorder recorder_;
  boost::shared_ptr<FakeCollectorFactory> filelog_ = boost::make_shared<FakeCollectorFactory>(L"filelog");
  std::mutex mutex_;
  std::wstring machineId_ = L"machine-uuid";
  std::shared_ptr<RecordingUpdateHelper> helper_;
  fs::path channelFile_;
  std::atomic<int> helpersMade_{0};
  std::atomic<bool> helpersFail_{false};  // the helpers made from now on cannot start
};

TEST_F(AgentDaemonTest, FirstPassBuildsTheDestinationsOfTheFile) {
  LogCapture log;
  WriteIni(
      "[server]\nhostname=h0\nproto=syslog\nmax_disk_buffer=200\n"
      "[server|a]\nhostname=ha\n"
      "[server|nohost]\nport=1\n"
      "[server|b]\nhostname=hb\nproto=syslog_udp\n"
      "[server|c]\nhostname=hc\n"
      "[storage]\nsync_mode=full\n");
  fs::create_directories(storage_);
  WriteFile(storage_ / "ouv_old.db", "x");
  WriteFile(storage_ / "ouv_old.db-journal", "x");
  WriteFile(storage_ / "other.db", "x");

  // Expected: five [server] sections give three destinations; "nohost" lacks a hostname and "c" is
  // beyond the limit of 3. ouv_old.db and its journal are named-store files not in use and are
  // deleted, while other.db does not match that naming and is kept.
  AgentDaemon* daemon = Create();
  daemon->Start();
  ASSERT_TRUE(WaitForPasses(daemon, 1));

  EXPECT_EQ((std::set<std::wstring>{L"", L"a", L"b"}), Names(daemon));
  // 200 from max_disk_buffer, as 200 * 1048576 = 209715200 bytes for the default store.
  EXPECT_EQ(209715200u, daemon->GetDefaultStore()->GetMaxSize());
  EXPECT_TRUE(log.Contains("Events disk storage size limit set to 147571200 for <a> server."));
  EXPECT_TRUE(log.Contains("Configuration key 'hostname' is not specified for section [server|nohost]"));
  EXPECT_TRUE(
      log.Contains("server sections count reached max supported limit 3. Ignoring section [server|c]."));
  EXPECT_TRUE(fs::exists(storage_ / "ouv_a.db"));
  EXPECT_TRUE(fs::exists(storage_ / "ouv_b.db"));
  EXPECT_FALSE(fs::exists(storage_ / "ouv_old.db"));
  EXPECT_FALSE(fs::exists(storage_ / "ouv_old.db-journal"));
  EXPECT_TRUE(fs::exists(storage_ / "other.db"));
  EXPECT_NE(std::string::npos, ReadFile(data_ / "norvane-effective.ini").find("hostname=ha"));
  EXPECT_EQ(1u, log.Count("AgentDaemon started successfully"));
  EXPECT_EQ(1, helpersMade_.load());
  EXPECT_EQ(data_ / "update.dat", channelFile_);

  // Stop must leave no destinations and no default store, stop the helper exactly once and write a
  // final report that names the default destination.
  daemon->Stop();
  EXPECT_TRUE(Names(daemon).empty());
  EXPECT_EQ(nullptr, daemon->GetDefaultStore());
  EXPECT_EQ(1, helper_->stops.load());
  EXPECT_TRUE(log.Contains("Destination     : <DEFAULT>"));
  EXPECT_TRUE(log.Contains("AgentDaemon stopped successfully"));
}

// The clean-up removes the store files of destinations no longer configured, never the copies of a store
// moved aside: neither the one its own pass just made nor those left by earlier runs.
TEST_F(AgentDaemonTest, CleanUpOfUnusedStoresLeavesCopiesMovedAside) {
  LogCapture log;
  WriteIni("[server]\nhostname=h0\nproto=syslog\n[server|a]\nhostname=ha\n");
  fs::create_directories(storage_);
  // Content the store cannot open as a database, so the pass must move it aside as damaged and
  // start a new store under the same name.
  WriteFile(storage_ / "ouv_a.db", std::string(8192, 'g'));
  const std::vector<std::string> copies = {
      "ouv_a.db.damaged-20200101T000000Z", "ouv_a.db.damaged-20200101T000000Z-journal",
      "ouv_gone.db.newer-20200101T000000Z-2", "ouv_gone.db.newer-20200101T000000Z-2-wal",
      "ouv_gone.db.damaged-20200101T000000Z-shm"};
  const std::vector<std::string> unused = {"ouv_old.db", "ouv_old.db-journal", "ouv_old.db-wal",
                                           "ouv_old.db-shm"};
  for (const std::string& name : copies) WriteFile(storage_ / name, name);
  for (const std::string& name : unused) WriteFile(storage_ / name, name);

  AgentDaemon* daemon = Create();
  daemon->Start();
  ASSERT_TRUE(WaitForPasses(daemon, 1));

  EXPECT_TRUE(log.Contains("Database file \"" + (storage_ / "ouv_a.db").string() +
                           "\" was moved aside to \"" + (storage_ / "ouv_a.db.damaged-").string()));
  std::vector<std::string> made;
  // Finds the copy this run made by leaving out the two preset ones with the same prefix; exactly
  // one must exist and keep the old bytes.
  for (fs::directory_iterator it(storage_), end; it != end; ++it) {
    const std::string name = it->path().filename().string();
    if (name.find("ouv_a.db.damaged-") == 0 && name != copies[0] && name != copies[1]) made.push_back(name);
  }
  ASSERT_EQ(1u, made.size());
  EXPECT_EQ(std::string(8192, 'g'), ReadFile(storage_ / made[0]));
  for (const std::string& name : copies) EXPECT_EQ(name, ReadFile(storage_ / name));
  for (const std::string& name : unused) {
    EXPECT_FALSE(fs::exists(storage_ / name)) << name;
    EXPECT_TRUE(log.Contains("Removing unused db file: " + (storage_ / name).string())) << name;
  }
  // Exactly four removals: the store, journal, wal and shm files of "old", each logged once; every
  // moved-aside copy, whatever its suffix, is untouched.
  EXPECT_EQ(unused.size(), log.Count("Removing unused db file: "));
  daemon->Stop();
}

TEST_F(AgentDaemonTest, EditsAddChangeAndRemoveDestinationsWithoutLosingStoredEvents) {
  // Deliveries held back, so the 200 events per destination stay in the stores across the rebuild
  // below.
  recorder_.deliver = false;
  WriteIni("[server]\nhostname=h0\nproto=syslog\n[server|a]\nhostname=ha\n[filelog|s]\ncount=200\n");
  AgentDaemon* daemon = Create();
  daemon->Start();
  ASSERT_TRUE(WaitForPasses(daemon, 1));
  ASSERT_TRUE(WaitFor([&] {
    auto collectors = filelog_->Created();
    return collectors.size() == 2 && collectors[0]->Added("s") == 200 && collectors[1]->Added("s") == 200;
  }));

  const std::uint64_t passes = daemon->GetCompletedPasses();
  // The edit changes the default's proto, drops "a" and adds "b" at once.
  WriteIni("[server]\nhostname=h0\nproto=syslog_udp\n[server|b]\nhostname=hb\n[filelog|s]\ncount=200\n");
  ASSERT_TRUE(WaitFor([&] { return Names(daemon) == std::set<std::wstring>{L"", L"b"}; }));
  ASSERT_TRUE(WaitForPasses(daemon, passes + 1));
  EXPECT_FALSE(fs::exists(storage_ / "ouv_a.db"));
  // Index 0 is the default destination, since GetDestinations is in name order and the empty name
  // sorts first.
  EXPECT_EQ(L"syslog_udp", daemon->GetDestinations()[0].second->GetTransport()->GetName());

  recorder_.deliver = true;
  ASSERT_TRUE(WaitFor([&] { return recorder_.Delivered().size() >= 400; }));
  daemon->Stop();
  // Once delivery resumes, each of the 200 texts must arrive exactly once per prefix, with "main|"
  // for the default destination and "named|" for the named one: nothing lost or sent twice across
  // the rebuild.
  std::map<std::string, int> counts;
  for (const std::string& text : recorder_.Delivered()) ++counts[text];
  EXPECT_EQ(400u, counts.size());
  for (int i = 0; i < 200; ++i) {
    EXPECT_EQ(1, counts["main|s " + std::to_string(i)]) << i;
    EXPECT_EQ(1, counts["named|s " + std::to_string(i)]) << i;
  }
}

TEST_F(AgentDaemonTest, UnreadableOrUndecodableFileKeepsEverythingRunning) {
  const std::string good = "[server]\nhostname=h0\nproto=syslog\n[server|a]\nhostname=ha\n";
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> breakFile;
  } cases[] = {
      {"invalid UTF-8", [](const fs::path& ini) { ReplaceFile(ini, "[server]\nhostname=h\xff\xfe\n"); }},
      {"missing", [](const fs::path& ini) { fs::remove(ini); }},
      {"a directory",
       [](const fs::path& ini) {
         fs::remove(ini);
         fs::create_directory(ini);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    WriteIni(good);
    AgentDaemon* daemon = Create();
    daemon->Start();
    ASSERT_TRUE(WaitForPasses(daemon, 1));
    // Index 1 is "a"; the same transport pointer later shows the failed passes left it in place.
    TransportBase* transport = daemon->GetDestinations()[1].second->GetTransport();

    c.breakFile(data_ / "norvane.ini");
    // Three failures means the first pass and two retries; destinations, transport and store must
    // all survive them.
    ASSERT_TRUE(WaitFor([&] { return log.Count("The configuration was not applied") >= 3; }));
    EXPECT_EQ((std::set<std::wstring>{L"", L"a"}), Names(daemon));
    EXPECT_EQ(transport, daemon->GetDestinations()[1].second->GetTransport());
    EXPECT_TRUE(fs::exists(storage_ / "ouv_a.db"));

    // Failed passes back off instead of spinning.
    log.Clear();
    // Retry delays run 50, 100, then 200 ms (capped), so once three failures are logged a 300 ms
    // window holds at most two more; a loop without backoff would log far more.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_LE(log.Count("The configuration was not applied"), 3u);

    // remove_all also clears the directory case, so the rename in WriteIni can succeed.
    fs::remove_all(data_ / "norvane.ini");
    WriteIni(good + "[server|b]\nhostname=hb\n");
    ASSERT_TRUE(WaitFor([&] { return Names(daemon) == std::set<std::wstring>{L"", L"a", L"b"}; }));
    daemon->Stop();
    // Needed in the loop so the next case's Create builds a new daemon instead of returning this
    // one.
    AgentDaemon::Destroy();
  }
}

TEST_F(AgentDaemonTest, ServerConfigurationIsMergedUnderTheProtectedKeys) {
  LogCapture log;
  WriteIni("[server]\nhostname=local\nproto=syslog\n[logging]\nstats_period=20\n");
  AgentDaemon* daemon = Create();
  daemon->Start();
  ASSERT_TRUE(WaitForPasses(daemon, 1));
  EXPECT_EQ("", daemon->GetConfigHash());

  // The server tries to replace the local hostname and proto, which the local file protects;
  // stats_period is not protected and so becomes 30, and the new section "s" is added.
  daemon->OnServerConfig("hash1",
                         "[server]\nhostname=evil\nproto=syslog_udp\n[logging]\nstats_period=30\n"
                         "[server|s]\nhostname=srv\n");
  ASSERT_TRUE(WaitForPasses(daemon, 2));
  EXPECT_EQ("hash1", daemon->GetConfigHash());
  EXPECT_EQ(30, daemon->GetStatsPeriod());
  EXPECT_EQ((std::set<std::wstring>{L"", L"s"}), Names(daemon));
  EXPECT_EQ(L"syslog", daemon->GetDestinations()[0].second->GetTransport()->GetName());
  EXPECT_EQ("local", daemon->GetDestinations()[0].second->GetTransport()->GetHostname());
  const std::string effective = ReadFile(data_ / "norvane-effective.ini");
  EXPECT_NE(std::string::npos, effective.find("hostname=local"));
  EXPECT_EQ(std::string::npos, effective.find("evil"));
  EXPECT_NE(std::string::npos, effective.find("stats_period=30"));

  // central_config=no drops the server configuration: hash cleared, nothing left in the store to
  // load, and only the default destination stays.
  WriteIni("[server]\nhostname=local\nproto=syslog\ncentral_config=no\n");
  ASSERT_TRUE(WaitFor([&] { return Names(daemon) == std::set<std::wstring>{L""}; }));
  EXPECT_EQ("", daemon->GetConfigHash());
  UTF8String hash, text;
  EXPECT_FALSE(daemon->GetDefaultStore()->LoadConfig(hash, text));
}

TEST_F(AgentDaemonTest, UnknownLocalKeysAreWarnedOncePerPassAndServerKeysNever) {
  LogCapture log;
  // The misspelled key appears twice but must be warned once per pass.
  WriteIni("[server]\nhostname=local\nproto=syslog\nhostnmae=x\nhostnmae=y\n");
  AgentDaemon* daemon = Create();
  daemon->Start();
  ASSERT_TRUE(WaitForPasses(daemon, 1));
  EXPECT_EQ(1u, log.Count("Unknown key 'hostnmae' in section [server]"));

  daemon->OnServerConfig("hash1", "[server|s]\nhostname=srv\nnewer_key=1\n[logging]\nnewer_key=1\n");
  ASSERT_TRUE(WaitForPasses(daemon, 2));
  // The server's pass reads the local file again, so its unknown key is warned again; the server's
  // own unknown keys never are.
  EXPECT_EQ(2u, log.Count("Unknown key 'hostnmae' in section [server]"));
  EXPECT_FALSE(log.Contains("newer_key"));
}

// A section that a switch of the agent's environment turns off is named at each pass, with the switch.
TEST_F(AgentDaemonTest, SectionsTurnedOffByASwitchAreWarnedAtEachPass) {
  LogCapture log;
  WriteIni(
      "[server]\nhostname=local\nproto=syslog\n[scriptlog|disk]\nscript=df.sh\n"
      "[filelog|apps]\ndirectory=/var/log/*/app\n");
  AgentDaemon::Options options;
  options.features.globbing = false;
  options.features.scriptedInput = false;
  AgentDaemon* daemon = Create(options);
  daemon->Start();
  ASSERT_TRUE(WaitForPasses(daemon, 1));
  // Counts only warning-level lines containing the text.
  const auto warned = [&log](const std::string& text) {
    std::size_t count = 0;
    for (const auto& line : log.Lines()) {
      if (line.level == Logger::kWarng && line.message.find(text) != std::string::npos) ++count;
    }
    return count;
  };
  EXPECT_EQ(1u, warned("Section [scriptlog|disk] is not used"));
  EXPECT_EQ(1u, warned("OSTREL_AGENT_SCRIPTEDINPUT=1"));
  EXPECT_EQ(1u, warned("Section [filelog|apps] "));
  EXPECT_EQ(1u, warned("OSTREL_AGENT_GLOBBING=0"));

  // Dropping [filelog|apps] means the next passes warn about the scriptlog section again but never
  // about the filelog section.
  WriteIni("[server]\nhostname=local\nproto=syslog\n[scriptlog|disk]\nscript=df.sh\n");
  // A rewrite may be seen as more than one change, each with its pass.
  ASSERT_TRUE(WaitFor([&] { return warned("Section [scriptlog|disk] is not used") >= 2; }));
  EXPECT_EQ(1u, warned("Section [filelog|apps] "));
}

TEST_F(AgentDaemonTest, SwitchesOnWarnOfNothing) {
  LogCapture log;
  WriteIni(
      "[server]\nhostname=local\nproto=syslog\n[scriptlog|disk]\nscript=df.sh\n"
      "[filelog|apps]\ndirectory=/var/log/*/app\n");
  AgentDaemon::Options options;
  options.features.globbing = true;
  options.features.scriptedInput = true;
  AgentDaemon* daemon = Create(options);
  daemon->Start();
  ASSERT_TRUE(WaitForPasses(daemon, 1));
  // With both switches on, no line names any of them.
  EXPECT_FALSE(log.Contains("OSTREL_AGENT_"));
}

TEST_F(AgentDaemonTest, EmptyFirstServerReplyIsStoredWithoutAPass) {
  LogCapture log;
  WriteIni("[server]\nhostname=local\nproto=syslog\n");
  AgentDaemon* daemon = Create();
  daemon->Start();
  ASSERT_TRUE(WaitForPasses(daemon, 1));
  // Expected: the first empty reply is stored with its hash but ignored with a log line; a later
  // empty reply with a new hash triggers a pass.
  daemon->OnServerConfig("h", "");
  EXPECT_TRUE(log.Contains("Received empty configuration from server on first connect, ignoring..."));
  EXPECT_EQ("h", daemon->GetConfigHash());
  daemon->OnServerConfig("h2", "");
  ASSERT_TRUE(WaitForPasses(daemon, 2));
  EXPECT_EQ("h2", daemon->GetConfigHash());
}

TEST_F(AgentDaemonTest, AgentIdentity) {
  // A lowercase version-4 UUID, the form generated ids must take.
  const boost::wregex v4(L"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  struct Case {
    const char* name;
    const wchar_t* stored;
    const wchar_t* machine;
  } cases[] = {
      {"stored id kept", L"stored-id", L"machine-uuid"},
      {"SMBIOS id used, nothing stored", L"", L"machine-uuid"},
      {"random id generated and stored", L"", L""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts each case without a store, so only the uid written just below can be found.
    fs::remove_all(data_);
    fs::create_directories(storage_);
    if (*c.stored != 0) {
      DbStorage store(storage_ / "norvane.db");
      store.Init();
      store.SetProperty(L"uid", c.stored);
    }
    SetMachineId(c.machine);
    WriteIni("[server]\nhostname=h\nproto=syslog\n");
    AgentDaemon* daemon = Create();
    daemon->Start();
    ASSERT_TRUE(WaitForPasses(daemon, 1));
    const std::wstring id = daemon->GetAgentUid();
    const std::wstring stored = daemon->GetDefaultStore()->GetProperty(L"uid");
    // Priority: a stored uid wins; else the machine's id is used and not stored; else a random one
    // is generated and stored.
    if (*c.stored != 0) {
      EXPECT_EQ(c.stored, id);
    } else if (*c.machine != 0) {
      EXPECT_EQ(c.machine, id);
      EXPECT_EQ(L"", stored);
    } else {
      EXPECT_TRUE(boost::regex_match(id, v4)) << WideToUtf8(id);
      EXPECT_EQ(id, stored);
    }
    // A reset always yields a new random id, different from the old and stored in the default
    // store.
    daemon->ResetAgentUid();
    const std::wstring reset = daemon->GetAgentUid();
    EXPECT_NE(id, reset);
    EXPECT_TRUE(boost::regex_match(reset, v4));
    EXPECT_EQ(reset, daemon->GetDefaultStore()->GetProperty(L"uid"));
    daemon->Stop();
    AgentDaemon::Destroy();
  }
}

// Collectors write without end into two destinations while their transports send; Stop must return
// promptly, and every event a collector handed over must be either delivered once or still stored.
void AgentDaemonTest::StopUnderLoad(bool nearlyFullStore) {
  AgentDaemon::Options options;
  std::string storage;
  if (nearlyFullStore) {
    // [storage] max_disk_buffer=100 configures 47,571,200 bytes; the margins bring the hard maximum down to
    // 1 MiB, pause collection at 768 KiB and resume it at 512 KiB.
    options.storageOptions.hardMargin = 47571200 - 1048576;
    options.storageOptions.nearlyFullMargin = 262144;
    options.storageOptions.resumeMargin = 524288;
    storage = "[storage]\nmax_disk_buffer=100\n";
    // Nothing is delivered until the stores have filled up and paused collection.
    recorder_.deliver = false;
    recorder_.delay = std::chrono::microseconds(2000);
  } else {
    recorder_.delay = std::chrono::microseconds(200);
  }
  WriteIni(
      "[server]\nhostname=h0\nproto=syslog\n[server|a]\nhostname=ha\n[filelog|s1]\ncount=0\n"
      "[filelog|s2]\ncount=0\n" +
      storage);
  AgentDaemon* daemon = Create(options);
  daemon->Start();
  if (nearlyFullStore) {
    // Filling the stores takes several seconds, many more on a loaded machine.
    ASSERT_TRUE(WaitFor([&] { return daemon->IsAnyCollectionPaused(); }, std::chrono::seconds(90)));
    recorder_.deliver = true;
  }
  // More than 2000 deliveries first, so Stop lands while both collectors and transports are busy.
  ASSERT_TRUE(WaitFor([&] { return recorder_.Delivered().size() > 2000; }));

  auto begin = std::chrono::steady_clock::now();
  daemon->Stop();
  // Far above what a slow, busy machine needs.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(30));

  // The daemon created collectors[0] for the default destination and collectors[1] for the named
  // one, matching the "main|" and "named|" prefixes used below.
  auto collectors = filelog_->Created();
  ASSERT_EQ(2u, collectors.size());
  std::map<std::string, int> seen;
  for (const std::string& text : recorder_.Delivered()) ++seen[text];
  // Stored texts lack the destination prefix that deliveries carry, so it is added to count both
  // in one map.
  for (const std::string& text : StoredTexts(storage_ / "norvane.db")) ++seen["main|" + text];
  for (const std::string& text : StoredTexts(storage_ / "ouv_a.db")) ++seen["named|" + text];
  std::size_t expected = 0;
  for (int d = 0; d < 2; ++d) {
    const std::string prefix = d == 0 ? "main|" : "named|";
    for (const std::string section : {"s1", "s2"}) {
      const std::uint64_t added = collectors[d]->Added(section);
      EXPECT_GT(added, 0u);
      expected += added;
      for (std::uint64_t i = 0; i < added; ++i) {
        // Each index from 0 up to what the collector handed over must appear exactly once,
        // delivered or stored; the size check after the loops rules out any extra text.
        ASSERT_EQ(1, seen[prefix + section + " " + std::to_string(i)]) << prefix << section << " " << i;
      }
    }
  }
  EXPECT_EQ(expected, seen.size());
}

TEST_F(AgentDaemonTest, StopUnderLoadReturnsPromptlyAndLosesNothing) { StopUnderLoad(false); }

TEST_F(AgentDaemonTest, StopUnderLoadWithANearlyFullStoreLosesNothing) { StopUnderLoad(true); }

TEST_F(AgentDaemonTest, StopRightAfterStart) {
  WriteIni("[server]\nhostname=h\nproto=syslog\n");
  AgentDaemon* daemon = Create();
  daemon->Start();
  // Stop may come before the first pass has finished and must still leave no destinations.
  daemon->Stop();
  EXPECT_TRUE(Names(daemon).empty());
}

TEST_F(AgentDaemonTest, StatisticsPeriodAndPerformanceMonitor) {
  LogCapture log;
  // smart_stats=yes starts the performance monitor with the configured period of 5.
  WriteIni("[server]\nhostname=h\nproto=syslog\n[logging]\nsmart_stats=yes\nstats_period=5\n");
  AgentDaemon* daemon = Create();
  daemon->Start();
  ASSERT_TRUE(WaitForPasses(daemon, 1));
  EXPECT_TRUE(daemon->GetPerformanceMonitor().IsRunning());

  auto begin = std::chrono::steady_clock::now();
  // Must return at once and cause a report: the report shows the machine's id as agent id (no uid
  // stored) and the system UUID from systemUuidReader.
  daemon->SetStatsPeriod(1);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(1));
  EXPECT_EQ(1, daemon->GetStatsPeriod());
  ASSERT_TRUE(WaitFor([&] { return log.Contains("    Agent UID       : machine-uuid"); }));
  EXPECT_TRUE(log.Contains("    Machine UID     : system-uuid"));
  // Restore goes back to the configured 5, not to the default.
  daemon->RestoreStatsPeriod();
  EXPECT_EQ(5, daemon->GetStatsPeriod());

  daemon->Stop();
  EXPECT_FALSE(daemon->GetPerformanceMonitor().IsRunning());
}

TEST_F(AgentDaemonTest, AutoUpdateOffDropsTheHelperAndRebuildsTransports) {
  WriteIni("[server]\nhostname=h\nproto=syslog\n");
  AgentDaemon* daemon = Create();
  daemon->Start();
  ASSERT_TRUE(WaitForPasses(daemon, 1));
  ASSERT_NE(nullptr, helper_);
  EXPECT_EQ(1, helper_->starts.load());
  EXPECT_EQ(1, helper_->configures.load());
  const int transports = recorder_.created;

  // Turning auto update off stops the helper once and rebuilds the transports once.
  WriteIni("[server]\nhostname=h\nproto=syslog\n[update]\nauto_update=no\n");
  ASSERT_TRUE(WaitForPasses(daemon, 2));
  EXPECT_EQ(1, helper_->stops.load());
  EXPECT_EQ(transports + 1, recorder_.created.load());

  // "0" is the same setting as "no", so this pass must rebuild nothing.
  WriteIni("[server]\nhostname=h\nproto=syslog\n[update]\nauto_update=0\n");
  ASSERT_TRUE(WaitForPasses(daemon, 3));
  EXPECT_EQ(transports + 1, recorder_.created.load());
}

// A helper that cannot start (the update channel's semaphore held by another user) keeps neither the
// destinations from being built nor self-update off for good: the pass counts as failed, and a new helper
// is tried at each pass that follows until one starts; the transports then get its handler.
TEST_F(AgentDaemonTest, AnUpdateHelperThatCannotStartIsTriedAgainAtTheNextPasses) {
  LogCapture log;
  WriteIni("[server]\nhostname=h\nproto=syslog\n");
  helpersFail_ = true;
  AgentDaemon* daemon = Create();
  daemon->Start();
  // Three helpers made means at least three failed passes; the default destination and its
  // transport are built anyway, yet no pass counts as completed.
  ASSERT_TRUE(WaitFor([&] { return helpersMade_ >= 3; }));
  EXPECT_EQ((std::set<std::wstring>{L""}), Names(daemon));
  ASSERT_NE(nullptr, daemon->GetDestinations()[0].second->GetTransport());
  EXPECT_EQ(0u, daemon->GetCompletedPasses());
  EXPECT_GE(
      log.Count("The update helper could not start; self-update is off until it does: Permission denied"),
      2u);
  const int transports = recorder_.created;

  // Only helpers made from now on can start; the next one completes pass 1 and the transports are
  // rebuilt once so they get its handler.
  helpersFail_ = false;
  ASSERT_TRUE(WaitForPasses(daemon, 1));
  const int made = helpersMade_;
  EXPECT_EQ(1, helper_->starts.load());
  EXPECT_EQ(1, helper_->configures.load());
  EXPECT_EQ(transports + 1, recorder_.created.load());
  // A pass with auto update still on must neither make a new helper nor rebuild the transports.
  WriteIni("[server]\nhostname=h\nproto=syslog\n[logging]\ndebug_level=0\n");
  ASSERT_TRUE(WaitForPasses(daemon, 2));
  EXPECT_EQ(made, helpersMade_.load());
  EXPECT_EQ(transports + 1, recorder_.created.load());
}

TEST_F(AgentDaemonTest, FipsModeWithoutAProviderWarnsOnceOrStaysOff) {
  LogCapture log;
  WriteIni("[server]\nhostname=h\nproto=syslog\n");
  AgentDaemon* daemon = Create();
  daemon->Start();
  ASSERT_TRUE(WaitForPasses(daemon, 1));
  // Turning FIPS off when it is already off is logged as such; "not available" may appear at most
  // once over both passes.
  WriteIni("[server]\nhostname=h\nproto=syslog\nssl_fips_mode=0\n");
  ASSERT_TRUE(WaitForPasses(daemon, 2));
  EXPECT_TRUE(log.Contains("OpenSSL FIPS mode is already OFF"));
  EXPECT_LE(log.Count("OpenSSL FIPS mode is not available on this system"), 1u);
}

TEST_F(AgentDaemonTest, LogHeaderCarriesTheInformationBlock) {
  std::ostringstream none;
  // No daemon exists yet, so the header is empty.
  AgentDaemon::WriteLogHeader(none);
  EXPECT_EQ("", none.str());
  Create();
  std::ostringstream header;
  AgentDaemon::WriteLogHeader(header);
  // The header opens with a fixed title line padded by 67 dashes, then a blank line and the
  // information block.
  EXPECT_EQ(0u, header.str().find("--- Dravik Ossaric Varnoth Agent log continuation " +
                                  std::string(67, '-') + "\n\n    Agent Build     : "));
  EXPECT_NE(std::string::npos, header.str().find("    Our Process ID  : "));
}

}  // namespace
