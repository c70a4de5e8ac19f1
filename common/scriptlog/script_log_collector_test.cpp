/*
 * Exercises ScriptLogCollector end to end with real shell scripts written under a temporary
 * "bin/scripts" directory, a Destination that holds the event queue, bookmark store and pause
 * gate, and captured log lines. Most tests configure and start a collector, then poll with WaitFor
 * on log text, on files the scripts append to, or on texts drained from the destination, and stop
 * the collector before asserting on what is left. Section parsing, the 100-section limit,
 * reconfiguration, launch timing across restarts and clock steps, process termination and bookmark
 * cleanup are each checked through what the collector logs or stores.
 */
#include "common/scriptlog/script_log_collector.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/regex.hpp>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "common/core/config.h"
#include "common/scriptlog/script_log_event.h"
#include "common/scriptlog/script_test_util.h"
#include "common/utils/logger.h"
#include "common/utils/testing/log_capture.h"
#include "common/utils/testing/temp_dir.h"
#include "common/utils/testing/wall_clock_step.h"

namespace {

using script_test::Destination;
using script_test::WaitFor;
using script_test::WriteScript;
using testing_util::LogCapture;
using testing_util::TempDir;
typedef std::vector<std::string> Strings;

Config Conf(const std::string& text) { return Config(UTF8String(text)); }

// A missing file reads as empty, so polls can begin before the script has created it.
std::string ReadOrEmpty(const boost::filesystem::path& path) {
  return boost::filesystem::exists(path) ? testing_util::ReadFile(path) : std::string();
}

// Runs the sqlite3 command-line tool through the shell with stderr merged in, so a tool error
// shows up in the failed comparison; `sql` sits inside double quotes and the path inside single
// quotes, so neither may contain its own quote character.
std::string Sqlite(const boost::filesystem::path& db, const std::string& sql) {
  std::string out;
  FILE* pipe = popen(("sqlite3 '" + db.string() + "' \"" + sql + "\" 2>&1").c_str(), "r");
  // Returned as text so that a failed popen fails the caller's comparison with a readable value.
  if (pipe == nullptr) return "popen failed";
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof(buf), pipe)) > 0) out.append(buf, n);
  pclose(pipe);
  return out;
}

class ScriptLogCollectorTest : public ::testing::Test {
 protected:
  // Some tests raise the level to 1; putting it back keeps later tests at level 0.
  void TearDown() override { Logger::SetLevel(0); }

  // The collector is given dir_/bin and takes its scripts from the "scripts" subdirectory, as the
  // factory test checks.
  boost::filesystem::path Scripts() const { return dir_ / "bin" / "scripts"; }

  std::shared_ptr<ScriptLogCollector> MakeCollector() {
    return std::make_shared<ScriptLogCollector>((dir_ / "bin").string());
  }

  // The section name is ignored: each call asks the same destination for a sink.
  SinkFactory Sinks() {
    return [this](const std::wstring&) { return dest_->MakeSink(); };
  }

  // Collects what the queue hands out until `count` events came or the time is up.
  Strings TakeTexts(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    // texts_ keeps growing across calls, so `count` is a running total: the second run in
    // RunsAgainAfterStopAndStart asks for 2 and gets both "hello"s. On timeout whatever arrived is
    // returned and the caller's comparison reports the shortfall.
    WaitFor(
        [&] {
          for (const std::string& text : dest_->TakeTexts()) texts_.push_back(text);
          return texts_.size() >= count;
        },
        timeout);
    return texts_;
  }

  TempDir dir_;
  // Built after dir_ by member order; held in a unique_ptr so a test can destroy the store early
  // or swap in one with other options.
  std::unique_ptr<Destination> dest_ = std::make_unique<Destination>(dir_ / "norvane.db");
  Strings texts_;
};

TEST_F(ScriptLogCollectorTest, FactoryMakesCollectorOverTheScriptsSubdirectory) {
  ScriptLogCollectorFactory factory("/opt/s");
  EventCollector::Ptr collector = factory.Create();
  EXPECT_EQ(L"scriptlog", collector->GetName());
  // "/opt/s" plus "scripts" gives "/opt/s/scripts"; the directory does not have to exist for the
  // collector to be built.
  EXPECT_EQ("/opt/s/scripts", dynamic_cast<ScriptLogCollector&>(*collector).GetScriptDirectory().string());
  // The collector must be owned by the returned shared pointer for shared_from_this to give back
  // the same pointer.
  EXPECT_EQ(collector, collector->shared_from_this());
}

TEST_F(ScriptLogCollectorTest, RefusesBadSectionsWithTheReason) {
  // Only "a" exists, so "a/x.sh" resolves while "b/x.sh" fails in canonical; the script file
  // itself is never written and is still accepted.
  boost::filesystem::create_directories(Scripts() / "a");
  struct Case {
    std::string section;
    std::string reason;
  } cases[] = {
      {"[scriptlog|abs]\nscript=/bin/true\n",
       "'script' option should specify path relative to \"" + Scripts().string() + "\" directory."},
      {"[scriptlog|up]\nscript=../x.sh\n",
       "'script' options could not contain traverse to parent directory elements (\"..\")."},
      {"[scriptlog|mid]\nscript=a/../x.sh\n", "could not contain traverse to parent directory elements"},
      {"[scriptlog|empty]\nscript=\n", "'script' key is unspecified or empty."},
      {"[scriptlog|none]\nevent_marker=^\n", "'script' key is unspecified or empty."},
      {"[scriptlog|nodir]\nscript=b/x.sh\n", "boost::filesystem::canonical"},
      {"[scriptlog|regex]\nscript=a/x.sh\nevent_marker=(\n",
       "Failed to initialize channel [scriptlog|regex]"},
      {"[scriptlog|a.b]\nscript=a/x.sh\n",
       "Failed to initialize channel [scriptlog|a.b] because of improper"},
  };
  // A fresh collector and log capture per case keep one case's messages out of the next.
  for (const Case& c : cases) {
    LogCapture log;
    auto collector = MakeCollector();
    collector->Configure(Config(c.section), Sinks());
    EXPECT_TRUE(log.Contains(c.reason)) << c.section;
    EXPECT_FALSE(log.Contains("Subscribed to channel")) << c.section;
  }
  LogCapture log;
  auto collector = MakeCollector();
  // "off" is valid but disabled, so exactly one subscription, for "ok", is logged.
  collector->Configure(Conf("[scriptlog|ok]\nscript=a/x.sh\nenabled=yes\n[scriptlog|off]\nscript=a/y.sh\n"
                            "enabled=no\n"),
                       Sinks());
  EXPECT_EQ(1u, log.Count("Subscribed to channel <ok>."));
  EXPECT_EQ(1u, log.Count("Subscribed to channel"));
}

TEST_F(ScriptLogCollectorTest, AtMostOneHundredSectionsAndFailuresDoNotCount) {
  boost::filesystem::create_directories(Scripts());
  // The first section is refused for its absolute path and 105 valid ones follow. Refused sections
  // do not use up the limit, so s0 to s99 subscribe and s100 to s104 are the five ignored.
  std::string text = "[scriptlog|bad]\nscript=/abs.sh\n";
  for (int i = 0; i < 105; ++i) text += "[scriptlog|s" + std::to_string(i) + "]\nscript=x.sh\n";
  LogCapture log;
  auto collector = MakeCollector();
  collector->Configure(Config(text), Sinks());
  EXPECT_EQ(100u, log.Count("Subscribed to channel"));
  EXPECT_EQ(5u, log.Count("Scriptlog sections count reached max supported limit 100. Ignoring section"));
  EXPECT_TRUE(log.Contains("Ignoring section [scriptlog|s104]."));
}

TEST_F(ScriptLogCollectorTest, SectionChangesAreAppliedInPlaceOrReplaceTheSession) {
  boost::filesystem::create_directories(Scripts());
  auto collector = MakeCollector();
  collector->Configure(Conf("[scriptlog|a]\nscript=a.sh\n[scriptlog|b]\nscript=b.sh\n"), Sinks());
  LogCapture log;
  // a only changes launch_interval and is updated in place; b's script changes from b.sh to c.sh,
  // so its session is replaced and subscribed again; d is new.
  EXPECT_TRUE(collector->Reconfigure(Conf("[scriptlog|a]\nscript=a.sh\nlaunch_interval=5\n[scriptlog|b]"
                                          "\nscript=c.sh\n[scriptlog|d]\nscript=d.sh\n"),
                                     Sinks()));
  EXPECT_TRUE(log.Contains("Applying scriptlog channel <a> changes."));
  EXPECT_TRUE(log.Contains("Channel [b].script command changed. Removing old script instance."));
  EXPECT_TRUE(log.Contains("Subscribed to channel <b>."));
  EXPECT_TRUE(log.Contains("Subscribed to channel <d>."));
  log.Clear();
  // A section the destination's filter refuses loses its session.
  collector->Reconfigure(
      Conf("[scriptlog|a]\nscript=a.sh\n[scriptlog|d]\nscript=d.sh\n"), [this](const std::wstring& name) {
        // A null sink stands for a section the destination's filter refuses.
        return name == L"d" ? std::shared_ptr<EventCollector::EventSink>() : dest_->MakeSink();
      });
  EXPECT_TRUE(log.Contains("Section [scriptlog|d] doesn't match the filter, skipping this section."));
  EXPECT_TRUE(log.Contains("Scriptlog <d> deleted, removing."));
  // b is absent from this configuration, so its session is removed as well.
  EXPECT_TRUE(log.Contains("Scriptlog <b> deleted, removing."));
  log.Clear();
  // A configuration with no scriptlog section at all is logged as leaving the collector dormant.
  collector->Reconfigure(Conf("[server]\nhostname=x\n"), Sinks());
  EXPECT_TRUE(
      log.Contains("Cannot find any section <scriptlog> in the configuration. The scriptlog collector will "
                   "stay dormant."));
}

TEST_F(ScriptLogCollectorTest, OutputIsCutIntoEventsAcrossReadsWithTheLaunchBookmark) {
  // "2 tw" and "o" arrive in separate reads 0.2 s apart and must join into one event; "  more" has
  // no leading digit, so the ^\d marker attaches it to "1 one".
  WriteScript(Scripts() / "tools" / "out.sh",
              "printf '1 one\\n  more\\n2 tw'\n"
              "/bin/sleep 0.2\n"
              "printf 'o\\n3 three\\n'\n"
              "echo 'oops on stderr' >&2\n"
              "echo >&2\n");
  LogCapture log;
  auto collector = MakeCollector();
  const auto before = boost::posix_time::microsec_clock::universal_time();
  collector->ConfigureAndStart(Conf("[scriptlog|out]\nscript=tools/out.sh\nevent_marker=^\\d\n"
                                    "launch_interval=3600\n"),
                               Sinks(), dest_->queue.get());
  ASSERT_TRUE(collector->IsStarted());
  // Lines joined into one event are separated by "\r\n" in its text.
  EXPECT_EQ((Strings{"1 one\r\n  more", "2 two", "3 three"}), TakeTexts(3));
  const auto received = boost::posix_time::microsec_clock::universal_time();
  EXPECT_TRUE(WaitFor([&] { return log.Contains("oops on stderr"); }));
  collector->StopIfStarted();

  // The last captured line with the stderr text decides, and it must have been logged at error
  // level.
  bool found = false;
  for (const auto& line : log.Lines()) {
    if (line.message == "oops on stderr") found = line.level == Logger::kError;
  }
  EXPECT_TRUE(found);

  const std::string value = dest_->store->GetBookmark({"scriptlog", "out", "last_launch_time"});
  // The stored launch time is eight digits, a "T" and six digits, with an optional six-digit
  // fraction, and must fall between the start of configuration and the arrival of the events.
  ASSERT_TRUE(boost::regex_match(value, boost::regex("\\d{8}T\\d{6}(\\.\\d{6})?"))) << value;
  const auto launched = ScriptLogSession::ParseLaunchTime(value);
  EXPECT_LE(before, launched);
  EXPECT_GE(received, launched);

  // The destination is destroyed before the sqlite3 tool reads the file, and the table must hold
  // exactly this one bookmark row, its fields joined by "|".
  dest_.reset();
  EXPECT_EQ("scriptlog|out|last_launch_time|" + value + "\n",
            Sqlite(dir_ / "norvane.db", "select * from bookmarks"));
}

// Output that stops in the middle of a line for longer than the reader's deadline: the part before the
// pause is handed over, and the rest of the line is an event of its own.
TEST_F(ScriptLogCollectorTest, LineContinuedAfterAPauseIsKept) {
  WriteScript(Scripts() / "slow.sh", "printf abc\n/bin/sleep 1\nprintf 'def\\nghi\\n'\n");
  auto collector = MakeCollector();
  collector->ConfigureAndStart(Conf("[scriptlog|slow]\nscript=slow.sh\nlaunch_interval=3600\n"), Sinks(),
                               dest_->queue.get());
  // Without an event marker each line is its own event, so the pause yields "abc" on its own.
  const Strings texts = TakeTexts(3);
  collector->StopIfStarted();
  EXPECT_EQ((Strings{"abc", "def", "ghi"}), texts);
}

// Only a line feed ends a line of the output: a CR (not before a line feed) or an FF stays in its event.
TEST_F(ScriptLogCollectorTest, OnlyALineFeedEndsALine) {
  WriteScript(Scripts() / "seps.sh", "printf 'before\\nmid\\rcarriage\\nform\\ffeed\\nafter\\r\\n'\n");
  auto collector = MakeCollector();
  collector->ConfigureAndStart(Conf("[scriptlog|seps]\nscript=seps.sh\nlaunch_interval=3600\n"), Sinks(),
                               dest_->queue.get());
  const Strings texts = TakeTexts(4);
  collector->StopIfStarted();
  // The CR right before the final line feed is dropped from "after", while the lone CR and the FF
  // stay inside their events.
  EXPECT_EQ((Strings{"before", "mid\rcarriage", "form\ffeed", "after"}), texts);
}

// A run ends when both output streams have closed: a script that closes its standard error first is still
// read to its end, and no second instance is launched while it runs.
TEST_F(ScriptLogCollectorTest, RunLastsUntilBothStreamsClose) {
  WriteScript(Scripts() / "late.sh",
              "echo start >> launches\nexec 2>&-\n/bin/sleep 2\necho late\necho end >> launches\n");
  auto collector = MakeCollector();
  collector->ConfigureAndStart(Conf("[scriptlog|late]\nscript=late.sh\nlaunch_interval=1\n"), Sinks(),
                               dest_->queue.get());
  ASSERT_TRUE(
      WaitFor([&] { return ReadOrEmpty(Scripts() / "launches").size() >= 10; }, std::chrono::seconds(60)));
  const Strings texts = TakeTexts(1);
  collector->StopIfStarted();
  ASSERT_FALSE(texts.empty());
  EXPECT_EQ("late", texts[0]);
  EXPECT_EQ("start\nend\n", ReadOrEmpty(Scripts() / "launches").substr(0, 10));
}

// One run whose standard output goes on for longer than the wait for the process's exit after its standard
// error closed: what it prints last is still collected, and by that very run.
TEST_F(ScriptLogCollectorTest, OutputLongAfterStandardErrorClosedIsCollected) {
  // An interval of an hour allows a single run, so one "run" line shows that "late" came from the
  // first launch.
  WriteScript(Scripts() / "late.sh", "echo run >> launches\nexec 2>&-\n/bin/sleep 3\necho late\n");
  auto collector = MakeCollector();
  collector->ConfigureAndStart(Conf("[scriptlog|late]\nscript=late.sh\nlaunch_interval=3600\n"), Sinks(),
                               dest_->queue.get());
  const Strings texts = TakeTexts(1);
  collector->StopIfStarted();
  EXPECT_EQ(Strings{"late"}, texts);
  EXPECT_EQ("run\n", ReadOrEmpty(Scripts() / "launches"));
}

TEST_F(ScriptLogCollectorTest, EventsCarryTheScriptHostAndTimeFields) {
  WriteScript(Scripts() / "f.sh", "echo 'a=1'\n");
  auto collector = MakeCollector();
  collector->ConfigureAndStart(Conf("[scriptlog|f]\nscript=f.sh\n"), Sinks(), dest_->queue.get());
  Event::Ptr event;
  // The event is taken straight from the queue to check its type and attributes, not only its
  // text.
  ASSERT_TRUE(WaitFor([&] { return (event = dest_->queue->GetEvent()) != nullptr; }));
  collector->StopIfStarted();
  EXPECT_EQ(ScriptLogEvent::kTypeId, event->GetTypeId());
  EXPECT_EQ("a=1", event->GetText());
  // The script attribute holds the path as written in the section, relative to the scripts
  // directory.
  EXPECT_EQ("f.sh", event->GetAttribute("script").content.ToUTF8String());
  EXPECT_FALSE(event->GetAttribute("hostname").content.ToUTF8String().empty());
  EXPECT_FALSE(event->GetAttribute("timestamp").content.ToTime().is_not_a_date_time());
}

TEST_F(ScriptLogCollectorTest, LaunchIntervalIsKeptAcrossRestarts) {
  WriteScript(Scripts() / "l.sh", "echo run >> launches\n");
  const EventBookmarkKey key{"scriptlog", "l", "last_launch_time"};
  using boost::posix_time::hours;
  using boost::posix_time::seconds;
  // Each launch must come within 30 s, far more than a slow machine needs and far less than a whole
  // interval of an hour or a day. The earliest times are counted on the wall clock from before the last
  // launch was stored: a machine slow to start the collector or the script can only pass them.
  struct Case {
    const char* stored;  // the text stored, or null for the time `last` after now
    boost::posix_time::time_duration last;
    int interval;
    int earliest_ms;
  } cases[] = {
      // the last launch an interval less 1 s ago: the next one is due in about 1 s, not after the random
      // 100 to 599 ms, nor after a whole interval
      {nullptr, seconds(1 - 3600), 3600, 800},
      // unreadable: as if there were none, the random 100 to 599 ms and no interval
      {"garbage", {}, 3600, 0},
      // a launch "tomorrow" (the clock was stepped back): at most one interval
      {nullptr, hours(24), 1, 800},
  };
  for (const Case& c : cases) {
    // Removed so the wait below sees only this case's launch.
    boost::filesystem::remove(Scripts() / "launches");
    const auto now = boost::posix_time::microsec_clock::universal_time();
    const std::string stored = c.stored ? c.stored : ScriptLogSession::FormatLaunchTime(now + c.last);
    // The bookmark is stored before the collector starts, as a previous run would have left it.
    dest_->store->StoreBookmark(key, EventBookmark{"scriptlog", "l", "last_launch_time", stored});
    LogCapture log;
    auto collector = MakeCollector();
    collector->ConfigureAndStart(
        Conf("[scriptlog|l]\nscript=l.sh\nlaunch_interval=" + std::to_string(c.interval) + "\n"), Sinks(),
        dest_->queue.get());
    ASSERT_TRUE(
        WaitFor([&] { return boost::filesystem::exists(Scripts() / "launches"); }, std::chrono::seconds(30)))
        << stored;
    const auto ms = (boost::posix_time::microsec_clock::universal_time() - now).total_milliseconds();
    EXPECT_LE(c.earliest_ms, ms) << stored;
    // Only the unreadable value may be reported as ignored.
    EXPECT_EQ(stored == "garbage", log.Contains("ignoring the stored last launch time \"garbage\""))
        << stored;
    collector->StopIfStarted();
  }
}

TEST_F(ScriptLogCollectorTest, StepsOfTheWallClockDelayNoLaunch) {
  WriteScript(Scripts() / "w.sh", "echo run >> launches\n");
  // Counts launches by the lines the script has appended.
  const auto launches = [&] {
    const std::string text = ReadOrEmpty(Scripts() / "launches");
    return std::count(text.begin(), text.end(), '\n');
  };
  testing_util::WallClockStep wall_clock;
  auto collector = MakeCollector();
  collector->ConfigureAndStart(Conf("[scriptlog|w]\nscript=w.sh\nlaunch_interval=1\n"), Sinks(),
                               dest_->queue.get());
  ASSERT_TRUE(WaitFor([&] { return launches() >= 1; }));
  // The next launch stays one interval after the last, not the step's length later.
  for (int minutes : {2, -2}) {
    SCOPED_TRACE(std::to_string(minutes) + " min");
    const auto before = launches();
    wall_clock.Step(std::chrono::minutes(minutes));
    EXPECT_TRUE(WaitFor([&] { return launches() > before; }));
  }
  collector->StopIfStarted();
}

TEST_F(ScriptLogCollectorTest, ExitStatusAndAScriptThatOutlivesItsStreamsAreLogged) {
  WriteScript(Scripts() / "fail.sh", "echo bad\nexit 7\n");
  // The script closes all three standard streams and sleeps 30 s, so its output streams end long
  // before the process does.
  WriteScript(Scripts() / "linger.sh", "exec >/dev/null 2>&1 </dev/null\n/bin/sleep 30\n");
  // Raised for this test only; TearDown sets it back to 0.
  Logger::SetLevel(1);
  LogCapture log;
  auto collector = MakeCollector();
  collector->ConfigureAndStart(
      Conf("[scriptlog|fail]\nscript=fail.sh\n[scriptlog|linger]\nscript=linger.sh\n"), Sinks(),
      dest_->queue.get());
  EXPECT_TRUE(WaitFor([&] { return log.Contains("exited with status 7"); }));
  EXPECT_TRUE(WaitFor([&] { return log.Contains("Script \"linger.sh\" still not terminated..."); }));
  // Signal 15 is SIGTERM: the lingering script is ended before the test asks for a stop.
  EXPECT_TRUE(WaitFor([&] { return log.Contains("was ended by signal 15"); }));
  collector->StopIfStarted();
  // The failing script's output is still collected despite its exit status of 7.
  EXPECT_EQ((Strings{"bad"}), TakeTexts(1));
}

TEST_F(ScriptLogCollectorTest, StopKillsAScriptThatIgnoresSigterm) {
  // trap '' TERM makes the shell ignore SIGTERM, so only a kill can end it.
  WriteScript(Scripts() / "stubborn.sh", "trap '' TERM\necho $$ > pid\nwhile :; do /bin/sleep 1; done\n");
  Logger::SetLevel(1);
  LogCapture log;
  auto collector = MakeCollector();
  collector->ConfigureAndStart(Conf("[scriptlog|s]\nscript=stubborn.sh\n"), Sinks(), dest_->queue.get());
  ASSERT_TRUE(WaitFor([&] { return ReadOrEmpty(Scripts() / "pid").find('\n') != std::string::npos; }));
  const pid_t pid = std::stoi(ReadOrEmpty(Scripts() / "pid"));
  const auto start = std::chrono::steady_clock::now();
  collector->StopIfStarted();
  // Stop has to give up on SIGTERM and send SIGKILL, signal 9, well within 6 s.
  EXPECT_GT(std::chrono::seconds(6), std::chrono::steady_clock::now() - start);
  EXPECT_TRUE(log.Contains("Killing script \"stubborn.sh\"."));
  EXPECT_TRUE(log.Contains("was ended by signal 9"));
  // Signal 0 only probes for the process; -1 shows it is gone.
  EXPECT_EQ(-1, ::kill(pid, 0));
}

TEST_F(ScriptLogCollectorTest, RefusedScriptIsLoggedAtEveryLaunch) {
  // Mode 0777 leaves the script writable by group and others, which the launcher refuses.
  WriteScript(Scripts() / "open.sh", "echo never\n", 0777);
  LogCapture log;
  auto collector = MakeCollector();
  collector->ConfigureAndStart(Conf("[scriptlog|o]\nscript=open.sh\n"), Sinks(), dest_->queue.get());
  EXPECT_TRUE(WaitFor([&] {
    return log.Contains("Script \"open.sh\" launch error: Script " + (Scripts() / "open.sh").string() +
                        " is writable by its group or by others. Refusing to run it.");
  }));
  collector->StopIfStarted();
  // A refused script produces no events.
  EXPECT_TRUE(dest_->TakeTexts().empty());
}

TEST_F(ScriptLogCollectorTest, RunsAgainAfterStopAndStart) {
  WriteScript(Scripts() / "e.sh", "echo hello\n");
  auto collector = MakeCollector();
  // The same collector is started twice; texts_ accumulates, so run 2 expects two "hello"s in all.
  for (std::size_t run = 1; run <= 2; ++run) {
    collector->ConfigureAndStart(Conf("[scriptlog|e]\nscript=e.sh\nlaunch_interval=1\n"), Sinks(),
                                 dest_->queue.get());
    EXPECT_EQ(Strings(run, "hello"), TakeTexts(run));
    collector->StopIfStarted();
  }
}

TEST_F(ScriptLogCollectorTest, DestroyingAStartedCollectorStopsItsScripts) {
  WriteScript(Scripts() / "long.sh", "echo $$ > pid\nwhile :; do /bin/sleep 1; done\n");
  auto collector = MakeCollector();
  collector->ConfigureAndStart(Conf("[scriptlog|s]\nscript=long.sh\n"), Sinks(), dest_->queue.get());
  ASSERT_TRUE(WaitFor([&] { return ReadOrEmpty(Scripts() / "pid").find('\n') != std::string::npos; }));
  const pid_t pid = std::stoi(ReadOrEmpty(Scripts() / "pid"));
  // Dropping the only reference runs the destructor, which has to stop the started collector and
  // end the script.
  collector.reset();
  EXPECT_EQ(-1, ::kill(pid, 0));
}

// The destination's store fills up: the reader blocks on the closed pause gate, and Stop must still end the
// script and join every thread.
TEST_F(ScriptLogCollectorTest, StopReturnsWhileTheStoreIsFull) {
  // A fake clock for the store, moved forward by hand, with margins sized so that the loop below
  // fills the 832 KiB store within its 200 tries.
  auto now = std::make_shared<std::atomic<std::int64_t>>(1000000000000LL);
  DbStorage::Options options;
  options.clock = [now] { return now->load(); };
  options.tick = std::chrono::hours(1);
  options.minConfiguredSize = 256 * 1024;
  options.hardMargin = 64 * 1024;
  options.nearlyFullMargin = 128 * 1024;
  options.resumeMargin = 256 * 1024;
  dest_.reset();
  dest_ = std::make_unique<Destination>(dir_ / "small.db", options);
  ASSERT_TRUE(dest_->store->SetMaxSize(832 * 1024, false));
  const EventBookmarkKey key{"filelog", "x", "y"};
  // Events of 16000 bytes, each with its own bookmark value and a later clock reading, are added
  // until the gate pauses.
  for (int i = 0; !dest_->gate.IsPaused(); ++i) {
    ASSERT_LT(i, 200);
    *now += 2000000000LL;
    Event::List events{Event::Ptr(new Event())};
    events.front()->SetText(std::string(16000, 'x'));
    ASSERT_TRUE(dest_->queue->AddEvents(events, key, EventBookmark{"filelog", "x", "y", std::to_string(i)}));
  }

  // The script writes forever, one output line and one "x\n" every 20 ms, so the reader soon meets
  // the closed gate.
  WriteScript(Scripts() / "chatty.sh", "while :; do echo line; echo x >> ran; /bin/sleep 0.02; done\n");
  LogCapture log;
  auto collector = MakeCollector();
  collector->ConfigureAndStart(Conf("[scriptlog|c]\nscript=chatty.sh\n"), Sinks(), dest_->queue.get());
  // More than 20 bytes of "ran" means more than ten loop passes.
  ASSERT_TRUE(WaitFor([&] { return ReadOrEmpty(Scripts() / "ran").size() > 20; }));
  const auto start = std::chrono::steady_clock::now();
  collector->StopIfStarted();
  // Stop must interrupt the blocked reader and return within 8 s, and the gate stays paused
  // because nothing drained the store.
  EXPECT_GT(std::chrono::seconds(8), std::chrono::steady_clock::now() - start);
  EXPECT_TRUE(log.Contains("Reading of script output interrupted"));
  EXPECT_TRUE(dest_->gate.IsPaused());
}

TEST_F(ScriptLogCollectorTest, RemoveUnusedBookmarksKeepsOnlyEnabledScriptSections) {
  // Bookmarks for three scriptlog sections, plus one of another collector whose section is also
  // named c.
  for (const char* section : {"a", "b", "c"}) {
    dest_->store->StoreBookmark({"scriptlog", section, "last_launch_time"},
                                EventBookmark{"scriptlog", section, "last_launch_time", "20240101T000000"});
  }
  dest_->store->StoreBookmark({"filelog", "c", "f"}, EventBookmark{"filelog", "c", "f", "1"});
  auto collector = MakeCollector();
  // a is enabled, b is disabled and c is absent, so only a keeps its bookmark and the filelog
  // bookmark is left alone.
  collector->RemoveUnusedBookmarks(Conf("[scriptlog|a]\nscript=a.sh\n[scriptlog|b]\nenabled=no\n"),
                                   dest_->store.get());
  EXPECT_EQ(1u, dest_->store->GetBookmarks("scriptlog", "a").size());
  EXPECT_TRUE(dest_->store->GetBookmarks("scriptlog", "b").empty());
  EXPECT_TRUE(dest_->store->GetBookmarks("scriptlog", "c").empty());
  EXPECT_EQ(1u, dest_->store->GetBookmarks("filelog", "c").size());
  // With no scriptlog section left, a loses its bookmark too.
  collector->RemoveUnusedBookmarks(Conf("[server]\nhostname=h\n"), dest_->store.get());
  EXPECT_TRUE(dest_->store->GetBookmarks("scriptlog", "a").empty());
}

}  // namespace
