// The script of one [scriptlog|<name>] section of one destination: launched at a fixed interval, its
// standard output cut into events that go with a "last_launch_time" bookmark to the destination's sink, its
// standard error copied line by line into the agent's log.
#pragma once

#include <boost/asio/io_service.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <memory>
#include <mutex>
#include <string>

#include "common/core/collector.h"
#include "common/parsers/event_assembler.h"
#include "common/scriptlog/script_log_extractor.h"
#include "common/storage/event_bookmark.h"

class Process;

// One parsed [scriptlog|<name>] section, handed to a new session or to ScriptLogSession::Reconfigure.
struct ScriptLogChannelConfig {
  std::wstring script;          // relative to the script directory, as written
  std::string scriptDirectory;  // narrow path
  boost::posix_time::time_duration launchInterval;
  std::string eventMarker;  // UTF-8
  std::unique_ptr<const EventAssembler> assembler;
  std::shared_ptr<EventCollector::EventSink> sink;
};

// Owned by the ScriptLogCollector. The constructor, ScheduleFirstLaunch, Reconfigure, IsRunning, Terminate,
// Kill and the destructor are called by the configuring or stopping thread; the launch timer's handler runs
// through the collector's strand, the readers' handlers through their own strands, all on the collector's
// I/O threads. The session outlives none of its handlers' effects: the destructor stops the script (at most
// about four seconds), detaches every handler still queued and waits for one that is running.
class ScriptLogSession {
 public:
  typedef AsyncLogExtractor<boost::asio::posix::stream_descriptor> Reader;

  static constexpr char kCollectorId[] = "scriptlog";
  static constexpr char kSourceId[] = "last_launch_time";

  ScriptLogSession(boost::asio::io_service& service, boost::asio::io_service::strand& strand,
                   const std::wstring& name, ScriptLogChannelConfig&& config);
  ~ScriptLogSession();
  ScriptLogSession(const ScriptLogSession&) = delete;
  ScriptLogSession& operator=(const ScriptLogSession&) = delete;

  // Arms the first launch from the stored bookmark: one interval after the last launch (never more than
  // one interval from now), or 100 to 599 ms from now.
  void ScheduleFirstLaunch();
  // Applies a changed section: event marker, assembler, sink and interval. The script never changes.
  void Reconfigure(ScriptLogChannelConfig& config);
  // True while a process is held or a launch wait is pending.
  bool IsRunning();
  // Stops further launches and sends SIGTERM to the script's process group.
  void Terminate();
  // Sends SIGKILL to the script's process group.
  void Kill();

  const std::wstring& GetName() const { return name_; }
  const std::wstring& GetScript() const { return script_; }

  // The launch time in UTC as "YYYYMMDDTHHMMSS", with ".ffffff" when the microseconds are not zero.
  static std::string FormatLaunchTime(const boost::posix_time::ptime& time);
  // The reverse; throws std::exception for a text that is no such time.
  static boost::posix_time::ptime ParseLaunchTime(const std::string& text);
  // The wait before the first launch: until one interval after the last launch, at most one interval;
  // `random` when there is no last launch or its interval has passed.
  static boost::posix_time::time_duration FirstLaunchDelay(const boost::posix_time::ptime& last,
                                                           const boost::posix_time::time_duration& interval,
                                                           const boost::posix_time::ptime& now,
                                                           const boost::posix_time::time_duration& random);
  // The tick after one at `now`: on the grid of the last launch when the tick is at most 500 ms late,
  // else one interval from now; never more than one interval from now (a tick that comes early, planned
  // under a shorter interval, starts a new grid at its own time).
  static boost::posix_time::ptime NextLaunchTime(const boost::posix_time::ptime& last,
                                                 const boost::posix_time::time_duration& interval,
                                                 const boost::posix_time::ptime& now);

 private:
  // Lets queued handlers find out that the session has gone; a running one holds the mutex.
  struct Guard {
    std::mutex mutex;
    ScriptLogSession* session;  // guarded by mutex; null once the destructor has begun freeing
  };

  struct LogEntriesHandler {
    std::string script;
    std::shared_ptr<const EventAssembler> assembler;
    EventBookmark bookmark;
    std::shared_ptr<EventCollector::EventSink> sink;

    void operator()(ScriptLogExtractor::Entries&& entries) const;
  };

  void OnLaunchTimer(const boost::system::error_code& error);
  void ArmTimerLocked();
  void Launch();
  void LoadLastLaunchTime();
  void OnStreamClose();
  LogEntriesHandler MakeEntriesHandler() const;
  std::function<void()> MakeCloseHandler() const;

  boost::asio::io_service& service_;
  boost::asio::io_service::strand& strand_;
  const std::wstring name_;
  const std::wstring script_;
  const std::wstring scriptDirectory_;
  const std::shared_ptr<Guard> guard_;

  std::mutex mutex_;  // guards every member below
  std::string eventMarker_;
  std::shared_ptr<const EventAssembler> assembler_;
  std::shared_ptr<EventCollector::EventSink> sink_;
  std::unique_ptr<Process> process_;
  std::unique_ptr<Reader> stdoutReader_;
  std::unique_ptr<Reader> stderrReader_;
  int closedStreams_ = 0;
  boost::posix_time::time_duration launchInterval_;
  boost::posix_time::ptime lastLaunchTime_;
  boost::asio::steady_timer launchTimer_;  // on the monotonic clock: a step of the wall clock moves no launch
  bool launchWaitPending_ = false;
  bool stopRequested_ = false;
};
