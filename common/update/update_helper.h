// The agent's side of self-update: owns a writer on the update channel, a listener on it and the update
// handler that the main destination's HTTP transport calls. Hands a downloaded package to the updater,
// stops the agent when the updater asks, confirms the stop, and learns the upgrade's result.
//
// Start, Configure and Stop belong to the agent daemon's thread; the listener's handlers run on the
// listener thread, the hand-over on the transport's control thread, and a thread of the helper's own gives
// up a hand-over that the updater leaves unanswered for the handler's time limit. The handler may outlive
// the helper (a transport holds it), but never calls back into a stopped helper.
#pragma once

#include <boost/function.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "common/ipc/message_listener.h"
#include "common/ipc/update_channel.h"
#include "common/update/update_handler.h"

class Config;
class DbStorage;

namespace IPC {
class Message;
}

struct UpdateHelperOptions {
  // Asks the agent to stop in its ordered way; the default sends SIGTERM to this process, which both the
  // daemon runner and console mode turn into the daemon's stop.
  boost::function<void()> request_stop;
  // Where download directories are made; empty for the system's temporary directory.
  std::string download_root;
  // How often the listener looks at the channel.
  std::chrono::milliseconds poll_interval{IPC::MessageListener::kPollInterval};
  // How often the helper looks at the age of a hand-over in flight.
  std::chrono::milliseconds hand_over_check_interval{std::chrono::seconds(5)};
  IPC::UpdateChannelTiming channel_timing;
  std::chrono::seconds hand_over_limit{UpdateHandlerOptions::kDefaultHandOverLimit};
  // The handler's steady clock; tests move it.
  std::function<std::chrono::steady_clock::time_point()> now;
};

class UpdateHelper {
 public:
  explicit UpdateHelper(const std::string& channel_path,
                        const UpdateHelperOptions& options = UpdateHelperOptions());
  ~UpdateHelper();
  UpdateHelper(const UpdateHelper&) = delete;
  UpdateHelper& operator=(const UpdateHelper&) = delete;

  // Reads [update] auto_update and package_type into the handler.
  void Configure(const std::shared_ptr<DbStorage>& storage, const Config& config);
  // Starts listening and opens the channel; nothing when started. Throws when the channel cannot be
  // opened, after stopping what it started, so that a later pass can try again.
  void Start(const std::shared_ptr<DbStorage>& storage, const Config& config);
  // Stops listening, turns the handler off and, when the updater asked for the stop, confirms it.
  void Stop();

  std::shared_ptr<UpdateHandler> GetUpdateHandler() const { return handler_; }
  bool IsStarted();

 private:
  // Handles the results in the channel that are meant for this agent, before anything is fetched.
  void TakeWaitingResults();
  bool NotifyUpdater(std::string version, std::string package_path, std::string package_type);
  // Takes the record of a hand-over to be given up out of the channel.
  UpdateHandler::Withdrawal WithdrawHandOver(std::string version, std::string package_path,
                                             std::string package_type);
  // The body of the hand-over watch thread.
  void WatchHandOver();
  void OnUpdateMessage(std::shared_ptr<IPC::Message> message);
  void OnAgentStopMessage(std::shared_ptr<IPC::Message> message);

  const std::string channel_path_;
  UpdateHelperOptions options_;
  IPC::MessageListener listener_;
  std::shared_ptr<UpdateHandler> handler_;

  boost::mutex mutex_;  // serialises Start and Stop; guards started_ and watch_
  bool started_ = false;
  std::unique_ptr<boost::thread> watch_;

  // The writer is used by the hand-over (transport thread), the listener's handlers and Stop.
  boost::mutex channel_mutex_;  // guards channel_ and stop_requested_
  IPC::UpdateChannel channel_;
  bool stop_requested_ = false;
};
