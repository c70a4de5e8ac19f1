// Watches the update channel file on a thread of its own and, at each poll, hands every record meant for
// its owner, in the order of the file, to the handler registered for its type name; records meant for the
// other side are passed over, also when they stand first. It never consumes a delivered message (the
// handler removes it through a channel of its owner, or it is delivered again at the next poll); it takes
// a record out of the file only when it cannot be read or its handler throws, never while the file at the
// channel's path cannot be opened or its semaphore cannot be taken. A channel that cannot be opened, at the
// start or when its file has been removed or replaced, is opened again at the next poll (logged at error
// level, rate-limited, meanwhile).
//
// Start and Stop belong to the owner's thread; RegisterHandler, Subscribe and Unsubscribe may be called
// from any thread, also from a handler. Handlers run on the listener thread with no lock held. The owner
// calls Stop before destroying the listener.
#pragma once

#include <boost/function.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "common/ipc/update_channel.h"

namespace IPC {

class Message;

class MessageListener {
 public:
  using Handler = boost::function<void(std::shared_ptr<Message>)>;
  // Which records are meant for the owner; an empty one takes every record.
  using Recipient = std::function<bool(const Message&)>;

  static constexpr std::chrono::milliseconds kPollInterval{5000};

  explicit MessageListener(const std::string& path, std::chrono::milliseconds poll_interval = kPollInterval,
                           const UpdateChannelTiming& channel_timing = UpdateChannelTiming(),
                           const Recipient& recipient = Recipient());
  ~MessageListener();
  MessageListener(const MessageListener&) = delete;
  MessageListener& operator=(const MessageListener&) = delete;

  // Adds or replaces the handler of a type name and subscribes it. Must not replace a handler while it
  // runs.
  void RegisterHandler(const std::string& type, const Handler& handler);
  void Subscribe(const std::string& type);
  void Unsubscribe(const std::string& type);

  // Starts the listener thread; nothing more when already started. Throws boost::thread_resource_error
  // when the thread cannot be created.
  void Start();
  // Interrupts the listener thread and waits for it to end (a running handler ends first, or reaches
  // an interruption point). Must not be called from a handler.
  void Stop();

 private:
  struct Entry {
    Handler handler;
    bool subscribed = false;
  };

  void Listen();
  // Delivers the records meant for the owner, each once, reading the file again after each delivery.
  void DeliverAll(UpdateChannel& channel);
  void SetSubscribed(const std::string& type, bool subscribed);
  // Hands the message to the subscribed handler of its type, if any.
  void Dispatch(const std::shared_ptr<Message>& message);

  const std::string path_;
  const std::chrono::milliseconds poll_interval_;
  const UpdateChannelTiming channel_timing_;
  const Recipient recipient_;
  std::unique_ptr<boost::thread> thread_;
  bool started_ = false;

  boost::mutex mutex_;                     // guards handlers_
  std::map<std::string, Entry> handlers_;  // by type name
};

}  // namespace IPC
