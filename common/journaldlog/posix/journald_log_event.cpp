/*
 * Registers JournaldLogEvent with the event creator and builds its syslog form. FillSyslogMessage
 * is given the identifier field name and TakeJournalField, which writes the journal's severity,
 * facility, process id and message id into the matching header members.
 */
#include "common/journaldlog/posix/journald_log_event.h"

#include "common/core/syslog_message.h"

const char* const kFieldPriSeverity = "pri_severity";
const char* const kFieldPriFacility = "pri_facility";
const char* const kFieldSyslogIdentifier = "syslog_identifier";
const char* const kFieldPid = "_pid";
const char* const kFieldMessageId = "message_id";

namespace {

// The journal's own header fields: severity and facility from the entry's priority, process and message id.
bool TakeJournalField(const UTF8String& name, const Value& value, SyslogMessage& message) {
  // Returns false for any other name, so the field is not consumed here.
  if (name == kFieldPriSeverity) {
    message.severity = static_cast<int>(value.ToUInt64());
  } else if (name == kFieldPriFacility) {
    message.facility = static_cast<int>(value.ToUInt64());
  } else if (name == kFieldPid) {
    message.procid = value.ToPrintableUtf8();
  } else if (name == kFieldMessageId) {
    message.msgid = value.ToPrintableUtf8();
  } else {
    return false;
  }
  return true;
}

// Calls the registration while this unit's statics are initialised, so a program that links this
// unit gets the type without calling anything.
const bool kRegisteredAtStart = (RegisterJournaldLogEvent(), true);

}  // namespace

void RegisterJournaldLogEvent() {
  // The function-local static runs the registration once however many times this is called, for
  // example here at start-up and again from a test.
  static const bool registered =
      (EventCreator::Register(JournaldLogEvent::kTypeId, &JournaldLogEvent::Create), true);
  (void)registered;
}

void JournaldLogEvent::Dump(const std::wstring& title) const { DumpTitleAndId(title); }

void JournaldLogEvent::ConvertToSyslogMsg(SyslogMessage& message) const {
  FillSyslogMessage(message, kFieldSyslogIdentifier, &TakeJournalField);
}
