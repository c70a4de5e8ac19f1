// The messages that the agent and the updater exchange through the update channel, their factories and
// the process-wide registry that maps a record's type name to its factory.
//
// A message is always held in a std::shared_ptr made for its concrete class; handlers convert with
// std::dynamic_pointer_cast. Messages are plain values, confined to the thread that uses them.
#pragma once

#include <boost/date_time/posix_time/ptime.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace IPC {

constexpr char kUpdateMessageType[] = "UpdateMessage";
constexpr char kAgentStopMessageType[] = "AgentStopMessage";
constexpr char kAgentStoppedMessageType[] = "AgentStoppedMessage";

class Message {
 public:
  // The payload text of a channel record.
  virtual std::string Serialize() const = 0;
  // Fills the message from a payload text; throws when the text is not acceptable, leaving the message
  // partly filled.
  virtual void Deserialize(const std::string& payload) = 0;
  virtual void SetSender(const std::string& sender);
  virtual std::string GetSender() const;
  // The type name written before the vertical bar of the record; fixed by the class.
  virtual std::string GetType() const;

 protected:
  explicit Message(const std::string& type) : type_(type) {}
  // Not virtual: a message is only ever deleted through the shared_ptr made for its own class.
  ~Message() = default;
  Message(const Message&) = default;
  Message& operator=(const Message&) = default;

 private:
  std::string sender_;
  std::string type_;
};

// Announces a downloaded package (status 1, from the agent) and reports the upgrade's progress and
// result (statuses 2 to 4, from the updater). The payload is a JSON object.
class UpdateMessage final : public Message {
 public:
  enum PackageType : std::int32_t { kUnknown = 0, kMsi = 1, kDeb = 2, kRpm = 3 };
  enum Status : std::int32_t { kDownloaded = 1, kInProgress = 2, kFailed = 3, kCompleted = 4 };

  UpdateMessage();
  UpdateMessage(const std::string& version, const std::string& path, std::int32_t type, std::int32_t status);

  std::string Serialize() const override;
  // Throws std::runtime_error "Unable to parse the message." when the payload is not one JSON object,
  // and "Unable to deserialize the update message. Invalid format." when a member is missing or of
  // the wrong kind.
  void Deserialize(const std::string& payload) override;

  const std::string& GetVersion() const { return version_; }
  const std::string& GetPath() const { return path_; }
  std::int32_t GetPackageType() const { return type_; }
  std::int32_t GetStatus() const { return status_; }

 private:
  std::string version_;
  std::string path_;
  std::int32_t type_ = 0;
  std::int32_t status_ = 0;
};

// The updater's request that the agent stop, valid until a local wall-clock time.
class AgentStopMessage final : public Message {
 public:
  AgentStopMessage();  // not-a-date-time
  explicit AgentStopMessage(const boost::posix_time::ptime& time);

  std::string Serialize() const override;
  // Throws std::runtime_error for a text that is not a date and a time of day, or whose time lies outside
  // the years 1400 to 9999, and what the date-time library throws on a date it refuses.
  void Deserialize(const std::string& payload) override;

  const boost::posix_time::ptime& GetTime() const { return time_; }

 private:
  boost::posix_time::ptime time_;
};

// The agent's confirmation that it is stopping; carries nothing.
class AgentStoppedMessage final : public Message {
 public:
  AgentStoppedMessage();

  std::string Serialize() const override;
  void Deserialize(const std::string& payload) override;
};

class MessageFactory {
 public:
  // A new empty message of the factory's class.
  virtual std::shared_ptr<Message> Create() const = 0;

 protected:
  ~MessageFactory() = default;
};

// Who a record is meant for, told by its type and status alone, so that peers of other versions agree:
// the updater takes the agent's package (status 1), an upgrade in progress (status 2, left by the updater
// that the package replaced for the one it starts), the agent's stop confirmation and update records of a
// status it does not know (it refuses them); the agent takes the results (statuses 3 and 4) and the stop
// request.
bool IsForAgent(const Message& message);
bool IsForUpdater(const Message& message);

// The registry: exactly the three type names above, filled on first use and never changed. Safe to
// read from any thread.
const std::map<std::string, const MessageFactory*>& GetMessageFactories();
// The factory registered for a type name (exact, case-sensitive), or null.
const MessageFactory* FindMessageFactory(const std::string& type);

}  // namespace IPC

class UpdateMessageFactory final : public IPC::MessageFactory {
 public:
  std::shared_ptr<IPC::Message> Create() const override;
};

class AgentStopMessageFactory final : public IPC::MessageFactory {
 public:
  std::shared_ptr<IPC::Message> Create() const override;
};

class AgentStoppedMessageFactory final : public IPC::MessageFactory {
 public:
  std::shared_ptr<IPC::Message> Create() const override;
};
