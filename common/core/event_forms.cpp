/*
 * Turns an event into the forms its transports send. ConvertToJsonMsg builds one object with "id",
 * a "fields" array, "text" and an optional top-level "timestamp". In it, fields named with "+" are
 * dropped, a value is omitted when the text already holds it at its position, and positions are
 * counted in characters of the text actually sent. FillSyslogMessage maps fields onto a syslog
 * record for the collector classes. ConvertToJSON and its two helpers turn a single Value into
 * JSON for other callers.
 */
#include "common/core/event_forms.h"

#include <algorithm>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/utility/string_ref.hpp>
#include <cmath>
#include <cstring>
#include <vector>

#include "common/core/event.h"
#include "common/core/syslog_message.h"
#include "common/utils/logger.h"
#include "common/utils/misc_util.h"
#include "common/utils/text_conv.h"

namespace pt = boost::posix_time;

namespace {

// Built once and shared by every time conversion.
const pt::ptime& Epoch() {
  static const pt::ptime epoch(boost::gregorian::date(1970, 1, 1));
  return epoch;
}

// Binary content has no text form; the field is sent with its bytes as lower-case hexadecimal digits.
UTF8String HexText(const Value::Binary& bytes) {
  // For example, bytes 0A FF give "0aff".
  static const char kDigits[] = "0123456789abcdef";
  UTF8String text;
  text.reserve(bytes.size() * 2);
  for (auto byte : bytes) {
    const auto b = static_cast<unsigned char>(byte);
    text += kDigits[b >> 4];
    text += kDigits[b & 15];
  }
  return text;
}

// True when the value's text form can be read from the event text at the field's position, so the
// server takes it from there. A position at or beyond the end of the text never matches.
bool TextHoldsValue(const UTF8String& text, const Event::Attribute& field, const UTF8String& form) {
  // For example, with text "code=42", start 5, length 2 and form "42", this returns true and the
  // JSON leaves out "content". A length running past the end is cut to the text, so start 5 with
  // length 5 still matches "42".
  if (field.length == 0 || field.startPosition == Event::kNoPosition) return false;
  if (field.startPosition > text.size()) return false;
  const std::size_t count = std::min<std::size_t>(field.length, text.size() - field.startPosition);
  return count == form.size() && text.compare(field.startPosition, count, form) == 0;
}

// A JSON string of the text; ill-formed UTF-8 becomes U+FFFD.
rapidjson::Value JsonString(const UTF8String& text, rapidjson::Document::AllocatorType& allocator) {
  // rapidjson copies the bytes through the allocator, so the local repaired copy may go away
  // afterwards.
  UTF8String repaired;
  const UTF8String& valid = AsValidUtf8(text, repaired);
  return rapidjson::Value(valid.data(), static_cast<rapidjson::SizeType>(valid.size()), allocator);
}

// The event text as sent, and the character index there of a byte offset of the text: the text itself when
// it is well-formed UTF-8, else its repaired form, each character of which stands where its bytes began.
class SentText {
 public:
  // text_ views either the caller's text or repaired_. Copying is deleted because a copy's view
  // would still point into the original's repaired_.
  explicit SentText(const UTF8String& text) : text_(text), counter_(text) {
    if (IsValidUtf8(text)) return;
    repaired_ = ToValidUtf8(text.data(), text.size(), &starts_);
    text_ = repaired_;
    is_repaired_ = true;
  }
  SentText(const SentText&) = delete;
  SentText& operator=(const SentText&) = delete;

  boost::string_ref text() const { return text_; }
  // The number of characters that begin before `offset`.
  std::uint64_t ToCharIndex(std::uint64_t offset) {
    if (!is_repaired_) return counter_.ToCharIndex(offset);
    // lower_bound counts the characters whose first byte lies before the offset. For example,
    // starts {0,1,3} and offset 3 give 2.
    return static_cast<std::uint64_t>(std::lower_bound(starts_.begin(), starts_.end(), offset) -
                                      starts_.begin());
  }

 private:
  boost::string_ref text_;
  Utf8PositionCounter counter_;
  bool is_repaired_ = false;
  UTF8String repaired_;
  std::vector<std::size_t> starts_;
};

}  // namespace

// JSON has no NaN or infinity, so non-finite doubles become null.
void ConvertToJSON(rapidjson::Document& document, const Value& value, rapidjson::Value& out) {
  const Value::Variant& v = value.GetVariant();
  switch (value.GetType()) {
    case Value::kDouble: {
      const double number = boost::get<double>(v);
      if (std::isfinite(number)) {
        out.SetDouble(number);
      } else {
        out.SetNull();
      }
      return;
    }
    case Value::kInt64:
      out.SetInt64(boost::get<std::int64_t>(v));
      return;
    case Value::kUInt64:
      out.SetUint64(boost::get<std::uint64_t>(v));
      return;
    case Value::kString: {
      out = JsonString(value.AsString(), document.GetAllocator());
      return;
    }
    case Value::kTime: {
      const pt::ptime& time = boost::get<pt::ptime>(v);
      if (time.is_special()) {
        out.SetNull();
      } else {
        // Milliseconds since 1970, truncated by integer division. For example, 00:00:01.5 on that
        // day gives 1500. Special times become null.
        out.SetInt64((time - Epoch()).total_microseconds() / 1000);
      }
      return;
    }
    // Each byte becomes a signed number, so FF is sent as -1. This differs from the hexadecimal
    // text that ConvertToJsonMsg uses.
    case Value::kBinary: {
      out.SetArray();
      for (auto byte : boost::get<Value::Binary>(v)) {
        out.PushBack(static_cast<int>(static_cast<signed char>(byte)), document.GetAllocator());
      }
      return;
    }
    default:
      LOG_ERROR_RL(L"ConvertToJSON: Attribute Value seems to be of unknown type or is EMPTY");
      out.SetNull();
      return;
  }
}

void AddJsonMember(rapidjson::Document& document, rapidjson::Value& target, const char* name,
                   const Value& value) {
  rapidjson::Value json;
  ConvertToJSON(document, value, json);
  // StringRef stores the pointer without copying, so `name` must live as long as the document.
  target.AddMember(rapidjson::StringRef(name), json, document.GetAllocator());
}

// The value is wrapped in a one-element array, which becomes a member when the target is an object
// and is appended to the target otherwise.
void AppendJsonValue(rapidjson::Document& document, rapidjson::Value& target, const char* name,
                     const Value& value) {
  rapidjson::Value json;
  ConvertToJSON(document, value, json);
  rapidjson::Value array(rapidjson::kArrayType);
  array.PushBack(json, document.GetAllocator());
  if (target.IsObject()) {
    target.AddMember(rapidjson::StringRef(name), array, document.GetAllocator());
  } else {
    target.PushBack(array, document.GetAllocator());
  }
}

// The plain class adds nothing, so the record stays as the caller prepared it.
void Event::ConvertToSyslogMsg(SyslogMessage&) const {}

namespace {

// The text of a structured-data pair: the value's text form, or for a field without a value of its own the
// stretch of the event text it stands for (empty when it has no length or runs past the text).
std::string SyslogParameterText(const Event::Attribute& field, const UTF8String& text) {
  // For example, with text "user=bob", start 5 and length 3 give "bob", while start 6 gives 9 > 8
  // and an empty string.
  if (!field.content.IsEmpty()) return field.content.ToUTF8String();
  if (field.length == 0 || field.startPosition == Event::kNoPosition) return std::string();
  if (static_cast<std::size_t>(field.startPosition) + field.length > text.size()) return std::string();
  return text.substr(field.startPosition, field.length);
}

}  // namespace

void Event::FillSyslogMessage(SyslogMessage& message, const char* app_name_field, SyslogFieldFn own) const {
  message.facility = 1;
  message.severity = 6;
  message.message = text_;
  for (const auto& entry : fields_) {
    const UTF8String& name = entry.first;
    const Value& value = entry.second.content;
    // The class's own handler runs first, so it can claim any name, including the timestamp or
    // host name.
    if (own && own(name, value, message)) continue;
    if (name == kFieldTimestamp) {
      message.timestamp = value.ToTime();
    } else if (name == kFieldHostname) {
      message.hostname = value.ToPrintableUtf8();
    } else if (name == app_name_field) {
      message.app_name = value.ToPrintableUtf8();
    } else if (!name.empty() && name[0] == '+') {
      // Of the internal "+" fields, only "+rawsyslog" is read, and it sets the raw flag only for
      // an int64 value of 1.
      if (name == "+rawsyslog") message.raw = value == Value(std::int64_t(1));
    } else {
      message.structured_data.emplace_back(name, SyslogParameterText(entry.second, text_));
    }
  }
}

// String content is always sent. Numbers and other text forms are sent only when the text does not
// already hold them. Empty values send positions alone.
void Event::ConvertToJsonMsg(rapidjson::Document& document) const {
  rapidjson::Document::AllocatorType& allocator = document.GetAllocator();
  rapidjson::Value fields(rapidjson::kArrayType);
  const Attribute* timestamp = nullptr;

  SentText positions(text_);
  for (const auto& entry : fields_) {
    const UTF8String& name = entry.first;
    const Attribute& field = entry.second;
    if (name == kFieldTimestamp) {
      timestamp = &field;
      continue;
    }
    if (!name.empty() && name[0] == '+') continue;

    rapidjson::Value object(rapidjson::kObjectType);
    object.AddMember("name", JsonString(name, allocator), allocator);
    UTF8String content;
    bool has_content = true;
    switch (field.content.GetType()) {
      case Value::kEmpty:
        has_content = false;
        break;
      case Value::kString:
        content = field.content.AsString();
        break;
      case Value::kBinary:
        content = HexText(boost::get<Value::Binary>(field.content.GetVariant()));
        break;
      default:
        content = field.content.ToUTF8String();
        has_content = !TextHoldsValue(text_, field, content);
        break;
    }
    if (has_content) {
      object.AddMember("content", JsonString(content, allocator), allocator);
    }
    if (field.startPosition != kNoPosition) {
      // Byte offsets become character indices of the sent text. For example, text "é=5" (C3 A9 3D
      // 35) with start 3 and length 1 gives start 2 and length 3 - 2 = 1.
      const std::uint64_t start = positions.ToCharIndex(field.startPosition);
      const std::uint64_t length =
          field.length == 0
              ? 0
              : positions.ToCharIndex(std::uint64_t{field.startPosition} + field.length) - start;
      object.AddMember("startPosition", rapidjson::Value(start), allocator);
      object.AddMember("length", rapidjson::Value(length), allocator);
    }
    fields.PushBack(object, allocator);
  }

  if (!document.IsObject()) document.SetObject();
  document.AddMember("id", rapidjson::Value(static_cast<std::int64_t>(id_)), allocator);
  document.AddMember("fields", fields, allocator);
  // The sent text is the repaired form when the original was not valid UTF-8, matching the
  // positions above. It is copied because `positions` ends with this call.
  const boost::string_ref sent = positions.text();
  document.AddMember("text",
                     rapidjson::Value(sent.data(), static_cast<rapidjson::SizeType>(sent.size()), allocator),
                     allocator);
  if (timestamp != nullptr) AddJsonMember(document, document, "timestamp", timestamp->content);
}
