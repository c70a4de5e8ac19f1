#include "common/journaldlog/posix/journald_log_event.h"

#include "common/core/syslog_message.h"
#include "common/utils/logger.h"

const char* const kFieldPriSeverity = "pri_severity";
const char* const kFieldPriFacility = "pri_facility";
const char* const kFieldSyslogIdentifier = "syslog_identifier";
const char* const kFieldPid = "_pid";
const char* const kFieldMessageId = "message_id";

namespace {

const char* const kFieldRawSyslog = "+rawsyslog";

// The text of a structured-data pair: the value's text form, or for a field without a value of its own the
// stretch of the event text it stands for (empty when it has no length or runs past the text).
std::string ParameterText(const Event::Attribute& field, const UTF8String& text) {
  if (!field.content.IsEmpty()) return field.content.ToUTF8String();
  if (field.length == 0 || field.startPosition == Event::kNoPosition) return std::string();
  if (static_cast<std::size_t>(field.startPosition) + field.length > text.size()) return std::string();
  return text.substr(field.startPosition, field.length);
}

const bool kRegisteredAtStart = (RegisterJournaldLogEvent(), true);

}  // namespace

void RegisterJournaldLogEvent() {
  static const bool registered =
      (EventCreator::Register(JournaldLogEvent::kTypeId, &JournaldLogEvent::Create), true);
  (void)registered;
}

void JournaldLogEvent::Dump(const std::wstring& title) const {
  if (Logger::GetLevel() < 2) return;
  LOG_DEBG2(title << L" EventId=" << GetId());
}

void JournaldLogEvent::ConvertToSyslogMsg(SyslogMessage& message) const {
  message.facility = 1;
  message.severity = 6;
  message.message = GetText();
  for (const auto& entry : GetAttributes()) {
    const UTF8String& name = entry.first;
    const Value& value = entry.second.content;
    if (name == kFieldPriSeverity) {
      message.severity = static_cast<int>(value.ToUInt64());
    } else if (name == kFieldPriFacility) {
      message.facility = static_cast<int>(value.ToUInt64());
    } else if (name == kFieldTimestamp) {
      message.timestamp = value.ToTime();
    } else if (name == kFieldHostname) {
      message.hostname = value.ToPrintableUtf8();
    } else if (name == kFieldSyslogIdentifier) {
      message.app_name = value.ToPrintableUtf8();
    } else if (name == kFieldPid) {
      message.procid = value.ToPrintableUtf8();
    } else if (name == kFieldMessageId) {
      message.msgid = value.ToPrintableUtf8();
    } else if (!name.empty() && name[0] == '+') {
      if (name == kFieldRawSyslog) message.raw = value == Value(std::int64_t(1));
    } else {
      message.structured_data.emplace_back(name, ParameterText(entry.second, message.message));
    }
  }
}
