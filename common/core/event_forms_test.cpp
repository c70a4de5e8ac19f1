#include "common/core/event_forms.h"

#include <gtest/gtest.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <cmath>
#include <cstdio>
#include <vector>

#include "common/core/event.h"
#include "common/core/syslog_message.h"
#include "common/utils/testing/log_capture.h"
#include "common/utils/testing/temp_dir.h"

namespace {

namespace pt = boost::posix_time;

// Produces compact output with no spaces. A value the writer rejects fails the test, yet whatever
// was buffered is still returned.
std::string Write(const rapidjson::Value& json) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  EXPECT_TRUE(json.Accept(writer)) << "the writer refused the document";
  return buffer.GetString();
}

// A fresh document per call, so nothing from an earlier event can leak into the object.
std::string Json(const Event& event) {
  rapidjson::Document document;
  event.ConvertToJsonMsg(document);
  return Write(document);
}

// `out` is built with the document's allocator, so it has to be written before the document goes
// out of scope, as it is here.
std::string ValueJson(const Value& value) {
  rapidjson::Document document;
  rapidjson::Value out;
  ConvertToJSON(document, value, out);
  return Write(out);
}

// Parses each document (one per line) with Python's json module in a child process and returns Python's
// own compact, ASCII-only rendering of what it read, members in the order they were read, one per line.
std::string ReadBackWithPython(const std::vector<std::string>& documents) {
  // One document per line works because the writer escapes newlines inside strings and adds no raw
  // ones of its own.
  std::string json;
  for (const std::string& document : documents) json += document + "\n";
  testing_util::TempDir dir;
  testing_util::WriteFile(dir / "event.json", json);
  testing_util::WriteFile(dir / "read.py",
                          "import json, sys\n"
                          "with open(sys.argv[1], encoding='utf-8') as f:\n"
                          "    for line in f:\n"
                          "        obj = json.loads(line)\n"
                          "        print(json.dumps(obj, separators=(',', ':'), ensure_ascii=True))\n");
  // -I and -S keep Python clear of environment variables, user site packages and the site module,
  // and each path is wrapped in single quotes for the shell.
  const std::string command =
      "python3 -I -S '" + (dir / "read.py").string() + "' '" + (dir / "event.json").string() + "'";
  FILE* child = ::popen(command.c_str(), "r");
  if (child == nullptr) return "(popen failed)";
  std::string output;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, child)) > 0) output.append(buffer, n);
  const int status = ::pclose(child);
  // A non-zero status (a Python exception, or no python3) yields a marked string, so the EXPECT_EQ
  // fails and shows Python's output.
  if (status != 0) return "(python failed: " + std::to_string(status) + ") " + output;
  return output;
}

TEST(EventJsonTest, EveryValueTypeReadsBackInPython) {
  Event event;
  event.SetId(123);
  // Bytes: e-acute (0-1) "=5" (2-3) " n=42" (4-8) " s=abc" (9-14)
  event.SetText("\xC3\xA9=5 n=42 s=abc");
  // Byte 3 is the "5" after é, so this number matches the text at its position and is sent without
  // content; é counts as one character, which turns byte 3 into startPosition 2.
  event.SetAttribute("digit", Event::Attribute(Value(std::int64_t{5}), 3, 1));
  event.SetAttribute("num", Event::Attribute(Value(std::uint64_t{42}), 7, 2));
  event.SetAttribute("free", Event::Attribute(Value(std::int64_t{-3})));
  event.SetAttribute("d", Event::Attribute(Value(1.5)));
  event.SetAttribute("s", Event::Attribute(Value("abc"), 12, 3));
  event.SetAttribute("span", Event::Attribute(Value(), 12, 3));
  // A time field's content is an ISO string with microseconds and a Z, unlike the milliseconds a
  // bare time value gets.
  event.SetAttribute("t", Event::Attribute(Value(pt::time_from_string("2020-01-02 03:04:05.5"))));
  // With length 0 the text at the position is empty, which differs from "9", so the content is
  // kept.
  event.SetAttribute("zero_len", Event::Attribute(Value(std::int64_t{9}), 3, 0));
  event.SetAttribute("\xC3\xA9t\xC3\xA9", Event::Attribute(Value("\"quoted\"\n\\")));
  // This field does not appear in the expected output below.
  event.SetAttribute("+internal", Event::Attribute(Value("never sent")));
  // The timestamp attribute is not a field but the top-level "timestamp" member, in milliseconds:
  // 1.999999 s becomes 1999.
  event.SetAttribute("timestamp",
                     Event::Attribute(Value(pt::time_from_string("1970-01-01 00:00:01.999999"))));

  // A binary field and a position beyond the text would make an event unsendable; both convert.
  Event odd;
  // Text end is character 3, which is where out-of-range positions below are clamped.
  odd.SetText("\xC3\xA9xy");  // 3 characters, 4 bytes
  odd.SetAttribute("bin", Event::Attribute(Value(Value::Binary{0x01, 0xFF})));
  // Byte 2 is "x", character 1; the binary field still carries its hex content "78".
  odd.SetAttribute("bin_at", Event::Attribute(Value(Value::Binary{0x78}), 2, 1));
  // Position 200 lies past the text, so it becomes startPosition 3 with length 0.
  odd.SetAttribute("far", Event::Attribute(Value(std::int64_t{7}), 200, 2));
  // Byte 4 is the end of the text, so character 3, and the length shrinks to 0.
  odd.SetAttribute("edge", Event::Attribute(Value(std::int64_t{7}), 4, 3));

  // Fields come out sorted by the bytes of their names, so the name starting with 0xC3 comes last.
  // Binary content is lowercase hex here, not the signed-byte array of a bare value.
  EXPECT_EQ(
      "{\"id\":123,\"fields\":["
      "{\"name\":\"d\",\"content\":\"1.5\"},"
      "{\"name\":\"digit\",\"startPosition\":2,\"length\":1},"
      "{\"name\":\"free\",\"content\":\"-3\"},"
      "{\"name\":\"num\",\"startPosition\":6,\"length\":2},"
      "{\"name\":\"s\",\"content\":\"abc\",\"startPosition\":11,\"length\":3},"
      "{\"name\":\"span\",\"startPosition\":11,\"length\":3},"
      "{\"name\":\"t\",\"content\":\"2020-01-02T03:04:05.500000Z\"},"
      "{\"name\":\"zero_len\",\"content\":\"9\",\"startPosition\":2,\"length\":0},"
      "{\"name\":\"\\u00e9t\\u00e9\",\"content\":\"\\\"quoted\\\"\\n\\\\\"}"
      "],\"text\":\"\\u00e9=5 n=42 s=abc\",\"timestamp\":1999}\n"
      "{\"id\":0,\"fields\":["
      "{\"name\":\"bin\",\"content\":\"01ff\"},"
      "{\"name\":\"bin_at\",\"content\":\"78\",\"startPosition\":1,\"length\":1},"
      "{\"name\":\"edge\",\"content\":\"7\",\"startPosition\":3,\"length\":0},"
      "{\"name\":\"far\",\"content\":\"7\",\"startPosition\":3,\"length\":0}"
      "],\"text\":\"\\u00e9xy\"}\n",
      ReadBackWithPython({Json(event), Json(odd)}));
}

// Whatever bytes an event holds, its JSON form is UTF-8 (Python reads it strictly): ill-formed parts become
// U+FFFD, and positions count the characters of the text as sent.
TEST(EventJsonTest, IllFormedUtf8IsSentAsReplacementCharacters) {
  // Each byte of the encoded surrogate and the stray 0xFF becomes its own U+FFFD, so up to é every
  // byte is one character: "num" stays at 7 and "bad" keeps 1 and 6, while é at bytes 13-14
  // becomes one character at 13.
  Event event;
  // Bytes: "a" (0) an encoded surrogate (1-3) " n=42 " (4-9) a stray byte (10) " e" (11-12) e-acute (13-14).
  event.SetText("a\xED\xB0\x80 n=42 \xFF e\xC3\xA9");
  event.SetAttribute("num", Event::Attribute(Value(std::int64_t{42}), 7, 2));
  event.SetAttribute("bad", Event::Attribute(Value(), 1, 6));
  event.SetAttribute("acute", Event::Attribute(Value(), 13, 2));
  // Each of the three surrogate bytes becomes a separate U+FFFD inside the content too.
  event.SetAttribute("s", Event::Attribute(Value("v\xED\xA0\x80")));
  // "num" sorts before this name because 'u' (0x75) is below 0xC3.
  event.SetAttribute("n\xC3", Event::Attribute(Value("x")));
  // A string timestamp is sent as a string, repaired like any other text.
  event.SetAttribute("timestamp", Event::Attribute(Value("\xFF")));
  EXPECT_EQ(
      "{\"id\":0,\"fields\":["
      "{\"name\":\"acute\",\"startPosition\":13,\"length\":1},"
      "{\"name\":\"bad\",\"startPosition\":1,\"length\":6},"
      "{\"name\":\"num\",\"startPosition\":7,\"length\":2},"
      "{\"name\":\"n\\ufffd\",\"content\":\"x\"},"
      "{\"name\":\"s\",\"content\":\"v\\ufffd\\ufffd\\ufffd\"}"
      "],\"text\":\"a\\ufffd\\ufffd\\ufffd n=42 \\ufffd e\\u00e9\",\"timestamp\":\"\\ufffd\"}\n",
      ReadBackWithPython({Json(event)}));
}

TEST(EventJsonTest, ContentAndPositionRules) {
  Event empty;
  // Without a timestamp attribute the object has no "timestamp" member.
  EXPECT_EQ("{\"id\":0,\"fields\":[],\"text\":\"\"}", Json(empty));

  Event event;
  event.SetText("a 12 b");
  // The text form equals the text at the position: no content, the server reads it there.
  event.SetAttribute("at", Event::Attribute(Value(std::int64_t{12}), 2, 2));
  // Without a position the content is always there.
  event.SetAttribute("free", Event::Attribute(Value(std::int64_t{12})));
  // A string always keeps its content.
  event.SetAttribute("str", Event::Attribute(Value("12"), 2, 2));
  // The text at the position differs from the text form.
  event.SetAttribute("wrong", Event::Attribute(Value(std::int64_t{13}), 2, 2));
  EXPECT_EQ(
      "{\"id\":0,\"fields\":["
      "{\"name\":\"at\",\"startPosition\":2,\"length\":2},"
      "{\"name\":\"free\",\"content\":\"12\"},"
      "{\"name\":\"str\",\"content\":\"12\",\"startPosition\":2,\"length\":2},"
      "{\"name\":\"wrong\",\"content\":\"13\",\"startPosition\":2,\"length\":2}"
      "],\"text\":\"a 12 b\"}",
      Json(event));
}

TEST(EventJsonTest, ValueForms) {
  // Nothing in the table may log: NaN, infinity and special times turn into null silently, while
  // an empty value logs an error.
  testing_util::LogCapture capture;
  struct Case {
    Value value;
    std::string json;
  } cases[] = {
      {Value(std::int64_t{-9223372036854775807 - 1}), "-9223372036854775808"},
      {Value(std::uint64_t{18446744073709551615u}), "18446744073709551615"},
      {Value(0.25), "0.25"},
      {Value(std::nan("")), "null"},
      {Value(HUGE_VAL), "null"},
      {Value("x\ty"), "\"x\\ty\""},
      {Value(pt::time_from_string("1970-01-01 00:00:01.999999")), "1999"},
      {Value(pt::time_from_string("1969-12-31 23:59:58.9985")), "-1001"},
      {Value(pt::ptime(pt::not_a_date_time)), "null"},
      {Value(pt::ptime(pt::pos_infin)), "null"},
      {Value(Value::Binary{0x01, 0xFF, 0x80}), "[1,-1,-128]"},
      {Value(Value::Binary{}), "[]"},
  };
  // For 1969-12-31 23:59:58.9985, -1.0015 s comes out as -1001, not -1002, so milliseconds are
  // truncated toward zero.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(c.json, ValueJson(c.value));
  }
  EXPECT_FALSE(capture.Contains("ConvertToJSON"));

  Event event;
  // An empty timestamp value becomes null and logs the error checked next.
  event.SetAttribute("timestamp", Event::Attribute(Value()));
  EXPECT_EQ("{\"id\":0,\"fields\":[],\"text\":\"\",\"timestamp\":null}", Json(event));
  EXPECT_TRUE(capture.Contains("ConvertToJSON: Attribute Value seems to be of unknown type or is EMPTY"));
  event.SetAttribute("timestamp", Event::Attribute(Value("yesterday")));
  EXPECT_EQ("{\"id\":0,\"fields\":[],\"text\":\"\",\"timestamp\":\"yesterday\"}", Json(event));
}

// On an object AppendJsonValue adds a named one-element array, and on an array it appends that
// array unnamed, ignoring "unused".
TEST(EventJsonTest, MemberHelpers) {
  rapidjson::Document document;
  document.SetObject();
  AddJsonMember(document, document, "n", Value(std::int64_t{1}));
  AppendJsonValue(document, document, "list", Value("a"));
  rapidjson::Value array(rapidjson::kArrayType);
  AppendJsonValue(document, array, "unused", Value(std::uint64_t{2}));
  document.AddMember("nested", array, document.GetAllocator());
  EXPECT_EQ("{\"n\":1,\"list\":[\"a\"],\"nested\":[[2]]}", Write(document));
}

// A plain event changes none of the record's fields: the hostname attribute is not copied and the
// app_name set beforehand survives.
TEST(EventSyslogTest, PlainEventLeavesTheRecordAsPrepared) {
  Event event;
  event.SetText("text");
  event.SetAttribute("hostname", Event::Attribute(Value("h")));
  SyslogMessage message;
  message.app_name = "prepared";
  event.ConvertToSyslogMsg(message);
  EXPECT_EQ(23, message.facility);
  EXPECT_EQ(7, message.severity);
  EXPECT_TRUE(message.timestamp.is_not_a_date_time());
  EXPECT_EQ("", message.hostname);
  EXPECT_EQ("prepared", message.app_name);
  EXPECT_EQ("", message.message);
  EXPECT_TRUE(message.structured_data.empty());
  EXPECT_FALSE(message.raw);
}

}  // namespace
