/*
 * Runs a background thread that polls an update channel, turns its records into messages, filters
 * them through recipient_ and passes each to the handler registered for its type. handlers_ is
 * shared between that thread and the callers of RegisterHandler and Subscribe, and mutex_ guards
 * it. Start and Stop change started_ and thread_ without a lock. Failures are sorted by kind: a
 * channel that cannot be opened, or whose lock fails, is tried again at the next poll. A file that
 * cannot be read is removed, and a record whose handler throws is removed on its own.
 */
#include "common/ipc/message_listener.h"

#include <boost/chrono/system_clocks.hpp>
#include <boost/interprocess/exceptions.hpp>
#include <boost/thread/lock_guard.hpp>
#include <exception>
#include <set>
#include <vector>

#include "common/ipc/message.h"
#include "common/utils/log_rate_limiter.h"
#include "common/utils/logger.h"

namespace IPC {

namespace {

// Logs an error through a limiter of the listener thread's own.
void LogErrorLimited(LogRateLimiter& limiter, const std::wstring& text) {
  // Checked first so that a disabled level does not advance the limiter.
  if (!Logger::IsEnabled(Logger::kError)) return;
  std::wstring suffix;
  // Writes only when the limiter's Check returns true; the suffix it fills goes into the record.
  if (limiter.Check(suffix)) NORVANE_LOG_RECORD(Logger::kError, suffix, text);
}

}  // namespace

MessageListener::MessageListener(const std::string& path, std::chrono::milliseconds poll_interval,
                                 const UpdateChannelTiming& channel_timing, const Recipient& recipient)
    : path_(path), poll_interval_(poll_interval), channel_timing_(channel_timing), recipient_(recipient) {}

MessageListener::~MessageListener() {
  // A thread left running would go on using this object.
  try {
    // Stop joins the thread, so it is no longer running once the destructor returns.
    Stop();
  } catch (const std::exception& e) {
    LOG_ERROR(L"Cannot stop the update channel listener: " << Logger::Escaped(e.what()));
  }
}

void MessageListener::RegisterHandler(const std::string& type, const Handler& handler) {
  boost::lock_guard<boost::mutex> lock(mutex_);
  // operator[] creates the entry. Registering the same type again replaces its handler and
  // subscribes it once more.
  Entry& entry = handlers_[type];
  entry.handler = handler;
  entry.subscribed = true;
}

void MessageListener::Subscribe(const std::string& type) { SetSubscribed(type, true); }

void MessageListener::Unsubscribe(const std::string& type) { SetSubscribed(type, false); }

void MessageListener::SetSubscribed(const std::string& type, bool subscribed) {
  LOG_DEBUG((subscribed ? L"Subscribing to messages of type: " : L"Unsubscribing from messages of type: ")
            << Logger::Escaped(type) << L"...");
  {
    boost::lock_guard<boost::mutex> lock(mutex_);
    auto it = handlers_.find(type);
    // A type has to be registered before it can be subscribed; an unknown type changes nothing.
    if (it == handlers_.end()) {
      LOG_ERROR(L"No message handler is registered for this type.");
      return;
    }
    it->second.subscribed = subscribed;
  }
  LOG_DEBUG((subscribed ? L"Subscribed." : L"Unsubscribed."));
}

void MessageListener::Start() {
  LOG_TRACE(L"Starting update channel listener...");
  // A second Start while the thread is running does nothing.
  if (started_) return;
  auto thread = std::make_unique<boost::thread>(&MessageListener::Listen, this);
  if (thread_ && thread_->joinable()) thread_->detach();
  thread_ = std::move(thread);
  started_ = true;
  LOG_TRACE(L"Update channel listener started successfully");
}

void MessageListener::Stop() {
  if (!started_) return;
  LOG_TRACE(L"Stopping update channel listener.");
  // The interruption takes effect at an interruption point, mainly the sleep in Listen. The join
  // then waits until Listen has closed the channel.
  thread_->interrupt();
  thread_->join();
  started_ = false;
  LOG_TRACE(L"Update channel listener stopped successfully");
}

void MessageListener::Dispatch(const std::shared_ptr<Message>& message) {
  Handler handler;
  {
    boost::lock_guard<boost::mutex> lock(mutex_);
    auto it = handlers_.find(message->GetType());
    // A message with no handler, or one that is unsubscribed, is only logged here; it is not
    // removed.
    if (it == handlers_.end()) {
      LOG_ERROR(L"No message handler found for the message.");
      return;
    }
    if (!it->second.subscribed) {
      LOG_TRACE(L"Message handler is found, but currently is unsubscribed.");
      return;
    }
    LOG_TRACE(L"Passing the message to the message handler...");
    handler = it->second.handler;  // a copy, so the handler may be replaced while it runs
  }
  // Runs outside the lock, so the handler may call RegisterHandler or Subscribe without
  // deadlocking.
  handler(message);
  LOG_TRACE(L"The message has been passed to the corresponding handler.");
}

void MessageListener::DeliverAll(UpdateChannel& channel) {
  // Bounds the work of one poll on a file that handlers keep filling.
  constexpr int kMaxDeliveriesPerPoll = 16;
  LOG_TRACE(L"New message observed. Trying to read from the channel...");
  // The key is type and payload together, so identical records are delivered only once per poll.
  std::set<std::string> delivered;  // the records handed over in this poll, as type and payload
  // Each round rereads the whole channel and delivers at most one new message, so changes a
  // handler makes to the file are seen by the next round. After 16 rounds the rest waits for the
  // next poll.
  for (int round = 0; round < kMaxDeliveriesPerPoll; ++round) {
    std::vector<std::shared_ptr<Message>> messages;
    std::vector<std::string> refused;
    const bool read = channel.ReadAll(messages, refused);
    for (const std::string& error : refused) {
      LOG_ERROR(L"Could not read or process the message: " << Logger::Escaped(error));
      LOG_ERROR(L"Removing the message");
    }
    if (!read) return;
    std::shared_ptr<Message> next;
    for (const std::shared_ptr<Message>& message : messages) {
      // An empty recipient_ accepts every message; a message for the other side is skipped and
      // left in the channel.
      if (recipient_ && !recipient_(*message)) continue;
      if (delivered.insert(message->GetType() + '|' + message->Serialize()).second) {
        next = message;
        break;
      }
    }
    // Nothing new in this round ends the poll.
    if (!next) return;
    LOG_TRACE(L"Received message: " << Logger::Escaped(next->Serialize()));
    try {
      Dispatch(next);
    } catch (const boost::thread_interrupted&) {
      // Rethrown so that Stop can end the thread even from inside a handler.
      throw;
    } catch (const std::exception& e) {
      LOG_ERROR(L"Could not read or process the message: " << Logger::Escaped(e.what()));
      LOG_ERROR(L"Removing the message: " << Logger::Escaped(next->GetType()) << L"|"
                                          << Logger::Escaped(next->Serialize()));
      // Removing only the failing record keeps it from being retried at every poll, while the
      // other records stay.
      channel.Remove(*next);
    }
  }
}

void MessageListener::Listen() {
  // The channel belongs to this thread and is closed before Listen returns on interruption.
  UpdateChannel channel(channel_timing_);
  // Separate limiters, so a run of open failures does not silence lock failures.
  LogRateLimiter open_errors;
  LogRateLimiter lock_errors;
  // A channel that cannot be opened now (its directory or file restored later) is tried again at each poll.
  bool opened = false;
  const auto open = [&] {
    try {
      channel.Open(path_, UpdateChannel::kRead | UpdateChannel::kBlocking);
      opened = true;
      LOG_TRACE(L"Started listening to the update channel: " << Logger::Escaped(path_));
    } catch (const std::exception& e) {
      LogErrorLimited(open_errors, L"Could not open the update channel: " + Logger::Escaped(e.what()));
    }
  };
  open();

  try {
    for (;;) {
      // Sleeps before each poll. Being an interruption point, the sleep is where Stop's interrupt
      // normally lands.
      boost::this_thread::sleep_until(boost::chrono::steady_clock::now() +
                                      boost::chrono::milliseconds(poll_interval_.count()));
      if (!opened) {
        open();
        if (!opened) continue;
      }
      std::string failure;
      try {
        // An empty channel skips delivery until the next poll.
        if (channel.IsEmpty()) continue;
        DeliverAll(channel);
        continue;
      } catch (const boost::thread_interrupted&) {
        throw;
      } catch (const ChannelUnavailable&) {
        // Logged by the channel. Nothing at the path can be read or emptied: tried again at the next poll.
        continue;
      } catch (const boost::interprocess::interprocess_exception& e) {
        // The records are not at fault: they stay for when the semaphore can be used again.
        LogErrorLimited(lock_errors,
                        L"Could not take the lock of the update channel: " + Logger::Escaped(e.what()));
        continue;
      } catch (const std::exception& e) {
        // Every other failure falls through to removing the whole file.
        failure = e.what();
      } catch (...) {
        failure = "unknown error";
      }
      // The file as a whole cannot be read.
      LOG_ERROR(L"Could not read or process the message: " << Logger::Escaped(failure));
      LOG_ERROR(L"Removing the message");
      try {
        // A failed removal is only logged, and polling goes on.
        channel.Remove();
      } catch (const std::exception& e) {
        LOG_ERROR(L"Cannot remove the message: " << Logger::Escaped(e.what()));
      }
    }
  } catch (const boost::thread_interrupted&) {
    LOG_TRACE(L"Thread interrupted exception is caught in listener thread");
    LOG_TRACE(L"Stop listening to the update channel: " << Logger::Escaped(path_));
    try {
      channel.Close();
    } catch (const std::exception& e) {
      LOG_ERROR(L"Cannot close the update channel: " << Logger::Escaped(e.what()));
    }
  }
}

}  // namespace IPC
