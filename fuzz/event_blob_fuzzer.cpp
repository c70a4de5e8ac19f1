// The stored event blob (current and version 6): any bytes read back into an event, which is then written,
// read again and converted the ways the transports convert it.
#include <rapidjson/document.h>

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "common/core/event.h"
#include "common/core/stored_event_v6.h"
#include "common/core/syslog_message.h"
#include "common/utils/serializer.h"
#include "common/utils/value.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  try {
    std::istringstream in(bytes);
    Event::Ptr event = Event::CreateFromSerialized(7, in);
    if (event) {
      std::ostringstream out;
      event->Serialize(out);
      std::istringstream again(out.str());
      Event::CreateFromSerialized(7, again);
      rapidjson::Document document;
      event->ConvertToJsonMsg(document);
      SyslogMessage message;
      event->ConvertToSyslogMsg(message);
    }
  } catch (const std::exception&) {
  }
  try {
    std::istringstream in(bytes);
    StoredEventV6 record;
    record.Read(in);
    std::ostringstream out;
    record.WriteVersion7(out);
    std::istringstream converted(out.str());
    Event::CreateFromSerialized(8, converted);
  } catch (const std::exception&) {
  }
  return 0;
}
