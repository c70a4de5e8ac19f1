/*
 * Tests the "clf" field parser by running tables of cases through it. The cases cover parsing
 * entries into described fields, the compiled program and timestamp format a configured parser
 * keeps, and the text, hint and column of configuration errors. They also check that diagnostics
 * are logged only by a parser configured to report them. Each case configures its own parser.
 * Results are compared as "name=value" strings, where a value may carry a type prefix such as
 * "integer:" or "time:". In these expectations, an "s:" prefix appears only on values that
 * unescaping changed.
 */
#include "common/parsers/clf_parser.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/parsers/parser_test_util.h"
#include "common/parsers/timestamp_fake_clock.h"
#include "common/utils/testing/log_capture.h"

namespace {

using testing_util::Configured;
using testing_util::Describe;
// One "name=value" string per parsed field, in entry order. An empty list means the parser
// rejected the whole entry.
typedef std::vector<std::string> Fields;

// In the C++ literal, \\\" yields \" inside the format. The compiled format undoes that escape, so
// the format's literal text is a plain quote.
const wchar_t kCombined[] = L"%h %l %u %t \\\"%r\\\" %>s %b \\\"%{Referer}i\\\" \\\"%{User-agent}i\\\"";

class CLFParserTest : public ::testing::Test {
 protected:
  // Diagnostics raises the logger level to 1, so it is reset here to keep later tests quiet.
  void TearDown() override { Logger::SetLevel(0); }
  // Constructed with a fixed moment for the lifetime of each test, so timestamp results do not
  // depend on when the tests run.
  testing_util::FakeTimestampClock clock_{"2021-06-15 12:00:00", 0};
};

// An empty format passes no options at all, which leaves the default Common Log Format in force;
// any other format is passed as the "format" option.
std::vector<std::string> Parse(const std::wstring& format, const std::string& entry) {
  auto parser = format.empty() ? Configured(CLFParser(), {}) : Configured(CLFParser(), {{L"format", format}});
  return Describe(parser->parse(entry, ""));
}

// Offsets are folded into UTC, so 13:55:36 -0700 becomes 20:55:36Z. A trailing "\n" or "\r\n" is
// dropped. A %b of "-" stays as text rather than an integer. An empty or "-" request yields "-" or
// no field. An oversized status saturates at the largest 64-bit integer. Millisecond input takes
// 13 digits: 0971186136123 gives 13:55:36.123, while the 12-digit form rejects the entry.
TEST_F(CLFParserTest, ParsesWebServerLogs) {
  // Each case gives the format, the raw entry, and the fields it should yield.
  struct Case {
    std::wstring format;
    std::string entry;
    Fields expected;
  } cases[] = {
      // Apache "common" with the default format (the timestamp detected).
      {L"",
       "127.0.0.1 - frank [10/Oct/2000:13:55:36 -0700] \"GET /apache_pb.gif HTTP/1.0\" 200 2326\n",
       {"remote_host=127.0.0.1", "remote_log_name=-", "remote_auth_user=frank",
        "timestamp=time:2000-10-10T20:55:36Z", "request=GET /apache_pb.gif HTTP/1.0",
        "status_code=integer:200", "response_size=integer:2326"}},
      {L"",
       "127.0.0.1 - frank [10/Oct/2000:13:55:36 -0700] \"GET / HTTP/1.0\" 304 -\r\n",
       {"remote_host=127.0.0.1", "remote_log_name=-", "remote_auth_user=frank",
        "timestamp=time:2000-10-10T20:55:36Z", "request=GET / HTTP/1.0", "status_code=integer:304",
        "response_size=-"}},
      // Apache "combined", with the timestamp read by an explicit format.
      {kCombined,
       "127.0.0.1 - frank [10/Oct/2000:13:55:36 -0700] \"GET /apache_pb.gif HTTP/1.0\" 200 2326 "
       "\"http://www.example.com/start.html\" \"Mozilla/4.08 [en] (Win98; I ;Nav)\"",
       {"remote_host=127.0.0.1", "remote_log_name=-", "remote_auth_user=frank",
        "timestamp=time:2000-10-10T20:55:36Z", "request=GET /apache_pb.gif HTTP/1.0",
        "status_code=integer:200", "response_size=integer:2326", "referer=http://www.example.com/start.html",
        "user_agent=Mozilla/4.08 [en] (Win98; I ;Nav)"}},
      // nginx's default "combined": the same layout.
      {L"%h - %u [%{%d/%b/%Y:%H:%M:%S %z}t] \\\"%r\\\" %s %b \\\"%{http_referer}i\\\" "
       L"\\\"%{http_user_agent}i\\\"",
       "192.168.1.10 - - [13/Dec/2026:10:15:32 +0100] \"GET /index.html?q=a%20b HTTP/1.1\" 200 612 \"-\" "
       "\"curl/8.5.0\"",
       {"remote_host=192.168.1.10", "remote_auth_user=-", "timestamp=time:2026-12-13T09:15:32Z",
        "request=s:GET /index.html?q=a b HTTP/1.1", "status_code=integer:200", "response_size=integer:612",
        "http_referer=-", "http_user_agent=curl/8.5.0"}},
      // A blank in the format matches a run of blanks and tabs.
      {L"%h %s", "web1 \t  200", {"remote_host=web1", "status_code=integer:200"}},
      // A format ending with a directive returns its fields when the entry goes on.
      {L"%h %s", "web1 200 more", {"remote_host=web1", "status_code=integer:200"}},
      {L"%U%q", "/a/b?x=%41", {"requested_url=/a/b", "query_string=s:?x=A"}},
      {L"%U%q", "/a/b", {"requested_url=/a/b"}},
      {L"%h%%x", "web1%x", {"remote_host=web1"}},
      {L"%{}i %h", "skipped web1", {"remote_host=web1"}},
      {L"%{sec}t %h", "1000000000 web1", {"timestamp=time:2001-09-09T01:46:40Z", "remote_host=web1"}},
      {L"%{msec}t %h",
       "0971186136123 web1",
       {"timestamp=time:2000-10-10T13:55:36.123000Z", "remote_host=web1"}},
      {L"%{msec}t %h", "971186136123 web1", {}},
      {L"%{usec}t %h",
       "0971186136123456 web1",
       {"timestamp=time:2000-10-10T13:55:36.123456Z", "remote_host=web1"}},
      {L"[%{%d/%b/%Y:%H:%M:%S}t.%{msec_frac}t %{%z}t] %h",
       "[10/Oct/2000:13:55:36.250 -0700] web1",
       {"timestamp=time:2000-10-10T20:55:36.250000Z", "remote_host=web1"}},
      {L"%{local}p %{tid}P %P",
       "8080 77 12",
       {"local_server_port=integer:8080", "thread_id=77", "process_id=12"}},
      {L"%s %M", "500 the rest\tof it", {"status_code=integer:500", "log_message=the rest\tof it"}},
      {L"%s", "99999999999999999999999", {"status_code=integer:9223372036854775807"}},
      // Percent decoding takes exactly two hex digits; %00 and non-hex stay.
      {L"\\\"%r\\\"", "\"GET /%4g%00%2%41 HTTP/1.1\"", {"request=s:GET /%4g%00%2A HTTP/1.1"}},
      {L"\\\"%r\\\"", "\"GET /%+1%-1 HTTP/1.1\"", {"request=GET /%+1%-1 HTTP/1.1"}},
      // Decoded bytes that are not UTF-8 (an encoded surrogate, a Latin-1 byte) become U+FFFD.
      {L"\\\"%r\\\"",
       "\"GET /%ED%B0%80%C3%A9%E9 HTTP/1.1\"",
       {"request=s:GET /\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xC3\xA9\xEF\xBF\xBD HTTP/1.1"}},
      {L"\\\"%r\\\" %s", "\"-\" 200", {"request=-", "status_code=integer:200"}},
      {L"\\\"%r\\\" %s", "\"\" 200", {"status_code=integer:200"}},
      // Requests that do not fit fail the whole entry.
      {L"\\\"%r\\\"", "\"get / HTTP/1.1\"", {}},
      {L"\\\"%r\\\"", "\"GET\"", {}},
      {L"\\\"%r\\\"", "\"GET / HTTP/1.1", {}},
      {L"%h %s", "web1 x", {}},
      {L"%h %s", "web1 ", {}},
      {L"%h", "", {}},
  };
  // The failure message names the format and entry, since many cases share a format.
  for (const Case& c : cases)
    EXPECT_EQ(Parse(c.format, c.entry), c.expected) << WideToUtf8(c.format) << " on " << c.entry;
}

// Apache writes a quote inside a quoted field as \" and a backslash as \\; nginx writes \x22 and \x5C.
TEST_F(CLFParserTest, EscapedQuotesThroughTheParserManager) {
  // A parser definition as the parser manager reads it; the format here writes its quotes
  // unescaped.
  const std::string apache = R"(base_parser=clf
format=%h %l %u %t "%r" %>s %b "%{Referer}i" "%{User-agent}i")";
  // Same layout as the nginx case in ParsesWebServerLogs, with plain quotes in the format.
  const std::string nginx = R"(base_parser=clf
format=%h - %u [%{%d/%b/%Y:%H:%M:%S %z}t] "%r" %s %b "%{http_referer}i" "%{http_user_agent}i")";
  // Shared prefix of every Apache entry below; the -0700 offset yields the 20:55:36Z timestamp in
  // fields().
  const std::string head = "1.2.3.4 - - [10/Oct/2000:13:55:36 -0700] ";
  // Builds the expected list in alphabetical order of field name, the order in which these results
  // are compared, unlike Parse which keeps entry order.
  auto fields = [](const std::string& request, const std::string& referer, const std::string& agent) {
    return Fields{"referer=" + referer,      "remote_auth_user=-",
                  "remote_host=1.2.3.4",     "remote_log_name=-",
                  "request=" + request,      "response_size=integer:2326",
                  "status_code=integer:200", "timestamp=time:2000-10-10T20:55:36Z",
                  "user_agent=" + agent};
  };
  struct Case {
    std::string options;
    std::string entry;
    Fields expected;
  } cases[] = {
      {apache, head + R"("GET /a HTTP/1.0" 200 2326 "-" "a \"b\" c")",
       fields("GET /a HTTP/1.0", "-", R"(s:a "b" c)")},
      {apache, head + R"("GET /a HTTP/1.0" 200 2326 "http://x/?q=\"y\"" "\"")",
       fields("GET /a HTTP/1.0", R"(s:http://x/?q="y")", R"(s:")")},
      {apache, head + R"("GET /a HTTP/1.0" 200 2326 "-" "C:\\dir\\")",
       fields("GET /a HTTP/1.0", "-", R"(s:C:\dir\)")},
      {apache, head + R"("GET /a HTTP/1.0" 200 2326 "-" "\\\"")", fields("GET /a HTTP/1.0", "-", R"(s:\")")},
      // Backslash escapes are undone before percent escapes.
      {apache, head + R"("GET /a%20b\"c HTTP/1.0" 200 2326 "-" "x")",
       fields(R"(s:GET /a b"c HTTP/1.0)", "-", "x")},
      {apache, head + R"("GET /a\"b HTTP/1.0" 200 2326 "-" "x")", fields(R"(s:GET /a"b HTTP/1.0)", "-", "x")},
      // A backslash before anything else stays, and so does a writer's unescaped one before the quote.
      {apache, head + R"("GET /a HTTP/1.0" 200 2326 "-" "a\tb\x22")",
       fields("GET /a HTTP/1.0", "-", R"(a\tb\x22)")},
      {apache, head + R"("GET /a HTTP/1.0" 200 2326 "-" "C:\")", fields("GET /a HTTP/1.0", "-", R"(C:\)")},
      {nginx,
       R"(10.0.0.1 - - [13/Dec/2026:10:15:32 +0100] "GET / HTTP/1.1" 200 612 "-" "a \x22b\x22 \x5C c")",
       {"http_referer=-", "http_user_agent=a \\x22b\\x22 \\x5C c", "remote_auth_user=-",
        "remote_host=10.0.0.1", "request=GET / HTTP/1.1", "response_size=integer:612",
        "status_code=integer:200", "timestamp=time:2026-12-13T09:15:32Z"}},
  };
  // Entries end in the user agent's closing quote. So a trailing backslash, as in "C:\", shows how
  // an escape that would swallow that quote is handled.
  for (const Case& c : cases)
    EXPECT_EQ(testing_util::RunDefinition(c.options, c.entry), c.expected) << c.entry;
}

TEST_F(CLFParserTest, CompilesFormats) {
  // timestamp is the merged timestamp format text, empty when the format has no timestamp
  // directive.
  struct Case {
    const wchar_t* format;
    const char* compiled;
    Fields names;
    const char* timestamp;
  } cases[] = {
      {L"%h %l %u %t \"%r\" %s %b", "%h %l %u %t \"%r\" %s %b", {}, ""},
      {L"%>s\\t%{X-Forwarded-For}i\\n", "%s\t%{i\n", {"x_forwarded_for"}, ""},
      {L"[%{%d/%b/%Y:%H:%M:%S}t.%{msec_frac}t %{%z}t]", "[%{t]", {}, "%d/%b/%Y:%H:%M:%S%f %z"},
      {L"%{u}t %h", "%{t %h", {}, "%a %b %e %H:%M:%S%f %Y"},
      {L"%U%q %h%% a\\ b", "%U%q %h%% a b", {}, ""},
      {L"%{canonical}p %{remote}p %{pid}P %{hextid}P",
       "%{p %{p %{P %{P",
       {"server_port", "remote_server_port", "process_id", "thread_id"},
       ""},
  };
  for (const Case& c : cases) {
    // A fresh parser per case, so no compiled state carries over between formats.
    auto parser = Configured(CLFParser(), {{L"format", c.format}});
    EXPECT_EQ(parser->compiledFormat(), c.compiled) << WideToUtf8(c.format);
    EXPECT_EQ(parser->fieldNames(), c.names) << WideToUtf8(c.format);
    // In the msec_frac case the dot before it is absorbed into "%f", giving "%S%f" rather than
    // "%S.%f".
    EXPECT_EQ(parser->timestampFormatText(), c.timestamp) << WideToUtf8(c.format);
  }
  // A parser derived from one with a timestamp directive may define another.
  auto base = Configured(CLFParser(), {{L"format", L"%{%d/%b/%Y:%H:%M:%S}t %h"}});
  // Configuring a copy with a new format replaces the base's timestamp format instead of raising
  // E8's "already defined" error.
  auto derived = Configured(*base, {{L"format", L"%{sec}t %h"}});
  EXPECT_EQ(derived->timestampFormatText(), "%s");
  // With no options the copy keeps the base's compiled timestamp format.
  auto kept = Configured(*base, {});
  EXPECT_EQ(kept->timestampFormatText(), "%d/%b/%Y:%H:%M:%S");
}

// Columns count from 1. Most point at the offending '%' or '}': "%h %" reports 4, the final '%'.
// In E8 the second definition's closing '}' sits at 33, after the first definition's 15 characters
// and " %h ".
TEST_F(CLFParserTest, FormatErrors) {
  struct Case {
    const char* id;
    const wchar_t* format;
    // The check is a prefix match, so the rest of the report may vary.
    const char* text;  // first line of the report
    const char* hint;
    std::uint64_t column;
  } cases[] = {
      {"E1", L"%h %", "Error in configuration option 'format': Invalid CLF format:",
       "Format specifier is expected after '%' sign.", 4},
      {"E1", L"%h %>", "Error in configuration option 'format': Invalid CLF format:",
       "Format specifier is expected after '%' sign.", 5},
      {"E1", L"%", "Error in configuration option 'format': Invalid CLF format:",
       "Format specifier is expected after '%' sign.", 1},
      {"E1", L"%{%H:%M}t %",
       "Error in configuration option 'format': Invalid timestamp format in CLF format:",
       "Format specifier is expected after '%' sign.", 11},
      {"E2", L"%{abc", "Error in configuration option 'format'",
       "Cannot find closing } character in the format.", 1},
      {"E3", L"%{abc}", "Error in configuration option 'format'",
       "Expected format specifier after '}' symbol.", 6},
      {"E4", L"%{foo}h", "Error in configuration option 'format': Invalid log format:",
       "Named fields are not supported with format specifier 'h'.", 6},
      {"E5", L"%{foo} %h",
       "Error in configuration option 'format': Invalid log format:", "Format specifier is missing.", 6},
      {"E5", L"% h",
       "Error in configuration option 'format': Invalid log format:", "Format specifier is missing.", 1},
      {"E6", L"%h %Z", "Error in configuration option 'format': Invalid log format:",
       "Invalid or unsupported format specifier 'Z'.", 4},
      {"E7", L"%{%H:%M}t %{x}", "Error in configuration option 'format'",
       "No format specifier after closing } character in the format.", 11},
      {"E8", L"%{%H:%M %d/%m}t %h %{%d.%m %H:%M}t",
       "Error in configuration option 'format': Defined format is not supported:",
       "Timestamp is already defined before which is different from this definition.", 33},
      {"E9", L"%{other}p", "Invalid CLF format configuration option 'format'",
       "'other' is invalid format for server port number", 8},
      {"E10", L"%{xid}P", "Invalid CLF format configuration option 'format'",
       "'xid' is invalid format for process ID or thread ID", 6},
      {"E11", L"%{%H:%M %d/%m}t %h %t", "Invalid CLF format configuration option 'format'",
       "Timestamp formats which are scattered in the CLF format are not supported.", 20},
      {"E12", L"%h%l", "Error in configuration option 'format': Invalid CLF format:",
       "Delimiter is expected before '%' sign.", 2},
      {"E12", L"%%%h", "Error in configuration option 'format': Invalid CLF format:",
       "Delimiter is expected before '%' sign.", 2},
  };
  // Every format here must throw ConfigError; one that configures cleanly is a failure.
  for (const Case& c : cases) {
    // The trace names the case, since many cases share the same hint.
    SCOPED_TRACE(std::string(c.id) + " " + WideToUtf8(c.format));
    try {
      Configured(CLFParser(), {{L"format", c.format}});
      // Reached only when configuration accepted the format.
      ADD_FAILURE() << "accepted";
    } catch (const BaseParser::ConfigError& e) {
      // text() is checked by prefix, while hint(), column() and input() must match exactly.
      EXPECT_THAT(WideToUtf8(e.text()), ::testing::StartsWith(c.text));
      EXPECT_EQ(WideToUtf8(e.hint()), c.hint);
      EXPECT_EQ(e.column(), c.column);
      // input() is the format as configured, with its escapes not yet undone.
      EXPECT_EQ(e.input(), c.format);
    }
  }
  // A format of only a blank is reported as an empty value.
  EXPECT_THAT(testing_util::ConfigErrorText(CLFParser(), {{L"format", L" "}}),
              ::testing::HasSubstr("empty value is not allowed."));
  // The completeness check of the timestamp format.
  EXPECT_NE(testing_util::ConfigErrorText(CLFParser(), {{L"format", L"%{msec_frac}t"}}), "no error");
  // ConfigErrorText returns "no error" when configuration succeeds. These checks assert that a
  // timestamp format without all its date and time parts is rejected.
  EXPECT_NE(testing_util::ConfigErrorText(CLFParser(), {{L"format", L"%{%d/%b/%Y}t"}}), "no error");
}

// Each entry is parsed twice, first by a parser that must log nothing, then by one configured with
// diagnostics on, whose log must hold the message.
TEST_F(CLFParserTest, Diagnostics) {
  Logger::SetLevel(1);
  testing_util::LogCapture log;
  // The message is matched as a substring of one captured line.
  struct Case {
    const char* id;
    const wchar_t* format;
    std::string entry;
    const char* message;
  } cases[] = {
      {"D1", L"%h %{%d/%b/%Y:%H:%M:%S %z}t", "web1 [10/Oct/2000:13:55]",
       "Parser 'test' error: Failed to extract value for the field 'timestamp':"},
      {"D1", L"%h %t", "web1 [10/Oct/2000:13:55:36 -0700", "No closing ']' character for the timestamp."},
      {"D3", L"%h %s", "web1 x",
       "Value was expected to exist in this position for format specifier 's'. Failed "
       "to extract value for the field 'status_code'"},
      {"D4", L"%h %s", "web1 ", "Incomplete log received. Cannot continue parsing process."},
      {"D4", L"\\\"%r\\\"", "\"get / HTTP/1.1\"",
       "Inconsistent data is detected for the format specifier 'r'."},
      {"D5", L"%h %s", "web1 200 more\r\n", "This part of log did not pass through the defined format."},
      {"D6", L"%h [%s]", "web1 (200)", "character sequence '[' was expected but '(' encountered instead."},
      {"D6", L"%h [%s]", "web1 [200",
       "character sequence ']' was expected but 'end of log' encountered instead."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.id) + " " + c.entry);
    auto quiet = Configured(CLFParser(), {{L"format", c.format}});
    quiet->parse(c.entry, "");
    EXPECT_TRUE(log.Lines().empty());
    // The third argument turns on diagnostic reporting for this parser only.
    auto parser = Configured(CLFParser(), {{L"format", c.format}}, true);
    parser->parse(c.entry, "");
    EXPECT_TRUE(log.Contains(c.message));
    // D5's entry ends in "\r\n"; no logged line may keep a carriage return.
    for (const auto& line : log.Lines()) EXPECT_EQ(line.message.find('\r'), std::string::npos);
    // Cleared so the next case's checks see only its own lines.
    log.Clear();
  }
}

}  // namespace
