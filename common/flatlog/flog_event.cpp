/*
 * Names the field for an entry's source file, registers FLogEvent with the event creator, and
 * forwards its debug trace and syslog form to Event helpers.
 */
#include "common/flatlog/flog_event.h"

const char* const kFieldFilePath = "filepath";

namespace {

const bool kRegisteredAtStart = (RegisterFLogEvent(), true);

}  // namespace

void RegisterFLogEvent() {
  // The function-local static runs the registration only on the first call.
  static const bool registered = (EventCreator::Register(FLogEvent::kTypeId, &FLogEvent::Create), true);
  (void)registered;
}

void FLogEvent::Dump(const std::wstring& title) const { DumpTitleAndId(title); }

void FLogEvent::ConvertToSyslogMsg(SyslogMessage& message) const {
  FillSyslogMessage(message, kFieldAppname);
}
