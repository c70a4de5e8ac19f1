/*
 * Tests for the syslog field parser: each case parses one line and compares the fields it returns,
 * as strings from Describe, with the expected list. Most tests build parsers with Configured. One
 * test goes through RunDefinition with a parser definition text instead. The fixture installs a
 * fake clock at 2021-06-15 12:00 UTC with offset 0. Years guessed for BSD lines that carry none
 * therefore come out as 2021 up to 16 June and 2020 after it. The tests cover the RFC examples,
 * field length limits, structured data, the message decoder, debug-only failure logging and
 * configuration errors.
 */
#include "common/parsers/syslog_parser.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/parsers/kvp_parser.h"
#include "common/parsers/parser_test_util.h"
#include "common/parsers/timestamp_fake_clock.h"
#include "common/utils/testing/log_capture.h"

namespace {

using testing_util::ConfigErrorText;
using testing_util::Configured;
using testing_util::Describe;
// Vectors are compared with EXPECT_EQ, so the expected fields must be listed in the same order as
// the parser's output.
typedef std::vector<std::string> Fields;

class SyslogParserTest : public ::testing::Test {
 protected:
  // FailuresAreReportedOnlyWithDebug raises the level to 1, and this resets it so later tests run
  // at level 0.
  void TearDown() override { Logger::SetLevel(0); }
  // Local time is UTC; year guesses are made against 2021-06-16.
  testing_util::FakeTimestampClock clock_{"2021-06-15 12:00:00", 0};
};

// Callers' options are merged, but "message_decoder" is always overwritten with "kv".
// MapConfigurator resolves "kv" to a KVParser configured with fields "*". The static_pointer_cast
// relies on clone returning a SyslogParser.
std::shared_ptr<SyslogParser> WithDecoder(std::map<std::wstring, std::wstring> options = {}) {
  auto parser = std::static_pointer_cast<SyslogParser>(SyslogParser().clone());
  parser->setName(L"sys");
  options[L"message_decoder"] = L"kv";
  testing_util::MapConfigurator configurator(options, {{L"kv", Configured(KVParser(), {{L"fields", L"*"}})}});
  parser->configure(configurator);
  return parser;
}

TEST_F(SyslogParserTest, ParsesTheRfcExamples) {
  // The expected fields of the first case show that these bytes before the message add no field
  // and do not disturb the header.
  const char bom[] = "\xEF\xBB\xBF";
  struct Case {
    std::string line;
    bool extract_sd;
    Fields expected;
  } cases[] = {
      // RFC 5424, section 6.5.
      {std::string("<34>1 2003-10-11T22:14:15.003Z mymachine.example.com su - ID47 - ") + bom +
           "'su root' failed for lonvick on /dev/pts/8",
       false,
       {"timestamp=time:2003-10-11T22:14:15.003000Z", "pri_facility=integer:4", "pri_severity=integer:2",
        "procid=-", "msgid=ID47", "appname=su"}},
      {"<165>1 2003-08-24T05:14:15.000003-07:00 192.0.2.1 myproc 8710 - - %% It's time to make the do-nuts.",
       false,
       {"timestamp=time:2003-08-24T12:14:15.000003Z", "pri_facility=integer:20", "pri_severity=integer:5",
        "procid=8710", "msgid=-", "appname=myproc"}},
      {std::string("<165>1 2003-10-11T22:14:15.003Z mymachine.example.com evntslog - ID47 [exampleSDID@32473 "
                   "iut=\"3\" eventSource=\"Application\" eventID=\"1011\"] ") +
           bom + "An application event log entry...",
       true,
       {"timestamp=time:2003-10-11T22:14:15.003000Z", "pri_facility=integer:20", "pri_severity=integer:5",
        "procid=-", "msgid=ID47", "iut=3", "eventsource=Application", "eventid=1011", "appname=evntslog"}},
      {"<165>1 2003-10-11T22:14:15.003Z mymachine.example.com evntslog - ID47 [exampleSDID@32473 iut=\"3\" "
       "eventSource=\"Application\" eventID=\"1011\"][examplePriority@32473 class=\"high\"]",
       true,
       {"timestamp=time:2003-10-11T22:14:15.003000Z", "pri_facility=integer:20", "pri_severity=integer:5",
        "procid=-", "msgid=ID47", "iut=3", "eventsource=Application", "eventid=1011", "class=high",
        "appname=evntslog"}},
      // RFC 3164, section 5.4 (no year: guessed).
      {"<34>Oct 11 22:14:15 mymachine su: 'su root' failed for lonvick on /dev/pts/8",
       false,
       {"timestamp=time:2020-10-11T22:14:15Z", "pri_facility=integer:4", "pri_severity=integer:2",
        "appname=su"}},
      {"Use the BFG!", false, {}},
      {"<13>Feb  5 17:32:18 10.0.0.99 Use the BFG!",
       false,
       {"timestamp=time:2021-02-05T17:32:18Z", "pri_facility=integer:1", "pri_severity=integer:5",
        "appname=Use"}},
      {"<165>Aug 24 05:34:00 CST 1987 mymachine myproc[10]: %% It's time to make the do-nuts.  %%  "
       "Ingredients: Mix=OK, Jated=Yes, Oven=Hot",
       false,
       {"timestamp=time:2020-08-24T05:34:00Z", "pri_facility=integer:20", "pri_severity=integer:5",
        "appname=1987"}},
      {"<0>1990 Oct 22 10:52:01 TZ-6 scapegoat.dmz.example.org 10.1.2.3 sched[0]: That's All Folks!",
       false,
       {}},
      // The same BSD line without its PRI.
      {"Oct 11 22:14:15 mymachine su: 'su root' failed",
       false,
       {"timestamp=time:2020-10-11T22:14:15Z", "appname=su"}},
      {"<13>Oct 11 22:14:15 host sshd: text",
       false,
       {"timestamp=time:2020-10-11T22:14:15Z", "pri_facility=integer:1", "pri_severity=integer:5",
        "appname=sshd"}},
  };
  // Each case gets a new parser with extract_sd set to yes or no. PRI splits as
  // facility*8+severity, for example 34 = 4*8+2 and 165 = 20*8+5. "Oct 11" lies after the
  // reference date 2021-06-16 and is guessed as 2020, while "Feb 5" gets 2021.
  for (const Case& c : cases) {
    auto parser = Configured(SyslogParser(), {{L"extract_sd", c.extract_sd ? L"yes" : L"no"}});
    EXPECT_EQ(Describe(parser->parse(c.line, "")), c.expected) << c.line;
  }
}

// Lines that real programs write, through the agent's path. Local time is New York's in October (UTC-4),
// so a time read as local and one read as UTC differ.
TEST(SyslogParser, LinesThroughTheParserManager) {
  // This clock is not the fixture's: local time is 240 minutes behind UTC. So a BSD time of
  // 10:14:15 read as local is 14:14:15Z, and 22:14:15 becomes 02:14:15Z on the next day.
  testing_util::FakeTimestampClock new_york("2021-06-15 12:00:00", -240);
  const std::string facility = "pri_facility=integer:1";
  const std::string severity = "pri_severity=integer:5";
  // The expected lists in this test are in alphabetical order of field name, unlike those read
  // back through parse in the fixture tests.
  auto bsd = [&](const std::string& utc) -> Fields {
    return {"appname=sshd", facility, severity, "timestamp=time:2020-10-" + utc};
  };
  struct Case {
    std::string line;
    Fields expected;
  } cases[] = {
      // Structured data: backslashes pair off before the closing quote, and only \" \\ \] are escapes.
      {R"(<13>1 2020-01-01T00:00:00Z h a - - [a@1 p="c:\\" q="v"] msg)",
       {"appname=a", "msgid=-", R"(p=s:c:\)", facility, severity, "procid=-", "q=v",
        "timestamp=time:2020-01-01T00:00:00Z"}},
      {R"(<13>1 2020-01-01T00:00:00Z h a - - [a@1 p="x\n" r="a\]b\\c" s="C:\temp\"] msg)",
       {"appname=a", "msgid=-", R"(p=x\n)", facility, severity, "procid=-", R"(r=s:a]b\c)", R"(s=C:\temp\)",
        "timestamp=time:2020-01-01T00:00:00Z"}},
      // The RFC 5424 APP-NAME runs to the blank.
      {"<13>1 2020-01-01T00:00:00Z h a:b - - - msg",
       {"appname=a:b", "msgid=-", facility, severity, "procid=-", "timestamp=time:2020-01-01T00:00:00Z"}},
      {"<13>1 2020-01-01T00:00:00Z h su[1] 7 m - msg",
       {"appname=su[1]", "msgid=m", facility, severity, "procid=7", "timestamp=time:2020-01-01T00:00:00Z"}},
      // Host names that begin like an AM/PM designator or a zone.
      {"<13>Oct 11 10:14:15 pm-host sshd: x", bsd("11T14:14:15Z")},
      {"<13>Oct 11 10:14:15 pmhost sshd: x", bsd("11T14:14:15Z")},
      {"<13>Oct 11 10:14:15 pm sshd: x", bsd("11T14:14:15Z")},
      {"<13>Oct 11 10:14:15 am-host sshd: x", bsd("11T14:14:15Z")},
      {"<13>Oct 11 10:14:15 amhost sshd: x", bsd("11T14:14:15Z")},
      {"<13>Oct 11 10:14:15 AM sshd: x", bsd("11T14:14:15Z")},
      {"<13>Oct 11 22:14:15 UTC-host sshd: x", bsd("12T02:14:15Z")},
      {"<13>Oct 11 22:14:15 UTChost sshd: x", bsd("12T02:14:15Z")},
      {"<13>Oct 11 22:14:15 UTC sshd: x", bsd("12T02:14:15Z")},
      {"<13>Oct 11 22:14:15 GMT-host sshd: x", bsd("12T02:14:15Z")},
      {"<13>Oct 11 22:14:15 GMThost sshd: x", bsd("12T02:14:15Z")},
      {"<13>Oct 11 22:14:15 +01-host sshd: x", bsd("12T02:14:15Z")},
      {"<13>Oct 11 22:14:15 +0100host sshd: x", bsd("12T02:14:15Z")},
      {"<13>Oct 11 22:14:15 +01 sshd: x", bsd("12T02:14:15Z")},
      // After an hour that is no 12-hour clock's, AM or PM can only be the host.
      {"<13>Oct 11 19:22:34 PM sshd[32584]: Accepted publickey for x", bsd("11T23:22:34Z")},
      {"<13>Oct 11 00:22:34 pm sshd: x", bsd("11T04:22:34Z")},
      {"<13>Oct 11 13:22:34 AM sshd: x", bsd("11T17:22:34Z")},
      // The token is the timestamp's when a blank ends it and the header reads behind it.
      {"<13>Oct 11 10:14:15 pm host sshd: x", bsd("12T02:14:15Z")},
      {"<13>Oct 11 22:14:15 UTC host sshd: x", bsd("11T22:14:15Z")},
      {"<13>Oct 11 22:14:15 +01 host sshd: x", bsd("11T21:14:15Z")},
      {"<13>Oct 11 22:14:15.5 +01:00 host sshd: x", bsd("11T21:14:15.500000Z")},
      // Neither reading gives a header: nothing.
      {"<13>Oct 11 10:14:15 pm sshd", {}},
  };
  // The definition text selects the syslog base parser with structured data extraction on. Each
  // line's fields come back in the order that the expected lists use.
  for (const Case& c : cases) {
    EXPECT_EQ(testing_util::RunDefinition("base_parser=syslog\nextract_sd=yes", c.line), c.expected)
        << c.line;
  }
}

TEST_F(SyslogParserTest, DecoderReceivesTheMessage) {
  // The header fields come first and the decoder's fields follow them. In the BSD line the decoder
  // receives "x=5", and APP-NAME is reported without the "[123]".
  auto parser = WithDecoder();
  EXPECT_EQ(Describe(parser->parse("<34>1 2003-10-11T22:14:15.003Z host su - ID47 - a=1 b=2", "")),
            (Fields{"timestamp=time:2003-10-11T22:14:15.003000Z", "pri_facility=integer:4",
                    "pri_severity=integer:2", "procid=-", "msgid=ID47", "appname=su", "a=1", "b=2"}));
  // With a decoder, an APP-NAME followed by '[' skips to behind the ']'.
  EXPECT_EQ(Describe(parser->parse("<13>Oct 11 22:14:15 host su[123]: x=5", "")),
            (Fields{"timestamp=time:2020-10-11T22:14:15Z", "pri_facility=integer:1", "pri_severity=integer:5",
                    "appname=su", "x=5"}));
}

// PRI 191 = 23*8+7 is the highest accepted; 192 and the four-digit "<0191>" yield no fields at
// all. The four fields are the timestamp, the facility, the severity and APP-NAME.
TEST_F(SyslogParserTest, Limits) {
  auto parser = Configured(SyslogParser(), {});
  auto header = [](int pri) { return "<" + std::to_string(pri) + ">Oct 11 22:14:15 host app: x"; };
  EXPECT_EQ(parser->parse(header(191), "").size(), 4u);
  EXPECT_TRUE(parser->parse(header(192), "").empty());
  EXPECT_TRUE(parser->parse("<0191>Oct 11 22:14:15 host app: x", "").empty());
  // 11 bytes are too short, 12 are parsed.
  EXPECT_TRUE(parser->parse("- host app:", "").empty());
  // With no PRI and "-" in front of the host, only APP-NAME comes back.
  EXPECT_EQ(Describe(parser->parse("- host app: ", "")), (Fields{"appname=app"}));

  auto bsd = [](const std::string& host, const std::string& app) {
    return "Oct 11 22:14:15 " + host + " " + app + ": x";
  };
  // A BSD line without PRI gives two fields, the timestamp and APP-NAME. HOSTNAME may have 255
  // bytes and APP-NAME 48; one byte more rejects the whole line.
  EXPECT_EQ(parser->parse(bsd(std::string(255, 'h'), "a"), "").size(), 2u);
  EXPECT_TRUE(parser->parse(bsd(std::string(256, 'h'), "a"), "").empty());
  EXPECT_EQ(parser->parse(bsd("h", std::string(48, 'a')), "").size(), 2u);
  EXPECT_TRUE(parser->parse(bsd("h", std::string(49, 'a')), "").empty());
  auto rfc = [](const std::string& procid, const std::string& msgid) {
    return "<1>1 - h a " + procid + " " + msgid + " - x";
  };
  // The five fields are facility, severity, PROCID, MSGID and APP-NAME; the "-" timestamp adds
  // none. PROCID may have 128 bytes and MSGID 32.
  EXPECT_EQ(parser->parse(rfc(std::string(128, 'p'), "m"), "").size(), 5u);
  EXPECT_TRUE(parser->parse(rfc(std::string(129, 'p'), "m"), "").empty());
  EXPECT_EQ(parser->parse(rfc("p", std::string(32, 'm')), "").size(), 5u);
  EXPECT_TRUE(parser->parse(rfc("p", std::string(33, 'm')), "").empty());
}

TEST_F(SyslogParserTest, StructuredData) {
  // The value " YES " is accepted, so surrounding blanks and letter case do not matter.
  auto parser = Configured(SyslogParser(), {{L"extract_sd", L" YES "}});
  // The escaped "\]" stays inside the value. The second element's unquoted k=2 still gives a
  // field.
  EXPECT_EQ(Describe(parser->parse("<1>1 - h a p m [x@1 v=\"a\\]b\"][y k=2] msg", "")),
            (Fields{"pri_facility=integer:0", "pri_severity=integer:1", "procid=p", "msgid=m", "v=s:a]b",
                    "k=2", "appname=a"}));
  // With extraction on, an element that never reaches ']' makes the whole line fail.
  EXPECT_TRUE(parser->parse("<1>1 - h a p m [x@1 v=1 msg", "").empty());
  auto plain = Configured(SyslogParser(), {});
  // Without extract_sd the element's parameters give no fields: only the five header fields
  // remain.
  EXPECT_EQ(plain->parse("<1>1 - h a p m [x@1 v=1] msg", "").size(), 5u);
}

// Configured without the third argument logs nothing on failure. With true, each failed line logs
// a message that contains the case's hint.
TEST_F(SyslogParserTest, FailuresAreReportedOnlyWithDebug) {
  Logger::SetLevel(1);
  testing_util::LogCapture log;
  auto quiet = Configured(SyslogParser(), {});
  EXPECT_TRUE(quiet->parse("<192>Oct 11 22:14:15 h a: x", "").empty());
  EXPECT_TRUE(log.Lines().empty());

  auto parser = Configured(SyslogParser(), {}, true);
  struct Case {
    std::string line;
    const char* hint;
  } cases[] = {
      {"<x>Oct 11 22:14:15 h a: x", "Failed to find PRIVAL after '<' character."},
      {"<192>Oct 11 22:14:15 h a: x",
       "An invalid PRIVAL detected in the log. PRIVAL can be only in range 0-191."},
      {"<19x>Oct 11 22:14:15 h a: x", "Failed to find '>' character after PRIVAL."},
      {"<1>not a time at all", "Cannot find date in the timestamp from this position."},
      {"<1>Oct 11 22:14:15 hostonly", "Failed to find HOSTNAME in the log."},
      {"<1>Oct 11 22:14:15 h " + std::string(49, 'a') + ": x",
       "APP-NAME detected in the log is too long for Syslog."},
      {"<1>1 - h a p m [unclosed\r\n",
       "Invalid Structured Data detected in the log. Cannot find ']' character."},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(parser->parse(c.line, "").empty()) << c.line;
    EXPECT_TRUE(log.Contains(c.hint)) << c.line;
  }
  // Messages name the parser, here 'test', the name Configured gives it.
  EXPECT_TRUE(log.Contains("Parser 'test' error:"));
  // The failing line is quoted with its CR and LF written as escapes, and the loop below checks
  // that no message holds a raw CR.
  EXPECT_TRUE(log.Contains("\"<1>1 - h a p m [unclosed\\r\\n\""));
  for (const auto& line : log.Lines()) EXPECT_EQ(line.message.find('\r'), std::string::npos);

  // A line that ends right after its timestamp yields nothing and warns about nothing.
  log.Clear();
  // Only messages below level 3 may appear for a line that ends after its timestamp.
  EXPECT_TRUE(parser->parse("<1>Oct 11 22:14:15", "").empty());
  for (const auto& line : log.Lines()) EXPECT_LT(line.level, 3) << line.message;
}

TEST_F(SyslogParserTest, ConfigurationErrors) {
  // A value of only blanks counts as empty. The next checks reject "1" as a yes/no value and an
  // empty decoder name.
  EXPECT_EQ(ConfigErrorText(SyslogParser(), {{L"extract_sd", L" "}}),
            "Invalid configuration option 'extract_sd':  empty value is not allowed.");
  EXPECT_THAT(ConfigErrorText(SyslogParser(), {{L"extract_sd", L"1"}}),
              ::testing::HasSubstr("Invalid value '1' specified in the configuration. Only 'yes' and 'no'"));
  EXPECT_THAT(ConfigErrorText(SyslogParser(), {{L"message_decoder", L""}}),
              ::testing::HasSubstr("empty value is not allowed."));
  // An unknown decoder name throws std::runtime_error rather than producing error text.
  EXPECT_THROW(Configured(SyslogParser(), {{L"message_decoder", L"nope"}}), std::runtime_error);
}

}  // namespace
