#include "common/scriptlog/script_log_event.h"

#include "common/core/syslog_message.h"
#include "common/utils/logger.h"

const char* const kFieldScript = "script";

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

const bool kRegisteredAtStart = (RegisterScriptLogEvent(), true);

}  // namespace

void RegisterScriptLogEvent() {
  static const bool registered =
      (EventCreator::Register(ScriptLogEvent::kTypeId, &ScriptLogEvent::Create), true);
  (void)registered;
}

void ScriptLogEvent::Dump(const std::wstring& title) const {
  if (Logger::GetLevel() < 2) return;
  LOG_DEBG2(title << L" EventId=" << GetId());
}

void ScriptLogEvent::ConvertToSyslogMsg(SyslogMessage& message) const {
  message.facility = 1;
  message.severity = 6;
  message.message = GetText();
  for (const auto& entry : GetAttributes()) {
    const UTF8String& name = entry.first;
    const Value& value = entry.second.content;
    if (name == kFieldTimestamp) {
      message.timestamp = value.ToTime();
    } else if (name == kFieldHostname) {
      message.hostname = value.ToPrintableUtf8();
    } else if (name == kFieldScript) {
      message.app_name = value.ToPrintableUtf8();
    } else if (name == kFieldRawSyslog) {
      message.raw = value == Value(std::int64_t(1));
    } else if (!name.empty() && name[0] == '+') {
      continue;
    } else {
      message.structured_data.emplace_back(name, ParameterText(entry.second, GetText()));
    }
  }
}
