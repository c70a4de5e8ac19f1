// The event of one entry read from a log file. Adds no data to Event; it has its own type id, syslog form,
// debug trace and copy. Filled by one collector thread, read-only afterwards.
#pragma once

#include "common/core/event.h"

// The field that names the file an entry was read from.
extern const char* const kFieldFilePath;

class FLogEvent : public Event {
 public:
  static constexpr EventTypeId kTypeId = 3;

  FLogEvent() = default;

  // Logs the title and the event id at level 0 while the debug level is 2; never throws.
  void Dump(const std::wstring& title) const override;
  EventTypeId GetTypeId() const override { return kTypeId; }
  // Facility 1, severity 6, the text as message; "timestamp", "hostname" and "appname" fill the header,
  // "+rawsyslog" the raw flag, other internal fields are skipped and every other field becomes a
  // structured-data pair in name order. Throws Value::BadConversion for a "timestamp" that is not a time or a
  // binary value; the message is then incomplete.
  void ConvertToSyslogMsg(SyslogMessage& message) const override;
  Ptr Clone() const override { return CloneAs<FLogEvent>(); }

  static Ptr Create() { return Ptr(new FLogEvent()); }
};

// Enters FLogEvent into the event type registry; any number of calls register it once. The unit also
// registers it during static initialisation, but a program that links the library statically and
// references nothing else of the unit must call this before reading stored events.
void RegisterFLogEvent();
