/*
 * Keeps an event's fields together with a running memory estimate, checks field names, writes and
 * reads the binary blob, and rebuilds events by type id. Every change to the fields goes through
 * SetAttribute, SetAttributes, RemoveAttribute or Deserialize, and each one adjusts size_ by the
 * footprint of the name and value it adds or removes, starting from kBaseSize. Serialize writes
 * the type id first. CreateFromSerialized reads that id, asks EventCreator for an object of that
 * class, and then lets the object's Deserialize read the rest.
 */
#include "common/core/event.h"

#include <array>

#include "common/utils/logger.h"
#include "common/utils/misc_util.h"

const char* const kFieldHostname = "hostname";
const char* const kFieldTimestamp = "timestamp";
const char* const kFieldText = "text";
const char* const kFieldAppname = "appname";

namespace {

// Both validators refuse these names by exact, case-sensitive comparison.
const char* const kReservedNames[] = {"event_type", "source", "hostname", "text"};

bool IsNameStart(unsigned char c) { return IsAsciiAlpha(c) || c == '_'; }
bool IsNameChar(unsigned char c) { return IsAsciiAlnum(c) || c == '_'; }

// The name shown in the message is its first kMaxFieldNameChars bytes, followed by "...".
std::string TooLongError(const UTF8String& name) {
  return "Field name '" + name.substr(0, Event::kMaxFieldNameChars) +
         "...' is too long. Max allowed length is " + ToDecimalString(Event::kMaxFieldNameChars) +
         " characters.";
}

// The error text is optional, so callers that only need the verdict pass null.
void SetError(std::string* error, const std::string& text) {
  if (error) *error = text;
}

// One UTF-8 sequence per character: the lead byte and its continuation bytes.
template <typename Fn>
void ForEachChar(const UTF8String& text, Fn fn) {
  // Groups each lead byte with the 10xxxxxx bytes after it. For example, "aé" (61 C3 A9) yields
  // "a" and then the two-byte piece C3 A9.
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t j = i + 1;
    while (j < text.size() && (static_cast<unsigned char>(text[j]) & 0xC0) == 0x80) ++j;
    fn(text.substr(i, j - i));
    i = j;
  }
}

// A function-local static exists before the first call, so registrations from other units' static
// initialisers find it whatever their order. Slots 1 to 5 are used and slot 0 stays empty.
std::array<EventCreator::Constructor, 6>& Registry() {
  static std::array<EventCreator::Constructor, 6> registry{};
  return registry;
}

Event::Ptr CreatePlainEvent() { return Event::Ptr(new Event()); }

// The comma expression registers the plain class during static initialisation; type 1 matches
// Event::GetTypeId.
const bool kPlainEventRegistered = (EventCreator::Register(1, &CreatePlainEvent), true);

// The text shown for a value in a dump: the first line of its text form, or a summary of a binary.
std::wstring DumpText(const Value& value) {
  if (value.GetType() == Value::kBinary) {
    return L"<binary, " + std::to_wstring(value.ToBinary().size()) + L" bytes>";
  }
  std::wstring text = Utf8ToWide(value.ToUTF8String());
  std::wstring::size_type lf = text.find(L'\n');
  if (lf != std::wstring::npos) text.erase(lf);
  return text;
}

}  // namespace

std::string ToDecimalString(std::uint64_t value) { return std::to_string(value); }

// Strings and binaries count their bytes and any other non-empty value counts as 8, so only text
// and binary content can exceed kMaxValueBytes.
std::size_t Event::ContentSize(const Value& value) {
  switch (value.GetType()) {
    case Value::kEmpty:
      return 0;
    case Value::kString:
      return value.AsString().size();
    case Value::kBinary:
      return boost::get<Value::Binary>(value.GetVariant()).size();
    default:
      return 8;
  }
}

// A memory estimate rather than the content size: a fixed 32 per value, plus the allocated
// capacity for heap-held strings and binaries.
std::uint64_t Event::Footprint(const Value& value) {
  switch (value.GetType()) {
    case Value::kString:
      return 32 + value.AsString().capacity();
    case Value::kBinary:
      return 32 + boost::get<Value::Binary>(value.GetVariant()).capacity();
    default:
      return 32;
  }
}

void Event::DumpFields(const std::wstring& title) const {
  // Returns before any wide strings are built when the debug level is below 2.
  if (Logger::GetLevel() < 2) return;
  LOG_DEBG2(title);
  for (const auto& field : fields_) {
    LOG_DEBG2(Utf8ToWide(field.first) << L" : " << DumpText(field.second.content));
  }
}

void Event::Dump(const std::wstring& title) const { DumpFields(title); }

void Event::DumpTitleAndId(const std::wstring& title) const {
  if (Logger::GetLevel() < 2) return;
  LOG_DEBG2(title << L" EventId=" << id_);
}

Event::Ptr Event::Clone() const { return CloneAs<Event>(); }

Event::Attribute Event::GetAttribute(const UTF8String& name) const {
  auto it = fields_.find(name);
  return it == fields_.end() ? Attribute() : it->second;
}

// An oversized value is refused before size_ changes. On a replacement, the new footprint is added
// and the old one subtracted. For example, a 15-capacity string replaced by a 30-capacity one adds
// 62 and removes 47, a net change of +15. The name is counted only when it is inserted.
void Event::SetAttribute(const UTF8String& name, Attribute attribute) {
  const std::size_t content = ContentSize(attribute.content);
  if (content > kMaxValueBytes) {
    LOG_WARNG(L"Attribute: " << Utf8ToWide(name) << L" size to big: " << content << L". Ignoring.");
    return;
  }
  size_ += Footprint(attribute.content);
  auto it = fields_.find(name);
  if (it == fields_.end()) {
    auto inserted = fields_.emplace(name, std::move(attribute)).first;
    size_ += NameFootprint(inserted->first);
  } else {
    size_ -= Footprint(it->second.content);
    it->second = std::move(attribute);
  }
}

void Event::SetAttributes(AttributeMap&& fields) {
  // Clearing before the swap leaves the caller's map empty afterwards.
  fields_.clear();
  fields_.swap(fields);
  // The estimate is rebuilt from scratch, so the previous fields leave no trace in it.
  size_ = kBaseSize;
  for (auto it = fields_.begin(); it != fields_.end();) {
    const UTF8String& name = it->first;
    const std::size_t content = ContentSize(it->second.content);
    // A name's byte count is never smaller than its character count, so only names over 64 bytes
    // need counting. For example, 40 two-byte characters (80 bytes, 40 characters) are kept.
    if (name.size() > kMaxFieldNameChars && Utf8Length(name) > kMaxFieldNameChars) {
      LOG_WARNG_RL(L"Field name size is too big: " << Utf8Length(name) << L" chars. Ignoring the field.");
      it = fields_.erase(it);
    } else if (content > kMaxValueBytes) {
      LOG_WARNG_RL(L"Field '" << Utf8ToWide(name) << L"' value size is too big: " << content
                              << L" bytes. Ignoring the field.");
      it = fields_.erase(it);
    } else {
      size_ += NameFootprint(name) + Footprint(it->second.content);
      ++it;
    }
  }
}

void Event::RemoveAttribute(const UTF8String& name) {
  auto it = fields_.find(name);
  if (it == fields_.end()) return;
  size_ -= NameFootprint(it->first) + Footprint(it->second.content);
  fields_.erase(it);
}

bool Event::IsReservedName(const UTF8String& name) {
  for (const char* reserved : kReservedNames) {
    if (name == reserved) return true;
  }
  return false;
}

// The checks run in order: empty, length in characters, first character, every byte, reserved
// name. Because every byte must be an ASCII letter, digit or underscore, any non-ASCII name fails.
bool Event::ValidateTagName(const UTF8String& name, std::string* error) {
  if (name.empty()) {
    SetError(error, "Tag name cannot be empty");
    return false;
  }
  if (Utf8Length(name) > kMaxFieldNameChars) {
    SetError(error, TooLongError(name));
    return false;
  }
  if (!IsNameStart(static_cast<unsigned char>(name[0]))) {
    SetError(
        error,
        "'" + name +
            "' is not a valid field name. Field name should begin with a letter or underscore character.");
    return false;
  }
  for (unsigned char c : name) {
    if (!IsNameChar(c)) {
      SetError(
          error,
          "'" + name +
              "' is not a valid field name. Field name can contain letters, decimal digits or underscore "
              "character only.");
      return false;
    }
  }
  if (IsReservedName(name)) {
    SetError(error, "'" + name + "' is not allowed to use as field name.");
    return false;
  }
  return true;
}

// Each character that is multi-byte or not a name character becomes a single "_". A leading "_" is
// added when the first character cannot start a name. The length is checked after repair. For
// example, "9é-x" becomes "9__x" and then "_9__x". `name` is changed only once the length passes,
// so a reserved name is returned already lowered.
bool Event::ValidateFieldName(UTF8String& name, std::string* error) {
  if (name.empty()) {
    SetError(error, "Field name cannot be empty");
    return false;
  }
  UTF8String repaired;
  repaired.reserve(name.size() + 1);
  ForEachChar(name, [&repaired](const std::string& ch) {
    repaired += (ch.size() == 1 && IsNameChar(static_cast<unsigned char>(ch[0]))) ? ch[0] : '_';
  });
  // repaired has at least one character here, because a non-empty name yields at least one piece.
  if (!IsNameStart(static_cast<unsigned char>(repaired[0]))) repaired.insert(repaired.begin(), '_');
  if (repaired.size() > kMaxFieldNameChars) {
    SetError(error, TooLongError(name));
    return false;
  }
  name = ToLowerUtf8(repaired);
  // The reserved check comes after lowering, so "HostName" is refused as "hostname".
  if (IsReservedName(name)) {
    SetError(error, "'" + name + "' is not allowed to use as field name.");
    return false;
  }
  return true;
}

void Event::Serialize(std::ostream& out) const {
  Serializer writer(out);
  // The type id comes first so that CreateFromSerialized can choose the class before reading
  // anything else.
  writer.WriteUInt64(GetTypeId());
  writer.WriteString(text_);
  writer.WriteUInt64(fields_.size());
  for (const auto& field : fields_) {
    writer.WriteString(field.first);
    field.second.content.Serialize(writer);
    writer.WriteUInt64(field.second.startPosition);
    writer.WriteUInt64(field.second.length);
  }
}

// Every item is preceded by a type tag, which is checked before the item is read.
void Event::Deserialize(Deserializer& in) {
  if (in.ReadType() != Value::kString) {
    throw SerializerError("Can't deserialize Event message text, UTF8String type expected");
  }
  text_ = in.ReadString();
  if (in.ReadType() != Value::kUInt64) {
    throw SerializerError("Can't deserialize Event attributes count, uint64_t type expected");
  }
  const std::uint64_t count = in.ReadUInt64();
  for (std::uint64_t i = 0; i < count; ++i) {
    if (in.ReadType() != Value::kString) {
      throw SerializerError("Can't deserialize Event attribute name, UTF8String type expected");
    }
    UTF8String name = in.ReadString();
    Attribute attribute(Value::Deserialize(in));
    std::uint64_t numbers[2];
    for (std::uint64_t& number : numbers) {
      if (in.ReadType() != Value::kUInt64)
        throw SerializerError("Binary deserialize error: uint64_t type expected");
      number = in.ReadUInt64();
    }
    // Positions are stored as uint64 but kept in 16 bits, so only the low 16 bits survive.
    attribute.startPosition = static_cast<std::uint16_t>(numbers[0]);
    attribute.length = static_cast<std::uint16_t>(numbers[1]);
    // When a blob repeats a name, the later entry replaces the earlier one and the earlier entry's
    // footprint is taken off first, so size_ still matches the fields.
    auto it = fields_.find(name);
    if (it != fields_.end()) {
      size_ -= NameFootprint(it->first) + Footprint(it->second.content);
      fields_.erase(it);
    }
    auto inserted = fields_.emplace(std::move(name), std::move(attribute)).first;
    size_ += NameFootprint(inserted->first) + Footprint(inserted->second.content);
  }
}

// The blob holds no id; the caller's id is set before the fields are read.
Event::Ptr Event::CreateFromSerialized(EventId id, std::istream& in) {
  Deserializer reader(in);
  if (reader.ReadType() != Value::kUInt64) {
    throw SerializerError("Can't deserialize EventTypeId, uint64_t type expected");
  }
  Ptr event = EventCreator::Create(static_cast<EventTypeId>(reader.ReadUInt64()));
  event->SetId(id);
  event->Deserialize(reader);
  return event;
}

void EventCreator::Register(EventTypeId type, Constructor constructor) {
  // Only ids 1 to 5 fit the six-slot registry. Duplicates are refused before null constructors, so
  // re-registering with null still reports a duplicate.
  if (type < 1 || type > 5) throw EventCreatorError("Invalid event type: " + ToDecimalString(type));
  if (Registry()[type]) {
    throw EventCreatorError("Duplicate Event constructor registration for type: " + ToDecimalString(type));
  }
  if (!constructor) throw EventCreatorError("Event constructor can not be null");
  Registry()[type] = constructor;
}

// Throws rather than returning null, so the caller always gets an event of the requested type.
Event::Ptr EventCreator::Create(EventTypeId type) {
  if (type < 1 || type > 5)
    throw EventCreatorError("Can't create Event, invalid type: " + ToDecimalString(type));
  Constructor constructor = Registry()[type];
  if (!constructor)
    throw EventCreatorError("Can't find Event constructor for type: " + ToDecimalString(type));
  return constructor();
}
