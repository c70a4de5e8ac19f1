/*
 * Gives the three channel messages their payload formats, registers their factories and decides
 * which side each message is for. UpdateMessage writes and reads a JSON object through rapidjson.
 * AgentStopMessage uses Boost's simple time text, which is checked by a pattern and a range before
 * it is accepted. AgentStoppedMessage has an empty payload. Routing looks only at the type, plus
 * the status for update messages.
 */
#include "common/ipc/message.h"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <regex>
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
  // The length is passed explicitly, so a NUL inside the string is written instead of ending it.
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
  // A missing member and a member of the wrong kind raise the same exception.
  if (value == nullptr || !value->IsString()) ThrowInvalidFormat();
  return std::string(value->GetString());  // an escaped NUL ends the text
}

std::int32_t GetIntMember(const rapidjson::Value& object, const char* name) {
  const rapidjson::Value* value = FindMember(object, name);
  // IsInt holds only for integers within int32 range; a value such as 1.0 or 3000000000 is
  // refused.
  if (value == nullptr || !value->IsInt()) ThrowInvalidFormat();
  return value->GetInt();
}

}  // namespace

std::string UpdateMessage::Serialize() const {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  // Members are written in a fixed order. Reading finds them by name, so order does not matter on
  // input.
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
  // Uses GetSize, so the text is not cut at an embedded NUL.
  return std::string(buffer.GetString(), buffer.GetSize());
}

void UpdateMessage::Deserialize(const std::string& payload) {
  rapidjson::Document doc;
  // Iterative, so deep nesting cannot exhaust the stack.
  doc.Parse<rapidjson::kParseIterativeFlag>(payload.data(), payload.size());
  // A top level that parses but is not an object, such as an array, is refused here.
  if (doc.HasParseError() || !doc.IsObject()) throw std::runtime_error("Unable to parse the message.");
  // Members are read one by one, so a failure leaves the ones before it already set.
  SetSender(GetStringMember(doc, "sender"));
  version_ = GetStringMember(doc, "version");
  path_ = GetStringMember(doc, "path");
  type_ = GetIntMember(doc, "type");
  status_ = GetIntMember(doc, "status");
}

AgentStopMessage::AgentStopMessage() : Message(kAgentStopMessageType) {}

AgentStopMessage::AgentStopMessage(const boost::posix_time::ptime& time)
    : Message(kAgentStopMessageType), time_(time) {}

// A default-constructed time gives "not-a-date-time", which IsStopTimeText refuses on reading.
std::string AgentStopMessage::Serialize() const { return boost::posix_time::to_simple_string(time_); }

namespace {

// The text of a stop time as the date-time library reads it: "<year>-<month>-<day> [-]<hours>" with
// optional minutes, seconds and fraction, any of the library's separators, and every number short enough
// to convert safely (more hours than eight digits hold reach far past the year 9999 anyway).
bool IsStopTimeText(const std::string& text) {
  // Compiled once. For example "2002-Jan-01 10:00:01.123456" matches: a month name, hour 10, then
  // minutes, seconds and a fraction.
  static const std::regex pattern(
      "[0-9]{4}[-/.,]([0-9]{1,2}|[A-Za-z]{3,9})[-/.,][0-9]{1,2} "
      "-?[0-9]{1,8}([-:,.][0-9]{1,2}([-:,.][0-9]{1,2}([-:,.][0-9]{1,18})?)?)?");
  // The length bound is checked first and caps the text the pattern must scan.
  return text.size() <= 64 && std::regex_match(text, pattern);
}

}  // namespace

void AgentStopMessage::Deserialize(const std::string& payload) {
  using boost::gregorian::date;
  using boost::posix_time::ptime;
  if (!IsStopTimeText(payload)) throw std::runtime_error("Unable to read the stop time of the message.");
  // The library itself rejects impossible dates such as month 13 by throwing.
  const ptime time = boost::posix_time::time_from_string(payload);
  // Hours past the day's end move the time on; it must stay within the years the library can write.
  static const ptime kEarliest(date(1400, 1, 1));
  static const ptime kLatest(date(9999, 12, 31), boost::posix_time::time_duration(23, 59, 59, 999999));
  // is_special covers not-a-date-time and the infinities. Example: "9999-12-31 24" moves to the
  // next day, past kLatest, and is refused.
  if (time.is_special() || time < kEarliest || time > kLatest) {
    throw std::runtime_error("The stop time of the message is out of range.");
  }
  // Set only after every check, so a refused payload keeps the earlier time.
  time_ = time;
}

AgentStoppedMessage::AgentStoppedMessage() : Message(kAgentStoppedMessageType) {}

std::string AgentStoppedMessage::Serialize() const { return std::string(); }

// Any payload is accepted and ignored.
void AgentStoppedMessage::Deserialize(const std::string&) {}

// Function-local statics are initialised once, on first call, thread-safely under C++11, and the
// map is never changed afterwards.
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

// The dynamic_cast guards against a message that reports the update type without being an
// UpdateMessage; such a message goes to neither side.
bool IsForAgent(const Message& message) {
  const std::string type = message.GetType();
  if (type == kAgentStopMessageType) return true;
  if (type != kUpdateMessageType) return false;
  const auto* update = dynamic_cast<const UpdateMessage*>(&message);
  return update != nullptr &&
         (update->GetStatus() == UpdateMessage::kFailed || update->GetStatus() == UpdateMessage::kCompleted);
}

bool IsForUpdater(const Message& message) {
  const std::string type = message.GetType();
  if (type == kAgentStoppedMessageType) return true;
  // Every update record that is not a result goes to the updater, including statuses 1, 2 and
  // unknown values, so each update record has exactly one recipient.
  return type == kUpdateMessageType && !IsForAgent(message);
}

}  // namespace IPC

// Each factory returns a new, empty message, ready for Deserialize.
std::shared_ptr<IPC::Message> UpdateMessageFactory::Create() const {
  return std::make_shared<IPC::UpdateMessage>();
}

std::shared_ptr<IPC::Message> AgentStopMessageFactory::Create() const {
  return std::make_shared<IPC::AgentStopMessage>();
}

std::shared_ptr<IPC::Message> AgentStoppedMessageFactory::Create() const {
  return std::make_shared<IPC::AgentStoppedMessage>();
}
