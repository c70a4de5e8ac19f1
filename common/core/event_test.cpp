/*
 * Tests Event's field rules, size estimate, name validation, binary blob round trip, type
 * registry, version 6 conversion and Dump. TestEvent registers type 5 at static initialization, so
 * blobs of that type come back as TestEvent. Blob and Read serialize to and from a string stream,
 * with Read supplying the event id. Some tests raise the logger level, and TearDown puts it back
 * to 0.
 */
#include "common/core/event.h"

#include <gtest/gtest.h>

#include <sstream>

#include "common/core/stored_event_v6.h"
#include "common/utils/logger.h"
#include "common/utils/testing/log_capture.h"

namespace {

// A collector's event class as the collectors define theirs: no members of its own.
class TestEvent : public Event {
 public:
  EventTypeId GetTypeId() const override { return 5; }
  Ptr Clone() const override { return CloneAs<TestEvent>(); }
  static Ptr Create() { return Ptr(new TestEvent()); }
};
// The comma expression lets registration run during static initialization, before any test reads a
// type 5 blob.
const bool kTestEventRegistered = (EventCreator::Register(5, &TestEvent::Create), true);

std::string Blob(const Event& event) {
  std::ostringstream out;
  event.Serialize(out);
  return out.str();
}

Event::Ptr Read(const std::string& blob, EventId id = 7) {
  std::istringstream in(blob);
  return Event::CreateFromSerialized(id, in);
}

std::string Repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

class EventTest : public ::testing::Test {
 protected:
  void TearDown() override { Logger::SetLevel(0); }
};

TEST_F(EventTest, ValueSizeLimitAtItsEdge) {
  testing_util::LogCapture capture;
  Event event;
  // Exactly 65536 bytes is accepted, and one byte more is dropped with a log, while the other
  // fields stay.
  event.SetAttribute("a", Event::Attribute(Value(std::string(65536, 'x'))));
  event.SetAttribute("b", Event::Attribute(Value(std::string(65537, 'x'))));
  event.SetAttribute("n", Event::Attribute(Value(std::uint64_t(1))));
  EXPECT_EQ(2u, event.GetAttributes().size());
  EXPECT_EQ(0u, event.GetAttributes().count("b"));
  EXPECT_TRUE(capture.Contains("Attribute: b size to big: 65537. Ignoring."));
}

TEST_F(EventTest, SetAttributesDropsBadFieldsAndChecksEveryOther) {
  Logger::SetLevel(1);  // no rate limiting
  testing_util::LogCapture capture;
  const std::string name64 = Repeat("\xC3\xA9", 64);  // 64 characters, 128 bytes
  const std::string name65 = Repeat("\xC3\xA9", 65);
  Event::AttributeMap fields;
  fields[name64] = Event::Attribute(Value("ok"));
  fields[name65] = Event::Attribute(Value("dropped"));
  fields["big"] = Event::Attribute(Value(std::string(65537, 'x')));
  // A second oversized field that sorts last shows every field is checked, not only up to the
  // first failure.
  fields["zz_last"] = Event::Attribute(Value(std::string(65537, 'y')));
  fields["m"] = Event::Attribute(Value(std::int64_t(-1)), 3, 2);
  Event event;
  event.SetAttributes(std::move(fields));
  // The moved-from map is left empty.
  EXPECT_TRUE(fields.empty());
  ASSERT_EQ(2u, event.GetAttributes().size());
  EXPECT_EQ(1u, event.GetAttributes().count(name64));
  EXPECT_EQ(1u, event.GetAttributes().count("m"));
  EXPECT_TRUE(capture.Contains("Field name size is too big: 65 chars. Ignoring the field."));
  EXPECT_TRUE(capture.Contains("Field 'big' value size is too big: 65537 bytes. Ignoring the field."));
  EXPECT_TRUE(capture.Contains("Field 'zz_last' value size is too big: 65537 bytes. Ignoring the field."));
}

TEST_F(EventTest, SizeEstimateFollowsFieldsAndClone) {
  Event event;
  EXPECT_EQ(80u, event.GetSizeEstimate());
  event.SetAttribute("num", Event::Attribute(Value(1.5)));
  const std::uint64_t with_num = event.GetSizeEstimate();
  EXPECT_GE(with_num, 80u + 8 + 32 + 3);
  event.SetAttribute("num", Event::Attribute(Value(2.5)));
  // Replacing a field with one of the same type leaves the estimate unchanged, and removing fields
  // below restores it exactly, down to the empty 80.
  EXPECT_EQ(with_num, event.GetSizeEstimate());
  event.SetAttribute("s", Event::Attribute(Value(std::string(1000, 'x'))));
  EXPECT_GE(event.GetSizeEstimate(), with_num + 1000);
  event.SetId(42);
  Event::Ptr copy = event.Clone();
  // Clone copies the fields but not the id.
  EXPECT_EQ(0u, copy->GetId());
  EXPECT_EQ(event.GetSizeEstimate(), copy->GetSizeEstimate());
  event.RemoveAttribute("s");
  EXPECT_EQ(with_num, event.GetSizeEstimate());
  event.RemoveAttribute("num");
  EXPECT_EQ(80u, event.GetSizeEstimate());
  Event::Attribute absent = event.GetAttribute("none");
  EXPECT_TRUE(absent.content.IsEmpty());
  // An absent field reads as an empty value at startPosition 0xffff with length 0.
  EXPECT_EQ(0xffff, absent.startPosition);
  EXPECT_EQ(0, absent.length);
}

TEST_F(EventTest, FieldNameRepairAndTagNameChecks) {
  // ValidateFieldName repairs in place: lowercase, space to underscore, an underscore before a
  // leading digit, and the two-byte é becomes one underscore. The reserved check runs after
  // lowering, so "Text" fails as "text"; a too-long name is left unchanged and the error quotes
  // its first 64 characters.
  struct Case {
    std::string in;
    bool ok;
    std::string out;
    std::string error;
  } field_cases[] = {
      {"Hello World", true, "hello_world", ""},
      {"9lives", true, "_9lives", ""},
      {"caf\xC3\xA9", true, "caf_", ""},
      {"Text", false, "text", "'text' is not allowed to use as field name."},
      {"", false, "", "Field name cannot be empty"},
      {std::string(65, 'a'), false, std::string(65, 'a'),
       "Field name '" + std::string(64, 'a') + "...' is too long. Max allowed length is 64 characters."},
  };
  for (const auto& c : field_cases) {
    std::string name = c.in, error;
    EXPECT_EQ(c.ok, Event::ValidateFieldName(name, &error)) << c.in;
    EXPECT_EQ(c.out, name) << c.in;
    EXPECT_EQ(c.error, error) << c.in;
  }

  // ValidateTagName only checks, and its reserved check is case-sensitive, so "Text" passes; the
  // quote is 64 bytes, "a" plus 31 é plus the lead byte of the next.
  struct TagCase {
    std::string name;
    std::string error;  // empty when valid
  } tag_cases[] = {
      {"Text", ""},
      {"_tag1", ""},
      {"text", "'text' is not allowed to use as field name."},
      {"1tag",
       "'1tag' is not a valid field name. Field name should begin with a letter or underscore character."},
      {"a-b",
       "'a-b' is not a valid field name. Field name can contain letters, decimal digits or underscore "
       "character "
       "only."},
      {"", "Tag name cannot be empty"},
      // The quoted first 64 bytes may end inside a character.
      {"a" + Repeat("\xC3\xA9", 64), "Field name 'a" + Repeat("\xC3\xA9", 31) +
                                         "\xC3...' is too long. Max allowed length is 64 characters."},
  };
  for (const auto& c : tag_cases) {
    std::string error;
    EXPECT_EQ(c.error.empty(), Event::ValidateTagName(c.name, &error)) << c.name;
    EXPECT_EQ(c.error, error) << c.name;
    // The overload without an error string gives the same verdict.
    EXPECT_EQ(c.error.empty(), Event::ValidateTagName(c.name)) << c.name;
  }
}

TEST_F(EventTest, BlobRoundTripKeepsClassTextFieldsAndPositions) {
  TestEvent event;
  event.SetText("line one\nline two");
  event.SetAttribute("empty", Event::Attribute(Value()));
  event.SetAttribute("d", Event::Attribute(Value(0.1), 0, 4));
  event.SetAttribute("i", Event::Attribute(Value(std::int64_t(-5)), 10, 2));
  event.SetAttribute("u", Event::Attribute(Value(std::uint64_t(1) << 63)));
  event.SetAttribute(
      "t", Event::Attribute(Value(boost::posix_time::ptime(boost::gregorian::date(2026, 3, 5),
                                                           boost::posix_time::microseconds(123456789)))));
  event.SetAttribute("b", Event::Attribute(Value(Value::Binary{0, 1, 255})));
  // SetAttribute accepts this 200-character name, which SetAttributes would drop, and blob round
  // trip keeps it and the 65536-byte value.
  event.SetAttribute(std::string(200, 'n'), Event::Attribute(Value(std::string(65536, 'v'))));

  // The id comes from the caller, 99, not from the blob.
  Event::Ptr back = Read(Blob(event), 99);
  EXPECT_EQ(5u, back->GetTypeId());
  EXPECT_NE(nullptr, dynamic_cast<TestEvent*>(back.get()));
  EXPECT_EQ(99u, back->GetId());
  EXPECT_EQ(event.GetText(), back->GetText());
  ASSERT_EQ(event.GetAttributes().size(), back->GetAttributes().size());
  for (const auto& field : event.GetAttributes()) {
    const Event::Attribute got = back->GetAttribute(field.first);
    EXPECT_TRUE(field.second.content == got.content) << field.first;
    EXPECT_EQ(field.second.startPosition, got.startPosition) << field.first;
    EXPECT_EQ(field.second.length, got.length) << field.first;
  }
  // A plain Event is written and read back as type 1.
  EXPECT_EQ(1u, Read(Blob(Event()))->GetTypeId());
}

TEST_F(EventTest, EmptyEventBlobIsThreeValues) {
  Event event;
  // unsigned 1, string "", unsigned 0.
  std::string blob = Blob(event);
  // Type, text, then a field count of zero.
  std::ostringstream expected;
  Serializer writer(expected);
  writer.WriteUInt64(1);
  writer.WriteString("");
  writer.WriteUInt64(0);
  EXPECT_EQ(expected.str(), blob);
}

TEST_F(EventTest, MalformedBlobsRaiseTheirErrors) {
  auto blob_with = [](auto write) {
    std::ostringstream out;
    Serializer writer(out);
    write(writer);
    return out.str();
  };
  auto message_of = [](const std::string& blob) -> std::string {
    try {
      Read(blob);
    } catch (const std::exception& e) {
      return e.what();
    }
    return "no error";
  };
  EXPECT_EQ("Can't find Event constructor for type: 2",
            message_of(blob_with([](Serializer& w) { w.WriteUInt64(2); })));
  EXPECT_EQ("Can't create Event, invalid type: 6",
            message_of(blob_with([](Serializer& w) { w.WriteUInt64(6); })));
  EXPECT_EQ("Can't deserialize EventTypeId, uint64_t type expected",
            message_of(blob_with([](Serializer& w) { w.WriteString("x"); })));
  // The text slot holds an int64 instead of a string.
  EXPECT_EQ("Can't deserialize Event message text, UTF8String type expected",
            message_of(blob_with([](Serializer& w) {
              w.WriteUInt64(1);
              w.WriteInt64(3);
            })));
  Event event;
  event.SetAttribute("field", Event::Attribute(Value("value")));
  std::string full = Blob(event);
  // Every proper prefix, the empty one included, must throw rather than yield a partial event.
  for (std::size_t cut = 0; cut < full.size(); ++cut) {
    EXPECT_THROW(Read(full.substr(0, cut)), std::exception) << cut;
  }
}

TEST_F(EventTest, RegistrationErrors) {
  auto message_of = [](EventTypeId type, EventCreator::Constructor c) -> std::string {
    try {
      EventCreator::Register(type, c);
    } catch (const EventCreatorError& e) {
      return e.what();
    }
    return "no error";
  };
  // Type 5 is already taken by kTestEventRegistered.
  EXPECT_EQ("Duplicate Event constructor registration for type: 5", message_of(5, &TestEvent::Create));
  EXPECT_EQ("Invalid event type: 0", message_of(0, &TestEvent::Create));
  EXPECT_EQ("Event constructor can not be null", message_of(3, nullptr));
}

TEST_F(EventTest, Version6BlobConverts) {
  StoredEventV6 old;
  old.type_id = 1;
  // The version 6 "text" field becomes the event text, so only two fields remain, both with
  // position 0 and length 0.
  old.fields["text"] = Value("the message");
  old.fields["hostname"] = Value("web1");
  old.fields["timestamp"] = Value(std::uint64_t(1700000000));
  std::ostringstream v6;
  old.Write(v6);

  StoredEventV6 read;
  std::istringstream in(v6.str());
  read.Read(in);
  std::ostringstream v7;
  read.WriteVersion7(v7);
  Event::Ptr event = Read(v7.str());
  EXPECT_EQ("the message", event->GetText());
  ASSERT_EQ(2u, event->GetAttributes().size());
  EXPECT_TRUE(Value("web1") == event->GetAttribute("hostname").content);
  for (const char* name : {"hostname", "timestamp"}) {
    EXPECT_EQ(0, event->GetAttribute(name).startPosition) << name;
    EXPECT_EQ(0, event->GetAttribute(name).length) << name;
  }

  StoredEventV6 empty;
  empty.type_id = 1;
  std::ostringstream v6_empty, v7_empty;
  empty.Write(v6_empty);
  StoredEventV6 read_empty;
  std::istringstream in_empty(v6_empty.str());
  read_empty.Read(in_empty);
  read_empty.WriteVersion7(v7_empty);
  // An empty version 6 event converts to exactly the bytes of an empty Event's blob.
  EXPECT_EQ(Blob(Event()), v7_empty.str());
}

TEST_F(EventTest, DumpShowsFirstLinesAndSurvivesBinary) {
  testing_util::LogCapture capture;
  Event event;
  event.SetAttribute("bin", Event::Attribute(Value(Value::Binary{1, 2, 3})));
  // The position lies far past the empty text, and Dump must still not throw.
  event.SetAttribute("multi", Event::Attribute(Value("first\nsecond"), 60000, 5));
  // At level 0, Dump writes nothing.
  event.Dump(L"quiet");
  EXPECT_TRUE(capture.Lines().empty());
  Logger::SetLevel(2);
  EXPECT_NO_THROW(event.Dump(L"title"));
  EXPECT_TRUE(capture.Contains("title"));
  EXPECT_TRUE(capture.Contains("bin : <binary, 3 bytes>"));
  EXPECT_TRUE(capture.Contains("multi : first"));
  EXPECT_FALSE(capture.Contains("second"));
}

}  // namespace
