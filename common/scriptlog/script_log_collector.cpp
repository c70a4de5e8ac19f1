/*
 * Runs the "scriptlog" collector. Each enabled section under "scriptlog" becomes a
 * ScriptLogSession that launches its script, and all sessions share one I/O service, one strand
 * and a pool of threads created by Start. Configure and Reconfigure rebuild the channel list and
 * match it to running sessions by name: sessions whose script is unchanged are reconfigured, the
 * rest are stopped, and new sections get new sessions. Configure, Reconfigure, Start, Stop and the
 * destructor hold mutex_ around the helpers they call.
 */
#include "common/scriptlog/script_log_collector.h"

#include <boost/filesystem/operations.hpp>
#include <boost/regex.hpp>
#include <chrono>
#include <map>
#include <set>
#include <stdexcept>
#include <thread>

#include "common/core/config.h"
#include "common/storage/db_storage.h"
#include "common/utils/logger.h"
#include "common/utils/text_conv.h"

namespace {

const wchar_t kType[] = L"scriptlog";
const ConfigStringParam kScriptParam{kType, L"script", L"", 2};
const ConfigStringParam kEventMarkerParam{kType, L"event_marker", L"^", 2};
const ConfigIntParam kLaunchIntervalParam{kType, L"launch_interval", 60, 1, 2000000000, 2};
const ConfigBoolKeyParam kEnabledParam{L"enabled", true, 0};

// For example, section "web" is shown as "scriptlog|web" in messages.
std::wstring DisplayName(const std::wstring& name) { return std::wstring(kType) + L"|" + name; }

}  // namespace

// Out-of-class definition of the constexpr member, needed before C++17 when it is bound to a
// reference, as by the log stream.
constexpr std::size_t ScriptLogCollector::kMaxSections;

EventCollector::Ptr ScriptLogCollectorFactory::Create() {
  return EventCollector::Ptr(new ScriptLogCollector(scriptDirectory_));
}

// Scripts are looked up in the "scripts" subdirectory of the given directory.
ScriptLogCollector::ScriptLogCollector(const std::string& scriptDirectory)
    : scriptDirectory_(boost::filesystem::path(scriptDirectory) / "scripts"), strand_(service_) {}

ScriptLogCollector::~ScriptLogCollector() {
  boost::mutex::scoped_lock lock(mutex_);
  // queue_ is set only between Start and Stop, so a collector that never started has nothing to
  // stop.
  if (queue_ != nullptr) {
    try {
      StopLocked();
    } catch (const std::exception& e) {
      LOG_ERROR(L"ScriptLogCollector stop error: " << e.what());
    }
  }
  sessions_.clear();
}

ScriptLogChannelConfig ScriptLogCollector::ParseScriptSection(const Config& config, const std::wstring& name,
                                                              const std::shared_ptr<EventSink>& sink) const {
  ScriptLogChannelConfig channel;
  channel.script = config.GetString(name, kScriptParam);
  // The checks reject an empty or absolute path, or one containing "..", before any session is
  // made; ConfigureSessions logs the error and skips the section.
  if (channel.script.empty()) throw std::runtime_error("'script' key is unspecified or empty.");
  const boost::filesystem::path script(channel.script);
  if (script.has_root_directory()) {
    throw std::runtime_error("'script' option should specify path relative to \"" +
                             scriptDirectory_.string() + "\" directory.");
  }
  for (const boost::filesystem::path& element : script) {
    if (element == "..") {
      throw std::runtime_error(
          "'script' options could not contain traverse to parent directory elements (\"..\").");
    }
  }
  // Resolves the script's directory only to throw when it does not exist; the result is discarded.
  boost::filesystem::canonical((scriptDirectory_ / script).parent_path(), scriptDirectory_);

  channel.eventMarker = WideToUtf8(config.GetString(name, kEventMarkerParam));
  // Compiled only so that an invalid pattern throws here rather than later.
  boost::regex check(channel.eventMarker);
  (void)check;
  // Seconds to microseconds: for example, 60 becomes 60000000.
  channel.launchInterval = boost::posix_time::microseconds(
      static_cast<std::int64_t>(config.GetInt(name, kLaunchIntervalParam)) * 1000000);
  // The assembler is built from the section's own subtree, addressed as "scriptlog.<name>" with
  // '.' as separator.
  const Config::Tree& section =
      config.GetTree().get_child(Config::Tree::path_type(std::wstring(kType) + L"." + name, L'.'));
  channel.assembler = assemblerFactory_.CreateAssembler(section, DisplayName(name));
  channel.scriptDirectory = scriptDirectory_.string();
  channel.sink = sink;
  return channel;
}

void ScriptLogCollector::Configure(const Config& config, const SinkFactory& sinkFactory) {
  boost::mutex::scoped_lock lock(mutex_);
  ConfigureSessions(config, sinkFactory);
}

bool ScriptLogCollector::Reconfigure(const Config& config, const SinkFactory& sinkFactory) {
  boost::mutex::scoped_lock lock(mutex_);
  ConfigureSessions(config, sinkFactory);
  return true;
}

void ScriptLogCollector::ConfigureSessions(const Config& config, const SinkFactory& sinkFactory) {
  const auto root = config.GetTree().find(kType);
  // With no scriptlog root every session is stopped, and those that ended are dropped from
  // sessions_ by WaitForSessions.
  if (root == config.GetTree().not_found()) {
    StopSessions(sessions_);
    LOG_WARNG(L"Cannot find any section <" << kType << L"> in the configuration. "
                                           << L"The scriptlog collector will stay dormant.");
    return;
  }
  // Defaults shared by all sections are set before any section's assembler is created.
  assemblerFactory_.ConfigureDefaults(EventAssemblerFactory::CommonSections(config, kType));

  std::map<std::wstring, ScriptLogChannelConfig> channels;
  for (const auto& child : root->second) {
    const std::wstring& name = child.first;
    const std::wstring display = DisplayName(name);
    try {
      if (!Config::ReadBool(kEnabledParam, child.second, display, true)) continue;
      std::shared_ptr<EventSink> sink = sinkFactory(name);
      if (!sink) {
        LOG_TRACE(L"Section [" << display << L"] doesn't match the filter, skipping this section.");
        continue;
      }
      // The limit counts accepted channels only; disabled, filtered or failing sections use no
      // slot.
      if (channels.size() >= kMaxSections) {
        LOG_WARNG(L"Scriptlog sections count reached max supported limit "
                  << kMaxSections << L". Ignoring section [" << display << L"].");
        continue;
      }
      channels.emplace(name, ParseScriptSection(config, name, sink));
    } catch (const std::exception& e) {
      LOG_ERROR(L"Failed to initialize channel [" << display << L"] because of improper configuration. "
                                                  << e.what());
    }
  }

  SessionList stopping;
  // Each session is either reconfigured in place, when its name remains and its script is the
  // same, or moved to stopping. Matched channels are erased so that only new ones remain for the
  // loop after.
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    ScriptLogSession& session = **it;
    auto channel = channels.find(session.GetName());
    if (channel == channels.end()) {
      LOG_TRACE(L"Scriptlog <" << session.GetName() << L"> deleted, removing.");
    } else if (channel->second.script != session.GetScript()) {
      LOG_TRACE(L"Channel [" << session.GetName()
                             << L"].script command changed. Removing old script instance.");
      LOG_DEBUG(L"Previous [" << session.GetName() << L"].script command was \"" << session.GetScript()
                              << L"\" changed to \"" << channel->second.script << L"\"");
    } else {
      LOG_TRACE(L"Applying scriptlog channel <" << session.GetName() << L"> changes.");
      session.Reconfigure(channel->second);
      channels.erase(channel);
      ++it;
      continue;
    }
    // next is taken before splice moves the node out of sessions_ into stopping.
    auto next = std::next(it);
    stopping.splice(stopping.end(), sessions_, it);
    it = next;
  }
  StopSessions(stopping);

  for (auto& channel : channels) {
    try {
      sessions_.emplace_back(
          new ScriptLogSession(service_, strand_, channel.first, std::move(channel.second)));
      LOG_TRACE(L"Subscribed to channel <" << channel.first << L">.");
      // Sessions added before Start are launched by Start instead.
      if (queue_ != nullptr) sessions_.back()->ScheduleFirstLaunch();
    } catch (const std::exception& e) {
      LOG_ERROR(L"Failed to initialize channel <" << DisplayName(channel.first) << L">. " << e.what());
    }
  }
}

void ScriptLogCollector::Start(EventQueue* queue) {
  boost::mutex::scoped_lock lock(mutex_);
  queue_ = queue;
  for (auto& session : sessions_) {
    try {
      session->ScheduleFirstLaunch();
    } catch (const std::exception& e) {
      LOG_ERROR(L"ScriptLogCollection start error: " << e.what());
    }
  }
  // The work object keeps run() from returning while no handler is queued.
  work_.reset(new boost::asio::io_service::work(service_));
  // A processor count that cannot be read (0) still gets one thread, or no session would ever run.
  const unsigned count = std::max(1u, boost::thread::hardware_concurrency());
  threads_.reset(new boost::thread_group());
  for (unsigned i = 0; i < count; ++i) threads_->create_thread([this] { ThreadRun(); });
}

void ScriptLogCollector::Stop() {
  boost::mutex::scoped_lock lock(mutex_);
  StopLocked();
}

void ScriptLogCollector::StopLocked() {
  LOG_TRACE(L"Terminating all scripts");
  // A reader blocked on the destination's closed pause gate would keep its script's stream from ending and
  // its thread from being joined: interruption ends that wait and the reading of that stream.
  if (threads_) threads_->interrupt_all();
  StopSessions(sessions_);
  if (!sessions_.empty()) {
    LOG_ERROR(L"Some scripts still running. Destroying sessions.");
    sessions_.clear();
  }
  // Dropping the work lets each run() return once no handler remains, so join_all can finish.
  work_.reset();
  LOG_TRACE(L"Waiting for script log threads join.");
  if (threads_) {
    threads_->interrupt_all();
    threads_->join_all();
    threads_.reset();
  }
  // reset() lets the service run again after a later Start.
  service_.reset();
  queue_ = nullptr;
}

void ScriptLogCollector::StopSessions(SessionList& sessions) {
  for (auto& session : sessions) {
    try {
      session->Terminate();
    } catch (const std::exception& e) {
      LOG_ERROR(L"Caught exception while trying to stop \"" << session->GetScript() << L"\": " << e.what());
    }
  }
  // Stopping takes two rounds: SIGTERM to every session, then SIGKILL to those still running, each
  // followed by a wait of about two seconds. Sessions still running after both rounds are only
  // logged.
  if (WaitForSessions(sessions)) return;
  for (auto& session : sessions) {
    try {
      if (!session->IsRunning()) continue;
      LOG_DEBUG(L"Killing script \"" << session->GetScript() << L"\".");
      session->Kill();
    } catch (const std::exception& e) {
      LOG_ERROR(L"Caught exception while trying to kill \"" << session->GetScript() << L"\": " << e.what());
    }
  }
  if (WaitForSessions(sessions)) return;
  for (auto& session : sessions) {
    try {
      if (session->IsRunning()) LOG_ERROR(L"Can't terminate the script \"" << session->GetScript() << L"\".");
    } catch (const std::exception& e) {
      LOG_ERROR(L"Caught exception while trying to get \"" << session->GetScript() << L"\" script state: "
                                                           << e.what());
    }
  }
}

bool ScriptLogCollector::WaitForSessions(SessionList& sessions) {
  const auto start = std::chrono::steady_clock::now();
  std::chrono::milliseconds pause(25);
  for (;;) {
    // Finished sessions are erased from the list passed in, so StopSessions(sessions_) leaves only
    // survivors in sessions_. A session whose state cannot be read is kept as running.
    for (auto it = sessions.begin(); it != sessions.end();) {
      bool running = true;
      try {
        running = (*it)->IsRunning();
      } catch (const std::exception& e) {
        LOG_ERROR(L"Caught exception while trying to get \"" << (*it)->GetScript() << L"\" script state: "
                                                             << e.what());
      }
      it = running ? std::next(it) : sessions.erase(it);
    }
    if (sessions.empty()) return true;
    if (std::chrono::steady_clock::now() - start > std::chrono::seconds(2)) return false;
    // Pauses double from 25 ms up to 200 ms (25, 50, 100, 200, 200 and so on) until about two
    // seconds have passed.
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(200));
  }
}

void ScriptLogCollector::ThreadRun() {
  LogThreadId("ScriptLogCollector");
  try {
    boost::system::error_code error;
    // Returns when the service is stopped or has no work left; an error or an interruption ends
    // only this thread.
    service_.run(error);
    if (error) throw boost::system::system_error(error);
  } catch (const boost::thread_interrupted&) {
    LOG_WARNG(L"ScriptLogCollector::ThreadRun interrupted");
  } catch (const std::exception& e) {
    LOG_ERROR(L"ScriptLogCollector::ThreadRun caught exception: " << e.what());
  }
  LOG_TRACE(L"ScriptLogCollector thread exited.");
}

void ScriptLogCollector::RemoveUnusedBookmarks(const Config& config, DbStorage* storage) {
  std::set<UTF8String> sections;
  const auto root = config.GetTree().find(kType);
  // With no scriptlog root the set stays empty and every bookmark of this collector is removed.
  if (root != config.GetTree().not_found()) {
    for (const auto& child : root->second) {
      if (Config::ReadBool(kEnabledParam, child.second, DisplayName(child.first), false)) {
        sections.insert(WideToUtf8(child.first));
      }
    }
  }
  storage->RemoveBookmarksIf([&sections](const EventBookmark& bookmark) {
    // Only this collector's bookmarks are touched.
    return bookmark.collectorId == ScriptLogSession::kCollectorId && sections.count(bookmark.sectionId) == 0;
  });
}
