// One collected log entry: the message text and its named, typed fields. Built by one collector thread;
// read-only once handed to the queue, then read concurrently by the queue, the store and a transport.
// Always held through Event::Ptr, created from the concrete class.
#pragma once

#include <rapidjson/fwd.h>

#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <istream>
#include <map>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/utils/serializer.h"
#include "common/utils/text_conv.h"
#include "common/utils/value.h"

struct SyslogMessage;

typedef std::uint64_t EventId;
typedef std::uint32_t EventTypeId;

class Event {
 public:
  typedef boost::shared_ptr<Event> Ptr;
  typedef std::vector<Ptr> List;

  static constexpr std::uint16_t kNoPosition = 0xffff;
  static constexpr std::size_t kMaxFieldNameChars = 64;
  static constexpr std::size_t kMaxValueBytes = 65536;
  static constexpr std::uint64_t kBaseSize = 80;

  struct Attribute {
    Attribute() = default;
    Attribute(Value content, std::uint16_t start = kNoPosition, std::uint16_t length = 0)
        : content(std::move(content)), startPosition(start), length(length) {}

    Value content;
    std::uint16_t startPosition = kNoPosition;
    std::uint16_t length = 0;
  };
  typedef std::map<UTF8String, Attribute> AttributeMap;

  Event() = default;
  virtual ~Event() = default;

  // Logs the fields at level 0 when the debug level is 2; never throws for a value without a text form.
  virtual void Dump(const std::wstring& title) const;
  virtual EventTypeId GetTypeId() const { return 1; }
  // Fills the record for the syslog transports; the plain event leaves it as the caller prepared it.
  virtual void ConvertToSyslogMsg(SyslogMessage& message) const;
  // Makes `document` an object holding "id", "fields", "text" and, when the event has one, "timestamp".
  // Never throws for the content of a field: a binary field is sent as hexadecimal text and a position
  // beyond the text is capped at its end.
  virtual void ConvertToJsonMsg(rapidjson::Document& document) const;
  // Writes the stored blob: type id, text, field count, then name, value, position and length per field.
  virtual void Serialize(std::ostream& out) const;
  // A deep copy of the same class with id 0.
  virtual Ptr Clone() const;
  // Reads everything after the type id into this fresh event. Throws SerializerError,
  // Value::BadDeserializer.
  virtual void Deserialize(Deserializer& in);

  // Reads a stored blob and rebuilds the event in its own class with the given id. Throws SerializerError,
  // Value::BadDeserializer or EventCreatorError for a malformed blob.
  static Ptr CreateFromSerialized(EventId id, std::istream& in);

  const UTF8String& GetText() const { return text_; }
  void SetText(UTF8String text) { text_ = std::move(text); }
  const AttributeMap& GetAttributes() const { return fields_; }
  EventId GetId() const { return id_; }
  void SetId(EventId id) { id_ = id; }
  std::uint64_t GetSizeEstimate() const { return size_; }

  // A copy of the named field, or a default attribute when it is absent.
  Attribute GetAttribute(const UTF8String& name) const;
  // Adds or replaces a field; a value over kMaxValueBytes is refused with a warning.
  void SetAttribute(const UTF8String& name, Attribute attribute);
  // Replaces every field with those of `fields` (left empty), dropping overlong names and oversized values.
  void SetAttributes(AttributeMap&& fields);
  void RemoveAttribute(const UTF8String& name);

  // Checks a tag or configured field name without changing it.
  static bool ValidateTagName(const UTF8String& name, std::string* error = nullptr);
  // Repairs a field name taken from log data (invalid characters to "_", lower case) and checks it.
  static bool ValidateFieldName(UTF8String& name, std::string* error = nullptr);
  static bool IsReservedName(const UTF8String& name);

  // Bytes of content that count against kMaxValueBytes.
  static std::size_t ContentSize(const Value& value);

 protected:
  Event(const Event& other) = default;
  Event& operator=(const Event&) = delete;

  // Copies text, fields and size into a new object of the caller's class.
  template <typename T>
  Ptr CloneAs() const {
    Ptr copy(new T(static_cast<const T&>(*this)));
    copy->id_ = 0;
    return copy;
  }
  // Logs title and fields; the subclasses' dumps share it.
  void DumpFields(const std::wstring& title) const;
  // Logs the title and the event id at level 0 (the collector classes' dumps).
  void DumpTitleAndId(const std::wstring& title) const;

  // Takes one field of a collector class into the syslog record; true when the field was its own.
  typedef bool (*SyslogFieldFn)(const UTF8String& name, const Value& value, SyslogMessage& message);
  // The syslog record of the collector classes: facility 1, severity 6, the text, the timestamp, host name
  // and the app-name field, "+rawsyslog" as the raw flag; the class's own fields first through `own`;
  // other internal fields are left out and the rest become structured-data pairs.
  void FillSyslogMessage(SyslogMessage& message, const char* app_name_field,
                         SyslogFieldFn own = nullptr) const;

 private:
  static std::uint64_t Footprint(const Value& value);
  static std::uint64_t NameFootprint(const UTF8String& name) { return name.capacity() + 8; }

  UTF8String text_;
  AttributeMap fields_;
  EventId id_ = 0;
  std::uint64_t size_ = kBaseSize;
};

// Field names shared by the collectors, the assembler and the forms of an event.
extern const char* const kFieldHostname;
extern const char* const kFieldTimestamp;
extern const char* const kFieldText;
extern const char* const kFieldAppname;

class EventCreatorError : public std::runtime_error {
 public:
  explicit EventCreatorError(const std::string& message) : std::runtime_error(message) {}
};

// The registry of event classes by type id, filled from the static initialisation of each class's unit
// and only read afterwards.
class EventCreator {
 public:
  typedef Event::Ptr (*Constructor)();

  static void Register(EventTypeId type, Constructor constructor);
  static Event::Ptr Create(EventTypeId type);
};

// Decimal text of a number, for the messages of the name checks.
std::string ToDecimalString(std::uint64_t value);
