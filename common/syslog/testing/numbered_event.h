// Test helper: events that carry their number, in the syslog form of the collector classes (facility 1,
// severity 6, header fields from "timestamp", "hostname" and "appname", other fields as structured data),
// so that a receiver can tell which events arrived and how often.
#pragma once

#include <boost/date_time/posix_time/posix_time.hpp>
#include <cstdlib>
#include <string>

#include "common/core/event.h"
#include "common/core/syslog_message.h"

namespace testing_util {

class NumberedEvent : public Event {
 public:
  // The one type id that no event class of this build takes.
  static constexpr EventTypeId kTypeId = 2;

  EventTypeId GetTypeId() const override { return kTypeId; }
  void ConvertToSyslogMsg(SyslogMessage& message) const override {
    FillSyslogMessage(message, kFieldAppname);
  }
  Ptr Clone() const override { return CloneAs<NumberedEvent>(); }

  static Ptr Create() { return Ptr(new NumberedEvent()); }
  // Enters the class into the registry, so that events stored by one queue can be read back by another.
  static void Register() {
    static const bool registered = (EventCreator::Register(kTypeId, &Create), true);
    (void)registered;
  }
};

constexpr const char* kNumberedHost = "web01";
constexpr const char* kNumberedApp = "norvane-test";
constexpr const char* kNumberedTime = "2024-03-05T07:08:09.000120Z";

// Text "event <n>", padded with "x" to text_size bytes when that is longer.
inline Event::Ptr MakeNumberedEvent(int n, std::size_t text_size = 0) {
  NumberedEvent::Register();
  Event::Ptr event = NumberedEvent::Create();
  std::string text = "event " + std::to_string(n);
  if (text.size() < text_size) text.resize(text_size, 'x');
  event->SetText(text);
  event->SetAttribute(kFieldTimestamp,
                      Event::Attribute(boost::posix_time::time_from_string("2024-03-05 07:08:09.000120")));
  event->SetAttribute(kFieldHostname, Event::Attribute(kNumberedHost));
  event->SetAttribute(kFieldAppname, Event::Attribute(kNumberedApp));
  event->SetAttribute("seq", Event::Attribute(std::to_string(n)));
  return event;
}

// An event whose syslog conversion throws: its "timestamp" is text that is no time.
inline Event::Ptr MakeUnconvertibleEvent(int n) {
  Event::Ptr event = MakeNumberedEvent(n);
  event->SetAttribute(kFieldTimestamp, Event::Attribute("not a time"));
  return event;
}

// The number of a message text made by MakeNumberedEvent (after any byte-order mark), -1 when none.
inline int NumberOf(const std::string& msg) {
  const std::size_t at = msg.find("event ");
  if (at == std::string::npos) return -1;
  return std::atoi(msg.c_str() + at + 6);
}

}  // namespace testing_util
