#include "updater/daemon/updater_daemon.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/algorithm/string/replace.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/algorithm/string/trim.hpp>
#include <boost/filesystem/operations.hpp>
#include <chrono>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "common/ipc/message.h"
#include "common/ipc/update_channel.h"
#include "common/utils/feature_flags.h"
#include "common/utils/fs_util.h"
#include "common/utils/logger.h"
#include "common/utils/posix/shell_command.h"
#include "common/utils/testing/child_process.h"
#include "common/utils/testing/log_capture.h"
#include "common/utils/testing/os_user.h"
#include "common/utils/testing/temp_dir.h"
#include "common/utils/text_conv.h"
#include "updater/daemon/package_install.h"
#include "updater/daemon/tree_copy.h"

namespace {

namespace fs = boost::filesystem;
using testing_util::ReadFile;
using testing_util::TempDir;
using testing_util::WriteFile;

const char kNewVersion[] = "99.0.0.1";

int RunTool(const std::vector<std::string>& argv, std::string* output = nullptr,
            const std::vector<std::string>& environment = {}) {
  Miscutil::ProgramCommand command;
  command.argv = argv;
  command.environment = environment;
  std::string text;
  int result = Miscutil::RunProgramCaptureAll(command, text);
  if (output) *output = text;
  return result;
}

void MakeExecutable(const fs::path& path, const std::string& content) {
  WriteFile(path, content);
  ::chmod(path.c_str(), 0755);
}

bool WaitFor(const std::function<bool()>& condition,
             std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Two signing keys in a private gpg home, made once for all tests: the package signer, whose public key
// the updater trusts, and a stranger.
class Keys {
 public:
  static Keys& Get() {
    static Keys keys;
    return keys;
  }
  // The agent that making the keys started holds its sockets in the home: it goes first, so that the home
  // can go with the directory.
  ~Keys() { RunTool({"gpgconf", "--homedir", home(), "--kill", "gpg-agent"}); }
  std::string home() const { return (dir_ / "gnupg").string(); }
  const std::string& signer() const { return signer_; }
  const std::string& stranger() const { return stranger_; }
  std::string signer_key_file() const { return (dir_ / "signer.asc").string(); }

 private:
  Keys() {
    fs::create_directories(dir_.path() / "gnupg");
    ::chmod(home().c_str(), 0700);
    signer_ = MakeKey("Package Signer <signer@example.org>");
    stranger_ = MakeKey("Stranger <stranger@example.org>");
    std::string armored;
    RunTool({"gpg", "--batch", "--homedir", home(), "--armor", "--export", signer_}, &armored);
    WriteFile(signer_key_file(), armored);
  }
  std::string MakeKey(const std::string& uid) {
    RunTool({"gpg", "--batch", "--homedir", home(), "--passphrase", "", "--quick-gen-key", uid, "rsa2048",
             "sign", "never"});
    std::string listing;
    RunTool({"gpg", "--batch", "--homedir", home(), "--with-colons", "--list-keys", uid}, &listing);
    auto start = listing.find("pub:");
    for (int field = 0; field < 4; ++field) start = listing.find(':', start) + 1;
    return listing.substr(start, listing.find(':', start) - start);
  }

  TempDir dir_;
  std::string signer_;
  std::string stranger_;
};

enum class Signing { kSigner, kStranger, kNone, kTampered, kExtraMember };
// The test names print the parameters: by name, the same in every build.
void PrintTo(Signing signing, std::ostream* os) {
  static const char* const kNames[] = {"signer", "stranger", "unsigned", "tampered", "extra member"};
  *os << kNames[static_cast<int>(signing)];
}

// Builds a deb package, by default of kelvane-agent-test, that installs files under /opt/kelvane.
std::string BuildDeb(const fs::path& dir, const std::string& version,
                     const std::map<std::string, std::string>& files, const std::string& postinst,
                     Signing signing, const std::string& name = "kelvane-agent-test",
                     const std::string& directory = "opt/kelvane") {
  fs::path tree = dir / ("tree-" + version);
  fs::remove_all(tree);
  fs::create_directories(tree / "DEBIAN");
  WriteFile(tree / "DEBIAN" / "control", "Package: " + name + "\nVersion: " + version +
                                             "\nArchitecture: all\nMaintainer: Test <t@example.org>\n"
                                             "Description: test package\n");
  if (!postinst.empty()) MakeExecutable(tree / "DEBIAN" / "postinst", "#!/bin/sh\n" + postinst);
  for (const auto& file : files) {
    fs::create_directories((tree / directory / file.first).parent_path());
    WriteFile(tree / directory / file.first, file.second);
  }
  std::string package = (dir / (name + "_" + version + ".deb")).string();
  fs::remove(package);
  EXPECT_EQ(0, RunTool({"dpkg-deb", "--root-owner-group", "-Zgzip", "--build", tree.string(), package}));
  if (signing == Signing::kNone) return package;

  fs::path members = dir / "members";
  fs::remove_all(members);
  fs::create_directories(members);
  EXPECT_EQ(0, RunTool({"sh", "-c",
                        "cd " + members.string() + " && ar x " + package +
                            " && cat debian-binary control.tar.gz data.tar.gz > signed"}));
  const std::string& key = signing == Signing::kStranger ? Keys::Get().stranger() : Keys::Get().signer();
  EXPECT_EQ(0,
            RunTool({"gpg", "--batch", "--homedir", Keys::Get().home(), "--local-user", key, "--detach-sign",
                     "-o", (members / "_gpgorigin").string(), (members / "signed").string()}));
  EXPECT_EQ(0, RunTool({"sh", "-c", "cd " + members.string() + " && ar q " + package + " _gpgorigin"}));
  if (signing == Signing::kTampered) {
    std::string other = BuildDeb(dir / "other", version, {{"norvane", "tampered"}}, "", Signing::kNone);
    EXPECT_EQ(0, RunTool({"sh", "-c",
                          "cd " + members.string() + " && ar x " + other + " data.tar.gz && ar r " + package +
                              " data.tar.gz"}));
  }
  if (signing == Signing::kExtraMember) {
    WriteFile(members / "extra", "unsigned payload");
    EXPECT_EQ(0, RunTool({"sh", "-c", "cd " + members.string() + " && ar q " + package + " extra"}));
  }
  return package;
}

TEST(VerifyDebSignatureTest, AcceptsOnlyAnUntouchedPackageSignedByTheTrustedKey) {
  TempDir dir;
  // A gpg that checks nothing: it exits with 0 and reports a good signature, but never a valid one.
  const std::string lenient_gpg = (dir / "lenient-gpg").string();
  MakeExecutable(lenient_gpg,
                 "#!/bin/sh\ncase \"$*\" in *--verify*) echo '[GNUPG:] GOODSIG 0 x'; exit 0;; esac\n"
                 "exec gpg \"$@\"\n");
  struct Case {
    Signing signing;
    std::string error;  // empty: accepted
    std::string gpg = "gpg";
  } cases[] = {
      {Signing::kSigner, ""},
      {Signing::kNone, "Can't find '_gpgorigin' in archive."},
      {Signing::kStranger, "Could not verify the signature of the package. gpg returned 2."},
      {Signing::kTampered, "Could not verify the signature of the package. gpg returned 1."},
      {Signing::kExtraMember, "Unexpected member 'extra' in the package."},
      {Signing::kTampered, "Could not verify the signature of the package. gpg reported no valid signature.",
       lenient_gpg},
  };
  fs::create_directories(dir / "other");
  for (const Case& c : cases) {
    std::string package = BuildDeb(dir.path(), kNewVersion, {{"norvane", "v2"}}, "", c.signing);
    auto work = Updater::CreateUniqueTempDir(dir.str());
    struct stat st;
    ASSERT_EQ(0, ::stat(work->path().c_str(), &st));
    EXPECT_EQ(0700u, st.st_mode & 07777);
    std::string error;
    try {
      Updater::VerifyDebSignature(work->path(), package, Keys::Get().signer_key_file(), c.gpg);
    } catch (const std::runtime_error& e) {
      error = e.what();
    }
    EXPECT_EQ(c.error, error) << static_cast<int>(c.signing) << " " << c.gpg;
  }
}

TEST(CopyPackageTest, CopiesARegularFileAndRefusesALink) {
  TempDir dir;
  WriteFile(dir / "package.deb", "package bytes");
  fs::create_symlink(dir / "package.deb", dir / "link.deb");
  fs::create_directories(dir / "a");
  fs::create_directories(dir / "b");
  EXPECT_EQ("package bytes",
            ReadFile(Updater::CopyPackage((dir / "package.deb").string(), (dir / "a").string(), "copy.deb")));
  EXPECT_THROW(Updater::CopyPackage((dir / "link.deb").string(), (dir / "b").string(), "copy.deb"),
               std::runtime_error);
  EXPECT_FALSE(fs::exists(dir / "b" / "copy.deb"));
}

TEST(CheckPackageVersionTest, RefusesAnotherVersionThanAnnouncedOrADowngradeOfTheInstalledOne) {
  struct Case {
    std::string own;
    std::string installed;
    const char* error;  // null: accepted
  } cases[] = {
      {"9.0.0.1", "", nullptr},
      {"9.0.0.1-1", "9.0.0.0-3", nullptr},
      {"2:9.0.0.1", "8.14.0.100", nullptr},
      {"9.0.0.1", "1.0~beta", nullptr},  // not four numbers: left to the package tool
      {"9.0.0.2", "", "is version 9.0.0.2, not the announced version 9.0.0.1"},
      {"9.0.0.1.5", "", "is version 9.0.0.1.5, not the announced version 9.0.0.1"},
      // The database may still hold a version that was rolled back: its fixed package is installed anew.
      {"9.0.0.1", "9.0.0.1-2", nullptr},
      {"9.0.0.1", "9.0.0.2", "is older than the installed version 9.0.0.2"},
      {"9.0.0.1", "10.0.0.0-1", "is older than the installed version 10.0.0.0-1"},
  };
  for (const Case& c : cases) {
    std::string error;
    try {
      Updater::CheckPackageVersion({"kelvane-agent", c.own}, "9.0.0.1", c.installed);
    } catch (const std::runtime_error& e) {
      error = e.what();
    }
    if (c.error) {
      EXPECT_NE(std::string::npos, error.find(c.error)) << c.own << " over " << c.installed << ": " << error;
    } else {
      EXPECT_EQ("", error) << c.own << " over " << c.installed;
    }
  }
}

TEST(VerifyRpmSignatureTest, RefusesUnsignedAndForeignSignedPackages) {
  TempDir dir;
  fs::create_directories(dir / "rb/SPECS");
  WriteFile(
      dir / "rb/SPECS/t.spec",
      "Name: kelvane-agent-test\nVersion: 99.0.0\nRelease: 1\nSummary: t\nLicense: none\nBuildArch: noarch\n"
      "%description\nt\n%install\nmkdir -p %{buildroot}/opt/t\necho hi > %{buildroot}/opt/t/file\n"
      "%files\n/opt/t/file\n");
  ASSERT_EQ(0, RunTool({"rpmbuild", "--define", "_topdir " + (dir / "rb").string(), "-bb",
                        (dir / "rb/SPECS/t.spec").string()}));
  std::string unsigned_rpm = (dir / "rb/RPMS/noarch/kelvane-agent-test-99.0.0-1.noarch.rpm").string();
  auto sign = [&](const std::string& key, const std::string& name) {
    std::string copy = (dir / name).string();
    fs::copy_file(unsigned_rpm, copy);
    EXPECT_EQ(0, RunTool({"rpmsign", "--define", "__gpg /usr/bin/gpg", "--define", "_gpg_name " + key,
                          "--define", "_gpg_path " + Keys::Get().home(), "--addsign", copy}));
    return copy;
  };
  struct Case {
    std::string package;
    bool accepted;
  } cases[] = {
      {unsigned_rpm, false},
      {sign(Keys::Get().signer(), "signed.rpm"), true},
      {sign(Keys::Get().stranger(), "foreign.rpm"), false},
  };
  for (const Case& c : cases) {
    auto work = Updater::CreateUniqueTempDir(dir.str());
    bool accepted = true;
    try {
      Updater::VerifyRpmSignature(work->path(), c.package, Keys::Get().signer_key_file());
    } catch (const std::runtime_error&) {
      accepted = false;
    }
    EXPECT_EQ(c.accepted, accepted) << c.package;
  }
  auto work = Updater::CreateUniqueTempDir(dir.str());
  EXPECT_EQ(Keys::Get().signer(), Updater::GetKeyId(work->path(), Keys::Get().signer_key_file()));
}

TEST(CopyTreeTest, CopiesLinksAsLinksAndNeverWritesThroughOne) {
  TempDir dir;
  fs::create_directories(dir / "src/sub");
  WriteFile(dir / "src/sub/file", "backup");
  WriteFile(dir / "src/same-size", "AAAA");
  WriteFile(dir / "outside", "secret");
  fs::create_symlink(dir / "outside", dir / "src/link");
  Updater::CopyTree((dir / "src").string(), (dir / "dst").string());
  EXPECT_EQ("backup", ReadFile(dir / "dst/sub/file"));
  ASSERT_TRUE(fs::is_symlink(dir / "dst/link"));
  EXPECT_EQ(dir / "outside", fs::read_symlink(dir / "dst/link"));

  // A restore over a tree where a link now stands in place of a file and a directory, and a file of the
  // same size holds other bytes.
  fs::remove(dir / "src/link");
  WriteFile(dir / "src/link", "plain");
  WriteFile(dir / "dst/same-size", "BBBB");
  fs::remove_all(dir / "dst/sub");
  fs::create_directories(dir / "elsewhere");
  fs::create_symlink(dir / "elsewhere", dir / "dst/sub");
  Updater::CopyTree((dir / "src").string(), (dir / "dst").string());
  EXPECT_EQ("secret", ReadFile(dir / "outside"));
  EXPECT_EQ("plain", ReadFile(dir / "dst/link"));
  EXPECT_EQ("AAAA", ReadFile(dir / "dst/same-size"));
  EXPECT_FALSE(fs::is_symlink(dir / "dst/sub"));
  EXPECT_EQ("backup", ReadFile(dir / "dst/sub/file"));
  EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));
}

// A restore stops at the first entry it cannot remove. SQLite's side files go before anything else, so that
// a rollback that fails there leaves no journal of the failed agent to be played into the restored store.
TEST(RestoreTreeTest, RemovesSqliteSideFilesBeforeAnEntryThatCannotBeRemoved) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
  TempDir dir;
  fs::create_directories(dir / "backup");
  WriteFile(dir / "backup/norvane.db", "backed up");
  fs::create_directories(dir / "data");
  WriteFile(dir / "data/norvane.db", "new agent");
  WriteFile(dir / "data/left-0", "");
  const std::vector<std::string> side_files = {"norvane.db-journal", "norvane.db-wal", "norvane.db-shm"};
  for (const std::string& name : side_files) WriteFile(dir / "data" / name, "");
  // The entry that cannot be removed is the one the directory lists first: in the order of the listing,
  // the side files would come after it. Left-over entries are added until one is listed first.
  fs::path busy;
  for (int i = 1; busy.empty(); ++i) {
    ASSERT_LT(i, 100);
    for (fs::directory_iterator it(dir / "data"), end; it != end; ++it) {
      const std::string name = it->path().filename().string();
      if (name == "norvane.db") continue;
      if (name.rfind("left-", 0) == 0) busy = it->path();
      break;
    }
    if (busy.empty()) WriteFile(dir / "data" / ("left-" + std::to_string(i)), "");
  }
  // A mount point cannot be removed. The mount lives in a namespace of the thread alone.
  bool mounted = false;
  std::string error;
  std::thread([&] {
    mounted = ::unshare(CLONE_NEWNS) == 0 &&
              ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
              ::mount(busy.c_str(), busy.c_str(), nullptr, MS_BIND, nullptr) == 0;
    if (!mounted) return;
    try {
      Updater::RestoreTree((dir / "backup").string(), (dir / "data").string(), {});
    } catch (const std::runtime_error& e) {
      error = e.what();
    }
  }).join();
  if (!mounted) GTEST_SKIP() << "no mount namespace of its own";
  EXPECT_EQ("Cannot remove \"" + busy.string() + "\": Device or resource busy", error);
  for (const std::string& name : side_files) EXPECT_FALSE(fs::exists(dir / "data" / name)) << name;
}

TEST(EnsurePrivateDirectoryTest, RefusesALinkAndAnOpenDirectory) {
  TempDir dir;
  Updater::EnsurePrivateDirectory((dir / "private").string());
  fs::create_directories(dir / "open");
  ::chmod((dir / "open").c_str(), 0755);
  fs::create_symlink(dir / "private", dir / "link");
  EXPECT_THROW(Updater::EnsurePrivateDirectory((dir / "open").string()), std::runtime_error);
  EXPECT_THROW(Updater::EnsurePrivateDirectory((dir / "link").string()), std::runtime_error);
}

// The updater's settings for the private trees of UpdaterTest under `dir`.
UpdaterOptions TestOptions(const fs::path& dir, const std::string& key_file) {
  UpdaterOptions options;
  options.install.key_file = key_file;
  options.install.init_script = (dir / "init").string();
  options.install.dpkg_arguments = {"--root=" + (dir / "root").string(), "--force-script-chrootless"};
  options.install.dpkg_query_arguments = {"--root=" + (dir / "root").string()};
  options.install.dpkg_admin_directory = (dir / "root/var/lib/dpkg").string();
  options.install.root = (dir / "root").string();
  options.agent_pid_file = (dir / "agent.pid").string();
  options.agent_liveness_wait = std::chrono::milliseconds(100);
  options.state_directory = (dir / "state").string();
  options.program_directory = (dir / "root/opt/kelvane").string();
  options.agent_stop_wait = std::chrono::seconds(10);
  // Waits for the init script to end (it writes the agent's pid file) before the short liveness wait starts.
  options.start_polling = {500, std::chrono::milliseconds(10)};
  options.channel_poll = std::chrono::milliseconds(50);
  options.channel_timing.open_delay_min = std::chrono::milliseconds(0);
  options.channel_timing.open_delay_span = std::chrono::milliseconds(0);
  return options;
}

// The updater of UpdaterTest in a process of its own, to be killed: "<dir>|<key file>".
int UpdaterProcessMain(const std::string& arg) {
  const std::size_t bar = arg.find('|');
  const fs::path dir = arg.substr(0, bar);
  UpdaterDaemon* daemon = UpdaterDaemon::Create((dir / "data").string(), (dir / "log").string(),
                                                TestOptions(dir, arg.substr(bar + 1)));
  daemon->Start();
  for (;;) ::pause();
}
const bool kUpdaterProcessRegistered = testing_util::RegisterChildMain("updater", &UpdaterProcessMain);

// The updater running in this process on private trees: the channel in data/, the agent's program
// directory inside a private dpkg root, a fake init script that records its calls; the test plays the
// agent on the channel.
class UpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Keys::Get();
    for (const char* sub :
         {"data", "log", "root/var/lib/dpkg/info", "root/var/lib/dpkg/updates", "root/var/lib/dpkg/triggers",
          "root/opt/kelvane", "norvane_updates_0f1e2d3c", "other"}) {
      fs::create_directories(dir_ / sub);
    }
    WriteFile(dir_ / "root/var/lib/dpkg/status", "");
    WriteFile(dir_ / "root/var/lib/dpkg/available", "");
    WriteFile(program_dir() / "norvane", "v1");
    WriteFile(program_dir() / "lib.so", "AAAA");
    WriteFile(dir_ / "data/state", "agent data");
    // The agent it starts is the updater's process, which runs on; stopped, its pid file goes.
    MakeExecutable(dir_ / "init",
                   "#!/bin/sh\necho \"$1\" >> " + (dir_ / "init.calls").string() +
                       "\n[ \"$1\" = user ] && echo agentuser\n[ \"$1\" = start ] && echo $PPID > " +
                       (dir_ / "agent.pid").string() + "\n[ \"$1\" = stop ] && rm -f " +
                       (dir_ / "agent.pid").string() + "\n[ \"$1\" = status ] && [ ! -e " +
                       (dir_ / "agent.pid").string() + " ] && exit 3\nexit 0\n");
    options_ = TestOptions(dir_.path(), Keys::Get().signer_key_file());
  }

  void TearDown() override {
    if (daemon_) {
      daemon_->Stop();
      UpdaterDaemon::Destroy();
    }
    std::string name = (fs::canonical(dir_ / "data") / "update.dat").string();
    for (char& c : name) {
      if (c == '/') c = '|';
    }
    ::sem_unlink(("/" + name).c_str());
  }

  fs::path program_dir() const { return dir_ / "root/opt/kelvane"; }

  // Installs a package into the private root directly, as an earlier upgrade would have.
  void InstallDirectly(const std::string& package) {
    std::string output;
    ASSERT_EQ(
        0, RunTool({"dpkg", "--root=" + (dir_ / "root").string(), "--force-script-chrootless", "-i", package},
                   &output))
        << output;
  }

  void StartUpdater() {
    daemon_ = UpdaterDaemon::Create((dir_ / "data").string(), (dir_ / "log").string(), options_);
    daemon_->Start();
    agent_.Open(daemon_->channel_path(),
                IPC::UpdateChannel::kRead | IPC::UpdateChannel::kWrite | IPC::UpdateChannel::kBlocking);
  }

  // Hands the package over as the agent does after a download.
  void Announce(const std::string& package, const std::string& version, int status = 1) {
    std::string path = (dir_ / "norvane_updates_0f1e2d3c" / "package.deb").string();
    if (package != path) fs::copy_file(package, path, fs::copy_options::overwrite_existing);
    IPC::UpdateMessage message(version, path, IPC::UpdateMessage::kDeb, status);
    message.SetSender("agent");
    ASSERT_TRUE(agent_.Write(message));
  }

  std::shared_ptr<IPC::Message> ReadFirst() {
    std::shared_ptr<IPC::Message> message;
    try {
      if (!agent_.Read(message)) return nullptr;
    } catch (const std::exception&) {
      return nullptr;
    }
    return message;
  }

  // The status of the first record when it is an update message from the updater, else 0.
  int UpdaterStatus() {
    auto update = std::dynamic_pointer_cast<IPC::UpdateMessage>(ReadFirst());
    return update && update->GetSender() == "updater" ? update->GetStatus() : 0;
  }

  // Answers the stop request as the agent does.
  void ConfirmStop() {
    ASSERT_TRUE(
        WaitFor([&] { return std::dynamic_pointer_cast<IPC::AgentStopMessage>(ReadFirst()) != nullptr; }));
    agent_.Remove();
    IPC::AgentStoppedMessage stopped;
    stopped.SetSender("agent");
    ASSERT_TRUE(agent_.Write(stopped));
  }

  std::string InitCalls() {
    return fs::exists(dir_ / "init.calls") ? ReadFile(dir_ / "init.calls") : std::string();
  }

  // A postinst that holds the installation until the test has seen the status-2 record.
  std::string HoldingPostinst(const std::string& then) {
    std::string flag = (dir_ / "seen-installing").string();
    return "i=0\nwhile [ ! -e " + flag + " ] && [ $i -lt 1000 ]; do sleep 0.02; i=$((i+1)); done\n" +
           "echo \"$NORVANEUSER\" > " + (dir_ / "postinst.user").string() + "\n" + then;
  }
  void SeeInstalling() {
    ASSERT_TRUE(WaitFor([&] { return UpdaterStatus() == IPC::UpdateMessage::kInProgress; }));
    WriteFile(dir_ / "seen-installing", "");
  }

  TempDir dir_;
  UpdaterOptions options_;
  UpdaterDaemon* daemon_ = nullptr;
  IPC::UpdateChannel agent_{IPC::UpdateChannelTiming{
      std::chrono::milliseconds(5000), std::chrono::milliseconds(0), std::chrono::milliseconds(0), nullptr}};
  testing_util::LogCapture log_;
};

TEST_F(UpdaterTest, InstallsASignedNewerPackageAndRestartsTheAgent) {
  std::string package = BuildDeb(dir_ / "other", kNewVersion, {{"norvane", "v2"}},
                                 HoldingPostinst("exit 0\n"), Signing::kSigner);
  StartUpdater();
  Announce(package, kNewVersion);
  ConfirmStop();
  SeeInstalling();
  ASSERT_TRUE(WaitFor([&] { return UpdaterStatus() == IPC::UpdateMessage::kCompleted; }));
  EXPECT_EQ("v2", ReadFile(program_dir() / "norvane"));
  // The variable holds what the init script printed, its line break included.
  EXPECT_EQ("agentuser\n\n", ReadFile(dir_ / "postinst.user"));
  ASSERT_TRUE(WaitFor([&] { return InitCalls() == "user\nstart\n"; }));
  // Logged after the report.
  EXPECT_TRUE(WaitFor([&] { return log_.Contains("Upgrade completed successfully"); }));
  // The backup goes after the report.
  EXPECT_TRUE(WaitFor([&] { return !fs::exists(dir_ / "state/backups/norvane_backup_0f1e2d3c"); }));
}

// The names of the work directories in the updater's own directory.
std::vector<std::string> WorkDirectories(const fs::path& state) {
  std::vector<std::string> names;
  boost::system::error_code ec;
  for (fs::directory_iterator it(state, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().rfind("tembrel-", 0) == 0) names.push_back(it->path().string());
  }
  return names;
}

// The package's scripts stop the updater in the middle of the installation: its work directory (the copy,
// the signature, the gpg home) goes with it, and the verified package that the package tool reads stays in
// the updater's own directory.
TEST_F(UpdaterTest, AStopDuringTheInstallationLeavesNoWorkDirectory) {
  const std::string package = BuildDeb(dir_ / "other", kNewVersion, {{"norvane", "v2"}},
                                       HoldingPostinst("exit 0\n"), Signing::kSigner);
  StartUpdater();
  Announce(package, kNewVersion);
  ConfirmStop();
  ASSERT_TRUE(WaitFor([&] { return UpdaterStatus() == IPC::UpdateMessage::kInProgress; }));
  // Returns once the worker waits for the package tool.
  daemon_->Stop();
  UpdaterDaemon::Destroy();
  daemon_ = nullptr;
  EXPECT_EQ(std::vector<std::string>(), WorkDirectories(dir_ / "state"));
  EXPECT_EQ(ReadFile(package), ReadFile(dir_ / "state/installing.deb"));
  WriteFile(dir_ / "seen-installing", "");
  EXPECT_TRUE(WaitFor([&] {
    std::string status;
    RunTool({"dpkg-query", "--root=" + (dir_ / "root").string(), "--show", "--showformat=${Status}",
             "kelvane-agent-test"},
            &status);
    return status == "install ok installed";
  }));
}

// Each start removes the work directories that earlier runs left in the updater's own directory, links
// among them without following them, and nothing else; a directory that is not root's alone is left as
// it is.
TEST_F(UpdaterTest, AStartRemovesTheWorkDirectoriesOfEarlierRuns) {
  const fs::path state = dir_ / "state";
  fs::create_directories(dir_ / "outside/tembrel-0000-0000-0000-0000");
  WriteFile(dir_ / "outside/file", "not the updater's");
  struct Case {
    const char* what;
    mode_t mode;
    bool removed;
  } cases[] = {{"open to others", 0755, false}, {"root's alone", 0700, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::create_directories(state / "tembrel-1a2b-3c4d-5e6f-7a8b/gnupg");
    WriteFile(state / "tembrel-1a2b-3c4d-5e6f-7a8b/package.deb", "package");
    fs::remove(state / "tembrel-9999-9999-9999-9999");
    fs::create_symlink(dir_ / "outside", state / "tembrel-9999-9999-9999-9999");
    WriteFile(state / "installed.deb", "kept");
    ::chmod(state.c_str(), c.mode);
    log_.Clear();
    daemon_ = UpdaterDaemon::Create((dir_ / "data").string(), (dir_ / "log").string(), options_);
    daemon_->Start();
    EXPECT_EQ(c.removed ? 0u : 2u, WorkDirectories(state).size());
    EXPECT_EQ(!c.removed, log_.Contains("Cannot remove the work directories of earlier runs"));
    EXPECT_EQ("kept", ReadFile(state / "installed.deb"));
    EXPECT_EQ("not the updater's", ReadFile(dir_ / "outside/file"));
    EXPECT_TRUE(fs::is_directory(dir_ / "outside/tembrel-0000-0000-0000-0000"));
    daemon_->Stop();
    UpdaterDaemon::Destroy();
    daemon_ = nullptr;
  }
}

TEST_F(UpdaterTest, AFailingPostinstRestoresEveryFileAndRestartsTheAgent) {
  std::string package = BuildDeb(dir_ / "other", kNewVersion, {{"norvane", "v2"}, {"lib.so", "BBBB"}},
                                 HoldingPostinst("exit 1\n"), Signing::kSigner);
  StartUpdater();
  Announce(package, kNewVersion);
  ConfirmStop();
  SeeInstalling();
  ASSERT_TRUE(WaitFor([&] { return UpdaterStatus() == IPC::UpdateMessage::kFailed; }));
  ASSERT_TRUE(WaitFor([&] { return log_.Contains("Rollback completed successfully"); }));
  EXPECT_EQ("v1", ReadFile(program_dir() / "norvane"));
  EXPECT_EQ("AAAA", ReadFile(program_dir() / "lib.so"));
  EXPECT_EQ("agent data", ReadFile(dir_ / "data/state"));
  EXPECT_TRUE(WaitFor([&] { return InitCalls() == "user\nstop\nstatus\nstart\n"; })) << InitCalls();
  // The restarted agent opens the channel afresh: the restored data directory must not have brought back
  // the channel file of the backup.
  IPC::UpdateChannel fresh{IPC::UpdateChannelTiming{
      std::chrono::milliseconds(5000), std::chrono::milliseconds(0), std::chrono::milliseconds(0), nullptr}};
  fresh.Open(daemon_->channel_path(), IPC::UpdateChannel::kRead | IPC::UpdateChannel::kBlocking);
  std::shared_ptr<IPC::Message> message;
  ASSERT_TRUE(fresh.Read(message));
  auto update = std::dynamic_pointer_cast<IPC::UpdateMessage>(message);
  ASSERT_TRUE(update);
  EXPECT_EQ("updater", update->GetSender());
  EXPECT_EQ(IPC::UpdateMessage::kFailed, update->GetStatus());
}

// The failed version's agent rewrote the store and died inside its next transaction. The rollback makes
// the directories equal to the backup: its hot journal, and everything else the backup lacks, goes, or
// SQLite would play the journal into the restored store when the old agent opens it.
TEST_F(UpdaterTest, TheRollbackRemovesWhatTheFailedVersionLeftBesideTheBackup) {
  const fs::path store = dir_ / "data/storage/norvane.db";
  fs::create_directories(store.parent_path());
  auto sql = [&](const std::string& script) {
    std::string output;
    EXPECT_EQ(0, RunTool({"sqlite3", store.string(), script}, &output)) << output;
    return output;
  };
  auto fill = [&](int first, const char* text) {
    sql("WITH RECURSIVE n(i) AS (SELECT " + std::to_string(first) +
        " UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(first + 199) +
        ") INSERT INTO events SELECT i, printf('" + text + " %d %.*c', i, 500, 'x') FROM n;");
  };
  sql("CREATE TABLE events(id INTEGER PRIMARY KEY, text TEXT);");
  fill(1, "backed up");
  const std::string package = BuildDeb(dir_ / "other", kNewVersion, {{"norvane", "v2"}, {"added.so", "new"}},
                                       HoldingPostinst("exit 1\n"), Signing::kSigner);
  StartUpdater();
  Announce(package, kNewVersion);
  ConfirmStop();
  ASSERT_TRUE(WaitFor([&] { return UpdaterStatus() == IPC::UpdateMessage::kInProgress; }));
  sql("DELETE FROM events;");
  fill(1001, "new agent");
  // A small page cache makes the transaction spill: its journal is synced and the store half written.
  RunTool({"sh", "-c",
           "printf 'PRAGMA cache_size=2;\\nBEGIN;\\nUPDATE events SET text = text || 1;\\n.system kill -9 "
           "$PPID\\n' | sqlite3 " +
               store.string()});
  ASSERT_GT(fs::file_size(store.string() + "-journal"), 0u);
  WriteFile(store.string() + "-wal", "");
  WriteFile(store.string() + "-shm", "");
  fs::create_directories(dir_ / "data/new-state");
  WriteFile(dir_ / "data/new-state/file", "new");
  WriteFile(dir_ / "seen-installing", "");

  ASSERT_TRUE(WaitFor([&] { return UpdaterStatus() == IPC::UpdateMessage::kFailed; }));
  ASSERT_TRUE(WaitFor([&] { return log_.Contains("Rollback completed successfully"); }));
  for (const char* left : {"-journal", "-wal", "-shm"}) {
    EXPECT_FALSE(fs::exists(store.string() + left)) << left;
  }
  EXPECT_FALSE(fs::exists(dir_ / "data/new-state"));
  EXPECT_FALSE(fs::exists(program_dir() / "added.so"));
  EXPECT_EQ("v1", ReadFile(program_dir() / "norvane"));
  EXPECT_EQ("agent data", ReadFile(dir_ / "data/state"));
  // Read once the journal checks are done: opening the store plays a journal left beside it.
  EXPECT_EQ("1|200\nok\n", sql("SELECT min(id), count(*) FROM events; PRAGMA integrity_check;"));
}

TEST_F(UpdaterTest, APackageToolThatEndsWellWithoutInstallingIsAFailure) {
  std::string package = BuildDeb(dir_ / "other", kNewVersion, {{"norvane", "v2"}}, "", Signing::kSigner);
  std::string newer = BuildDeb(dir_ / "other", "99.0.0.2", {{"norvane", "v3"}}, "", Signing::kNone);
  StartUpdater();
  Announce(package, kNewVersion);
  // Between the updater's own check and the installation a newer version arrives: dpkg skips the
  // downgrade and exits with 0.
  ASSERT_TRUE(
      WaitFor([&] { return std::dynamic_pointer_cast<IPC::AgentStopMessage>(ReadFirst()) != nullptr; }));
  InstallDirectly(newer);
  ConfirmStop();
  ASSERT_TRUE(WaitFor([&] { return UpdaterStatus() == IPC::UpdateMessage::kFailed; }));
  ASSERT_TRUE(WaitFor([&] { return log_.Contains("Rollback completed successfully"); }));
  EXPECT_TRUE(log_.Contains("the installed version of kelvane-agent-test is 99.0.0.2, not 99.0.0.1"));
  EXPECT_FALSE(log_.Contains("Upgrade completed successfully"));
  EXPECT_TRUE(WaitFor([&] { return InitCalls() == "user\nstop\nstatus\nstart\n"; })) << InitCalls();
}

class RefusedPackageTest : public UpdaterTest, public ::testing::WithParamInterface<Signing> {};

TEST_P(RefusedPackageTest, IsRefusedBeforeTheAgentIsStoppedAndChangesNothing) {
  std::string package = BuildDeb(dir_ / "other", kNewVersion, {{"norvane", "v2"}}, "", GetParam());
  StartUpdater();
  Announce(package, kNewVersion);
  ASSERT_TRUE(WaitFor([&] { return UpdaterStatus() == IPC::UpdateMessage::kFailed; }));
  EXPECT_TRUE(log_.Contains("Upgrade failed: "));
  EXPECT_FALSE(log_.Contains("Sending stop signal to the agent..."));
  EXPECT_EQ("v1", ReadFile(program_dir() / "norvane"));
  EXPECT_EQ("", ReadFile(dir_ / "root/var/lib/dpkg/status"));
  EXPECT_EQ("", InitCalls());
}

INSTANTIATE_TEST_SUITE_P(Packages, RefusedPackageTest,
                         ::testing::Values(Signing::kNone, Signing::kStranger, Signing::kTampered,
                                           Signing::kExtraMember));

// A correctly signed package of the announced version that is not the agent's: refused before the agent is
// stopped. The agent's package is the one that owns its program; an agent put in place by hand is owned by
// none, and then the package must at least bring its program.
TEST_F(UpdaterTest, APackageOfAnotherNameIsRefusedBeforeTheAgentIsStopped) {
  struct Case {
    const char* what;
    bool agent_packaged;
    std::string directory;
    std::string error;
  } cases[] = {
      {"put in place by hand", false, "opt/other",
       "The package other-tool does not install the agent's program /opt/kelvane/norvane."},
      {"packaged", true, "opt/other",
       "The package other-tool is not the agent's package kelvane-agent-test, which installed "
       "/opt/kelvane/norvane."},
      {"packaged, overlapping files", true, "opt/kelvane",
       "The package other-tool is not the agent's package kelvane-agent-test"},
  };
  StartUpdater();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.agent_packaged) {
      InstallDirectly(BuildDeb(dir_ / "other", "1.0.0.1", {{"norvane", "v1"}}, "", Signing::kNone));
    }
    const std::string status = ReadFile(dir_ / "root/var/lib/dpkg/status");
    agent_.Remove();
    log_.Clear();
    Announce(BuildDeb(dir_ / "other", kNewVersion, {{"norvane", "other"}}, "", Signing::kSigner, "other-tool",
                      c.directory),
             kNewVersion);
    ASSERT_TRUE(WaitFor([&] { return UpdaterStatus() == IPC::UpdateMessage::kFailed; }));
    EXPECT_TRUE(log_.Contains("Upgrade failed: " + c.error)) << c.error;
    EXPECT_FALSE(log_.Contains("Sending stop signal to the agent..."));
    EXPECT_EQ(status, ReadFile(dir_ / "root/var/lib/dpkg/status"));
    EXPECT_EQ("v1", ReadFile(program_dir() / "norvane"));
    EXPECT_EQ("", InitCalls());
  }
  // Nor is an upgrade in progress, as a record may claim, completed for such a package, even installed.
  const std::string other_tool = BuildDeb(dir_ / "other", GetVersionString(), {{"tool", "x"}}, "",
                                          Signing::kSigner, "other-tool", "opt/other");
  InstallDirectly(other_tool);
  agent_.Remove();
  log_.Clear();
  Announce(other_tool, GetVersionString(), IPC::UpdateMessage::kInProgress);
  ASSERT_TRUE(WaitFor([&] { return UpdaterStatus() == IPC::UpdateMessage::kFailed; }));
  EXPECT_TRUE(
      log_.Contains("The interrupted upgrade did not complete: The package other-tool is not the "
                    "agent's package kelvane-agent-test"));
}

TEST_F(UpdaterTest, MessagesThatAreNotInstalledAreAnsweredAsFailedWithoutStoppingTheAgent) {
  std::string package = BuildDeb(dir_ / "other", kNewVersion, {{"norvane", "v2"}}, "", Signing::kSigner);
  std::string other_version = BuildDeb(dir_ / "other", "99.0.0.3", {{"norvane", "v2"}}, "", Signing::kSigner);
  // An earlier upgrade installed 99.0.0.2, with files of its own.
  InstallDirectly(BuildDeb(dir_ / "other", "99.0.0.2", {{"earlier", "x"}}, "", Signing::kNone));
  struct Case {
    std::string version;
    std::string directory;
    int type;
    std::string log;
    std::string package;
    bool link = false;  // the path is a link to the package
  } cases[] = {
      {GetVersionString(), "norvane_updates_0f1e2d3c", IPC::UpdateMessage::kDeb, "is not newer than",
       package},
      {"8.14.0", "norvane_updates_0f1e2d3c", IPC::UpdateMessage::kDeb, "Invalid version format: 8.14.0",
       package},
      {"v99.0.0.1", "norvane_updates_0f1e2d3c", IPC::UpdateMessage::kDeb, "Invalid version format: v99.0.0.1",
       package},
      {"99.0.0.1.5", "norvane_updates_0f1e2d3c", IPC::UpdateMessage::kDeb,
       "Invalid version format: 99.0.0.1.5", package},
      {kNewVersion, "downloads_x", IPC::UpdateMessage::kDeb, "does not match the pattern: norvane_updates_.+",
       package},
      {kNewVersion, "norvane_updates_0f1e2d3c", IPC::UpdateMessage::kMsi, "Unknown package type: 1", package},
      {kNewVersion, "norvane_updates_0f1e2d3c", IPC::UpdateMessage::kDeb,
       "The following package files is not a regular file: ", package, true},
      {kNewVersion, "norvane_updates_0f1e2d3c", IPC::UpdateMessage::kDeb,
       "is version 99.0.0.3, not the announced version 99.0.0.1", other_version},
      {kNewVersion, "norvane_updates_0f1e2d3c", IPC::UpdateMessage::kDeb,
       "99.0.0.1 is older than the installed version 99.0.0.2", package},
  };
  StartUpdater();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.log);
    agent_.Remove();
    log_.Clear();
    fs::create_directories(dir_ / c.directory);
    fs::path path = dir_ / c.directory / "package.deb";
    fs::remove(path);
    if (c.link) {
      fs::create_symlink(c.package, path);
    } else {
      fs::copy_file(c.package, path);
    }
    IPC::UpdateMessage message(c.version, path.string(), c.type, IPC::UpdateMessage::kDownloaded);
    message.SetSender("agent");
    ASSERT_TRUE(agent_.Write(message));
    ASSERT_TRUE(WaitFor([&] { return UpdaterStatus() == IPC::UpdateMessage::kFailed; }));
    EXPECT_TRUE(log_.Contains(c.log));
  }
  // The last report stays in the channel for the agent; the updater passes over it at every poll.
  const std::size_t failures = log_.Count("Upgrade failed: ");
  const std::size_t workers = log_.Count("New worker function call is requested.");
  const std::size_t polls = log_.Count("New message observed");
  ASSERT_TRUE(WaitFor([&] { return log_.Count("New message observed") >= polls + 2; }));
  EXPECT_EQ(failures, log_.Count("Upgrade failed: "));
  EXPECT_EQ(workers, log_.Count("New worker function call is requested."));
  EXPECT_EQ(IPC::UpdateMessage::kFailed, UpdaterStatus());
  EXPECT_EQ("", InitCalls());
  EXPECT_EQ("v1", ReadFile(program_dir() / "norvane"));
}

// A restart of the system empties the temporary directory between the agent's hand-over and the updater's
// answer: nothing was tried, so the record is dropped without an answer (an answer "failed" would have the
// agent mark the version bad for good), and the records behind it are still served. A package path that
// names something, if only a dangling link, is refused as before.
TEST_F(UpdaterTest, AHandOverWhosePackageIsGoneIsDroppedWithoutAnAnswer) {
  const fs::path served = dir_ / "norvane_updates_0f1e2d3c" / "package.deb";
  WriteFile(served, "package");
  const fs::path download = dir_ / "norvane_updates_gone";
  struct Case {
    const char* what;
    std::function<void()> make;
    bool dropped;
  } cases[] = {
      {"gone with its directory", [&] { fs::remove_all(download); }, true},
      {"a dangling link",
       [&] {
         fs::create_directories(download);
         fs::create_symlink(dir_ / "missing.deb", download / "package.deb");
       },
       false},
  };
  StartUpdater();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    agent_.Remove();
    log_.Clear();
    fs::remove_all(download);
    c.make();
    IPC::UpdateMessage handed_over(kNewVersion, (download / "package.deb").string(), IPC::UpdateMessage::kDeb,
                                   IPC::UpdateMessage::kDownloaded);
    handed_over.SetSender("agent");
    // Behind it a hand-over that is answered: a package of this updater's own version is not installed.
    IPC::UpdateMessage behind(GetVersionString(), served.string(), IPC::UpdateMessage::kDeb,
                              IPC::UpdateMessage::kDownloaded);
    behind.SetSender("agent");
    ASSERT_TRUE(agent_.Write(handed_over));
    ASSERT_TRUE(agent_.Write(behind));
    // The answers, as "path status", once the updater has taken both records.
    std::vector<std::string> answered;
    const auto has_answer = [&](const std::string& path) {
      return std::any_of(answered.begin(), answered.end(),
                         [&](const std::string& answer) { return answer.rfind(path + " ", 0) == 0; });
    };
    ASSERT_TRUE(WaitFor([&] {
      std::vector<std::shared_ptr<IPC::Message>> records;
      std::vector<std::string> refused;
      agent_.ReadAll(records, refused);
      answered.clear();
      bool taken = true;
      for (const auto& record : records) {
        auto update = std::dynamic_pointer_cast<IPC::UpdateMessage>(record);
        if (!update || update->GetSender() != "updater") {
          taken = false;
        } else {
          answered.push_back(update->GetPath() + " " + std::to_string(update->GetStatus()));
        }
      }
      return taken && has_answer(served.string()) && (c.dropped || has_answer(handed_over.GetPath()));
    }));
    const std::string failed = " " + std::to_string(IPC::UpdateMessage::kFailed);
    std::vector<std::string> expected = {served.string() + failed};
    if (!c.dropped) expected.push_back(handed_over.GetPath() + failed);
    std::sort(answered.begin(), answered.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(expected, answered);
    EXPECT_EQ(c.dropped, log_.Contains("that the agent handed over for version " + std::string(kNewVersion) +
                                       " is gone (a restart of the system empties the temporary directory): "
                                       "nothing was installed, and the hand-over is dropped."));
    EXPECT_EQ(!c.dropped, log_.Contains("The following package files is not a regular file: "));
  }
  EXPECT_EQ("", InitCalls());
}

TEST_F(UpdaterTest, AnUnfinishedUpgradeReachingThisVersionIsCompletedAndANewerOneRolledBack) {
  // The package of this version is installed; its agent is started and found running.
  const std::string package =
      BuildDeb(dir_ / "other", GetVersionString(), {{"norvane", "v2"}}, "", Signing::kSigner);
  InstallDirectly(package);
  StartUpdater();
  Announce(package, GetVersionString(), IPC::UpdateMessage::kInProgress);
  ASSERT_TRUE(WaitFor([&] { return UpdaterStatus() == IPC::UpdateMessage::kCompleted; }));
  EXPECT_EQ("start\n", InitCalls());
  // The worker removes the backup directory after its report; it has ended once a second worker, which
  // waits for it, refuses a package of another type.
  fs::create_directories(dir_ / "norvane_updates_msi");
  WriteFile(dir_ / "norvane_updates_msi/package.msi", "msi");
  IPC::UpdateMessage msi(kNewVersion, (dir_ / "norvane_updates_msi/package.msi").string(),
                         IPC::UpdateMessage::kMsi, IPC::UpdateMessage::kDownloaded);
  msi.SetSender("agent");
  ASSERT_TRUE(agent_.Write(msi));
  ASSERT_TRUE(WaitFor([&] {
    std::vector<std::shared_ptr<IPC::Message>> messages;
    std::vector<std::string> refused;
    agent_.ReadAll(messages, refused);
    for (const auto& message : messages) {
      auto update = std::dynamic_pointer_cast<IPC::UpdateMessage>(message);
      if (update && update->GetPackageType() == IPC::UpdateMessage::kMsi &&
          update->GetStatus() == IPC::UpdateMessage::kFailed) {
        return true;
      }
    }
    return false;
  }));

  // A backup left by the earlier updater, and the agent's files already half replaced.
  fs::create_directories(dir_ / "state/backups/norvane_backup_0f1e2d3c/exe");
  fs::create_directories(dir_ / "state/backups/norvane_backup_0f1e2d3c/data");
  ::chmod((dir_ / "state").c_str(), 0700);
  ::chmod((dir_ / "state/backups").c_str(), 0700);
  ::chmod((dir_ / "state/backups/norvane_backup_0f1e2d3c").c_str(), 0700);
  WriteFile(dir_ / "state/backups/norvane_backup_0f1e2d3c/exe/norvane", "v1");
  WriteFile(program_dir() / "norvane", "half");
  agent_.Remove();
  Announce((dir_ / "norvane_updates_0f1e2d3c" / "package.deb").string(), kNewVersion,
           IPC::UpdateMessage::kInProgress);
  ASSERT_TRUE(WaitFor([&] { return UpdaterStatus() == IPC::UpdateMessage::kFailed; }));
  ASSERT_TRUE(WaitFor([&] { return InitCalls() == "start\nstop\nstatus\nstart\n"; })) << InitCalls();
  EXPECT_EQ("v1", ReadFile(program_dir() / "norvane"));
}

// A backup as the earlier updater left it, and the agent's files already half replaced.
void LeaveBackupAndHalfReplacedAgent(const fs::path& dir, const fs::path& program_dir) {
  fs::create_directories(dir / "state/backups/norvane_backup_0f1e2d3c/exe");
  fs::create_directories(dir / "state/backups/norvane_backup_0f1e2d3c/data");
  ::chmod((dir / "state").c_str(), 0700);
  ::chmod((dir / "state/backups").c_str(), 0700);
  ::chmod((dir / "state/backups/norvane_backup_0f1e2d3c").c_str(), 0700);
  WriteFile(dir / "state/backups/norvane_backup_0f1e2d3c/exe/norvane", "v1");
  WriteFile(program_dir / "norvane", "half");
}

// The upgrade to this version was under way when the updater ended; dpkg holds the package as installed,
// but at another version than the upgrade's: whatever dpkg did, it did not install this package.
TEST_F(UpdaterTest, AnUpgradeInProgressIsRolledBackWhenDpkgHoldsThePackageAtAnotherVersion) {
  const std::string package =
      BuildDeb(dir_ / "other", GetVersionString(), {{"norvane", "v2"}}, "", Signing::kSigner);
  StartUpdater();
  for (const std::string installed : {"1.0.0.0", "99.0.0.2"}) {
    SCOPED_TRACE(installed);
    InstallDirectly(BuildDeb(dir_ / "other", installed, {{"norvane", "v" + installed}}, "", Signing::kNone));
    LeaveBackupAndHalfReplacedAgent(dir_.path(), program_dir());
    fs::remove(dir_ / "init.calls");
    agent_.Remove();
    log_.Clear();
    Announce(package, GetVersionString(), IPC::UpdateMessage::kInProgress);
    ASSERT_TRUE(
        WaitFor([&] { return log_.Contains("Rollback completed") || log_.Contains("Upgrade completed"); }));
    EXPECT_TRUE(log_.Contains("Rollback completed successfully"));
    EXPECT_EQ(IPC::UpdateMessage::kFailed, UpdaterStatus());
    EXPECT_TRUE(
        log_.Contains("The interrupted upgrade did not complete: the package tool's database shows "
                      "kelvane-agent-test \"install ok installed\" at version " +
                      installed + ", not installed at version " + GetVersionString()));
    EXPECT_FALSE(log_.Contains("Upgrade completed successfully"));
    EXPECT_EQ("v1", ReadFile(program_dir() / "norvane"));
    EXPECT_TRUE(WaitFor([&] { return InitCalls() == "stop\nstatus\nstart\n"; })) << InitCalls();
  }
}

int ExitAtOnceMain(const std::string&) { return 0; }
const bool kExitAtOnceRegistered = testing_util::RegisterChildMain("exit-at-once", &ExitAtOnceMain);

// A process that has ended but is not reaped yet, a zombie, is still listed; the upgraded agent whose pid
// file names one does not run, and the upgrade is rolled back.
TEST_F(UpdaterTest, AnUpgradedAgentThatEndedButIsNotReapedDoesNotCountAsRunning) {
  const pid_t zombie = testing_util::SpawnChild("exit-at-once");
  ASSERT_GT(zombie, 0);
  // Reaped when the test ends, however it ends.
  struct Reaper {
    pid_t pid;
    ~Reaper() { ::waitpid(pid, nullptr, 0); }
  } reaper{zombie};
  const auto state = [&] {
    std::string stat;
    try {
      stat = ReadFile("/proc/" + std::to_string(zombie) + "/stat");
    } catch (const std::exception&) {
      return '?';
    }
    const std::size_t paren = stat.rfind(')');
    return paren != std::string::npos && paren + 2 < stat.size() ? stat[paren + 2] : '?';
  };
  ASSERT_TRUE(WaitFor([&] { return state() == 'Z'; }));
  // The agent's start command leaves the pid file as it is: it names the zombie.
  WriteFile(dir_ / "agent.pid", std::to_string(zombie) + "\n");
  MakeExecutable(dir_ / "init", "#!/bin/sh\necho \"$1\" >> " + (dir_ / "init.calls").string() +
                                    "\n[ \"$1\" = user ] && echo agentuser\n[ \"$1\" = status ] && exit 3\n"
                                    "exit 0\n");
  const std::string package =
      BuildDeb(dir_ / "other", GetVersionString(), {{"norvane", "v2"}}, "", Signing::kSigner);
  InstallDirectly(package);
  LeaveBackupAndHalfReplacedAgent(dir_.path(), program_dir());
  StartUpdater();
  Announce(package, GetVersionString(), IPC::UpdateMessage::kInProgress);
  ASSERT_TRUE(
      WaitFor([&] { return log_.Contains("Rollback completed") || log_.Contains("Upgrade completed"); }));
  EXPECT_TRUE(log_.Contains("Rollback completed successfully"));
  EXPECT_EQ(IPC::UpdateMessage::kFailed, UpdaterStatus());
  EXPECT_TRUE(
      log_.Contains("The upgraded agent is not running 0.1 seconds after its start, rolling back..."));
  EXPECT_FALSE(log_.Contains("Upgrade completed successfully"));
  EXPECT_EQ("v1", ReadFile(program_dir() / "norvane"));
  // Started once for the check, stopped before the rollback and started once more after it.
  EXPECT_TRUE(WaitFor([&] { return InitCalls() == "start\nstop\nstatus\nstart\n"; })) << InitCalls();
  EXPECT_EQ('Z', state());
}

// The upgraded agent is a real process: the init script starts a sleep in the background and writes its
// pid file, and the test ends it to play an agent that dies.
class AgentWatchTest : public UpdaterTest {
 protected:
  void SetUp() override {
    UpdaterTest::SetUp();
    MakeExecutable(dir_ / "init", "#!/bin/sh\necho \"$1\" >> " + (dir_ / "init.calls").string() +
                                      "\n[ \"$1\" = user ] && echo agentuser\nif [ \"$1\" = start ]; then\n"
                                      "  sleep 300 </dev/null >/dev/null 2>&1 &\n  echo $! >> " +
                                      (dir_ / "agents").string() + "\n  echo $! > " +
                                      (dir_ / "agent.pid").string() +
                                      "\nfi\nif [ \"$1\" = stop ]; then\n"
                                      "  kill $(cat " +
                                      (dir_ / "agent.pid").string() + ") 2>/dev/null\n  rm -f " +
                                      (dir_ / "agent.pid").string() + "\nfi\n[ \"$1\" = status ] && [ ! -e " +
                                      (dir_ / "agent.pid").string() + " ] && exit 3\nexit 0\n");
    // The production length of the watch; a test that lets the agent run through it shortens it.
    options_.agent_liveness_wait = UpdaterOptions().agent_liveness_wait;
    options_.agent_liveness_poll = std::chrono::milliseconds(20);
  }
  void TearDown() override {
    UpdaterTest::TearDown();
    if (!fs::exists(dir_ / "agents")) return;
    std::ifstream agents((dir_ / "agents").string());
    for (pid_t pid; agents >> pid;) {
      if (pid > 0) ::kill(pid, SIGKILL);
    }
  }

  pid_t Agent() {
    try {
      return static_cast<pid_t>(std::stol(ReadFile(dir_ / "agent.pid")));
    } catch (const std::exception&) {
      return -1;
    }
  }
  std::size_t Starts() {
    const std::string calls = InitCalls();
    std::size_t count = 0;
    for (std::size_t at = calls.find("start\n"); at != std::string::npos;
         at = calls.find("start\n", at + 1)) {
      ++count;
    }
    return count;
  }
  fs::path Backup() const { return dir_ / "state/backups/norvane_backup_0f1e2d3c"; }

  // Brings the upgrade to the point where the updater starts the upgraded agent; returns the moment before
  // which that cannot have happened. resumed: the upgrade is found in progress, its package (of this
  // version) installed, as by an updater that the package's scripts started; otherwise the updater
  // installs a newer package itself.
  std::chrono::steady_clock::time_point BeginUpgrade(bool resumed) {
    if (resumed) {
      const std::string package =
          BuildDeb(dir_ / "other", GetVersionString(), {{"norvane", "v2"}}, "", Signing::kSigner);
      InstallDirectly(package);
      LeaveBackupAndHalfReplacedAgent(dir_.path(), program_dir());
      // The package's scripts ended: its files are in place.
      WriteFile(program_dir() / "norvane", "v2");
      StartUpdater();
      const auto begin = std::chrono::steady_clock::now();
      const std::string path = (dir_ / "norvane_updates_0f1e2d3c" / "package.deb").string();
      fs::copy_file(package, path, fs::copy_options::overwrite_existing);
      IPC::UpdateMessage in_progress(GetVersionString(), path, IPC::UpdateMessage::kDeb,
                                     IPC::UpdateMessage::kInProgress);
      in_progress.SetSender("updater");
      EXPECT_TRUE(agent_.Write(in_progress));
      return begin;
    }
    StartUpdater();
    Announce(BuildDeb(dir_ / "other", kNewVersion, {{"norvane", "v2"}}, HoldingPostinst("exit 0\n"),
                      Signing::kSigner),
             kNewVersion);
    ConfirmStop();
    EXPECT_TRUE(WaitFor([&] { return UpdaterStatus() == IPC::UpdateMessage::kInProgress; }));
    const auto begin = std::chrono::steady_clock::now();
    WriteFile(dir_ / "seen-installing", "");
    return begin;
  }
};

class AgentWatchDecisionTest : public AgentWatchTest, public ::testing::WithParamInterface<bool> {};

// An agent that dies while it is watched, at the production length of the watch: the upgrade is rolled
// back at once, as when it dies at its start, and never reported as completed.
TEST_P(AgentWatchDecisionTest, AnAgentThatDiesWhileWatchedIsRolledBackAtOnce) {
  ASSERT_EQ(std::chrono::milliseconds(60000), options_.agent_liveness_wait);
  BeginUpgrade(GetParam());
  ASSERT_TRUE(WaitFor([&] {
    return log_.Contains(
        "Watching the upgraded agent for 60 seconds before the upgrade counts as completed.");
  }));
  // Until the watch is over the upgrade is in progress, and its backup stays.
  EXPECT_EQ(IPC::UpdateMessage::kInProgress, UpdaterStatus());
  EXPECT_TRUE(fs::exists(Backup() / "exe/norvane"));
  EXPECT_EQ(1u, Starts());
  const pid_t agent = Agent();
  ASSERT_GT(agent, 0);
  // Killed once the watch has seen it run; killed before, it counts as an agent that never started.
  ASSERT_TRUE(WaitFor([&] { return log_.Contains("The upgraded agent is running."); }));
  ASSERT_EQ(0, ::kill(agent, SIGKILL));

  // Noticed long before the watch would end.
  ASSERT_TRUE(WaitFor([&] { return UpdaterStatus() == IPC::UpdateMessage::kFailed; }));
  ASSERT_TRUE(WaitFor([&] { return log_.Contains("Rollback completed successfully"); }));
  EXPECT_TRUE(log_.Contains("The upgraded agent stopped running "));
  EXPECT_TRUE(
      log_.Contains(" seconds into the 60 seconds it must run for the upgrade to count, rolling back..."));
  EXPECT_FALSE(log_.Contains("Upgrade completed successfully"));
  EXPECT_EQ("v1", ReadFile(program_dir() / "norvane"));
  // The old agent is started again.
  EXPECT_TRUE(WaitFor([&] { return Starts() == 2u; })) << InitCalls();
  EXPECT_NE(agent, Agent());
}

// An agent that runs through its watch: the upgrade is completed, not before the watch is over, and the
// agent is left as it runs.
TEST_P(AgentWatchDecisionTest, AnAgentThatRunsThroughItsWatchCompletesTheUpgrade) {
  options_.agent_liveness_wait = std::chrono::seconds(1);
  const auto begin = BeginUpgrade(GetParam());
  ASSERT_TRUE(WaitFor([&] { return UpdaterStatus() == IPC::UpdateMessage::kCompleted; }));
  EXPECT_GE(std::chrono::steady_clock::now() - begin, options_.agent_liveness_wait);
  EXPECT_TRUE(
      log_.Contains("Watching the upgraded agent for 1 seconds before the upgrade counts as completed."));
  // Logged after the report.
  EXPECT_TRUE(WaitFor([&] { return log_.Contains("Upgrade completed successfully"); }));
  EXPECT_FALSE(log_.Contains("rolling back"));
  EXPECT_EQ("v2", ReadFile(program_dir() / "norvane"));
  EXPECT_TRUE(WaitFor([&] { return !fs::exists(Backup()); }));
  EXPECT_EQ(1u, Starts());
  EXPECT_EQ(0, ::kill(Agent(), 0));
}

INSTANTIATE_TEST_SUITE_P(Upgrades, AgentWatchDecisionTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "Resumed" : "Installed");
                         });

// The updater is stopped while it watches the upgraded agent, as by a restart: the upgrade stays in
// progress with its backup, and the next updater watches the agent that runs and completes it.
TEST_F(AgentWatchTest, AnUpdaterStoppedDuringTheWatchLeavesTheUpgradeToTheNextOne) {
  BeginUpgrade(true);
  ASSERT_TRUE(WaitFor([&] { return log_.Contains("Watching the upgraded agent for 60 seconds"); }));
  const pid_t agent = Agent();
  const auto stop = std::chrono::steady_clock::now();
  daemon_->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - stop, std::chrono::seconds(30));
  UpdaterDaemon::Destroy();
  daemon_ = nullptr;
  EXPECT_EQ(IPC::UpdateMessage::kInProgress, UpdaterStatus());
  EXPECT_TRUE(fs::exists(Backup() / "exe/norvane"));
  EXPECT_FALSE(log_.Contains("Upgrade completed successfully"));
  EXPECT_FALSE(log_.Contains("rolling back"));

  options_.agent_liveness_wait = std::chrono::seconds(1);
  daemon_ = UpdaterDaemon::Create((dir_ / "data").string(), (dir_ / "log").string(), options_);
  daemon_->Start();
  ASSERT_TRUE(WaitFor([&] { return UpdaterStatus() == IPC::UpdateMessage::kCompleted; }));
  EXPECT_TRUE(log_.Contains("Watching the upgraded agent for 1 seconds"));
  EXPECT_EQ(1u, Starts());
  EXPECT_EQ(agent, Agent());
  EXPECT_EQ("v2", ReadFile(program_dir() / "norvane"));
  EXPECT_TRUE(WaitFor([&] { return !fs::exists(Backup()); }));
}

TEST_F(UpdaterTest, AnAgentThatNeverStopsFailsTheUpgrade) {
  options_.agent_stop_wait = std::chrono::milliseconds(300);
  StartUpdater();
  Announce(BuildDeb(dir_ / "other", kNewVersion, {{"norvane", "v2"}}, "", Signing::kSigner), kNewVersion);
  ASSERT_TRUE(WaitFor([&] { return UpdaterStatus() == IPC::UpdateMessage::kFailed; }));
  EXPECT_TRUE(log_.Contains("Upgrade failed: Unable to stop the agent."));
  EXPECT_EQ("v1", ReadFile(program_dir() / "norvane"));
}

// A report for the agent stands first and the agent's next package behind it: the updater serves the
// package, passes over its own records (the report, its stop request) without a worker or an error, and
// takes out only the records of its own exchange.
TEST_F(UpdaterTest, ServesAPackageBehindAReportForTheAgentAndKeepsTheReport) {
  options_.agent_stop_wait = std::chrono::milliseconds(500);
  StartUpdater();
  IPC::UpdateMessage report(GetVersionString(), (dir_ / "norvane_updates_aaaa/package.deb").string(),
                            IPC::UpdateMessage::kDeb, IPC::UpdateMessage::kCompleted);
  report.SetSender("updater");
  ASSERT_TRUE(agent_.Write(report));
  const std::string report_record = ReadFile(dir_ / "data/update.dat");
  Announce(BuildDeb(dir_ / "other", kNewVersion, {{"norvane", "v2"}}, "", Signing::kSigner), kNewVersion);
  // The agent stays silent: the stop request stands behind the report until the updater gives up.
  ASSERT_TRUE(WaitFor([&] { return log_.Contains("Upgrade failed: Unable to stop the agent."); }));
  ASSERT_TRUE(WaitFor([&] { return ReadFile(dir_ / "data/update.dat").size() > report_record.size(); }));
  const std::string channel = ReadFile(dir_ / "data/update.dat");
  EXPECT_EQ(report_record, channel.substr(0, report_record.size()));
  std::vector<std::shared_ptr<IPC::Message>> messages;
  std::vector<std::string> refused;
  ASSERT_TRUE(agent_.ReadAll(messages, refused));
  ASSERT_EQ(2u, messages.size());
  auto failed = std::dynamic_pointer_cast<IPC::UpdateMessage>(messages[1]);
  ASSERT_NE(nullptr, failed);
  EXPECT_EQ(IPC::UpdateMessage::kFailed, failed->GetStatus());
  EXPECT_EQ(kNewVersion, failed->GetVersion());
  EXPECT_TRUE(log_.Contains("Sending stop signal to the agent..."));
  EXPECT_EQ(1u, log_.Count("New worker function call is requested."));
  EXPECT_FALSE(log_.Contains("No message handler found for the message."));
  EXPECT_EQ("", InitCalls());
}

TEST_F(UpdaterTest, AnUpdaterKilledDuringTheStopHandshakeEndsTheUpgradeWhenItStartsAgain) {
  enum class Reply { kAfterTheKill, kBeforeTheKill, kAfterTheRestart };
  const std::string package =
      BuildDeb(dir_ / "other", kNewVersion, {{"norvane", "v2"}}, "", Signing::kSigner);
  const std::string child_arg = dir_.str() + "|" + Keys::Get().signer_key_file();
  agent_.Open((dir_ / "data" / "update.dat").string(),
              IPC::UpdateChannel::kRead | IPC::UpdateChannel::kWrite | IPC::UpdateChannel::kBlocking);
  auto kill_updater = [](pid_t pid) {
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(pid, ::waitpid(pid, &status, 0));
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  };
  // The agent stops at the request and says so.
  auto reply = [&] {
    agent_.Remove();
    IPC::AgentStoppedMessage stopped;
    ASSERT_TRUE(agent_.Write(stopped));
  };
  for (Reply when : {Reply::kAfterTheKill, Reply::kBeforeTheKill, Reply::kAfterTheRestart}) {
    SCOPED_TRACE(static_cast<int>(when));
    agent_.Remove();
    fs::remove(dir_ / "init.calls");
    pid_t first = testing_util::SpawnChild("updater", child_arg);
    ASSERT_GT(first, 0);
    Announce(package, kNewVersion);
    ASSERT_TRUE(
        WaitFor([&] { return std::dynamic_pointer_cast<IPC::AgentStopMessage>(ReadFirst()) != nullptr; }));
    if (when == Reply::kBeforeTheKill) reply();
    kill_updater(first);
    if (when == Reply::kAfterTheKill) reply();
    pid_t second = testing_util::SpawnChild("updater", child_arg);
    ASSERT_GT(second, 0);
    if (when == Reply::kAfterTheRestart) reply();

    // The upgrade is reported as failed and the agent started again.
    EXPECT_TRUE(WaitFor([&] { return UpdaterStatus() == IPC::UpdateMessage::kFailed; }));
    EXPECT_TRUE(WaitFor([&] { return InitCalls().find("start\n") != std::string::npos; })) << InitCalls();
    EXPECT_FALSE(fs::exists(dir_ / "state/backups/norvane_backup_0f1e2d3c"));
    // The agent takes the report; its next hand-over is served.
    agent_.Remove();
    Announce(package, kNewVersion);
    EXPECT_TRUE(
        WaitFor([&] { return std::dynamic_pointer_cast<IPC::AgentStopMessage>(ReadFirst()) != nullptr; }));
    kill_updater(second);
    fs::remove(dir_ / "state/backups/interrupted-upgrade");
  }
}

// Run as a local user: "<uid>:<gid>|<target>|<link>[|<link>...]" makes each link to the target.
int LinkAsUserMain(const std::string& arg) {
  std::vector<std::string> parts;
  boost::split(parts, arg, [](char c) { return c == '|'; });
  if (parts.size() < 3 || !testing_util::BecomeUser(parts[0])) return 2;
  for (std::size_t i = 2; i < parts.size(); ++i) {
    if (::symlink(parts[1].c_str(), parts[i].c_str()) != 0) return 3;
  }
  return 0;
}
const bool kLinkAsUserRegistered = testing_util::RegisterChildMain("link-as-user", &LinkAsUserMain);

TEST_F(UpdaterTest, TheAgentsUserCannotRedirectOrForgeWhatTheUpdaterWritesInTheLogDirectory) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  testing_util::OsUser user("nvupd");
  if (!user.created()) GTEST_SKIP() << "useradd is not available";
  // The log directory belongs to the agent's user, who links every name that the updater writes there to
  // a file of the user's choosing.
  ::chmod(dir_.path().c_str(), 0755);
  const fs::path log_dir = dir_ / "log";
  ASSERT_EQ(0, ::chown(log_dir.c_str(), user.uid(), user.gid()));
  const std::string program = WideToUtf8(GetExecutableName());
  char today[16];
  std::time_t now = std::time(nullptr);
  std::strftime(today, sizeof(today), "%Y-%m-%d", std::localtime(&now));
  const fs::path victim = dir_ / "victim";
  std::string links;
  for (int counter = 0; counter < 10; ++counter) {
    links += "|" + (log_dir / (program + "_" + today + "_0" + std::to_string(counter) + ".log")).string();
  }
  for (const char* name : {"deb_update.log", "rpm_update.log"}) links += "|" + (log_dir / name).string();
  ASSERT_EQ(0, testing_util::WaitForExitCode(
                   testing_util::SpawnChild("link-as-user", user.ids() + "|" + victim.string() + links)));

  Logger::Init(log_dir.string(), GetExecutableName());
  std::string package = BuildDeb(dir_ / "other", kNewVersion, {{"norvane", "v2"}},
                                 HoldingPostinst("echo configured\nexit 0\n"), Signing::kSigner);
  StartUpdater();
  // A request whose path carries a whole log line of the user's making; its package is gone, and the
  // updater drops it, logging the path.
  const std::string forged = "2020-01-01 00:00:00.000000 0x0000000000000000 <error> forged";
  IPC::UpdateMessage request(kNewVersion, (dir_ / ("norvane_updates_1\n" + forged) / "package.deb").string(),
                             IPC::UpdateMessage::kDeb, IPC::UpdateMessage::kDownloaded);
  request.SetSender("agent");
  ASSERT_TRUE(agent_.Write(request));
  ASSERT_TRUE(WaitFor([&] { return ReadFirst() == nullptr; }));
  agent_.Remove();
  Announce(package, kNewVersion);
  ConfirmStop();
  SeeInstalling();
  ASSERT_TRUE(WaitFor([&] { return UpdaterStatus() == IPC::UpdateMessage::kCompleted; }));
  ASSERT_TRUE(WaitFor([&] { return InitCalls() == "user\nstart\n"; }));
  daemon_->Stop();
  UpdaterDaemon::Destroy();
  daemon_ = nullptr;
  Logger::Shutdown();

  EXPECT_FALSE(fs::exists(victim));
  // Everything went into root's own directory inside the log directory.
  const fs::path own = log_dir / program;
  std::string log_text;
  for (fs::directory_iterator it(own), end; it != end; ++it) {
    if (it->path().filename().string().rfind(program + "_", 0) == 0) log_text += ReadFile(it->path());
  }
  EXPECT_NE(std::string::npos, log_text.find("norvane_updates_1\\n" + forged)) << log_text;
  EXPECT_EQ(std::string::npos, log_text.find("\n" + forged));
  const std::string tool_log = ReadFile(own / "deb_update.log");
  EXPECT_NE(std::string::npos, tool_log.find("configured\n")) << tool_log;
  EXPECT_NE(std::string::npos,
            tool_log.find(" status installed kelvane-agent-test:all " + std::string(kNewVersion)))
      << tool_log;
}

// The built updater, run as the system runs it, from a copy of its own name in a private directory, on
// <dir>/data and <dir>/log, with its pid file, start-up lock and the agent's init script under the private
// root <dir>/root (TEMBREL_ROOT), so that nothing of the system's is touched. Runs as root.
class BuiltUpdater {
 public:
  explicit BuiltUpdater(const fs::path& dir) : dir_(dir) {
    static int counter = 0;
    name_ = "tembrel-test-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
    fs::create_directories(dir / "bin");
    fs::create_directories(dir / "data");
    fs::create_directories(dir / "log");
    fs::create_directories(dir / "root/var/run");
    fs::create_directories(dir / "root/var/lock/subsys");
    fs::copy_file(TEMBREL_PATH, dir / "bin" / name_);
    std::string output;
    started_ = RunTool({(dir / "bin" / name_).string(), "--datadir", (dir / "data").string(), "--logdir",
                        (dir / "log").string()},
                       &output, {"TEMBREL_ROOT=" + (dir / "root").string()}) == 0;
    EXPECT_TRUE(started_) << output;
    if (started_) pid_ = std::stoi(ReadFile(PidFile()));
  }
  ~BuiltUpdater() {
    if (Alive()) {
      ::kill(pid_, SIGTERM);
      if (!WaitFor([&] { return !Alive(); })) ::kill(pid_, SIGKILL);
    }
    boost::system::error_code ec;
    fs::remove(PidFile(), ec);
    try {
      ::sem_unlink(("/" + SemaphoreFile().substr(IPC::UpdateChannel::SemaphoreFilePath("").size())).c_str());
    } catch (const std::exception&) {
    }
  }

  bool Alive() const {
    if (pid_ <= 0) return false;
    // The daemon is not this process's child; once dead it may stay a zombie until its reaper comes.
    std::string stat;
    try {
      stat = ReadFile("/proc/" + std::to_string(pid_) + "/stat");
    } catch (const std::exception&) {
      return false;
    }
    std::size_t paren = stat.rfind(')');
    return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z' &&
           stat[paren + 2] != 'X';
  }

  std::string Log() const {
    std::string text;
    for (fs::recursive_directory_iterator it(dir_ / "log"), end; it != end; ++it) {
      if (fs::is_regular_file(it->path()) && it->path().extension() == ".log") text += ReadFile(it->path());
    }
    return text;
  }
  std::size_t LogCount(const std::string& text) const {
    const std::string log = Log();
    std::size_t count = 0;
    for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++count;
    return count;
  }

  fs::path ChannelFile() const { return fs::canonical(dir_ / "data") / "update.dat"; }
  std::string SemaphoreFile() const {
    std::string name = ChannelFile().string();
    for (char& c : name) {
      if (c == '/') c = '|';
    }
    return IPC::UpdateChannel::SemaphoreFilePath(name);
  }
  bool started() const { return started_; }

 private:
  std::string PidFile() const { return (dir_ / "root/var/run/norvane" / (name_ + ".pid")).string(); }

  fs::path dir_;
  std::string name_;
  bool started_ = false;
  pid_t pid_ = -1;
};

// A record as the channel holds it, written with plain file calls past the channel's semaphore.
void AppendRecord(const fs::path& channel, const IPC::Message& message) {
  std::ofstream out(channel.string(), std::ios::binary | std::ios::app);
  out << message.GetType() << '|' << message.Serialize() << '\0';
}

TEST(BuiltUpdaterTest, ADamagedChannelSemaphoreIsLoggedAndReplacedAndTheNextRecordAnswered) {
  if (::geteuid() != 0) GTEST_SKIP() << "runs the updater as root, as the system does";
  TempDir dir;
  BuiltUpdater updater(dir.path());
  ASSERT_TRUE(updater.started());
  const std::string semaphore = updater.SemaphoreFile();
  ASSERT_TRUE(WaitFor([&] { return fs::exists(semaphore); }));
  struct Case {
    const char* what;
    std::string content;
  } cases[] = {
      {"cut to nothing", ""},
      {"overwritten with stray bytes", std::string(32, '\xa5')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t damaged = updater.LogCount("is damaged");
    // In place, as the agent's user can do it: the same file, other bytes.
    {
      std::ofstream out(semaphore, std::ios::binary | std::ios::trunc);
      out << c.content;
    }
    WriteFile(updater.ChannelFile(), "");
    IPC::UpdateMessage request("8.14.0", (dir / "norvane_updates_1" / "package.deb").string(),
                               IPC::UpdateMessage::kDeb, IPC::UpdateMessage::kDownloaded);
    request.SetSender("agent");
    AppendRecord(updater.ChannelFile(), request);
    EXPECT_TRUE(WaitFor([&] {
      return ReadFile(updater.ChannelFile()).find("\"status\":3") != std::string::npos || !updater.Alive();
    }));
    ASSERT_TRUE(updater.Alive());
    EXPECT_NE(std::string::npos, ReadFile(updater.ChannelFile()).find("\"sender\":\"updater\""));
    EXPECT_LT(damaged, updater.LogCount("is damaged"));
  }
}

TEST(BuiltUpdaterTest, NeverAnswersItsOwnReports) {
  if (::geteuid() != 0) GTEST_SKIP() << "runs the updater as root, as the system does";
  TempDir dir;
  BuiltUpdater updater(dir.path());
  ASSERT_TRUE(updater.started());
  // Reports for the agent, whose package the agent has already removed.
  struct Case {
    std::string version;
    int status;
  } cases[] = {
      {GetVersionString(), IPC::UpdateMessage::kCompleted},
      {kNewVersion, IPC::UpdateMessage::kCompleted},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version + " " + std::to_string(c.status));
    IPC::UpdateMessage report(c.version, (dir / "norvane_updates_1" / "package.deb").string(),
                              IPC::UpdateMessage::kDeb, c.status);
    report.SetSender("updater");
    WriteFile(updater.ChannelFile(), "");
    AppendRecord(updater.ChannelFile(), report);
    const std::string record = ReadFile(updater.ChannelFile());
    const std::size_t workers = updater.LogCount("New worker function call is requested.");
    const std::size_t polls = updater.LogCount("New message observed");
    // Passed over at two polls: no worker looks at it, and it stays as it is.
    ASSERT_TRUE(WaitFor([&] { return updater.LogCount("New message observed") >= polls + 2; },
                        std::chrono::seconds(20)));
    EXPECT_EQ(workers, updater.LogCount("New worker function call is requested."));
    EXPECT_EQ(record, ReadFile(updater.ChannelFile()));
    EXPECT_EQ(0u, updater.LogCount("Upgrade failed"));
  }
  EXPECT_TRUE(updater.Alive());
}

// The built updater, run as the system runs it, on a system installed under a private root (TEMBREL_ROOT):
// dpkg's database, the init script, the signer's key and the pid files are there, and the agent's program
// directory holds a copy of the updater. The agent is a shell script that writes its pid file and sleeps;
// the init script starts it in a session of its own. The test plays the agent on the channel.
class RootedUpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Keys::Get();
    for (const char* sub :
         {"var/lib/dpkg/info", "var/lib/dpkg/updates", "var/lib/dpkg/triggers", "opt/kelvane", "etc/init.d",
          "usr/lib/kelvane-agent", "var/run/norvane", "var/lock/subsys", "tmp", "data", "log"}) {
      fs::create_directories(root() / sub);
    }
    fs::create_directories(dir_ / "norvane_updates_0f1e2d3c");
    WriteFile(root() / "var/lib/dpkg/status", "");
    WriteFile(root() / "var/lib/dpkg/available", "");
    fs::copy_file(TEMBREL_PATH, program_dir() / "tembrel");
    ::chmod((program_dir() / "tembrel").c_str(), 0755);
    MakeExecutable(program_dir() / "norvane", AgentScript("v1", ""));
    fs::copy_file(Keys::Get().signer_key_file(),
                  root() / "usr/lib/kelvane-agent/dravik-packaging-gpg-rsa-pub.key");
    // "stop" ends the agent that the pid file names and waits for its end, unless stop.refused exists;
    // "status" tells whether it runs.
    const std::string pid = pid_file("norvane").string();
    MakeExecutable(
        root() / "etc/init.d/norvaned",
        "#!/bin/sh\necho \"$1\" >> " + (dir_ / "init.calls").string() +
            "\ncase \"$1\" in\n  user) echo agentuser ;;\n  start) setsid sh " +
            (program_dir() / "norvane").string() + " </dev/null >/dev/null 2>&1 & ;;\n  stop) [ -e " +
            (dir_ / "stop.refused").string() + " ] && exit 1\n    pid=$(cat " + pid +
            " 2>/dev/null) || exit 0\n    kill \"$pid\" || exit 0\n"
            "    while [ -d /proc/$pid ] && ! grep -q ') Z' /proc/$pid/stat; do sleep 0.05; done\n"
            "    rm -f " +
            pid + " ;;\n  status) pid=$(cat " + pid +
            " 2>/dev/null) || exit 3\n"
            "    [ -d /proc/$pid ] && ! grep -q ') Z' /proc/$pid/stat || exit 3 ;;\nesac\nexit 0\n");
    StartAgent();
  }

  void TearDown() override {
    pid_t updater = PidOf("tembrel");
    if (updater > 0) ::kill(-updater, SIGKILL);
    pid_t agent = PidOf("norvane");
    if (agent > 0) ::kill(agent, SIGKILL);
    if (package_tool_ > 0) {
      ::kill(-package_tool_, SIGKILL);
      int ignored = 0;
      Miscutil::WaitProgram(package_tool_, true, &ignored);
    }
    // An updater that still runs would make the channel's semaphore again.
    EXPECT_TRUE(WaitFor([&] { return !Alive(updater) && !Alive(agent); }));
    std::string name = (fs::canonical(root() / "data") / "update.dat").string();
    for (char& c : name) {
      if (c == '/') c = '|';
    }
    ::sem_unlink(("/" + name).c_str());
  }

  fs::path root() const { return dir_ / "root"; }
  fs::path program_dir() const { return root() / "opt/kelvane"; }
  fs::path pid_file(const std::string& program) const {
    return root() / "var/run/norvane" / (program + ".pid");
  }

  // An agent that records its version, writes its pid file and runs; with `then` it runs that and ends.
  // With "--version" it prints `number` as the agent does.
  std::string AgentScript(const std::string& version, const std::string& then,
                          const std::string& number = GetVersionString()) const {
    // Like the agent, it holds a lock on its pid file while it runs and does not start twice.
    return "#!/bin/sh\n[ \"$1\" = --version ] && echo 'Dravik Ossaric Varnoth Agent " + number +
           "' && exit 0\nexec 9>>" + pid_file("norvane").string() + "\nflock -n 9 || exit 1\necho $$ > " +
           pid_file("norvane").string() + "\necho " + version + " > " + (dir_ / "agent.version").string() +
           "\n" + (then.empty() ? "exec sleep 300\n" : then);
  }

  pid_t PidOf(const std::string& program) const {
    if (!fs::exists(pid_file(program))) return -1;
    try {
      return static_cast<pid_t>(std::stol(ReadFile(pid_file(program))));
    } catch (const std::exception&) {
      return -1;
    }
  }
  static bool Alive(pid_t pid) {
    if (pid <= 0) return false;
    std::string stat;
    try {
      stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    } catch (const std::exception&) {
      return false;
    }
    auto end = stat.rfind(')');
    return end != std::string::npos && end + 2 < stat.size() && stat[end + 2] != 'Z';
  }
  // The version of the agent that runs, or "" when none does.
  std::string RunningAgent() const {
    if (!Alive(PidOf("norvane"))) return "";
    // The agent writes its pid file first.
    std::string version;
    try {
      version = ReadFile(dir_ / "agent.version");
    } catch (const std::exception&) {
      return "";
    }
    return version.substr(0, version.find('\n'));
  }

  void StartAgent() { StartAgentScript("v1"); }
  void StartAgentScript(const std::string& version) {
    ASSERT_EQ(0, RunTool({(root() / "etc/init.d/norvaned").string(), "start"}));
    ASSERT_TRUE(WaitFor([&] { return RunningAgent() == version; }));
  }
  // The agent's ordered stop: it ends and removes its pid file.
  void StopAgent() {
    pid_t agent = PidOf("norvane");
    ASSERT_TRUE(Alive(agent));
    ::kill(agent, SIGKILL);
    ASSERT_TRUE(WaitFor([&] { return !Alive(agent); }));
    fs::remove(pid_file("norvane"));
  }

  void StartUpdater() {
    std::string output;
    // As a package's scripts start it during an upgrade: with the force options of that dpkg, which refused
    // downgrades.
    std::vector<std::string> environment = {"TEMBREL_ROOT=" + root().string(),
                                            "TMPDIR=" + (root() / "tmp").string(),
                                            "DPKG_FORCE=security-mac,script-chrootless"};
    if (!agent_watch_.empty()) environment.push_back("TEMBREL_AGENT_WATCH=" + agent_watch_);
    ASSERT_EQ(0, RunTool({(program_dir() / "tembrel").string(), "--datadir", (root() / "data").string(),
                          "--logdir", (root() / "log").string()},
                         &output, environment))
        << output;
    ASSERT_TRUE(Alive(PidOf("tembrel")));
    OpenChannel();
  }
  void OpenChannel() {
    if (channel_open_) return;
    agent_.Open((root() / "data/update.dat").string(),
                IPC::UpdateChannel::kRead | IPC::UpdateChannel::kWrite | IPC::UpdateChannel::kBlocking);
    channel_open_ = true;
  }

  std::string Log() const {
    std::string text;
    for (fs::directory_iterator it(root() / "log"), end; it != end; ++it) {
      if (it->path().filename().string().rfind("tembrel_", 0) == 0) text += ReadFile(it->path());
    }
    return text;
  }
  bool Logged(const std::string& text) const { return Log().find(text) != std::string::npos; }

  std::string PackagePath() const { return (dir_ / "norvane_updates_0f1e2d3c" / "package.deb").string(); }
  void Write(const std::string& package, const std::string& version, int status, const std::string& sender) {
    if (package != PackagePath()) fs::copy_file(package, PackagePath(), fs::copy_options::overwrite_existing);
    IPC::UpdateMessage message(version, PackagePath(), IPC::UpdateMessage::kDeb, status);
    message.SetSender(sender);
    ASSERT_TRUE(agent_.Write(message));
  }
  std::shared_ptr<IPC::Message> ReadFirst() {
    std::shared_ptr<IPC::Message> message;
    try {
      if (!agent_.Read(message)) return nullptr;
    } catch (const std::exception&) {
      return nullptr;
    }
    return message;
  }
  // The status of the first record when the updater wrote it and it reports a result (3 or 4), else 0.
  int Result() {
    auto update = std::dynamic_pointer_cast<IPC::UpdateMessage>(ReadFirst());
    if (!update || update->GetSender() != "updater") return 0;
    return update->GetStatus() == IPC::UpdateMessage::kFailed ||
                   update->GetStatus() == IPC::UpdateMessage::kCompleted
               ? update->GetStatus()
               : 0;
  }
  std::string DpkgStatus() { return Query("${Status}"); }
  std::string DpkgStatusAndVersion() { return Query("${Status} ${Version}"); }
  std::string Query(const std::string& format) {
    std::string output;
    RunTool(
        {"dpkg-query", "--root=" + root().string(), "--show", "--showformat=" + format, "kelvane-agent-test"},
        &output);
    return output;
  }

  TempDir dir_;
  // The seconds an upgraded agent must run (TEMBREL_AGENT_WATCH); empty for the program's default.
  std::string agent_watch_ = "2";
  IPC::UpdateChannel agent_{IPC::UpdateChannelTiming{
      std::chrono::milliseconds(5000), std::chrono::milliseconds(0), std::chrono::milliseconds(0), nullptr}};
  bool channel_open_ = false;
  pid_t package_tool_ = -1;  // a process group of dpkg that the test started
};

// The root moves the signer's key: a root that another user may write to is refused before anything runs.
TEST_F(RootedUpdaterTest, RefusesARootThatOthersMayWriteTo) {
  ::chmod(root().c_str(), 0777);
  std::string output;
  EXPECT_EQ(1, RunTool({(program_dir() / "tembrel").string(), "--datadir", (root() / "data").string(),
                        "--logdir", (root() / "log").string()},
                       &output, {"TEMBREL_ROOT=" + root().string(), "TMPDIR=" + (root() / "tmp").string()}));
  EXPECT_FALSE(Alive(PidOf("tembrel")));
}

// How the new agent ends: at once, a few seconds after its start, or after its start-up, past the few
// seconds that once decided an upgrade. The updater watches it for its default time.
const char kDiedWhileWatched[] =
    " seconds into the 60 seconds it must run for the upgrade to count, rolling back...";

struct FailingAgent {
  const char* then;  // what the agent does after its start
  const char* log;   // what the updater logs of it
};
// The agent's commands one after the other, " then " between them.
void PrintTo(const FailingAgent& agent, std::ostream* os) {
  std::string commands =
      boost::algorithm::trim_right_copy_if(std::string(agent.then), [](char c) { return c == '\n'; });
  boost::algorithm::replace_all(commands, "\n", " then ");
  *os << commands;
}

class FailingNewAgentTest : public RootedUpdaterTest, public ::testing::WithParamInterface<FailingAgent> {};

TEST_P(FailingNewAgentTest, IsRolledBackAndTheOldAgentStarted) {
  const std::string package =
      BuildDeb(dir_ / "other", kNewVersion, {{"norvane", AgentScript("v2", GetParam().then)}}, "exit 0\n",
               Signing::kSigner);
  agent_watch_.clear();
  StartUpdater();
  Write(package, kNewVersion, IPC::UpdateMessage::kDownloaded, "agent");
  ASSERT_TRUE(
      WaitFor([&] { return std::dynamic_pointer_cast<IPC::AgentStopMessage>(ReadFirst()) != nullptr; }));
  StopAgent();
  agent_.Remove();
  IPC::AgentStoppedMessage stopped;
  stopped.SetSender("agent");
  ASSERT_TRUE(agent_.Write(stopped));

  ASSERT_TRUE(WaitFor([&] { return Result() != 0; }, std::chrono::seconds(60))) << Log();
  EXPECT_EQ(IPC::UpdateMessage::kFailed, Result()) << Log();
  EXPECT_EQ("install ok installed", DpkgStatus());
  EXPECT_TRUE(Logged(GetParam().log)) << Log();
  EXPECT_FALSE(Logged("Upgrade completed successfully"));
  ASSERT_TRUE(WaitFor([&] { return Logged("Rollback completed successfully"); })) << Log();
  EXPECT_EQ(AgentScript("v1", ""), ReadFile(program_dir() / "norvane"));
  EXPECT_TRUE(WaitFor([&] { return RunningAgent() == "v1"; })) << RunningAgent();
  EXPECT_FALSE(fs::exists(root() / "var/lib/tembrel/backups/norvane_backup_0f1e2d3c"));
}

INSTANTIATE_TEST_SUITE_P(Agents, FailingNewAgentTest,
                         ::testing::Values(
                             // Seen running or not, depending on the moment of the first look.
                             FailingAgent{"exit 1\n", "The upgraded agent "},
                             FailingAgent{"sleep 3\nexit 1\n", kDiedWhileWatched},
                             FailingAgent{"sleep 8\nexit 1\n", kDiedWhileWatched}));

class HandOverTest : public RootedUpdaterTest {
 protected:
  // Hands the package over as the agent does and plays the agent's side of the stop handshake.
  void HandOverAndStop(const std::string& package, const std::string& version) {
    Write(package, version, IPC::UpdateMessage::kDownloaded, "agent");
    ASSERT_TRUE(WaitFor([&] {
      return std::dynamic_pointer_cast<IPC::AgentStopMessage>(ReadFirst()) != nullptr;
    })) << Log();
    StopAgent();
    agent_.Remove();
    IPC::AgentStoppedMessage stopped;
    stopped.SetSender("agent");
    ASSERT_TRUE(agent_.Write(stopped));
  }
};

struct RollbackCase {
  const char* name;
  const char* dpkg_status;  // what dpkg lists for the failed version after the rollback
};
void PrintTo(const RollbackCase& c, std::ostream* os) { *os << c.name; }

class RolledBackUpgradeTest : public HandOverTest, public ::testing::WithParamInterface<RollbackCase> {};

// The agent was put in place by hand: the updater holds no package of the version that runs (the one it
// holds is of another version). After the rollback dpkg still lists the failed version (installed when its
// agent died, half-configured when its postinst failed): the log says so and how to clear it, and the fixed
// package of that version, issued again, is installed; the agent that runs, not dpkg's list, decides what
// is newer. The updater keeps that package, and after the next failed upgrade installs it again: dpkg lists
// the version that runs.
TEST_P(RolledBackUpgradeTest, LogsWhatDpkgStillListsOrInstallsTheKeptPackageOfTheVersionThatRuns) {
  const std::string dpkg_status = GetParam().dpkg_status;
  const bool postinst_fails = dpkg_status == "install ok half-configured";
  const auto failing = [&](const std::string& version) {
    return BuildDeb(dir_ / "other", version,
                    {{"norvane", AgentScript("v2", postinst_fails ? "" : "exit 1\n")}},
                    postinst_fails ? "exit 1\n" : "exit 0\n", Signing::kSigner);
  };
  const fs::path kept = root() / "var/lib/tembrel/installed.deb";
  fs::create_directories(kept.parent_path());
  ::chmod(kept.parent_path().c_str(), 0700);
  fs::copy_file(
      BuildDeb(dir_ / "other", "1.0.0.0", {{"norvane", AgentScript("v0", "")}}, "", Signing::kSigner), kept);
  StartUpdater();
  HandOverAndStop(failing(kNewVersion), kNewVersion);
  ASSERT_TRUE(WaitFor([&] { return Result() != 0; }, std::chrono::seconds(60))) << Log();
  EXPECT_EQ(IPC::UpdateMessage::kFailed, Result()) << Log();
  ASSERT_TRUE(WaitFor([&] { return Logged("Rollback completed successfully"); })) << Log();
  EXPECT_TRUE(WaitFor([&] { return RunningAgent() == "v1"; })) << RunningAgent();
  EXPECT_EQ(dpkg_status, DpkgStatus());
  EXPECT_TRUE(WaitFor([&] {
    return Logged("The package tool still lists kelvane-agent-test " + std::string(kNewVersion) + " (\"" +
                  dpkg_status + "\")") &&
           Logged("install the package of the version that runs again (dpkg -i <package>.deb).");
  })) << Log();

  EXPECT_TRUE(Logged("The kept package " + kept.string() + " is version 1.0.0.0, not " + GetVersionString()))
      << Log();

  agent_.Remove();
  // Its agent can be run to ask its version, as after a rollback the updater asks the restored one.
  const std::string fixed =
      BuildDeb(dir_ / "other", kNewVersion, {{"norvane", AgentScript("v3", "", kNewVersion)}},
               "chmod 0755 \"$DPKG_ROOT/opt/kelvane/norvane\"\nexit 0\n", Signing::kSigner);
  HandOverAndStop(fixed, kNewVersion);
  ASSERT_TRUE(WaitFor([&] { return Result() != 0; }, std::chrono::seconds(60))) << Log();
  EXPECT_EQ(IPC::UpdateMessage::kCompleted, Result()) << Log();
  EXPECT_EQ("install ok installed", DpkgStatus());
  EXPECT_TRUE(WaitFor([&] { return RunningAgent() == "v3"; })) << RunningAgent();
  EXPECT_TRUE(WaitFor([&] { return fs::exists(kept) && ReadFile(kept) == ReadFile(fixed); }));

  agent_.Remove();
  HandOverAndStop(failing("99.0.0.2"), "99.0.0.2");
  ASSERT_TRUE(WaitFor([&] { return Result() != 0; }, std::chrono::seconds(60))) << Log();
  EXPECT_EQ(IPC::UpdateMessage::kFailed, Result()) << Log();
  ASSERT_TRUE(WaitFor(
      [&] { return Logged("kelvane-agent-test " + std::string(kNewVersion) + " as installed again."); },
      std::chrono::seconds(60)))
      << Log();
  EXPECT_EQ("install ok installed " + std::string(kNewVersion), DpkgStatusAndVersion());
  EXPECT_FALSE(Logged("The package tool still lists kelvane-agent-test 99.0.0.2")) << Log();
  EXPECT_TRUE(WaitFor([&] { return RunningAgent() == "v3"; })) << RunningAgent();
  EXPECT_EQ(ReadFile(fixed), ReadFile(kept));
  EXPECT_FALSE(fs::exists(root() / "var/lib/tembrel/installing.deb"));
}

INSTANTIATE_TEST_SUITE_P(Failures, RolledBackUpgradeTest,
                         ::testing::Values(RollbackCase{"DyingAgent", "install ok installed"},
                                           RollbackCase{"FailingPostinst", "install ok half-configured"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The agent that runs is older than this updater, as after an upgrade that the updater brought by the
// package rolled back: a package of the updater's own version is newer than the agent, and is installed.
TEST_F(HandOverTest, APackageNewerThanTheAgentThatRunsIsInstalled) {
  StopAgent();
  MakeExecutable(program_dir() / "norvane", AgentScript("v0", "", "1.0.0.1"));
  StartAgentScript("v0");
  StartUpdater();
  HandOverAndStop(BuildDeb(dir_ / "other", GetVersionString(), {{"norvane", AgentScript("v2", "")}}, "",
                           Signing::kSigner),
                  GetVersionString());
  ASSERT_TRUE(WaitFor([&] { return Result() != 0; }, std::chrono::seconds(60))) << Log();
  EXPECT_EQ(IPC::UpdateMessage::kCompleted, Result()) << Log();
  EXPECT_TRUE(WaitFor([&] { return RunningAgent() == "v2"; })) << RunningAgent();
}

// The system restarts while the updater watches the upgraded agent: the updater and the agent end and the
// temporary directory is emptied. The next updater finds the upgrade in progress and the new agent failing,
// and restores the old one from the backup, which it keeps in its own directory.
TEST_F(HandOverTest, TheBackupOutlivesARestartOfTheSystemWhileTheNewAgentIsWatched) {
  StopAgent();
  MakeExecutable(program_dir() / "norvane", AgentScript("v0", "", "1.0.0.1"));
  const std::string old_agent = ReadFile(program_dir() / "norvane");
  StartAgentScript("v0");
  const fs::path restarted = dir_ / "restarted";
  const std::string package = BuildDeb(
      dir_ / "other", GetVersionString(),
      {{"norvane", AgentScript("v2", "[ -e " + restarted.string() + " ] && exit 1\nexec sleep 300\n")}}, "",
      Signing::kSigner);
  agent_watch_.clear();
  StartUpdater();
  HandOverAndStop(package, GetVersionString());
  ASSERT_TRUE(WaitFor([&] { return RunningAgent() == "v2" && Logged("Watching the upgraded agent"); },
                      std::chrono::seconds(60)))
      << Log();
  const fs::path backup = root() / "var/lib/tembrel/backups/norvane_backup_0f1e2d3c";
  ASSERT_TRUE(fs::is_regular_file(backup / "exe/norvane"));
  EXPECT_EQ(old_agent, ReadFile(backup / "exe/norvane"));

  const pid_t updater = PidOf("tembrel");
  ASSERT_EQ(0, ::kill(-updater, SIGKILL));
  ASSERT_TRUE(WaitFor([&] { return !Alive(updater); }));
  StopAgent();
  fs::remove_all(root() / "tmp");
  fs::create_directories(root() / "tmp");
  WriteFile(restarted, "");
  StartUpdater();

  ASSERT_TRUE(WaitFor([&] { return Result() != 0; }, std::chrono::seconds(60))) << Log();
  EXPECT_EQ(IPC::UpdateMessage::kFailed, Result()) << Log();
  ASSERT_TRUE(WaitFor([&] { return Logged("Rollback completed successfully"); })) << Log();
  EXPECT_EQ(old_agent, ReadFile(program_dir() / "norvane"));
  EXPECT_TRUE(WaitFor([&] { return RunningAgent() == "v0"; })) << RunningAgent();
  EXPECT_FALSE(fs::exists(backup));
}

// The system restarts while the updater watches the upgraded agent: both are killed and the agent's
// download is removed. At the boot the new agent starts before the updater. The updater resumes the upgrade
// from the package it installed from, held in its own directory, when that is the upgrade's own signed
// package; otherwise it rolls back, stopping the new agent before it restores the files.
struct RestartCase {
  const char* name;
  const char* held;    // the held package: "kept", "gone", "other version", "stranger"
  bool stop_refused;   // the agent's init script does not stop the agent
  int result;          // the status the updater reports
  const char* logged;  // besides the usual
};

void PrintTo(const RestartCase& c, std::ostream* os) { *os << c.name; }

class RestartDuringTheWatchTest : public HandOverTest, public ::testing::WithParamInterface<RestartCase> {};

TEST_P(RestartDuringTheWatchTest, ResumesFromTheHeldPackageOrStopsTheNewAgentBeforeTheRollback) {
  const RestartCase& c = GetParam();
  StopAgent();
  MakeExecutable(program_dir() / "norvane", AgentScript("v0", "", "1.0.0.1"));
  const std::string old_agent = ReadFile(program_dir() / "norvane");
  StartAgentScript("v0");
  const std::string package = BuildDeb(dir_ / "other", GetVersionString(),
                                       {{"norvane", AgentScript("v2", "")}}, "", Signing::kSigner);
  const std::string new_agent = AgentScript("v2", "");
  agent_watch_.clear();
  StartUpdater();
  HandOverAndStop(package, GetVersionString());
  ASSERT_TRUE(WaitFor([&] { return RunningAgent() == "v2" && Logged("Watching the upgraded agent"); },
                      std::chrono::seconds(60)))
      << Log();
  const fs::path held = root() / "var/lib/tembrel/installing.deb";
  ASSERT_EQ(ReadFile(package), ReadFile(held));

  // The restart.
  const pid_t updater = PidOf("tembrel");
  ASSERT_EQ(0, ::kill(-updater, SIGKILL));
  ASSERT_TRUE(WaitFor([&] { return !Alive(updater); }));
  StopAgent();
  fs::remove(pid_file("tembrel"));
  fs::remove_all(fs::path(PackagePath()).parent_path());
  const std::string held_kind = c.held;
  if (held_kind == "gone") {
    fs::remove(held);
  } else if (held_kind == "other version") {
    fs::copy_file(BuildDeb(dir_ / "again", "1.0.0.5", {{"norvane", new_agent}}, "", Signing::kSigner), held,
                  fs::copy_options::overwrite_existing);
  } else if (held_kind == "stranger") {
    fs::copy_file(
        BuildDeb(dir_ / "again", GetVersionString(), {{"norvane", new_agent}}, "", Signing::kStranger), held,
        fs::copy_options::overwrite_existing);
  }
  if (c.stop_refused) WriteFile(dir_ / "stop.refused", "");
  StartAgentScript("v2");
  const pid_t booted = PidOf("norvane");
  agent_watch_ = "2";
  StartUpdater();

  ASSERT_TRUE(WaitFor([&] { return Result() != 0; }, std::chrono::seconds(60))) << Log();
  EXPECT_EQ(c.result, Result()) << Log();
  EXPECT_TRUE(WaitFor([&] { return Logged(c.logged); })) << Log();
  const fs::path backup = root() / "var/lib/tembrel/backups/norvane_backup_0f1e2d3c";
  if (c.result == IPC::UpdateMessage::kCompleted) {
    // The agent that the boot started is watched, not started again.
    ASSERT_TRUE(WaitFor([&] { return Logged("Upgrade completed successfully"); })) << Log();
    EXPECT_EQ(booted, PidOf("norvane"));
    EXPECT_EQ("install ok installed " + GetVersionString(), DpkgStatusAndVersion());
    EXPECT_TRUE(WaitFor([&] {
      return fs::exists(root() / "var/lib/tembrel/installed.deb") &&
             ReadFile(root() / "var/lib/tembrel/installed.deb") == ReadFile(package);
    }));
    EXPECT_FALSE(Logged("Rolling back"));
  } else if (c.stop_refused) {
    // Nothing is restored under the agent that still runs; the backup stays for the operator.
    ASSERT_TRUE(WaitFor([&] { return Logged("for a manual restore."); })) << Log();
    EXPECT_EQ(booted, PidOf("norvane"));
    EXPECT_EQ(new_agent, ReadFile(program_dir() / "norvane"));
    EXPECT_TRUE(fs::is_regular_file(backup / "exe/norvane"));
  } else {
    ASSERT_TRUE(WaitFor([&] { return Logged("Rollback completed successfully"); })) << Log();
    EXPECT_FALSE(Alive(booted));
    EXPECT_EQ(old_agent, ReadFile(program_dir() / "norvane"));
    EXPECT_TRUE(WaitFor([&] { return RunningAgent() == "v0"; })) << RunningAgent();
    // The agent of the failed version was stopped before the report that the restored one takes.
    const std::string calls = ReadFile(dir_ / "init.calls");
    EXPECT_LT(calls.rfind("start\nstop\n"), calls.rfind("\nstart\n")) << calls;
    // dpkg still lists the version whose files are gone, the failed package read or not.
    EXPECT_TRUE(WaitFor([&] {
      return Logged(
          "The package tool still lists kelvane-agent-test " + GetVersionString() +
          " (\"install ok installed\"), while the files and the agent are those of the version 1.0.0.1.");
    })) << Log();
    EXPECT_FALSE(fs::exists(backup));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Boots, RestartDuringTheWatchTest,
    ::testing::Values(RestartCase{"HeldPackage", "kept", false, IPC::UpdateMessage::kCompleted,
                                  "is gone; the upgrade is resumed from "},
                      RestartCase{"NoPackage", "gone", false, IPC::UpdateMessage::kFailed,
                                  "The interrupted upgrade did not complete: "},
                      RestartCase{"HeldPackageOfAnotherVersion", "other version", false,
                                  IPC::UpdateMessage::kFailed, "is version 1.0.0.5, not the version "},
                      RestartCase{"HeldPackageOfAnotherSigner", "stranger", false,
                                  IPC::UpdateMessage::kFailed, "Could not verify the signature"},
                      RestartCase{"AgentThatDoesNotStop", "gone", true, IPC::UpdateMessage::kFailed,
                                  "Rollback failed: The agent that runs could not be stopped"}),
    [](const auto& info) { return std::string(info.param.name); });

// The updater that the package brings finds the upgrade in progress. Its earlier run is staged as the old
// updater leaves it: the agent stopped, the backup made, status 2 written and dpkg started in a process
// group, whose postinst starts the new agent once the test releases it. true: the group is killed (-9) in
// the postinst before that, and the updater started afterwards; false: the updater starts while dpkg runs.
class UpgradeInProgressTest : public RootedUpdaterTest, public ::testing::WithParamInterface<bool> {};

TEST_P(UpgradeInProgressTest, CompletesOnlyWhenDpkgFinishedIt) {
  const bool killed = GetParam();
  const fs::path running = dir_ / "postinst.running";
  const fs::path release = dir_ / "postinst.release";
  const std::string postinst = "touch " + running.string() + "\nwhile [ ! -e " + release.string() +
                               " ]; do sleep 0.05; done\n" + (root() / "etc/init.d/norvaned").string() +
                               " start\nexit 0\n";
  const std::string package = BuildDeb(dir_ / "other", GetVersionString(),
                                       {{"norvane", AgentScript("v2", "")}}, postinst, Signing::kSigner);
  StopAgent();
  const fs::path backup = root() / "var/lib/tembrel/backups/norvane_backup_0f1e2d3c";
  fs::create_directories(backup / "exe");
  fs::create_directories(backup / "data");
  for (const fs::path& made : {backup.parent_path().parent_path(), backup.parent_path(), backup}) {
    ::chmod(made.c_str(), 0700);
  }
  fs::copy_file(program_dir() / "norvane", backup / "exe/norvane");
  OpenChannel();
  Write(package, GetVersionString(), IPC::UpdateMessage::kInProgress, "updater");
  Miscutil::ProgramCommand dpkg;
  dpkg.argv = {"setsid", "dpkg",       "--root=" + root().string(), "--force-script-chrootless",
               "-i",     PackagePath()};
  const pid_t group = package_tool_ = Miscutil::StartProgram(dpkg);
  ASSERT_GT(group, 0);
  ASSERT_TRUE(WaitFor([&] { return fs::exists(running); }));
  int ignored = 0;
  if (killed) {
    ASSERT_EQ(0, ::kill(-group, SIGKILL));
    Miscutil::WaitProgram(group, true, &ignored);
    package_tool_ = -1;
    ASSERT_EQ("install ok half-configured", DpkgStatus());
    StartUpdater();
  } else {
    StartUpdater();
    ASSERT_TRUE(WaitFor([&] { return Logged("Waiting for the package tool to finish..."); })) << Log();
    WriteFile(release, "");
    Miscutil::WaitProgram(group, true, &ignored);
    package_tool_ = -1;
    ASSERT_EQ("install ok installed", DpkgStatus());
  }
  ASSERT_TRUE(WaitFor([&] { return Result() != 0; }, std::chrono::seconds(60))) << Log();
  const int expected = killed ? IPC::UpdateMessage::kFailed : IPC::UpdateMessage::kCompleted;
  EXPECT_EQ(expected, Result()) << Log();
  if (killed) {
    EXPECT_FALSE(Logged("Upgrade completed successfully"));
  } else {
    // Logged after the report.
    EXPECT_TRUE(WaitFor([&] { return Logged("Upgrade completed successfully"); })) << Log();
  }
  EXPECT_EQ(killed, Logged("The interrupted upgrade did not complete: the package tool's database shows "
                           "kelvane-agent-test \"install ok half-configured\""))
      << Log();
  EXPECT_TRUE(WaitFor([&] { return RunningAgent() == (killed ? "v1" : "v2"); })) << RunningAgent();
  EXPECT_TRUE(WaitFor([&] { return !fs::exists(backup); }));
  // The updater that completes the upgrade keeps the installed package, checked anew, for a rollback.
  const fs::path kept = root() / "var/lib/tembrel/installed.deb";
  if (killed) {
    EXPECT_FALSE(fs::exists(kept));
  } else {
    EXPECT_TRUE(WaitFor([&] { return fs::exists(kept) && ReadFile(kept) == ReadFile(package); }));
  }
}

INSTANTIATE_TEST_SUITE_P(Runs, UpgradeInProgressTest, ::testing::Bool());

// The earlier updater stopped the agent and began installing; the download is gone since. The upgrade is
// still rolled back and the agent started, not left stopped with a failure report. That updater was of a
// version that kept its backups in the temporary directory: the backup is taken from there.
TEST_F(RootedUpdaterTest, AnUpgradeInProgressWhosePackageIsGoneIsRolledBack) {
  const std::string package = BuildDeb(dir_ / "other", GetVersionString(),
                                       {{"norvane", AgentScript("v2", "")}}, "", Signing::kSigner);
  StopAgent();
  const fs::path backup = root() / "tmp/tembrel-backups/norvane_backup_0f1e2d3c";
  fs::create_directories(backup / "exe");
  fs::create_directories(backup / "data");
  ::chmod(backup.parent_path().c_str(), 0700);
  ::chmod(backup.c_str(), 0700);
  fs::copy_file(program_dir() / "norvane", backup / "exe/norvane");
  OpenChannel();
  Write(package, GetVersionString(), IPC::UpdateMessage::kInProgress, "updater");
  fs::remove(PackagePath());
  StartUpdater();
  ASSERT_TRUE(WaitFor([&] { return Result() != 0; }, std::chrono::seconds(60))) << Log();
  EXPECT_EQ(IPC::UpdateMessage::kFailed, Result()) << Log();
  EXPECT_TRUE(Logged("The interrupted upgrade did not complete")) << Log();
  EXPECT_TRUE(WaitFor([&] { return RunningAgent() == "v1"; })) << RunningAgent();
  EXPECT_TRUE(WaitFor([&] { return !fs::exists(backup); }));
}

// The updater is killed (-9, with its process group) while it waits for the agent's answer to its stop
// request, and started again. true: the agent stopped and answered before the kill; false: the answer
// comes only after the restart. Either way the upgrade ends as failed, the agent runs again and the next
// hand-over is served.
class KilledInTheStopHandshakeTest : public RootedUpdaterTest, public ::testing::WithParamInterface<bool> {};

TEST_P(KilledInTheStopHandshakeTest, TheRestartedUpdaterEndsTheUpgradeAndServesTheNextHandOver) {
  const bool answered_before_the_kill = GetParam();
  const std::string package =
      BuildDeb(dir_ / "other", kNewVersion, {{"norvane", AgentScript("v2", "")}}, "", Signing::kSigner);
  // The agent stops itself and says so.
  auto answer = [&] {
    StopAgent();
    agent_.Remove();
    IPC::AgentStoppedMessage stopped;
    stopped.SetSender("agent");
    ASSERT_TRUE(agent_.Write(stopped));
  };
  StartUpdater();
  Write(package, kNewVersion, IPC::UpdateMessage::kDownloaded, "agent");
  ASSERT_TRUE(WaitFor([&] {
    return std::dynamic_pointer_cast<IPC::AgentStopMessage>(ReadFirst()) != nullptr;
  })) << Log();
  const pid_t updater = PidOf("tembrel");
  ASSERT_TRUE(Alive(updater));
  if (answered_before_the_kill) {
    // Held still, the updater cannot read the answer before the kill.
    ASSERT_EQ(0, ::kill(-updater, SIGSTOP));
    answer();
  }
  ASSERT_EQ(0, ::kill(-updater, SIGKILL));
  ASSERT_TRUE(WaitFor([&] { return !Alive(updater); }));
  if (answered_before_the_kill) {
    ASSERT_FALSE(Logged("Stopping notification received from agent")) << Log();
  } else {
    EXPECT_EQ("v1", RunningAgent());
  }
  StartUpdater();
  if (!answered_before_the_kill) answer();

  ASSERT_TRUE(WaitFor([&] { return Result() != 0; })) << Log();
  EXPECT_EQ(IPC::UpdateMessage::kFailed, Result()) << Log();
  EXPECT_TRUE(Logged("The upgrade to version " + std::string(kNewVersion) +
                     " was interrupted before its installation began; ending it."))
      << Log();
  EXPECT_TRUE(WaitFor([&] { return RunningAgent() == "v1"; })) << RunningAgent() << Log();
  EXPECT_EQ(AgentScript("v1", ""), ReadFile(program_dir() / "norvane"));
  EXPECT_TRUE(WaitFor([&] { return !fs::exists(root() / "var/lib/tembrel/backups/interrupted-upgrade"); }));
  EXPECT_FALSE(fs::exists(root() / "var/lib/tembrel/backups/norvane_backup_0f1e2d3c"));

  // The agent takes the report; its next hand-over, of a version that is not newer, is answered.
  agent_.Remove();
  Write(package, GetVersionString(), IPC::UpdateMessage::kDownloaded, "agent");
  ASSERT_TRUE(WaitFor([&] { return Result() != 0; })) << Log();
  EXPECT_EQ(IPC::UpdateMessage::kFailed, Result()) << Log();
  EXPECT_TRUE(Logged("The package version " + GetVersionString() + " is not newer than")) << Log();
  EXPECT_EQ("v1", RunningAgent());
}

INSTANTIATE_TEST_SUITE_P(Answers, KilledInTheStopHandshakeTest, ::testing::Bool());

TEST(ParseAgentWatchTest, TakesWholeSecondsFromOneTo3600) {
  struct Case {
    const char* text;
    long seconds;  // 0: refused
  } cases[] = {
      {"1", 1},   {"60", 60},  {"3600", 3600}, {"0600", 600},
      {"0", 0},   {"3601", 0}, {"", 0},        {"-5", 0},
      {"+5", 0},  {" 5", 0},   {"5 ", 0},      {"5s", 0},
      {"1.5", 0}, {"0x10", 0}, {"00001", 1},   {"99999999999999999999", 0},
  };
  for (const Case& c : cases) {
    std::chrono::milliseconds wait(7);
    EXPECT_EQ(c.seconds != 0, ParseAgentWatch(c.text, &wait)) << c.text;
    EXPECT_EQ(c.seconds != 0 ? c.seconds * 1000 : 7, wait.count()) << c.text;
  }
}

// The built updater run in a private directory, with every system path of its own (pid and lock files)
// moved under a private root: "--version" and a wrong command line start nothing and create nothing.
TEST(UpdaterMainTest, VersionAndWrongCommandLinesStartNothing) {
  struct Case {
    std::vector<std::string> arguments;
    int exit_code;
    std::string output;
    std::string agent_watch = "";  // TEMBREL_AGENT_WATCH, when not empty
  } cases[] = {
      {{"--version"}, 0, "Dravik Ossaric Varnoth Agent Updater " + GetVersionString() + "\n"},
      {{"--datadir", "data", "--logdir", "log", "--version"},
       0,
       "Dravik Ossaric Varnoth Agent Updater " + GetVersionString() + "\n"},
      {{"datadir"}, 1, "Usage: "},
      {{"--datadir", "data", "--logdir", "log", "--frobnicate"}, 1, "Usage: "},
      {{"--version", "1"}, 1, "Usage: "},
      {{"--datadir", "data", "--logdir", "log"},
       1,
       "Error: TEMBREL_AGENT_WATCH 0 is not a number of seconds from 1 to 3600.\n",
       "0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments.back());
    TempDir dir;
    fs::create_directories(dir / "bin");
    fs::create_directories(dir / "root");
    ::chmod((dir / "root").c_str(), 0755);
    fs::copy_file(TEMBREL_PATH, dir / "bin/tembrel");
    std::string command = "cd " + dir.str() + " && exec bin/tembrel";
    for (const std::string& argument : c.arguments) command += " " + argument;
    std::string output;
    std::vector<std::string> environment = {"TEMBREL_ROOT=" + (dir / "root").string()};
    if (!c.agent_watch.empty()) environment.push_back("TEMBREL_AGENT_WATCH=" + c.agent_watch);
    EXPECT_EQ(c.exit_code, RunTool({"sh", "-c", command + " 2>&1"}, &output, environment));
    if (c.exit_code == 0) {
      EXPECT_EQ(c.output, output);
    } else {
      EXPECT_NE(std::string::npos, output.find(c.output)) << output;
    }
    std::vector<std::string> created;
    for (fs::recursive_directory_iterator it(dir.path()), end; it != end; ++it) {
      created.push_back(fs::relative(it->path(), dir.path()).string());
    }
    std::sort(created.begin(), created.end());
    EXPECT_EQ((std::vector<std::string>{"bin", "bin/tembrel", "root"}), created);
    // A daemon that was started after all is not left running.
    const fs::path pid_file = dir / "root/var/run/norvane/tembrel.pid";
    if (fs::exists(pid_file)) ::kill(static_cast<pid_t>(std::stol(ReadFile(pid_file))), SIGKILL);
  }
}

}  // namespace
