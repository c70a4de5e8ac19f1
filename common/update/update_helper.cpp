/*
 * Connects the agent's update handler to the update channel it shares with the updater. Start
 * opens the channel, handles results already waiting, starts the listener, then lets the handler
 * write and withdraw hand-over records through callbacks and starts a thread that gives up
 * unanswered hand-overs. Incoming results mark bad versions, end the hand-over and delete the
 * download directory; a timely stop request sets stop_requested_, so Stop writes the confirmation
 * before closing. channel_mutex_ serialises channel use across the transport, listener and watch
 * threads, while mutex_ serialises Start and Stop.
 */
#include "common/update/update_helper.h"

#include <signal.h>
#include <unistd.h>

#include <boost/bind/bind.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/regex.hpp>
#include <ctime>
#include <stdexcept>
#include <vector>

#include "common/core/config.h"
#include "common/core/config_params.h"
#include "common/ipc/message.h"
#include "common/utils/fs_util.h"
#include "common/utils/logger.h"
#include "common/utils/misc_util.h"
#include "common/utils/text_conv.h"

namespace {

namespace fs = boost::filesystem;

const ConfigBoolParam kAutoUpdate = {L"update", L"auto_update", true, 0};
const ConfigStringParam kPackageType = {L"update", L"package_type", L"UNKNOWN", 1};
constexpr char kDownloadDirPattern[] = "norvane_updates_.+";

// Each '"' or '&' gets an '&' before it inside the surrounding quotes, so a"b becomes "a&"b".
std::wstring QuotedPath(const std::string& path) {
  std::wstring quoted = L"\"";
  for (wchar_t c : Utf8ToWide(path)) {
    if (c == L'"' || c == L'&') quoted += L'&';
    quoted += c;
  }
  return quoted + L"\"";
}

// The record that hands a downloaded package to the updater.
IPC::UpdateMessage HandOverRecord(const std::string& version, const std::string& package_path,
                                  const std::string& package_type) {
  // ToUpper makes the match case-insensitive, so "deb" gives kDeb and any other name gives
  // kUnknown. NotifyUpdater and WithdrawHandOver build the record the same way, so Remove can
  // match the record that was written.
  std::wstring type = ToUpper(NarrowToWide(package_type));
  std::int32_t type_number = type == L"MSI"   ? IPC::UpdateMessage::kMsi
                             : type == L"RPM" ? IPC::UpdateMessage::kRpm
                             : type == L"DEB" ? IPC::UpdateMessage::kDeb
                                              : IPC::UpdateMessage::kUnknown;
  IPC::UpdateMessage message(version, package_path, type_number, IPC::UpdateMessage::kDownloaded);
  message.SetSender("agent");
  return message;
}

// The local wall-clock time at whole seconds.
boost::posix_time::ptime LocalNow() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  // localtime_r returns null on failure, and the caller then gets an exception instead of a time
  // built from an unset tm.
  if (!::localtime_r(&now, &local)) throw std::runtime_error("could not convert calendar time to local time");
  // ptime_from_tm has no sub-second field, so the comparison with the stop request's time is at
  // whole seconds.
  return boost::posix_time::ptime_from_tm(local);
}

}  // namespace

UpdateHelper::UpdateHelper(const std::string& channel_path, const UpdateHelperOptions& options)
    : channel_path_(channel_path),
      options_(options),
      listener_(channel_path, options.poll_interval, options.channel_timing, IPC::IsForAgent),
      handler_(std::make_shared<UpdateHandler>(
          UpdateHandlerOptions{options.download_root, {}, options.now, options.hand_over_limit})),
      channel_(options.channel_timing) {
  // options_ is a copy, so filling in the default here leaves the caller's options unchanged.
  if (!options_.request_stop) options_.request_stop = [] { ::kill(::getpid(), SIGTERM); };
}

// Stop joins the watch thread and clears the handler's callbacks before the members they point
// into are destroyed.
UpdateHelper::~UpdateHelper() { Stop(); }

bool UpdateHelper::IsStarted() {
  boost::lock_guard<boost::mutex> lock(mutex_);
  return started_;
}

void UpdateHelper::Configure(const std::shared_ptr<DbStorage>& storage, const Config& config) {
  std::string package_type = WideToUtf8(config.GetString(L"", kPackageType));
  bool auto_update = config.GetBool(L"", kAutoUpdate);
  handler_->Configure(auto_update, storage, package_type);
}

void UpdateHelper::Start(const std::shared_ptr<DbStorage>& storage, const Config& config) {
  boost::lock_guard<boost::mutex> lock(mutex_);
  // A second Start while started changes nothing, and neither does the configuration passed to it.
  if (started_) return;
  LOG_TRACE(L"Starting Update helper");
  listener_.RegisterHandler(IPC::kUpdateMessageType,
                            boost::bind(&UpdateHelper::OnUpdateMessage, this, boost::placeholders::_1));
  listener_.RegisterHandler(IPC::kAgentStopMessageType,
                            boost::bind(&UpdateHelper::OnAgentStopMessage, this, boost::placeholders::_1));
  try {
    Configure(storage, config);
    {
      boost::lock_guard<boost::mutex> channel_lock(channel_mutex_);
      channel_.Open(channel_path_,
                    IPC::UpdateChannel::kRead | IPC::UpdateChannel::kWrite | IPC::UpdateChannel::kBlocking);
    }
    // A result that waits for this agent (the failed upgrade that brought it back) counts before the
    // transports can fetch anything: the listener looks at the channel only one poll from now.
    TakeWaitingResults();
    // The listener starts only after TakeWaitingResults, so results present at start are handled
    // on this thread before Start returns.
    listener_.Start();
    // Until these are set, a download that completes has no helper to hand it to.
    handler_->SetNotifyCallback(boost::bind(&UpdateHelper::NotifyUpdater, this, boost::placeholders::_1,
                                            boost::placeholders::_2, boost::placeholders::_3));
    handler_->SetWithdrawCallback(boost::bind(&UpdateHelper::WithdrawHandOver, this, boost::placeholders::_1,
                                              boost::placeholders::_2, boost::placeholders::_3));
    watch_ = std::make_unique<boost::thread>(&UpdateHelper::WatchHandOver, this);
  } catch (...) {
    // Leave nothing running: the next configuration pass starts again from scratch.
    handler_->SetNotifyCallback(UpdateHandler::NotifyCallback());
    handler_->SetWithdrawCallback(UpdateHandler::WithdrawCallback());
    listener_.Stop();
    {
      boost::lock_guard<boost::mutex> channel_lock(channel_mutex_);
      try {
        channel_.Close();
      } catch (const std::exception&) {
      }
    }
    // started_ stays false, so IsStarted reports false and a later Start runs the whole sequence
    // again.
    throw;
  }
  started_ = true;
  LOG_TRACE(L"Update helper started successfully");
}

void UpdateHelper::Stop() {
  boost::lock_guard<boost::mutex> lock(mutex_);
  if (!started_) return;
  LOG_TRACE(L"Stopping Update helper...");
  // Stopping the listener first means no handler runs while the callbacks are cleared and the
  // channel is closed.
  listener_.Stop();
  // The watch thread sleeps in sleep_for, an interruption point, so interrupt wakes it and join
  // returns promptly.
  watch_->interrupt();
  watch_->join();
  watch_.reset();
  // After this no transport can reach the helper through the handler.
  handler_->SetNotifyCallback(UpdateHandler::NotifyCallback());
  handler_->SetWithdrawCallback(UpdateHandler::WithdrawCallback());
  // The handler may outlive the helper, so it is switched off and let go of the storage here.
  handler_->Configure(false, std::shared_ptr<DbStorage>(), std::string());
  boost::lock_guard<boost::mutex> channel_lock(channel_mutex_);
  // The confirmation is written only when a timely stop request was obeyed.
  if (stop_requested_) {
    IPC::AgentStoppedMessage stopped;
    stopped.SetSender("agent");
    try {
      channel_.Write(stopped);
    } catch (const std::exception& e) {
      LOG_ERROR(L"Cannot confirm the stop to the updater: " << e.what());
    }
  }
  try {
    channel_.Close();
  } catch (const std::exception& e) {
    LOG_ERROR(L"Cannot close the update channel: " << e.what());
  }
  started_ = false;
  LOG_TRACE(L"Update helper has been successfully stopped.");
}

void UpdateHelper::TakeWaitingResults() {
  std::vector<std::shared_ptr<IPC::Message>> messages;
  std::vector<std::string> refused;
  try {
    boost::lock_guard<boost::mutex> channel_lock(channel_mutex_);
    // The lock is released when the try block ends, before OnUpdateMessage runs; that method takes
    // channel_mutex_ itself, and boost::mutex is not recursive.
    channel_.ReadAll(messages, refused);
  } catch (const std::exception& e) {
    LOG_ERROR(L"Could not read the update channel: " << Logger::Escaped(e.what()));
    return;
  }
  for (const std::string& error : refused) {
    LOG_ERROR(L"Could not read or process the message: " << Logger::Escaped(error));
    LOG_ERROR(L"Removing the message");
  }
  for (const std::shared_ptr<IPC::Message>& message : messages) {
    try {
      // OnUpdateMessage skips anything that is not an UpdateMessage, so a stop request found here
      // stays in the channel for the listener.
      OnUpdateMessage(message);
    } catch (const std::exception& e) {
      LOG_ERROR(L"Could not read or process the message: " << Logger::Escaped(e.what()));
    }
  }
}

bool UpdateHelper::NotifyUpdater(std::string version, std::string package_path, std::string package_type) {
  LOG_TRACE(L"Notifying updater about new available version...");
  const IPC::UpdateMessage message = HandOverRecord(version, package_path, package_type);
  bool written = false;
  try {
    boost::lock_guard<boost::mutex> channel_lock(channel_mutex_);
    written = channel_.Write(message);
  } catch (const std::exception& e) {
    LOG_ERROR(L"Cannot write to the update channel: " << e.what());
  }
  // False, whether Write refused the record or threw, tells the handler that no hand-over took
  // place.
  if (!written) return false;
  LOG_DEBUG(L"Notification sent successfully.");
  return true;
}

UpdateHandler::Withdrawal UpdateHelper::WithdrawHandOver(std::string version, std::string package_path,
                                                         std::string package_type) {
  boost::lock_guard<boost::mutex> channel_lock(channel_mutex_);
  // The record is still in the channel, so the updater never took it.
  if (channel_.Remove(HandOverRecord(version, package_path, package_type))) {
    return UpdateHandler::Withdrawal::kWithdrawn;
  }
  // The updater takes the record out just before it asks the agent to stop; the listener has not yet
  // seen the request.
  std::vector<std::shared_ptr<IPC::Message>> messages;
  std::vector<std::string> refused;
  // An exception thrown here leaves this callback, and the handler's caller sees it.
  channel_.ReadAll(messages, refused);
  for (const std::string& error : refused) {
    LOG_ERROR(L"Could not read or process the message: " << Logger::Escaped(error));
    LOG_ERROR(L"Removing the message");
  }
  for (const std::shared_ptr<IPC::Message>& message : messages) {
    // A waiting stop request means the updater took the record, so the hand-over is kept; without
    // one the record is reported as gone.
    if (message->GetType() == IPC::kAgentStopMessageType) return UpdateHandler::Withdrawal::kAnswered;
  }
  return UpdateHandler::Withdrawal::kGone;
}

void UpdateHelper::WatchHandOver() {
  for (;;) {
    // Stop's interrupt throws boost::thread_interrupted from this sleep. It does not derive from
    // std::exception, so it passes the catch below and ends the thread.
    boost::this_thread::sleep_for(boost::chrono::milliseconds(options_.hand_over_check_interval.count()));
    try {
      handler_->GiveUpUnansweredHandOver();
    } catch (const std::exception& e) {
      LOG_ERROR(L"Cannot give up the unanswered hand-over: " << Logger::Escaped(e.what()));
    }
  }
}

void UpdateHelper::OnAgentStopMessage(std::shared_ptr<IPC::Message> message) {
  // A message of another type casts to null and is handled as a stale request.
  auto request = std::dynamic_pointer_cast<IPC::AgentStopMessage>(message);
  {
    boost::lock_guard<boost::mutex> channel_lock(channel_mutex_);
    // Gone already: handled since the listener read it.
    if (!channel_.Remove(*message)) return;
  }
  // The time must be valid and not earlier than now. A request dated 10 seconds ahead stops the
  // agent; one dated 3 minutes back turns auto-update back on.
  bool stop = request && !request->GetTime().is_special() && request->GetTime() >= LocalNow();
  if (stop) {
    {
      boost::lock_guard<boost::mutex> channel_lock(channel_mutex_);
      // This is set under channel_mutex_ because Stop reads it under the same lock.
      stop_requested_ = true;
    }
    // The hand-over is marked taken before the stop is requested, so the watch thread does not
    // give it up while the agent shuts down.
    handler_->HandOverTaken();
    LOG_TRACE(L"Shutdown message received from updater. Shutting down...");
    options_.request_stop();
  } else {
    handler_->EnableAutoUpdate();
  }
}

void UpdateHelper::OnUpdateMessage(std::shared_ptr<IPC::Message> message) {
  auto update = std::dynamic_pointer_cast<IPC::UpdateMessage>(message);
  // The agent's own package and an upgrade in progress are the updater's.
  if (!update || !IPC::IsForAgent(*update)) return;
  {
    boost::lock_guard<boost::mutex> channel_lock(channel_mutex_);
    // Removing first means a result seen both here at start and by the listener is processed once.
    if (!channel_.Remove(*update)) return;
  }
  // Every status other than kCompleted counts as a failure.
  if (update->GetStatus() == IPC::UpdateMessage::kCompleted) {
    LOG_TRACE(L"Upgrade completed successfully");
    handler_->EndHandOver(update->GetPath());
  } else {
    LOG_ERROR(L"Upgrade was unsuccessful. The package will be marked as \"bad\".");
    handler_->AddBadPackage(update->GetVersion());
    handler_->EndHandOver(update->GetPath());
    handler_->EnableAutoUpdate();
  }
  fs::path directory = fs::path(update->GetPath()).parent_path();
  // regex_match must match the whole name, so only the last component counts. For
  // ".../norvane_updates_1/../victim/x.deb" the parent's name is "victim", which is refused.
  if (!boost::regex_match(directory.filename().string(), boost::regex(kDownloadDirPattern))) {
    LOG_ERROR(L"Will not remove the downloaded package directory : "
              << QuotedPath(directory.string()) << L" as it's name does not match the regex pattern : "
              << kDownloadDirPattern << L" This may be because of the channel file is tampered with.");
    return;
  }
  // A restart of the system empties the temporary directory under a hand-over.
  boost::system::error_code ec;
  // symlink_status does not follow links, and the error_code overload does not throw.
  if (fs::symlink_status(directory, ec).type() == fs::file_not_found) {
    LOG_TRACE(L"The downloaded package directory " << QuotedPath(directory.string())
                                                   << L" no longer exists; nothing to remove.");
    return;
  }
  bool removed = false;
  try {
    // An exception is treated like a partial removal and logged as one.
    removed = RemoveAllForced(directory);
  } catch (const std::exception&) {
  }
  if (!removed) {
    LOG_ERROR(L"Some of the files in " << QuotedPath(directory.string()) << L" directory cannot be removed.");
  } else {
    LOG_TRACE(L"The downloaded package has been removed.");
  }
}
