/*
 * Tests JournaldLogEvent's syslog conversion with no fields, with every journal header field, with
 * text-range attributes and the raw flag, and with values that do not convert. Also tests clone,
 * debug dump and the serialize and restore round trip. The fixture resets the logger level after
 * each test, so the level 2 one test sets does not reach the others.
 */
#include "common/journaldlog/posix/journald_log_event.h"

#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <sstream>

#include "common/core/syslog_message.h"
#include "common/utils/logger.h"
#include "common/utils/testing/log_capture.h"

namespace {

using boost::posix_time::ptime;
using boost::posix_time::time_from_string;
typedef std::vector<std::pair<std::string, std::string>> Pairs;

class JournaldLogEventTest : public ::testing::Test {
 protected:
  // Puts back level 0 after the test that raises the level to 2 to capture the dump.
  void TearDown() override { Logger::SetLevel(0); }
};

TEST_F(JournaldLogEventTest, NoFieldsKeepTheRecordsOwnHeader) {
  JournaldLogEvent event;
  event.SetText("hello");
  SyslogMessage message;
  // Preset so the test can show that an event without a "syslog_identifier" field leaves app_name
  // as it was.
  message.app_name = "kept";
  event.ConvertToSyslogMsg(message);
  EXPECT_EQ(1, message.facility);
  EXPECT_EQ(6, message.severity);
  EXPECT_EQ("hello", message.message);
  EXPECT_EQ("kept", message.app_name);
  EXPECT_EQ("", message.hostname);
  EXPECT_EQ("", message.procid);
  EXPECT_EQ("", message.msgid);
  EXPECT_TRUE(message.timestamp.is_not_a_date_time());
  EXPECT_TRUE(message.structured_data.empty());
}

TEST_F(JournaldLogEventTest, JournalFieldsGoToTheirHeaderPlaces) {
  JournaldLogEvent event;
  event.SetText("Accepted publickey");
  const ptime when = time_from_string("2024-05-06 07:08:09.123456");
  Event::AttributeMap fields;
  // 200 is outside the syslog severity range 0 to 7 and arrives unchanged in message.severity.
  fields["pri_severity"] = Event::Attribute(Value(std::uint64_t(200)));  // not clamped
  fields["pri_facility"] = Event::Attribute(Value(std::uint64_t(4)));
  fields["timestamp"] = Event::Attribute(Value(when));
  fields["hostname"] = Event::Attribute(Value("db1"));
  fields["syslog_identifier"] = Event::Attribute(Value("sshd"));
  fields["_pid"] = Event::Attribute(Value("42"));
  fields["message_id"] = Event::Attribute(Value("abc123"));
  fields["_systemd_unit"] = Event::Attribute(Value("ssh.service"));
  fields["_comm"] = Event::Attribute(Value("sshd"));
  fields["+rawsyslog"] = Event::Attribute(Value(std::uint64_t(1)));
  fields["+other"] = Event::Attribute(Value("x"));
  event.SetAttributes(std::move(fields));

  SyslogMessage message;
  event.ConvertToSyslogMsg(message);
  EXPECT_EQ(200, message.severity);
  EXPECT_EQ(4, message.facility);
  EXPECT_EQ(when, message.timestamp);
  EXPECT_EQ("db1", message.hostname);
  EXPECT_EQ("sshd", message.app_name);
  EXPECT_EQ("42", message.procid);
  EXPECT_EQ("abc123", message.msgid);
  EXPECT_FALSE(message.raw);
  // "+other" is dropped, and the underscore fields become structured data in name order ("_comm"
  // before "_systemd_unit").
  EXPECT_EQ((Pairs{{"_comm", "sshd"}, {"_systemd_unit", "ssh.service"}}), message.structured_data);
}

TEST_F(JournaldLogEventTest, StretchFieldsAndRawFlag) {
  JournaldLogEvent event;
  event.SetText("abcdefgh");  // 8 bytes
  // An attribute with an empty value and an offset and length takes its text from the event text:
  // offset 4 and length 3 of "abcdefgh" give "efg". Length 0 gives "", and 6 + 3 runs past the 8
  // bytes, which also gives "".
  event.SetAttribute("inside", Event::Attribute(Value(), 4, 3));
  event.SetAttribute("nolength", Event::Attribute(Value(), 4, 0));
  event.SetAttribute("beyond", Event::Attribute(Value(), 6, 3));
  event.SetAttribute("+rawsyslog", Event::Attribute(Value(std::int64_t(1))));
  SyslogMessage message;
  event.ConvertToSyslogMsg(message);
  EXPECT_TRUE(message.raw);
  EXPECT_EQ((Pairs{{"beyond", ""}, {"inside", "efg"}, {"nolength", ""}}), message.structured_data);
}

TEST_F(JournaldLogEventTest, ValuesThatDoNotConvertThrow) {
  SyslogMessage message;
  JournaldLogEvent severity;
  severity.SetAttribute("pri_severity", Event::Attribute(Value("high")));
  EXPECT_ANY_THROW(severity.ConvertToSyslogMsg(message));
  JournaldLogEvent binary;
  // A binary value is not turned into structured-data text, so the conversion throws
  // Value::BadConversion.
  binary.SetAttribute("data", Event::Attribute(Value(Value::Binary{0})));
  EXPECT_THROW(binary.ConvertToSyslogMsg(message), Value::BadConversion);
}

TEST_F(JournaldLogEventTest, CloneDumpAndStoredBlob) {
  // CreateFromSerialized below can only build type 5 once the type is registered.
  RegisterJournaldLogEvent();
  JournaldLogEvent event;
  event.SetText("entry");
  event.SetAttribute("bin", Event::Attribute(Value(Value::Binary{0xff})));
  event.SetId(17);

  Event::Ptr copy = event.Clone();
  ASSERT_NE(nullptr, dynamic_cast<JournaldLogEvent*>(copy.get()));
  EXPECT_EQ(5u, copy->GetTypeId());
  // The clone gets id 0 instead of the original's 17, while its text and attributes are copied.
  EXPECT_EQ(0u, copy->GetId());
  EXPECT_EQ("entry", copy->GetText());
  EXPECT_EQ(1u, copy->GetAttributes().count("bin"));

  Logger::SetLevel(2);
  testing_util::LogCapture capture;
  EXPECT_NO_THROW(event.Dump(L"Journal"));
  ASSERT_EQ(1u, capture.Lines().size());
  EXPECT_EQ("Journal EventId=17", capture.Lines()[0].message);

  std::ostringstream out;
  event.Serialize(out);
  std::istringstream in(out.str());
  // The id passed here (3) becomes the restored event's id, not the 17 it had when serialized.
  Event::Ptr back = Event::CreateFromSerialized(3, in);
  ASSERT_NE(nullptr, dynamic_cast<JournaldLogEvent*>(back.get()));
  EXPECT_EQ(3u, back->GetId());
  EXPECT_EQ(Value(Value::Binary{0xff}), back->GetAttribute("bin").content);
}

}  // namespace
