/*
 * Checks the RFC 5424 writer against golden text. Each Case edits a record left at its initial
 * values and gives the exact bytes expected. One test compares that text and checks that
 * formatting left the record unchanged. A second feeds the same cases to a strict RFC 5424 reader.
 * The remaining tests cover raw records, the header-field rule and a stream that has already
 * failed.
 */
#include "common/syslog/syslog_format.h"

#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <functional>
#include <sstream>
#include <string>

#include "common/syslog/testing/rfc5424_reader.h"

namespace {

using boost::posix_time::microseconds;
using boost::posix_time::ptime;
using boost::posix_time::time_from_string;

// The UTF-8 byte-order mark that the writer puts before every non-empty message.
const std::string kBom = "\xEF\xBB\xBF";

// Goes through operator<<, so each case also checks that the operator forwards to
// WriteSyslogMessage.
std::string Format(const SyslogMessage& message) {
  std::ostringstream out;
  out << message;
  return out.str();
}

// Facility 1 and severity 6 give priority 14. app_name and msgid stay empty, so they are written
// as "-".
SyslogMessage WebRecord() {
  SyslogMessage m;
  m.facility = 1;
  m.severity = 6;
  m.timestamp = time_from_string("2024-03-05 07:08:09") + microseconds(120);
  m.hostname = "web01";
  m.procid = "1234";
  m.structured_data = {{"filepath", "/var/log/a]b"}};
  m.message = "hello";
  return m;
}

struct Case {
  const char* name;
  // Starts from a fresh record in both golden tests, so no case sees the edits of another.
  std::function<void(SyslogMessage&)> edit;  // applied to a record at its initial values
  std::string expected;
};

// Cases may be added freely: both golden tests loop over the whole array.
const Case kCases[] = {
    {"initial values", [](SyslogMessage&) {}, "<191>1 - - - - - -\n"},
    {"full record", [](SyslogMessage& m) { m = WebRecord(); },
     "<14>1 2024-03-05T07:08:09.000120Z web01 - 1234 - [norvane@5287 filepath=\"/var/log/a\\]b\"] " + kBom +
         "hello\n"},
    {"whole seconds, no pairs, empty message",
     [](SyslogMessage& m) {
       // The timestamp is reset to a whole second, so the fraction disappears. With no pairs and
       // no message, the frame ends at the structured-data "-".
       m = WebRecord();
       m.timestamp = time_from_string("2024-03-05 07:08:09");
       m.structured_data.clear();
       m.message.clear();
     },
     "<14>1 2024-03-05T07:08:09Z web01 - 1234 - -\n"},
    {"five microseconds",
     [](SyslogMessage& m) { m.timestamp = time_from_string("1999-12-31 23:59:59.000005"); },
     "<191>1 1999-12-31T23:59:59.000005Z - - - - -\n"},
    {"hostname cut to 255 bytes", [](SyslogMessage& m) { m.hostname = std::string(255, 'h') + "XXXXX"; },
     "<191>1 - " + std::string(255, 'h') + " - - - -\n"},
    {"app-name cut to 48, procid to 128, msgid to 32",
     [](SyslogMessage& m) {
       // Each field is one byte over its limit, and the expected text shows that extra "X" cut in
       // every case.
       m.app_name = std::string(48, 'a') + "X";
       m.procid = std::string(128, 'p') + "X";
       m.msgid = std::string(32, 'm') + "X";
     },
     "<191>1 - - " + std::string(48, 'a') + " " + std::string(128, 'p') + " " + std::string(32, 'm') +
         " -\n"},
    {"blank, tab and two-byte letter in a header field",
     [](SyslogMessage& m) { m.app_name = "my app\tv\xC3\xA9"; }, "<191>1 - - my_app_v__ - - -\n"},
    {"procid of one blank", [](SyslogMessage& m) { m.procid = " "; }, "<191>1 - - - _ - -\n"},
    {"cut counts bytes, then replaces", [](SyslogMessage& m) { m.msgid = std::string(31, 'm') + "\xC3\xA9"; },
     "<191>1 - - - - " + std::string(31, 'm') + "_ -\n"},
    {"parameter name replaced",
     [](SyslogMessage& m) {
       // Each of '=', '"' and ']' becomes one "_", giving "a_b_c_".
       m.structured_data = {{"a=b\"c]", "v"}};
     },
     "<191>1 - - - - - [norvane@5287 a_b_c_=\"v\"]\n"},
    {"parameter name cut to 32 bytes",
     [](SyslogMessage& m) {
       // Only the first 32 bytes of the name survive; the eight "X" bytes are dropped.
       m.structured_data = {{std::string(32, 'n') + "XXXXXXXX", "v"}};
     },
     "<191>1 - - - - - [norvane@5287 " + std::string(32, 'n') + "=\"v\"]\n"},
    {"backslash and quote escaped once each",
     [](SyslogMessage& m) {
       // The value is x, a backslash, a quote and y. Each special byte gains one backslash and is
       // not escaped a second time.
       m.structured_data = {{"k", "x\\\"y"}};
     },
     "<191>1 - - - - - [norvane@5287 k=\"x\\\\\\\"y\"]\n"},
    {"closing bracket escaped, opening bracket kept",
     [](SyslogMessage& m) {
       m.structured_data = {{"k", "[a]"}};
     },
     "<191>1 - - - - - [norvane@5287 k=\"[a\\]\"]\n"},
    {"value never cut, names may repeat",
     [](SyslogMessage& m) {
       // A 300-byte value is kept whole. Two pairs with the same name are both written, in order,
       // and the empty value gives k="".
       m.structured_data = {{"k", std::string(300, 'v')}, {"k", ""}};
     },
     "<191>1 - - - - - [norvane@5287 k=\"" + std::string(300, 'v') + "\" k=\"\"]\n"},
    {"empty name skipped with its value",
     [](SyslogMessage& m) {
       // The pair with the empty name vanishes along with its value, and "b" is written as the
       // only parameter.
       m.structured_data = {{"", "gone"}, {"b", "2"}};
     },
     "<191>1 - - - - - [norvane@5287 b=\"2\"]\n"},
    {"only empty names",
     [](SyslogMessage& m) {
       // With every name empty the element is still written, but with no parameters in it.
       m.structured_data = {{"", "x"}, {"", "y"}};
     },
     "<191>1 - - - - - [norvane@5287]\n"},
    {"message bytes unchanged after the BOM",
     [](SyslogMessage& m) { m.message = "caf\xC3\xA9 [x] \"q\" \\ \t\r z"; },
     "<191>1 - - - - - - " + kBom + "caf\xC3\xA9 [x] \"q\" \\ \t\r z\n"},
    // Line feeds inside event text must not end the frame: a receiver would take the rest for a message of
    // its own, complete with a forged header.
    {"line feed inside the message escaped",
     [](SyslogMessage& m) { m.message = "a\n<0>1 - evil - - - - forged\nb"; },
     "<191>1 - - - - - - " + kBom + "a#012<0>1 - evil - - - - forged#012b\n"},
    {"line feed inside a value escaped",
     [](SyslogMessage& m) {
       // In a value the line feed becomes "#012" just as it does in the message.
       m.structured_data = {{"k", "a\nb"}};
     },
     "<191>1 - - - - - [norvane@5287 k=\"a#012b\"]\n"},
    {"line ends closing the message dropped", [](SyslogMessage& m) { m.message = "line\r\n\n"; },
     "<191>1 - - - - - - " + kBom + "line\n"},
    {"message of line ends only is empty", [](SyslogMessage& m) { m.message = "\n"; },
     "<191>1 - - - - - -\n"},
    // Priorities outside RFC 5424's 0 to 191 would make the receiver reject or misread the message.
    {"facility and severity in range", [](SyslogMessage& m) { m.facility = 0, m.severity = 0; },
     "<0>1 - - - - - -\n"},
    {"facility out of range", [](SyslogMessage& m) { m.facility = 30, m.severity = 3; },
     "<187>1 - - - - - -\n"},
    {"severity out of range", [](SyslogMessage& m) { m.facility = 4, m.severity = 9; },
     "<39>1 - - - - - -\n"},
    {"negative codes", [](SyslogMessage& m) { m.facility = -1, m.severity = -8; }, "<191>1 - - - - - -\n"},
    // RFC 5424 wants UTF-8 in parameter values and after the BOM: ill-formed parts become U+FFFD.
    {"ill-formed UTF-8 in a value and the message",
     [](SyslogMessage& m) {
       m.structured_data = {{"v", "lone \xED\xB0\x80 x"}, {"w", "\xC3\xA9\xC3"}};
       // The closing "\r\n" is trimmed before the repair, so the incomplete sequence in front of
       // it becomes the last replacement character.
       m.message = "m \xFF \xF0\x9F\x98\x80\xF0\x9F\r\n";
     },
     "<191>1 - - - - - [norvane@5287 v=\"lone \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD x\" "
     "w=\"\xC3\xA9\xEF\xBF\xBD\"] " +
         kBom + "m \xEF\xBF\xBD \xF0\x9F\x98\x80\xEF\xBF\xBD\n"},
};

TEST(SyslogFormatTest, GoldenMessages) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    SyslogMessage message;
    c.edit(message);
    // The copy taken before formatting lets the test check that writing leaves hostname and
    // structured data untouched.
    const SyslogMessage before = message;
    EXPECT_EQ(c.expected, Format(message));
    EXPECT_EQ(before.hostname, message.hostname);
    EXPECT_EQ(before.structured_data, message.structured_data);
  }
}

// Every ordinary message is one frame that a strict RFC 5424 reader accepts.
TEST(SyslogFormatTest, GoldenMessagesAreValidRfc5424Frames) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    SyslogMessage message;
    c.edit(message);
    const std::string text = Format(message);
    // The only line feed in the output must be the last byte. The reader is then given the frame
    // without it.
    ASSERT_EQ(text.find('\n'), text.size() - 1);
    testing_util::Rfc5424Message parsed;
    std::string error;
    EXPECT_TRUE(testing_util::ReadRfc5424(text.substr(0, text.size() - 1), parsed, error)) << error;
  }
}

// The header fields of WebRecord are set, yet none of them appear in the output of a raw record.
TEST(SyslogFormatTest, RawRecordWritesTheMessageAlone) {
  SyslogMessage message = WebRecord();
  message.raw = true;
  EXPECT_EQ("hello\n", Format(message));
  // The closing line feed is trimmed and the inner one is escaped.
  message.message = "two\nlines\n";
  EXPECT_EQ("two#012lines\n", Format(message));
  message.message.clear();
  // An empty raw message still produces its frame's line feed.
  EXPECT_EQ("\n", Format(message));
  message.message = "a\xED\xB0\x80\n";
  EXPECT_EQ("a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\n", Format(message));
}

// Covers the header-field rule on its own, with the cut limit passed in directly.
TEST(SyslogFormatTest, HeaderFieldRule) {
  const struct {
    std::string field;
    std::size_t limit;
    std::string expected;
  } cases[] = {
      {"", 10, " -"},      {"abc", 0, " -"}, {"abcdef", 3, " abc"},
      {"   ", 10, " ___"}, {"-", 10, " -"},  {"\x7F\x20\x21\x7E", 10, " __!~"},
  };
  for (const auto& c : cases) {
    std::ostringstream out;
    SanitizeSyslogHeaderField(out, c.field, c.limit);
    EXPECT_EQ(c.expected, out.str()) << c.field;
  }
}

TEST(SyslogFormatTest, FailingStreamFailsAsTheStreamDoes) {
  std::ostringstream out;
  // With badbit set before the call, the test expects no exception and no bytes written.
  out.setstate(std::ios::badbit);
  EXPECT_NO_THROW(WriteSyslogMessage(out, WebRecord()));
  EXPECT_TRUE(out.bad());
  EXPECT_EQ("", out.str());
}

}  // namespace
