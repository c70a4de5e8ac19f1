/*
 * Converts event records between the version-6 blob and the current layout. Read parses a type id,
 * a field count and then that many name and value pairs, checking each type tag first. Write emits
 * the same version-6 layout back. WriteVersion7 moves the kFieldText field ahead of the count as a
 * separate string and writes every other field followed by two zeros.
 */
#include "common/core/stored_event_v6.h"

#include "common/core/event.h"
#include "common/utils/serializer.h"

void StoredEventV6::Read(std::istream& in) {
  Deserializer reader(in);
  if (reader.ReadType() != Value::kUInt64) {
    throw SerializerError("Can't de-serialize EventTypeId, uint64_t type expected");
  }
  type_id = reader.ReadUInt64();
  if (reader.ReadType() != Value::kUInt64) {
    throw SerializerError("Can't de-serialize Event attributes count, uint64_t type expected");
  }
  const std::uint64_t count = reader.ReadUInt64();
  for (std::uint64_t i = 0; i < count; ++i) {
    if (reader.ReadType() != Value::kString) {
      throw SerializerError("Can't deserialize Event attribute name, UTF8String type expected");
    }
    UTF8String name = reader.ReadString();
    // A repeated name overwrites the earlier value, so the map can hold fewer fields than the
    // count says.
    fields[name] = Value::Deserialize(reader);
  }
}

void StoredEventV6::WriteVersion7(std::ostream& out) const {
  Serializer writer(out);
  auto text = fields.find(kFieldText);
  writer.WriteUInt64(type_id);
  // When there is no text field, an empty string is written so that the layout stays fixed.
  writer.WriteString(text == fields.end() ? UTF8String() : text->second.ToUTF8String());
  // The count leaves out the text field because the loop skips it. For example, 3 fields including
  // text gives a count of 2.
  writer.WriteUInt64(fields.size() - (text == fields.end() ? 0 : 1));
  for (const auto& field : fields) {
    if (field.first == kFieldText) continue;
    writer.WriteString(field.first);
    field.second.Serialize(writer);
    // Old blobs kept no positions: every field claims position 0 and length 0.
    writer.WriteUInt64(0);
    writer.WriteUInt64(0);
  }
}

void StoredEventV6::Write(std::ostream& out) const {
  Serializer writer(out);
  writer.WriteUInt64(type_id);
  writer.WriteUInt64(fields.size());
  for (const auto& field : fields) {
    writer.WriteString(field.first);
    field.second.Serialize(writer);
  }
}
