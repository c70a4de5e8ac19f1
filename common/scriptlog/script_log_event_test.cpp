/*
 * Checks that a ScriptLogEvent's fields map onto a syslog message, that a timestamp which is not a
 * time throws, and that copying, the debug dump and a serialize round trip keep its type.
 */
#include "common/scriptlog/script_log_event.h"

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

class ScriptLogEventTest : public ::testing::Test {
 protected:
  // The log level is global, so resetting it keeps the dump test from changing other tests.
  void TearDown() override { Logger::SetLevel(0); }
};

TEST_F(ScriptLogEventTest, ScriptNameIsTheAppNameAndOtherFieldsFollowInNameOrder) {
  ScriptLogEvent event;
  event.SetText("disk 93% used");
  const ptime when = time_from_string("2024-01-02 03:04:05");
  event.SetAttribute("zeta", Event::Attribute(Value("last")));
  event.SetAttribute("script", Event::Attribute(Value("df.sh")));
  // An empty value with 5 and 3: the expected pairs below show it taking text bytes 5 to 7, "93%".
  event.SetAttribute("alpha", Event::Attribute(Value(), 5, 3));
  event.SetAttribute("hostname", Event::Attribute(Value("host7")));
  event.SetAttribute("timestamp", Event::Attribute(Value(when)));
  // Only "script" names the app here, so an "appname" attribute becomes an ordinary pair.
  event.SetAttribute("appname", Event::Attribute(Value("not-a-header-here")));
  event.SetAttribute("gap", Event::Attribute(Value()));
  event.SetAttribute("+rawsyslog", Event::Attribute(Value("1")));

  SyslogMessage message;
  // Set beforehand to show that the conversion leaves procid as it was.
  message.procid = "p";
  event.ConvertToSyslogMsg(message);
  EXPECT_EQ(1, message.facility);
  EXPECT_EQ(6, message.severity);
  EXPECT_EQ(when, message.timestamp);
  EXPECT_EQ("host7", message.hostname);
  EXPECT_EQ("df.sh", message.app_name);
  EXPECT_EQ("p", message.procid);
  // A raw flag given as the string "1" does not set raw; the integer 1 further down does.
  EXPECT_FALSE(message.raw);
  EXPECT_EQ((Pairs{{"alpha", "93%"}, {"appname", "not-a-header-here"}, {"gap", ""}, {"zeta", "last"}}),
            message.structured_data);

  event.SetAttribute("+rawsyslog", Event::Attribute(Value(std::int64_t(1))));
  SyslogMessage raw;
  event.ConvertToSyslogMsg(raw);
  EXPECT_TRUE(raw.raw);
}

TEST_F(ScriptLogEventTest, TimestampThatIsNotATimeThrows) {
  ScriptLogEvent event;
  // An integer is neither a time nor a binary value, so the header timestamp cannot be filled.
  event.SetAttribute("timestamp", Event::Attribute(Value(std::int64_t(5))));
  SyslogMessage message;
  EXPECT_THROW(event.ConvertToSyslogMsg(message), Value::BadConversion);
}

TEST_F(ScriptLogEventTest, CloneDumpAndStoredBlob) {
  // Registration is what lets CreateFromSerialized rebuild the ScriptLogEvent type.
  RegisterScriptLogEvent();
  ScriptLogEvent event;
  event.SetText("out");
  event.SetAttribute("script", Event::Attribute(Value("a.sh")));
  event.SetId(99);

  Event::Ptr copy = event.Clone();
  ASSERT_NE(nullptr, dynamic_cast<ScriptLogEvent*>(copy.get()));
  EXPECT_EQ(4u, copy->GetTypeId());
  // The copy does not carry the id 99.
  EXPECT_EQ(0u, copy->GetId());
  EXPECT_EQ(event.GetSizeEstimate(), copy->GetSizeEstimate());

  {
    // At level 1 the dump is below its threshold and logs nothing.
    Logger::SetLevel(1);
    testing_util::LogCapture capture;
    event.Dump(L"Script");
    EXPECT_TRUE(capture.Lines().empty());
  }
  Logger::SetLevel(2);
  testing_util::LogCapture capture;
  event.Dump(L"Script");
  ASSERT_EQ(1u, capture.Lines().size());
  EXPECT_EQ("Script EventId=99", capture.Lines()[0].message);

  std::ostringstream out;
  event.Serialize(out);
  std::istringstream in(out.str());
  Event::Ptr back = Event::CreateFromSerialized(5, in);
  ASSERT_NE(nullptr, dynamic_cast<ScriptLogEvent*>(back.get()));
  EXPECT_EQ("out", back->GetText());
  EXPECT_EQ(Value("a.sh"), back->GetAttribute("script").content);
}

}  // namespace
