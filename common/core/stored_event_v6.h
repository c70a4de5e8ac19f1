// The event blob of store version 6 (type id, then name and value per field; the text is the field
// "text"), read only to convert old stores to the current blob.
#pragma once

#include <cstdint>
#include <istream>
#include <map>
#include <ostream>

#include "common/utils/text_conv.h"
#include "common/utils/value.h"

struct StoredEventV6 {
  // Reads a version-6 blob into this empty record. Throws SerializerError or Value::BadDeserializer.
  void Read(std::istream& in);
  // Writes the current blob: the "text" field becomes the text, the other fields keep their values with
  // position 0 and length 0. Throws Value::BadConversion when "text" holds a binary value.
  void WriteVersion7(std::ostream& out) const;
  // Writes the version-6 layout of the record.
  void Write(std::ostream& out) const;

  std::uint64_t type_id = 0;
  std::map<UTF8String, Value> fields;
};
