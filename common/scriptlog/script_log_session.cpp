/*
 * Runs one script on a repeating timer and turns its output into events. ScheduleFirstLaunch reads
 * the stored launch-time bookmark and arms the steady timer. Each tick in OnLaunchTimer works out
 * the next tick, re-arms the timer and starts the process with two readers: standard output feeds
 * LogEntriesHandler, and standard error feeds the log. When both readers report their stream
 * closed, OnStreamClose waits for the process and drops it, which lets a later tick launch again.
 * Handlers reach the session only through the shared Guard, which the destructor clears after
 * stopping the script.
 */
#include "common/scriptlog/script_log_session.h"

#include <boost/date_time/gregorian/gregorian_types.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/thread/thread.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "common/scriptlog/posix/process.h"
#include "common/scriptlog/script_log_event.h"
#include "common/utils/pause_gate.h"
#include "common/utils/perf_counters.h"
#include "common/utils/posix/host_name.h"
#include "common/utils/text_conv.h"

using boost::posix_time::microsec_clock;
using boost::posix_time::milliseconds;
using boost::posix_time::ptime;
using boost::posix_time::time_duration;

// Out-of-class definitions of the static constexpr arrays, needed before C++17 because they are
// odr-used when bookmark keys are built from them.
constexpr char ScriptLogSession::kCollectorId[];
constexpr char ScriptLogSession::kSourceId[];

namespace {

// A tick later than this past its planned time has its lateness ignored by NextLaunchTime instead
// of subtracted.
const time_duration kLargestCorrectedLateness = milliseconds(500);
constexpr unsigned kProcessExitWaitMs = 2000;
// The destructor polls IsRunning every kDestructorPoll for up to this long in each of its two
// phases, which gives the header's bound of about four seconds.
constexpr std::chrono::milliseconds kDestructorWait(2000);
constexpr std::chrono::milliseconds kDestructorPoll(20);
// 300 ms, passed as the deadline of both readers.
constexpr std::chrono::microseconds kReaderDeadline(300000);

// The pointer as text, so log lines of different sessions with the same name can be told apart.
std::wstring Address(const void* p) {
  std::wostringstream out;
  out << p;
  return out.str();
}

// The steady timer takes std::chrono durations, and this keeps microsecond precision: 321 ms
// becomes 321000 us.
std::chrono::microseconds LaunchTimerDuration(const time_duration& duration) {
  return std::chrono::microseconds(duration.total_microseconds());
}

// Reads `count` decimal digits starting at `pos`, and throws when the text is too short or a
// character is not 0 to 9. Callers ask for at most six digits, so the int cannot overflow.
int Digits(const std::string& text, std::size_t pos, std::size_t count) {
  if (pos + count > text.size()) throw std::runtime_error("Launch time too short: " + text);
  int value = 0;
  for (std::size_t i = pos; i < pos + count; ++i) {
    if (text[i] < '0' || text[i] > '9') throw std::runtime_error("Launch time is not a number: " + text);
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

}  // namespace

std::string ScriptLogSession::FormatLaunchTime(const ptime& time) {
  const boost::gregorian::date date = time.date();
  const time_duration day = time.time_of_day();
  char text[40];
  std::snprintf(text, sizeof(text), "%04d%02d%02dT%02d%02d%02d", static_cast<int>(date.year()),
                static_cast<int>(date.month()), static_cast<int>(date.day()), static_cast<int>(day.hours()),
                static_cast<int>(day.minutes()), static_cast<int>(day.seconds()));
  std::string out(text);
  // Microseconds within the second: 09:30:00.25 gives 250000, printed as ".250000". A whole second
  // prints nothing, so 09:30:00 formats as "20240131T093000".
  const long long fraction = day.total_microseconds() % 1000000;
  if (fraction != 0) {
    std::snprintf(text, sizeof(text), ".%06lld", fraction);
    out += text;
  }
  return out;
}

ptime ScriptLogSession::ParseLaunchTime(const std::string& text) {
  const std::size_t t = text.find('T');
  // The date must be exactly the eight characters before the T. When there is no T, find returns
  // npos, which also fails this check.
  if (t != 8) throw std::runtime_error("Launch time without date: " + text);
  // boost::gregorian::date throws a std::out_of_range subclass for an impossible month or day such
  // as 20241331, so the date needs no extra range check.
  const boost::gregorian::date date(Digits(text, 0, 4), Digits(text, 4, 2), Digits(text, 6, 2));
  const int hours = Digits(text, 9, 2);
  const int minutes = Digits(text, 11, 2);
  const int seconds = Digits(text, 13, 2);
  // Only the time of day is range-checked here, so 20240131T256000 fails on hour 25.
  if (hours > 23 || minutes > 59 || seconds > 59)
    throw std::runtime_error("Launch time out of range: " + text);
  std::size_t pos = 15;
  long long micros = 0;
  // Anything after the 15 characters of date and time is a fraction. Its first character is taken
  // as the separator, whatever it is, so ",25" is accepted like ".25".
  if (pos < text.size()) {
    ++pos;  // the separator
    const std::size_t count = text.size() - pos;
    if (count == 0 || count > 6) throw std::runtime_error("Launch time with a bad fraction: " + text);
    micros = Digits(text, pos, count);
    // Scales the digits to microseconds: "25" reads as 25, is multiplied by 10 four times and
    // becomes 250000.
    for (std::size_t i = count; i < 6; ++i) micros *= 10;
  }
  return ptime(date, boost::posix_time::hours(hours) + boost::posix_time::minutes(minutes) +
                         boost::posix_time::seconds(seconds) + boost::posix_time::microseconds(micros));
}

time_duration ScriptLogSession::FirstLaunchDelay(const ptime& last, const time_duration& interval,
                                                 const ptime& now, const time_duration& random) {
  if (last.is_not_a_date_time()) return random;
  const ptime due = last + interval;
  if (due <= now) return random;
  const time_duration wait = due - now;
  // The cap covers a last launch that lies in the future after the clock was set back. With last
  // 2024-01-02 12:00, now 2024-01-01 12:00:20 and a 60 s interval, the wait is 60 s, not a day.
  return wait > interval ? interval : wait;
}

ptime ScriptLogSession::NextLaunchTime(const ptime& last, const time_duration& interval, const ptime& now) {
  // Lateness of this tick against the grid of the last launch. With last 12:00:00, interval 60 s
  // and now 12:01:00.300, drift is 300 ms, so the next tick is 12:02:00.300 minus 300 ms, which is
  // 12:02:00.
  time_duration drift = last.is_not_a_date_time() ? time_duration(0, 0, 0) : now - (last + interval);
  // A drift above 500 ms, such as 501 ms, abandons the grid, and the next tick is a full interval
  // from now, at 12:02:00.501.
  if (drift > kLargestCorrectedLateness) {
    LOG_DEBUG(L"Launch timer drift is " << boost::posix_time::to_simple_wstring(drift) << L" ignoring.");
    drift = time_duration(0, 0, 0);
  }
  // An early tick has negative drift. Subtracting it would push the next tick beyond one interval,
  // so it is clamped to zero.
  if (drift.is_negative()) drift = time_duration(0, 0, 0);
  return now + interval - drift;
}

ScriptLogSession::ScriptLogSession(boost::asio::io_service& service, boost::asio::io_service::strand& strand,
                                   const std::wstring& name, ScriptLogChannelConfig&& config)
    : service_(service),
      strand_(strand),
      name_(name),
      script_(config.script),
      scriptDirectory_(boost::filesystem::path(config.scriptDirectory).wstring()),
      guard_(std::make_shared<Guard>()),
      eventMarker_(std::move(config.eventMarker)),
      assembler_(std::move(config.assembler)),
      sink_(std::move(config.sink)),
      launchInterval_(config.launchInterval),
      launchTimer_(service) {
  // The timer and close handlers reach the session only through this pointer.
  guard_->session = this;
  LOG_DEBUG(L"Scriptlog session: \"" << name_ << L"\" (this=" << Address(this) << L", script=" << script_
                                     << L") created.");
}

ScriptLogSession::~ScriptLogSession() {
  // First phase: stop relaunches and ask the script to end, then poll for up to two seconds until
  // the process is dropped and no timer wait is pending.
  if (IsRunning()) {
    Terminate();
    const auto start = std::chrono::steady_clock::now();
    while (IsRunning() && std::chrono::steady_clock::now() - start < kDestructorWait) {
      std::this_thread::sleep_for(kDestructorPoll);
    }
  }
  // Second phase, for a script that did not end: cancel the pending timer wait and the reads on
  // both pipes under mutex_, then poll again for up to two seconds.
  if (IsRunning()) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      boost::system::error_code ignored;
      if (launchWaitPending_) launchTimer_.cancel(ignored);
      if (process_) {
        process_->stdoutDescriptor.cancel(ignored);
        process_->stderrDescriptor.cancel(ignored);
      }
    }
    const auto start = std::chrono::steady_clock::now();
    while (IsRunning() && std::chrono::steady_clock::now() - start < kDestructorWait) {
      std::this_thread::sleep_for(kDestructorPoll);
    }
  }
  {
    // Handlers still queued find the session gone; one that runs now is waited for.
    std::lock_guard<std::mutex> lock(guard_->mutex);
    guard_->session = nullptr;
  }
  LOG_DEBUG(L"Scriptlog session: \"" << name_ << L"\" (this=" << Address(this) << L", script=" << script_
                                     << L") destroyed.");
  boost::system::error_code ignored;
  // Cancelled again after the guard is cleared, so a handler woken by this finds no session.
  launchTimer_.cancel(ignored);
}

void ScriptLogSession::LoadLastLaunchTime() {
  // The same key the entries handler stores its bookmark under, so the last launch time is read
  // back across restarts.
  const EventBookmarkKey key{kCollectorId, WideToUtf8(name_), kSourceId};
  const EventBookmarkValue value = sink_->GetBookmark(key);
  // With no bookmark, lastLaunchTime_ keeps its value, which is not_a_date_time for a new session,
  // and the first launch comes after the random delay.
  if (value.empty()) return;
  try {
    lastLaunchTime_ = ParseLaunchTime(value);
  } catch (const std::exception& e) {
    LOG_WARNG(L"Script \"" << script_ << L"\": ignoring the stored last launch time \"" << Utf8ToWide(value)
                           << L"\": " << e.what());
  }
}

void ScriptLogSession::ScheduleFirstLaunch() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Cleared so a session stopped by Terminate can be scheduled again.
  stopRequested_ = false;
  LoadLastLaunchTime();
  // std::rand() % 500 is 0 to 499, so this delay is 100 to 599 ms.
  const time_duration random = milliseconds(std::rand() % 500 + 100);
  time_duration delay = random;
  if (!lastLaunchTime_.is_not_a_date_time()) {
    LOG_DEBUG(L"Script \"" << script_ << L"\" previous launch was at "
                           << boost::posix_time::to_simple_wstring(lastLaunchTime_) << L" UTC");
    delay = FirstLaunchDelay(lastLaunchTime_, launchInterval_, microsec_clock::universal_time(), random);
  }
  LOG_DEBUG(L"Posponning script \"" << script_ << L"\" launch timer for "
                                    << boost::posix_time::to_simple_wstring(delay));
  launchTimer_.expires_after(LaunchTimerDuration(delay));
  ArmTimerLocked();
}

// Must be called with mutex_ held, because it sets launchWaitPending_, which IsRunning and the
// destructor read under that lock.
void ScriptLogSession::ArmTimerLocked() {
  // The handler holds only a weak reference to the guard. It returns when the guard is gone, and
  // it calls OnLaunchTimer under the guard's mutex only while guard->session is set.
  std::weak_ptr<Guard> weak = guard_;
  launchTimer_.async_wait(strand_.wrap([weak](const boost::system::error_code& error) {
    std::shared_ptr<Guard> guard = weak.lock();
    if (!guard) return;
    std::lock_guard<std::mutex> lock(guard->mutex);
    if (guard->session != nullptr) guard->session->OnLaunchTimer(error);
  }));
  launchWaitPending_ = true;
}

void ScriptLogSession::OnLaunchTimer(const boost::system::error_code& error) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Cleared first on every path, so after a cancelled or failed wait IsRunning no longer counts
  // the timer.
  launchWaitPending_ = false;
  // An aborted or failed wait is not re-armed, so cancelling the timer ends the launch schedule.
  if (error == boost::asio::error::operation_aborted) {
    LOG_DEBUG(L"Interval timer canceled for script \"" << script_ << L"\" (" << Address(this) << L")");
    return;
  }
  if (error) {
    LOG_ERROR(L"Script \"" << script_ << L"\" launch timer error:" << error.message());
    return;
  }
  LOG_DEBUG(L"Interval timer for script \"" << script_ << L"\" (" << Address(this) << L")");
  // Catches a tick that had already completed before Terminate cancelled the timer.
  if (stopRequested_) {
    LOG_DEBUG(L"Stop requested for script \"" << script_ << L"\". Canceling launch.");
    return;
  }
  const ptime now = microsec_clock::universal_time();
  // Computed from the previous launch time before lastLaunchTime_ is replaced by this one.
  const ptime next = NextLaunchTime(lastLaunchTime_, launchInterval_, now);
  // Set before Launch, so the entries handler made there bookmarks this launch's time.
  lastLaunchTime_ = now;
  // Re-armed before launching, so the next tick stays scheduled when this launch throws or is
  // skipped.
  launchTimer_.expires_after(LaunchTimerDuration(next - now));
  ArmTimerLocked();
  try {
    Launch();
  } catch (const std::exception& e) {
    LOG_ERROR(L"Script \"" << script_ << L"\" launch error: " << e.what());
  }
}

void ScriptLogSession::Launch() {
  PERF_TIME_FUNCTION();
  // A run longer than the interval makes later ticks skip their launch, because only OnStreamClose
  // clears process_.
  if (process_) {
    LOG_DEBUG(L"Script \"" << script_ << L"\" is still running. Will not launch new one.");
    return;
  }
  // Each run counts its own two stream closes.
  closedStreams_ = 0;
  process_.reset(new Process(service_, scriptDirectory_, script_, std::wstring()));
  try {
    stdoutReader_.reset(new Reader(service_, process_->stdoutDescriptor, eventMarker_, MakeEntriesHandler(),
                                   MakeCloseHandler(), kReaderDeadline));
    // Standard error is split with the marker "^", and each entry is written to the agent's log as
    // an error instead of becoming an event.
    stderrReader_.reset(new Reader(
        service_, process_->stderrDescriptor, "^",
        [](ScriptLogExtractor::Entries&& entries) {
          for (const std::string& entry : entries) LOG_ERROR(Utf8ToWide(entry));
        },
        MakeCloseHandler(), kReaderDeadline));
  } catch (...) {
    // Without both readers the run would never be seen to end: stop the script now.
    stderrReader_.reset();
    stdoutReader_.reset();
    process_.reset();
    throw;
  }
}

ScriptLogSession::LogEntriesHandler ScriptLogSession::MakeEntriesHandler() const {
  // The bookmark value is the launch time, or empty when there has been none. It is copied into
  // the handler, so later changes to the members leave a handler already given to a reader as it
  // was.
  const std::string launch =
      lastLaunchTime_.is_not_a_date_time() ? std::string() : FormatLaunchTime(lastLaunchTime_);
  return LogEntriesHandler{WideToUtf8(script_), assembler_,
                           EventBookmark{kCollectorId, WideToUtf8(name_), kSourceId, launch}, sink_};
}

std::function<void()> ScriptLogSession::MakeCloseHandler() const {
  std::weak_ptr<Guard> weak = guard_;
  // Same guard pattern as the timer handler: a close that arrives once guard->session is null is
  // dropped.
  return [weak]() {
    std::shared_ptr<Guard> guard = weak.lock();
    if (!guard) return;
    std::lock_guard<std::mutex> lock(guard->mutex);
    if (guard->session != nullptr) guard->session->OnStreamClose();
  };
}

void ScriptLogSession::LogEntriesHandler::operator()(ScriptLogExtractor::Entries&& entries) const {
  std::list<Event::Ptr> events;
  for (std::string& entry : entries) {
    // Empty entries are skipped. Each other entry gets the time it was handled, the host's FQDN
    // and the script name before assembly.
    if (entry.empty()) continue;
    Event::AttributeMap fields;
    fields.emplace("timestamp", Event::Attribute(Value(microsec_clock::universal_time())));
    fields.emplace("hostname", Event::Attribute(Value(GetFQDN())));
    fields.emplace(kFieldScript, Event::Attribute(Value(script)));
    Event::Ptr event = ScriptLogEvent::Create();
    // An entry the assembler refuses produces no event.
    if (assembler->AssembleEvent(std::move(entry), std::move(fields), event)) events.push_back(event);
  }
  if (!events.empty()) {
    const EventBookmarkKey key{bookmark.collectorId, bookmark.sectionId, bookmark.sourceId};
    // Script output cannot be read again: a batch the store refuses is kept and offered again once the
    // destination's gate opens.
    while (!sink->AddEvents(events, key, bookmark)) {
      if (PauseGate* gate = sink->GetPauseGate()) gate->WaitWhilePaused();
      boost::this_thread::sleep_for(boost::chrono::milliseconds(100));
    }
  }
  // Whether a batch was accepted or there was none, the handler returns only once the gate is not
  // paused.
  PauseGate* gate = sink->GetPauseGate();
  if (gate != nullptr && gate->IsPaused()) gate->WaitWhilePaused();
}

void ScriptLogSession::OnStreamClose() {
  std::lock_guard<std::mutex> lock(mutex_);
  LOG_DEBUG(L"OnStreamClose for script \"" << script_ << L"\" (" << Address(this) << L")");
  // Both readers call this. Only the close that finds the count at 1, which is the second close,
  // ends the run; a call without a process does nothing.
  if (closedStreams_++ != 1 || !process_) return;
  LOG_DEBUG(L"Waiting for \"" << script_ << L"\" process");
  // Waits at most two seconds, and the process is dropped whether or not it has exited.
  if (!process_->WaitForExit(kProcessExitWaitMs)) {
    LOG_DEBUG(L"Script \"" << script_ << L"\" still not terminated...");
  }
  LOG_DEBUG(L"Destroying \"" << script_ << L"\" process, session (" << Address(this) << L")");
  // The readers go before the process that holds their descriptors. Once process_ is empty, the
  // next tick can launch.
  stderrReader_.reset();
  stdoutReader_.reset();
  process_.reset();
}

void ScriptLogSession::Reconfigure(ScriptLogChannelConfig& config) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The stdout reader gets the new marker and handler below, while the stderr reader keeps its
  // fixed marker.
  eventMarker_ = config.eventMarker;
  // The assembler becomes shared, so a handler built earlier keeps the old assembler until it is
  // replaced.
  assembler_ = std::shared_ptr<const EventAssembler>(std::move(config.assembler));
  sink_ = config.sink;
  // A new interval applies when OnLaunchTimer schedules the next tick; the wait already armed is
  // left as it is.
  if (config.launchInterval != launchInterval_) {
    LOG_DEBUG(L"Setting new launch interval " << boost::posix_time::to_simple_wstring(config.launchInterval));
    launchInterval_ = config.launchInterval;
  }
  // When no script is running there is no reader, and the next Launch builds its handler from the
  // new members.
  if (stdoutReader_) stdoutReader_->Reconfigure(eventMarker_, MakeEntriesHandler());
}

bool ScriptLogSession::IsRunning() {
  std::lock_guard<std::mutex> lock(mutex_);
  return process_ != nullptr || launchWaitPending_;
}

void ScriptLogSession::Terminate() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Set so a tick that already completed but has not yet been handled does not launch.
  stopRequested_ = true;
  boost::system::error_code ignored;
  launchTimer_.cancel(ignored);
  if (process_) {
    LOG_DEBUG(L"Terminating process \"" << script_ << L"\"");
    process_->Terminate();
  } else {
    LOG_DEBUG(L"Process: \"" << script_ << L"\" already destroyed");
  }
}

void ScriptLogSession::Kill() {
  std::lock_guard<std::mutex> lock(mutex_);
  boost::system::error_code ignored;
  // Cancels the pending wait, which ends the schedule, but does not set stopRequested_.
  launchTimer_.cancel(ignored);
  if (process_) {
    LOG_DEBUG(L"Killing process \"" << script_ << L"\"");
    process_->Kill();
  } else {
    LOG_DEBUG(L"Process: \"" << script_ << L"\" already destroyed");
  }
}
