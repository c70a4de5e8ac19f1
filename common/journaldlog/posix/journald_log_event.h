// The event of one systemd journal entry. Adds no data to Event; it has its own type id, syslog form (the
// journal's priority, facility, identifier, process id and message id in their header places), debug
// trace and copy. Filled by one collector thread, read-only afterwards.
#pragma once

#include "common/core/event.h"

// Field names that the journal reader gives and the syslog form reads.
extern const char* const kFieldPriSeverity;
extern const char* const kFieldPriFacility;
extern const char* const kFieldSyslogIdentifier;
extern const char* const kFieldPid;
extern const char* const kFieldMessageId;

class JournaldLogEvent : public Event {
 public:
  static constexpr EventTypeId kTypeId = 5;

  JournaldLogEvent() = default;

  // Logs the title and the event id at level 0 while the debug level is 2; never throws.
  void Dump(const std::wstring& title) const override;
  EventTypeId GetTypeId() const override { return kTypeId; }
  // Facility 1, severity 6 and the text as message, then the fields in name order: "pri_severity" and
  // "pri_facility" (unsigned, not clamped), "timestamp", "hostname", "syslog_identifier" (app-name), "_pid"
  // (procid), "message_id" (msgid), "+rawsyslog" (raw flag); other internal fields are skipped and the rest
  // become structured-data pairs. Throws Value::BadConversion or boost::bad_lexical_cast for a value that
  // does not convert; the message is then incomplete.
  void ConvertToSyslogMsg(SyslogMessage& message) const override;
  Ptr Clone() const override { return CloneAs<JournaldLogEvent>(); }

  static Ptr Create() { return Ptr(new JournaldLogEvent()); }
};

// Enters JournaldLogEvent into the event type registry; any number of calls register it once. Needed by a
// program that links the library statically and references nothing else of this unit.
void RegisterJournaldLogEvent();
