/*
 * Implements the behaviour of the Value union: strict conversions between alternatives, text
 * forms, equality, the binary round trip and the mapping from parsed JSON. Each method switches on
 * GetType(), whose index follows the order of the variant's alternatives, and reads the matching
 * alternative with boost::get. All refused conversions go through Refuse, so their messages share
 * one form. Serialize and Deserialize cover the same seven alternatives with matching Write and
 * Read calls.
 */
#include "common/utils/value.h"

#include <rapidjson/document.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/lexical_cast.hpp>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace pt = boost::posix_time;

namespace {

// Names of the alternatives in conversion messages, by Value::Type.
const char* const kConversionNames[] = {"empty", "double", "int64", "uint64", "string", "time", "binary"};

// Never returns, so switch defaults that call it need no return after it. GetType comes from the
// variant's which(), so the source index always falls within the seven names.
[[noreturn]] void Refuse(Value::Type source, const char* target) {
  throw Value::BadConversion(std::string("Can't convert ") + kConversionNames[source] + " value to " +
                             target);
}

// NaN and the infinities are spelled here instead of by snprintf, so they print the same
// everywhere. 17 significant digits keep distinct doubles distinct in text, e.g. 0.1 prints as
// "0.10000000000000001". The 32-byte buffer holds the longest %.17g output.
UTF8String DoubleToText(double value) {
  if (std::isnan(value)) return std::signbit(value) ? "-nan" : "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buffer[32];
  const int length = std::snprintf(buffer, sizeof buffer, "%.*g", 17, value);
  return UTF8String(buffer, static_cast<std::size_t>(length));
}

bool IsAscii(const UTF8String& text) {
  for (unsigned char c : text) {
    if (c >= 0x80) return false;
  }
  return true;
}

}  // namespace

// These names differ from the conversion-message names for the integer kinds ("integer" vs
// "int64"). Any number outside 0..6, negatives included, gives "invalid".
const char* Value::TypeName(int type) {
  static const char* const kNames[] = {"empty", "double", "integer", "unsigned", "string", "time", "binary"};
  if (type < kEmpty || type > kBinary) return "invalid";
  return kNames[type];
}

const UTF8String& Value::AsString() const {
  if (const UTF8String* text = boost::get<UTF8String>(&data_)) return *text;
  throw BadConversion("Value content is not a string");
}

double Value::ToDouble() const {
  switch (GetType()) {
    case kDouble:
      return boost::get<double>(data_);
    // Integers beyond 2^53 may round, e.g. 2^53+1 becomes 2^53.
    case kInt64:
      return static_cast<double>(boost::get<std::int64_t>(data_));
    case kUInt64:
      return static_cast<double>(boost::get<std::uint64_t>(data_));
    case kString:
      return boost::lexical_cast<double>(boost::get<UTF8String>(data_));
    default:
      Refuse(GetType(), "double");
  }
}

// Only int64 and string values convert. A double or uint64 throws, e.g. Value(2.0).ToInt64() fails
// with "Can't convert double value to int64".
std::int64_t Value::ToInt64() const {
  switch (GetType()) {
    case kInt64:
      return boost::get<std::int64_t>(data_);
    case kString:
      return boost::lexical_cast<std::int64_t>(boost::get<UTF8String>(data_));
    default:
      Refuse(GetType(), "int64");
  }
}

// A signed value is refused rather than wrapped, e.g. Value(-1).ToUInt64() throws BadConversion.
std::uint64_t Value::ToUInt64() const {
  switch (GetType()) {
    case kUInt64:
      return boost::get<std::uint64_t>(data_);
    case kString:
      return boost::lexical_cast<std::uint64_t>(boost::get<UTF8String>(data_));
    default:
      Refuse(GetType(), "uint64");
  }
}

pt::ptime Value::ToTime() const {
  if (const pt::ptime* time = boost::get<pt::ptime>(&data_)) return *time;
  Refuse(GetType(), "time");
}

Value::Binary Value::ToBinary() const {
  if (const Binary* bytes = boost::get<Binary>(&data_)) return *bytes;
  Refuse(GetType(), "binary");
}

UTF8String Value::ToUTF8String() const {
  // A binary value reaches the default case and throws.
  switch (GetType()) {
    case kEmpty:
      return UTF8String();
    case kDouble:
      return DoubleToText(boost::get<double>(data_));
    case kInt64:
      return std::to_string(boost::get<std::int64_t>(data_));
    case kUInt64:
      return std::to_string(boost::get<std::uint64_t>(data_));
    case kString:
      return boost::get<UTF8String>(data_);
    case kTime:
      return pt::to_iso_extended_string(boost::get<pt::ptime>(data_)) + "Z";
    default:
      Refuse(GetType(), "UTF8String");
  }
}

std::string Value::ToPrintableUtf8() const {
  // A string made only of ASCII bytes is returned unchanged, with no decoding step.
  const UTF8String* text = boost::get<UTF8String>(&data_);
  if (text != nullptr && IsAscii(*text)) return *text;
  const std::wstring decoded = Utf8ToWide(text != nullptr ? *text : ToUTF8String());
  std::string result;
  result.reserve(decoded.size());
  // Only the low byte of each code point is kept, e.g. U+00E9 gives 0xE9 and U+20AC gives 0xAC.
  for (wchar_t c : decoded) result += static_cast<char>(static_cast<std::uint32_t>(c) & 0xFF);
  return result;
}

bool Value::operator==(const Value& other) const {
  // The alternatives must match first, so Value(1) and Value(1u) compare unequal even though they
  // are numerically equal.
  if (GetType() != other.GetType()) return false;
  switch (GetType()) {
    case kEmpty:
      return true;
    case kDouble:
      return boost::get<double>(data_) == boost::get<double>(other.data_);
    case kInt64:
      return boost::get<std::int64_t>(data_) == boost::get<std::int64_t>(other.data_);
    case kUInt64:
      return boost::get<std::uint64_t>(data_) == boost::get<std::uint64_t>(other.data_);
    case kString:
      return boost::get<UTF8String>(data_) == boost::get<UTF8String>(other.data_);
    case kTime:
      return TimeToTicks(boost::get<pt::ptime>(data_)) == TimeToTicks(boost::get<pt::ptime>(other.data_));
    case kBinary:
      return boost::get<Binary>(data_) == boost::get<Binary>(other.data_);
  }
  return false;
}

void Value::Serialize(Serializer& serializer) const {
  switch (GetType()) {
    case kEmpty:
      serializer.WriteEmpty();
      break;
    case kDouble:
      serializer.WriteDouble(boost::get<double>(data_));
      break;
    case kInt64:
      serializer.WriteInt64(boost::get<std::int64_t>(data_));
      break;
    case kUInt64:
      serializer.WriteUInt64(boost::get<std::uint64_t>(data_));
      break;
    case kString:
      serializer.WriteString(boost::get<UTF8String>(data_));
      break;
    case kTime:
      serializer.WriteTime(boost::get<pt::ptime>(data_));
      break;
    case kBinary:
      serializer.WriteBinary(boost::get<Binary>(data_));
      break;
  }
}

Value Value::Deserialize(Deserializer& deserializer) {
  // The type code is read first, and it decides which payload read follows. Codes outside the
  // seven alternatives throw BadDeserializer.
  switch (deserializer.ReadType()) {
    case kEmpty:
      return Value();
    case kDouble:
      return Value(deserializer.ReadDouble());
    case kInt64:
      return Value(deserializer.ReadInt64());
    case kUInt64:
      return Value(deserializer.ReadUInt64());
    case kString:
      return Value(deserializer.ReadString());
    case kTime:
      return Value(deserializer.ReadTime());
    case kBinary:
      return Value(deserializer.ReadBinary());
    default:
      throw BadDeserializer();
  }
}

Value JsonToValue(const rapidjson::Value& json) {
  switch (json.GetType()) {
    case rapidjson::kNullType:
      return Value();
    // Booleans become the int64 values 0 and 1.
    case rapidjson::kFalseType:
      return Value(std::int64_t{0});
    case rapidjson::kTrueType:
      return Value(std::int64_t{1});
    case rapidjson::kStringType:
      return Value(UTF8String(json.GetString()));
    case rapidjson::kNumberType:
      // Numbers rapidjson parsed as double stay double. The uint64 test comes before int64, so any
      // non-negative integer such as 5 becomes uint64, and only negative ones such as -5 become
      // int64.
      if (json.IsDouble()) return Value(json.GetDouble());
      if (json.IsUint64()) return Value(json.GetUint64());
      return Value(json.GetInt64());
    case rapidjson::kObjectType:
      throw std::runtime_error("Object Type is not supported");
    case rapidjson::kArrayType:
      throw std::runtime_error("Array Type is not supported");
  }
  throw std::runtime_error("Unknown JSON type");
}
