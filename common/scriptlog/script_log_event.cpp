/*
 * Registers the script-entry event with the event factory and gives it a title-and-id debug trace
 * and a syslog form.
 */
#include "common/scriptlog/script_log_event.h"

const char* const kFieldScript = "script";

namespace {

const bool kRegisteredAtStart = (RegisterScriptLogEvent(), true);

}  // namespace

void RegisterScriptLogEvent() {
  // A function-local static makes the registration run once, however often this is called.
  static const bool registered =
      (EventCreator::Register(ScriptLogEvent::kTypeId, &ScriptLogEvent::Create), true);
  (void)registered;
}

void ScriptLogEvent::Dump(const std::wstring& title) const { DumpTitleAndId(title); }

void ScriptLogEvent::ConvertToSyslogMsg(SyslogMessage& message) const {
  FillSyslogMessage(message, kFieldScript);
}
