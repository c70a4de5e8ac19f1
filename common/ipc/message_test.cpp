/*
 * Checks the text form of each of the three message types, the factory registry, and the
 * predicates that pick a side for a record. UpdateMessage writes compact JSON with a fixed key
 * order. It reports two errors: one for text that is not a single well-formed JSON object, and one
 * for an object whose fields are missing or of the wrong kind. AgentStopMessage writes a time and,
 * when a time cannot be read, leaves its time as not-a-date-time. AgentStoppedMessage ignores its
 * payload. Recipient choice depends only on type and status.
 */
#include "common/ipc/message.h"

#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <stdexcept>
#include <string>

namespace IPC {
namespace {

using boost::posix_time::ptime;
using boost::posix_time::time_from_string;

TEST(UpdateMessageTest, SerializesCompactlyInFixedOrderAndReadsBack) {
  UpdateMessage sent("1.2.3.4", "/tmp/p.deb", UpdateMessage::kDeb, UpdateMessage::kDownloaded);
  sent.SetSender("agent");
  const std::string payload = sent.Serialize();
  // No spaces, keys in the order sender, version, path, type, status, and the two enums written as
  // their numbers (kDeb 2, kDownloaded 1).
  EXPECT_EQ(R"({"sender":"agent","version":"1.2.3.4","path":"/tmp/p.deb","type":2,"status":1})", payload);

  UpdateMessage read;
  read.Deserialize(payload);
  EXPECT_EQ("agent", read.GetSender());
  EXPECT_EQ("1.2.3.4", read.GetVersion());
  EXPECT_EQ("/tmp/p.deb", read.GetPath());
  EXPECT_EQ(2, read.GetPackageType());
  EXPECT_EQ(1, read.GetStatus());
  EXPECT_EQ("UpdateMessage", read.GetType());
}

TEST(UpdateMessageTest, EscapesOnlyWhatJsonRequires) {
  // A negative type and a status outside the named ones are carried as they are.
  UpdateMessage sent("v\"1\\", "/opt/\xC3\xA9t\xC3\xA9/a\tb\x01.deb", -7, 4);
  const std::string payload = sent.Serialize();
  EXPECT_EQ(R"({"sender":"","version":"v\"1\\","path":"/opt/)"
            "\xC3\xA9t\xC3\xA9"
            R"(/a\tb\u0001.deb","type":-7,"status":4})",
            payload);
  UpdateMessage read;
  read.Deserialize(payload);
  EXPECT_EQ(sent.GetVersion(), read.GetVersion());
  EXPECT_EQ(sent.GetPath(), read.GetPath());
  EXPECT_EQ(-7, read.GetPackageType());
}

TEST(UpdateMessageTest, AcceptsOtherLayouts) {
  struct Case {
    const char* payload;
    const char* sender;
    const char* path;
  } cases[] = {
      {R"({"status":3,"type":3,"path":"/p","version":"2.0.0.1","sender":"updater"})", "updater", "/p"},
      {"{\n  \"sender\" : \"u\",\r\n\t\"version\":\"2\", \"path\":\"/p\",\"type\":3,\"status\":3 }\n", "u",
       "/p"},
      {R"({"sender":"u","version":"2","path":"/p","type":3,"status":3,"extra":[1,{"a":null}]})", "u", "/p"},
      // The first of duplicated names counts.
      {R"({"sender":"first","sender":"second","version":"2","path":"/p","type":3,"status":3})", "first",
       "/p"},
      // An escaped NUL ends the text.
      {R"({"sender":"u","version":"2","path":"/a\u0000/b","type":3,"status":3})", "u", "/a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    UpdateMessage message;
    ASSERT_NO_THROW(message.Deserialize(c.payload));
    EXPECT_EQ(c.sender, message.GetSender());
    EXPECT_EQ(c.path, message.GetPath());
    EXPECT_EQ(3, message.GetStatus());
  }
}

// A payload that is not exactly one JSON object fails with kParse; this includes trailing text,
// comments, NaN, a trailing comma and 100000 levels of nesting, which must fail and not crash. An
// object with a missing field or a field of the wrong kind fails with kFormat. Numbers must be
// written as integers: 2.0 and 2e0 are refused, and so is 4294967296, one past the largest
// unsigned 32-bit value.
TEST(UpdateMessageTest, RefusesBadPayloads) {
  const std::string kParse = "Unable to parse the message.";
  const std::string kFormat = "Unable to deserialize the update message. Invalid format.";
  struct Case {
    std::string payload;
    std::string error;
  } cases[] = {
      {"", kParse},
      {"[]", kParse},
      {"\"text\"", kParse},
      {"{", kParse},
      {R"({"sender":"u",})", kParse},
      {"{} {}", kParse},
      {"{} // note", kParse},
      {R"({"sender":"u","version":"2","path":"/p","type":NaN,"status":1})", kParse},
      {std::string(100000, '[') + std::string(100000, ']'), kParse},
      {R"({"sender":"u","version":"2","path":"/p","type":2.0,"status":1})", kFormat},
      {R"({"sender":"u","version":"2","path":"/p","type":"2","status":1})", kFormat},
      {R"({"sender":"u","version":"2","path":"/p","type":4294967296,"status":1})", kFormat},
      {R"({"sender":"u","version":"2","path":"/p","type":2,"status":2e0})", kFormat},
      {R"({"sender":"u","version":"2","path":"/p","type":2})", kFormat},
      {R"({"sender":1,"version":"2","path":"/p","type":2,"status":1})", kFormat},
      {R"({"sender":"u","version":null,"path":"/p","type":2,"status":1})", kFormat},
      {"{}", kFormat},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload.substr(0, 80));
    UpdateMessage message;
    // Catches only std::runtime_error; any other exception ends the test as a failure.
    try {
      message.Deserialize(c.payload);
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(c.error, e.what());
    }
  }
}

TEST(AgentStopMessageTest, WritesSimpleTextAndReadsItBack) {
  const ptime time = time_from_string("2016-03-05 14:03:27.5");
  AgentStopMessage sent(time);
  // Boost's simple form, with a month abbreviation and six fractional digits.
  EXPECT_EQ("2016-Mar-05 14:03:27.500000", sent.Serialize());
  EXPECT_EQ("AgentStopMessage", sent.GetType());

  AgentStopMessage read;
  read.Deserialize(sent.Serialize());
  EXPECT_EQ(time, read.GetTime());
  // Numeric months are read as well, and whole seconds are written without a fraction.
  read.Deserialize("2016-03-05 14:03:27");
  EXPECT_EQ(time_from_string("2016-03-05 14:03:27"), read.GetTime());
  EXPECT_EQ("2016-Mar-05 14:03:27", read.Serialize());
}

TEST(AgentStopMessageTest, RefusesUnreadableTimesWithoutCrashing) {
  // The default time writes as "not-a-date-time", but reading that text back is refused.
  EXPECT_EQ("not-a-date-time", AgentStopMessage().Serialize());
  const char* payloads[] = {"not-a-date-time",
                            "+infinity",
                            "2016-Mar-05",
                            "",
                            "garbage",
                            "2016-Feb-30 10:00:00",
                            "1399-01-01 00:00:00",
                            "2016-Xyz-05 10:00:00",
                            "2016-03-05 x:00:00",
                            "2016-03-05 1x:00:00",
                            "2016-03-05 +10:00:00",
                            "2016-03-05 10:00:00 ",
                            "2016-03-05  10:00:00",
                            "2016-03-05 10:00:00:00:00",
                            "2016-03-05 433003644:00:00",
                            "2016-03-05 99999999:00:00",
                            "9999-12-31 24:00:00",
                            "9999-12-31 23:59:60",
                            "1400-01-01 -00:00:01",
                            "1400-01-01 -0:0:0.000001"};
  for (const char* payload : payloads) {
    SCOPED_TRACE(payload);
    AgentStopMessage message;
    EXPECT_THROW(message.Deserialize(payload), std::exception);
    // A refused payload leaves the time unset rather than partly parsed.
    EXPECT_TRUE(message.GetTime().is_not_a_date_time());
  }
  // The edges of the range are kept.
  const char* edges[] = {"1400-01-01 00:00:00", "9999-12-31 23:59:59.999999", "9999-Dec-30 47:59:59"};
  for (const char* payload : edges) {
    SCOPED_TRACE(payload);
    AgentStopMessage message;
    message.Deserialize(payload);
    EXPECT_FALSE(message.GetTime().is_special());
    EXPECT_NO_THROW(message.Serialize());
  }
}

TEST(AgentStoppedMessageTest, CarriesNothing) {
  AgentStoppedMessage message;
  // The payload is ignored, whatever it is.
  EXPECT_NO_THROW(message.Deserialize("anything {at all"));
  EXPECT_EQ("", message.Serialize());
  EXPECT_EQ("AgentStoppedMessage", message.GetType());
}

TEST(MessageRegistryTest, HoldsTheThreeTypesWithExactNames) {
  // Exactly three factories, each making an instance of its own type with an empty sender.
  EXPECT_EQ(3u, GetMessageFactories().size());
  for (const char* type : {kUpdateMessageType, kAgentStopMessageType, kAgentStoppedMessageType}) {
    const MessageFactory* factory = FindMessageFactory(type);
    ASSERT_NE(nullptr, factory) << type;
    std::shared_ptr<Message> message = factory->Create();
    EXPECT_EQ(type, message->GetType());
    EXPECT_EQ("", message->GetSender());
  }
  EXPECT_NE(nullptr, std::dynamic_pointer_cast<UpdateMessage>(FindMessageFactory("UpdateMessage")->Create()));
  EXPECT_NE(nullptr,
            std::dynamic_pointer_cast<AgentStopMessage>(FindMessageFactory("AgentStopMessage")->Create()));
  // Lookup is by exact, case-sensitive name; the empty name finds nothing.
  EXPECT_EQ(nullptr, FindMessageFactory("updatemessage"));
  EXPECT_EQ(nullptr, FindMessageFactory(""));
}

// Each side reads the records of the other, whatever version wrote them: only the type and the status tell.
TEST(MessageRecipientTest, TypeAndStatusTellTheSideARecordIsFor) {
  struct Case {
    const char* label;
    std::shared_ptr<Message> message;
    bool for_agent;
    bool for_updater;
  } cases[] = {
      {"package", std::make_shared<UpdateMessage>("1.2.3.4", "/p", 2, UpdateMessage::kDownloaded), false,
       true},
      {"in progress", std::make_shared<UpdateMessage>("1.2.3.4", "/p", 2, UpdateMessage::kInProgress), false,
       true},
      {"failed", std::make_shared<UpdateMessage>("1.2.3.4", "/p", 2, UpdateMessage::kFailed), true, false},
      {"completed", std::make_shared<UpdateMessage>("1.2.3.4", "/p", 2, UpdateMessage::kCompleted), true,
       false},
      {"status 0", std::make_shared<UpdateMessage>("1.2.3.4", "/p", 2, 0), false, true},
      {"status 5", std::make_shared<UpdateMessage>("1.2.3.4", "/p", 2, 5), false, true},
      {"stop request", std::make_shared<AgentStopMessage>(), true, false},
      {"stopped", std::make_shared<AgentStoppedMessage>(), false, true},
  };
  // Completed and failed updates, and stop requests, go to the agent. Every other status, known or
  // not (0 and 5 here), and stopped messages go to the updater. No case goes to both sides.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(c.for_agent, IsForAgent(*c.message));
    EXPECT_EQ(c.for_updater, IsForUpdater(*c.message));
    // The sender named inside an update record changes nothing.
    c.message->SetSender(c.for_agent ? "agent" : "updater");
    EXPECT_EQ(c.for_agent, IsForAgent(*c.message));
  }
}

}  // namespace
}  // namespace IPC
