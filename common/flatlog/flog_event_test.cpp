/*
 * Tests FLogEvent against its header's promises: the syslog form of a full entry, the appname
 * header and raw flag, failing conversions, cloning, level-gated dumping, and reading back a
 * serialized event through the type registry.
 */
#include "common/flatlog/flog_event.h"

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

class FLogEventTest : public ::testing::Test {
 protected:
  // Restores the logger level so the dump test's changes do not leak into later tests.
  void TearDown() override { Logger::SetLevel(0); }
};

TEST_F(FLogEventTest, SyslogFormOfAFileEntry) {
  FLogEvent event;
  event.SetText("GET /index.html 200");
  const ptime when = time_from_string("2024-03-01 12:34:56.000123");
  Event::AttributeMap fields;
  fields["user"] = Event::Attribute(Value("alice"));
  fields[kFieldFilePath] = Event::Attribute(Value("/var/log/app.log"));
  fields["hostname"] = Event::Attribute(Value("web1.example.com"));
  fields["timestamp"] = Event::Attribute(Value(when));
  // An internal "+" field, so it must be missing from the expected pairs below.
  fields["+internal"] = Event::Attribute(Value("hidden"));
  // With text "GET /index.html 200" (19 characters), offset 16 and length 3 pick out "200".
  fields["code"] = Event::Attribute(Value(), 16, 3);  // a stretch of the text: "200"
  fields["empty"] = Event::Attribute(Value(), 4, 0);  // no length
  // Offset 17 plus length 3 reaches 20, past the 19 characters, so the expected value is empty
  // rather than a cut "00".
  fields["past"] = Event::Attribute(Value(), 17, 3);  // runs past the end
  fields["nopos"] = Event::Attribute(Value());        // no position at all
  fields["count"] = Event::Attribute(Value(std::int64_t(-5)));
  event.SetAttributes(std::move(fields));

  SyslogMessage message;
  // Preset values that conversion is expected to leave as they are.
  message.procid = "preset-proc";
  message.msgid = "preset-msg";
  event.ConvertToSyslogMsg(message);
  EXPECT_EQ(1, message.facility);
  EXPECT_EQ(6, message.severity);
  EXPECT_EQ(when, message.timestamp);
  EXPECT_EQ("web1.example.com", message.hostname);
  // Empty because no "appname" field was set.
  EXPECT_EQ("", message.app_name);
  EXPECT_EQ("preset-proc", message.procid);
  EXPECT_EQ("preset-msg", message.msgid);
  EXPECT_EQ("GET /index.html 200", message.message);
  EXPECT_FALSE(message.raw);
  // The pairs come in name order; "filepath" is an ordinary pair, while "hostname", "timestamp"
  // and "+internal" do not appear.
  EXPECT_EQ((Pairs{{"code", "200"},
                   {"count", "-5"},
                   {"empty", ""},
                   {"filepath", "/var/log/app.log"},
                   {"nopos", ""},
                   {"past", ""},
                   {"user", "alice"}}),
            message.structured_data);
}

TEST_F(FLogEventTest, AppnameFillsTheHeaderAndOnlySignedOneMarksRaw) {
  // Only a signed integer 1 sets the raw flag; an unsigned 1, the string "1" and a signed 0 do
  // not.
  struct Case {
    Value raw;
    bool expected;
  } cases[] = {
      {Value(std::int64_t(1)), true},
      {Value(std::uint64_t(1)), false},
      {Value("1"), false},
      {Value(std::int64_t(0)), false},
  };
  for (const auto& c : cases) {
    FLogEvent event;
    event.SetAttribute("appname", Event::Attribute(Value("nginx")));
    event.SetAttribute("+rawsyslog", Event::Attribute(c.raw));
    SyslogMessage message;
    event.ConvertToSyslogMsg(message);
    EXPECT_EQ(c.expected, message.raw) << c.raw.ToUTF8String();
    EXPECT_EQ("nginx", message.app_name);
    // Both fields are used up by the header and the raw flag, so no structured data remains.
    EXPECT_TRUE(message.structured_data.empty());
  }
}

TEST_F(FLogEventTest, ConversionFailuresPropagate) {
  FLogEvent bad_time;
  // A date without a time of day is not a time, so the conversion throws.
  bad_time.SetAttribute("timestamp", Event::Attribute(Value("2024-03-01")));
  SyslogMessage message;
  EXPECT_THROW(bad_time.ConvertToSyslogMsg(message), Value::BadConversion);

  FLogEvent binary;
  // A binary value in an ordinary field is expected to throw as well.
  binary.SetAttribute("blob", Event::Attribute(Value(Value::Binary{1, 2, 3})));
  EXPECT_THROW(binary.ConvertToSyslogMsg(message), Value::BadConversion);
}

TEST_F(FLogEventTest, CloneKeepsTheClassAndResetsTheId) {
  FLogEvent event;
  event.SetText("line");
  event.SetAttribute("user", Event::Attribute(Value("bob"), 0, 4));
  event.SetId(17);
  Event::Ptr copy = event.Clone();
  ASSERT_NE(nullptr, dynamic_cast<FLogEvent*>(copy.get()));
  // Clone keeps the type id and the attribute's length, but the id set to 17 comes back as 0.
  EXPECT_EQ(3u, copy->GetTypeId());
  EXPECT_EQ(0u, copy->GetId());
  EXPECT_EQ("line", copy->GetText());
  EXPECT_EQ(event.GetSizeEstimate(), copy->GetSizeEstimate());
  ASSERT_EQ(1u, copy->GetAttributes().size());
  EXPECT_EQ(Value("bob"), copy->GetAttribute("user").content);
  EXPECT_EQ(4, copy->GetAttribute("user").length);
}

TEST_F(FLogEventTest, DumpShowsTitleAndIdOnlyAtDebugLevelTwo) {
  FLogEvent event;
  event.SetText("short");
  // A binary value and an attribute past the text are set so that the level-2 dump is seen not to
  // throw on them; the logged line still holds only the title and the id.
  event.SetAttribute("blob", Event::Attribute(Value(Value::Binary{0xff, 0x00})));
  event.SetAttribute("past", Event::Attribute(Value(), 100, 20));
  event.SetId(42);
  {
    // At level 1 the dump writes nothing.
    Logger::SetLevel(1);
    testing_util::LogCapture capture;
    event.Dump(L"Collected");
    EXPECT_TRUE(capture.Lines().empty());
  }
  Logger::SetLevel(2);
  testing_util::LogCapture capture;
  EXPECT_NO_THROW(event.Dump(L"Collected"));
  ASSERT_EQ(1u, capture.Lines().size());
  // The line is logged at level 0 even though it shows only at debug level 2.
  EXPECT_EQ(0, capture.Lines()[0].level);
  EXPECT_EQ("Collected EventId=42", capture.Lines()[0].message);
}

TEST_F(FLogEventTest, StoredBlobIsReadBackAsAFileEvent) {
  RegisterFLogEvent();
  RegisterFLogEvent();  // repeated calls register once
  FLogEvent event;
  EXPECT_EQ(80u, event.GetSizeEstimate());
  event.SetText("entry");
  event.SetAttribute("appname", Event::Attribute(Value("svc")));
  std::ostringstream out;
  event.Serialize(out);
  std::istringstream in(out.str());
  // The id passed to CreateFromSerialized, 9, becomes the event's id.
  Event::Ptr back = Event::CreateFromSerialized(9, in);
  ASSERT_NE(nullptr, dynamic_cast<FLogEvent*>(back.get()));
  EXPECT_EQ(9u, back->GetId());
  EXPECT_EQ("entry", back->GetText());
  SyslogMessage message;
  back->ConvertToSyslogMsg(message);
  EXPECT_EQ("svc", message.app_name);
}

}  // namespace
