#include "common/ipc/message.h"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <stdexcept>

namespace IPC {

void Message::SetSender(const std::string& sender) { sender_ = sender; }

std::string Message::GetSender() const { return sender_; }

std::string Message::GetType() const { return type_; }

UpdateMessage::UpdateMessage() : Message(kUpdateMessageType) {}

UpdateMessage::UpdateMessage(const std::string& version, const std::string& path, std::int32_t type,
                             std::int32_t status)
    : Message(kUpdateMessageType), version_(version), path_(path), type_(type), status_(status) {}

namespace {

void WriteString(rapidjson::Writer<rapidjson::StringBuffer>& writer, const std::string& text) {
  writer.String(text.data(), static_cast<rapidjson::SizeType>(text.size()));
}

const rapidjson::Value* FindMember(const rapidjson::Value& object, const char* name) {
  auto it = object.FindMember(name);  // the first of duplicated names
  return it == object.MemberEnd() ? nullptr : &it->value;
}

[[noreturn]] void ThrowInvalidFormat() {
  throw std::runtime_error("Unable to deserialize the update message. Invalid format.");
}

std::string GetStringMember(const rapidjson::Value& object, const char* name) {
  const rapidjson::Value* value = FindMember(object, name);
  if (value == nullptr || !value->IsString()) ThrowInvalidFormat();
  return std::string(value->GetString());  // an escaped NUL ends the text
}

std::int32_t GetIntMember(const rapidjson::Value& object, const char* name) {
  const rapidjson::Value* value = FindMember(object, name);
  if (value == nullptr || !value->IsInt()) ThrowInvalidFormat();
  return value->GetInt();
}

}  // namespace

std::string UpdateMessage::Serialize() const {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  writer.StartObject();
  writer.Key("sender");
  WriteString(writer, GetSender());
  writer.Key("version");
  WriteString(writer, version_);
  writer.Key("path");
  WriteString(writer, path_);
  writer.Key("type");
  writer.Int(type_);
  writer.Key("status");
  writer.Int(status_);
  writer.EndObject();
  return std::string(buffer.GetString(), buffer.GetSize());
}

void UpdateMessage::Deserialize(const std::string& payload) {
  rapidjson::Document doc;
  // Iterative, so deep nesting cannot exhaust the stack.
  doc.Parse<rapidjson::kParseIterativeFlag>(payload.data(), payload.size());
  if (doc.HasParseError() || !doc.IsObject()) throw std::runtime_error("Unable to parse the message.");
  SetSender(GetStringMember(doc, "sender"));
  version_ = GetStringMember(doc, "version");
  path_ = GetStringMember(doc, "path");
  type_ = GetIntMember(doc, "type");
  status_ = GetIntMember(doc, "status");
}

AgentStopMessage::AgentStopMessage() : Message(kAgentStopMessageType) {}

AgentStopMessage::AgentStopMessage(const boost::posix_time::ptime& time)
    : Message(kAgentStopMessageType), time_(time) {}

std::string AgentStopMessage::Serialize() const { return boost::posix_time::to_simple_string(time_); }

void AgentStopMessage::Deserialize(const std::string& payload) {
  time_ = boost::posix_time::time_from_string(payload);
}

AgentStoppedMessage::AgentStoppedMessage() : Message(kAgentStoppedMessageType) {}

std::string AgentStoppedMessage::Serialize() const { return std::string(); }

void AgentStoppedMessage::Deserialize(const std::string&) {}

const std::map<std::string, const MessageFactory*>& GetMessageFactories() {
  static const UpdateMessageFactory update_factory;
  static const AgentStopMessageFactory stop_factory;
  static const AgentStoppedMessageFactory stopped_factory;
  static const std::map<std::string, const MessageFactory*> factories = {
      {kUpdateMessageType, &update_factory},
      {kAgentStopMessageType, &stop_factory},
      {kAgentStoppedMessageType, &stopped_factory},
  };
  return factories;
}

const MessageFactory* FindMessageFactory(const std::string& type) {
  const auto& factories = GetMessageFactories();
  auto it = factories.find(type);
  return it == factories.end() ? nullptr : it->second;
}

}  // namespace IPC

std::shared_ptr<IPC::Message> UpdateMessageFactory::Create() const {
  return std::make_shared<IPC::UpdateMessage>();
}

std::shared_ptr<IPC::Message> AgentStopMessageFactory::Create() const {
  return std::make_shared<IPC::AgentStopMessage>();
}

std::shared_ptr<IPC::Message> AgentStoppedMessageFactory::Create() const {
  return std::make_shared<IPC::AgentStoppedMessage>();
}
