// The event of one standard-output entry of a script. Adds no data to Event; it has its own type id,
// syslog form, debug trace and copy. Filled by one collector thread, read-only afterwards.
#pragma once

#include "common/core/event.h"

// The field that names the script an entry came from.
extern const char* const kFieldScript;

class ScriptLogEvent : public Event {
 public:
  static constexpr EventTypeId kTypeId = 4;

  ScriptLogEvent() = default;

  // Logs the title and the event id at level 0 while the debug level is 2; never throws.
  void Dump(const std::wstring& title) const override;
  EventTypeId GetTypeId() const override { return kTypeId; }
  // Facility 1, severity 6, the text as message; "timestamp", "hostname" and "script" (app-name) fill the
  // header, "+rawsyslog" the raw flag, other internal fields are skipped and every other field becomes a
  // structured-data pair in name order. Throws Value::BadConversion for a "timestamp" that is not a time or
  // a binary value; the message is then incomplete.
  void ConvertToSyslogMsg(SyslogMessage& message) const override;
  Ptr Clone() const override { return CloneAs<ScriptLogEvent>(); }

  static Ptr Create() { return Ptr(new ScriptLogEvent()); }
};

// Enters ScriptLogEvent into the event type registry; any number of calls register it once. Needed by a
// program that links the library statically and references nothing else of this unit.
void RegisterScriptLogEvent();
