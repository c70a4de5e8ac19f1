// Value: the one typed value of the agent (event fields, filter constants and results, parser output).
// A tagged union of seven alternatives with strict conversions between them, a text form and a compact
// binary form (see serializer.h). A plain value type without locks; a value shared between threads is only
// read.
#pragma once

#include <rapidjson/fwd.h>

#include <boost/blank.hpp>
#include <boost/date_time/posix_time/ptime.hpp>
#include <boost/variant/get.hpp>
#include <boost/variant/variant.hpp>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include "common/utils/serializer.h"
#include "common/utils/text_conv.h"

class Value {
 public:
  // The alternatives, in the order of the union. The numbers are the type codes of the binary form.
  enum Type {
    kEmpty = 0,
    kDouble = 1,
    kInt64 = 2,
    kUInt64 = 3,
    kString = 4,
    kTime = 5,
    kBinary = 6,
  };

  typedef ByteVector Binary;
  typedef boost::variant<boost::blank, double, std::int64_t, std::uint64_t, UTF8String,
                         boost::posix_time::ptime, Binary>
      Variant;

  // Thrown by every refused conversion: "Can't convert <source> value to <target>".
  class BadConversion : public std::runtime_error {
   public:
    explicit BadConversion(const std::string& message) : std::runtime_error(message) {}
  };

  // Thrown by Deserialize for a type code that names no alternative.
  class BadDeserializer : public std::exception {};

  Value() = default;
  Value(double value) : data_(value) {}
  // Signed integer types give the int64 alternative, unsigned ones the uint64 alternative.
  template <typename T, typename std::enable_if<std::is_integral<T>::value && !std::is_same<T, bool>::value,
                                                int>::type = 0>
  Value(T value)
      : data_(typename std::conditional<std::is_signed<T>::value, std::int64_t, std::uint64_t>::type(value)) {
  }
  Value(bool) = delete;
  Value(const UTF8String& value) : data_(value) {}
  Value(UTF8String&& value) : data_(std::move(value)) {}
  Value(const char* value) : data_(UTF8String(value)) {}
  Value(const boost::posix_time::ptime& value) : data_(value) {}
  Value(const Binary& value) : data_(value) {}
  Value(Binary&& value) : data_(std::move(value)) {}

  // "empty", "double", "integer", "unsigned", "string", "time", "binary"; "invalid" for other numbers.
  static const char* TypeName(int type);

  Type GetType() const { return static_cast<Type>(data_.which()); }
  bool IsEmpty() const { return GetType() == kEmpty; }
  const Variant& GetVariant() const { return data_; }

  // The stored string; throws BadConversion "Value content is not a string" for other alternatives.
  const UTF8String& AsString() const;

  // Conversions. Strings convert to numbers by parsing them as boost::lexical_cast does, and a text that
  // does not parse throws boost::bad_lexical_cast; every other refused pair throws BadConversion.
  double ToDouble() const;
  std::int64_t ToInt64() const;
  std::uint64_t ToUInt64() const;
  boost::posix_time::ptime ToTime() const;
  Binary ToBinary() const;
  // The text form used for display and text comparison: doubles with 17 significant digits, times in ISO
  // extended form followed by "Z". Throws BadConversion for a binary value.
  UTF8String ToUTF8String() const;
  // Narrow text for syslog header fields: an ASCII string as it is; otherwise the text form, decoded as
  // UTF-8 with invalid sequences skipped, one byte (the low 8 bits) per code point. Throws BadConversion for
  // a binary value.
  std::string ToPrintableUtf8() const;

  // Same alternative and equal content; a NaN equals nothing.
  bool operator==(const Value& other) const;
  bool operator!=(const Value& other) const { return !(*this == other); }

  // Writes the compact binary form; throws SerializerError for a string or binary too long to encode.
  void Serialize(Serializer& serializer) const;
  // Reads one value; throws SerializerError for a malformed item and BadDeserializer for an unknown type.
  static Value Deserialize(Deserializer& deserializer);

 private:
  Variant data_;
};

// Converts one value of a parsed UTF-8 JSON document. Objects, arrays and unknown kinds throw
// std::runtime_error.
Value JsonToValue(const rapidjson::Value& json);
