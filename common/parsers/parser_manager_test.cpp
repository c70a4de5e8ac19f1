/*
 * Drives ParserManager end to end. Each test feeds it INI text whose [parser|name] sections define
 * parsers, then asks getParser for an executor by name and optional scope. It checks both the
 * fields Execute returns and the log lines that explain refused or disabled definitions. The
 * fixture's Run flattens the executor's attribute map into strings: a field lying in the entry
 * shows as "@start+length", and a copied or typed value shows as its text. Two tests build their
 * own parser or manager instead, to check times outside the date library's range and an executor
 * that outlives the configuration it came from.
 */
#include "common/parsers/parser_manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <string>
#include <vector>

#include "common/parsers/parser_test_util.h"
#include "common/parsers/timestamp_fake_clock.h"
#include "common/utils/testing/log_capture.h"

namespace {

// Holds one manager per test. Configure may be called more than once, and each call replaces the
// definitions the manager knows, as the reconfiguration test shows.
class ParserManagerTest : public ::testing::Test {
 protected:
  // Configures the manager from INI text and returns the log lines of the pass.
  void Configure(const std::string& ini) { manager_.configure(Config(UTF8String(ini))); }

  // Looks the parser up under the given scope and runs it once over `text`, returning one string
  // per field name.
  std::map<std::string, std::string> Run(const std::wstring& parser, const std::wstring& scope,
                                         const UTF8String& text) {
    std::unique_ptr<ParseExecutor> executor = manager_.getParser(parser, scope);
    std::map<std::string, std::string> out;
    // A refused name compares equal to this one-entry map, which keeps it apart from a parser that
    // ran and found no fields.
    if (!executor) return {{"<none>", ""}};
    for (const auto& field : executor->Execute(text)) {
      const Event::Attribute& a = field.second;
      // An attribute without content points into the entry by start and length; one with content,
      // such as a decoded time or a copied string, is shown as its UTF-8 text.
      std::string value = a.content.IsEmpty()
                              ? "@" + std::to_string(a.startPosition) + "+" + std::to_string(a.length)
                              : a.content.ToUTF8String();
      out[field.first] = value;
    }
    return out;
  }

  // Declared before manager_, so the capture is built before the manager and destroyed after it,
  // catching every line the manager logs.
  testing_util::LogCapture log_;
  ParserManager manager_;
};

TEST_F(ParserManagerTest, BuiltInParsersWithoutDefinitions) {
  // A configuration with no [parser|...] section leaves only the built-in parsers.
  Configure("[logging]\ndebug_level=0\n");
  // In "a:1\tb:xy" the value of a is byte 2 and one byte long, and the value of b starts after the
  // tab at byte 6 and is two bytes long.
  EXPECT_EQ(Run(L"ltsv", L"", "a:1\tb:xy"),
            (std::map<std::string, std::string>{{"a", "@2+1"}, {"b", "@6+2"}}));
  // csv, timestamp and an unknown name each yield no executor, and each refusal leaves its own
  // reason in the log.
  EXPECT_EQ(Run(L"csv", L"", "1,2"), (std::map<std::string, std::string>{{"<none>", ""}}));
  EXPECT_TRUE(log_.Contains("Cannot use parser 'csv', required configuration option 'fields' is missed."));
  EXPECT_EQ(Run(L"timestamp", L"", "x"), (std::map<std::string, std::string>{{"<none>", ""}}));
  EXPECT_TRUE(log_.Contains("Parser 'timestamp' can be used only within 'field_decoder' option."));
  EXPECT_EQ(Run(L"nope", L"", "x"), (std::map<std::string, std::string>{{"<none>", ""}}));
  EXPECT_TRUE(log_.Contains("Cannot find definition for parser 'nope'."));
  // An empty parser name yields null as well.
  EXPECT_EQ(manager_.getParser(L"", L""), nullptr);

  // The nine built-in parsers; "auto", "syslog" and "clf" need no definition, "regex" needs its format.
  std::vector<std::wstring> names;
  for (const auto& entry : builtInParsers()) names.push_back(entry.first);
  EXPECT_EQ(names, (std::vector<std::wstring>{L"auto", L"clf", L"csv", L"json", L"kvp", L"ltsv", L"regex",
                                              L"syslog", L"timestamp"}));
  EXPECT_EQ(Run(L"auto", L"", "ab=1 2023-05-01T10:00:00Z b=2").size(), 3u);
  EXPECT_EQ(Run(L"syslog", L"", "<13>Oct 11 22:14:15 host sshd: text").count("appname"), 1u);
  EXPECT_EQ(Run(L"clf", L"", "h - u [10/Oct/2000:13:55:36 -0700] \"GET / HTTP/1.0\" 200 5").size(), 7u);
  EXPECT_EQ(Run(L"regex", L"", "x"), (std::map<std::string, std::string>{{"<none>", ""}}));
  EXPECT_TRUE(log_.Contains("Cannot use parser 'regex', required configuration option 'format' is missed."));
}

TEST_F(ParserManagerTest, InvalidRegularExpressionDisablesTheDefinition) {
  // The format of bad leaves its group unclosed, so only bad is disabled, while good, defined
  // after it, still loads.
  Configure(
      "[parser|bad]\nbase_parser=regex\nformat=(?<a>x\n[parser|good]\nbase_parser=regex\nformat=(?<a>x+)\n");
  EXPECT_TRUE(
      log_.Contains("Error in configuration option 'format' in section [parser|bad]: Invalid regular "
                    "expression."));
  EXPECT_TRUE(log_.Contains("Disabling the following parsers: 'bad'"));
  EXPECT_EQ(Run(L"bad", L"", "xx"), (std::map<std::string, std::string>{{"<none>", ""}}));
  // In "axx" the group x+ matches the two bytes from byte 1, hence "@1+2".
  EXPECT_EQ(Run(L"good", L"", "axx"), (std::map<std::string, std::string>{{"a", "@1+2"}}));
}

TEST_F(ParserManagerTest, DefinitionsScopesAndChains) {
  // kv2 builds on kv, web.ts and web.access share the scope prefix web, and p carries an option
  // name that no parser knows.
  Configure(
      "[parser|kv]\nbase_parser=kvp\nfields=user,status\n"
      "[parser|kv2]\nbase_parser=kv\nexclude_fields=status\n"
      "[parser|web.ts]\nbase_parser=timestamp\nformat=%Y-%m-%d %H:%M:%S %z\n"
      "[parser|web.access]\nbase_parser=kvp\nfields=*\nfield_decoder={\"timestamp\":\"ts\"}\n"
      "[parser|p]\nbase_parser=kvp\nfields=a\nfieldz=1\n");
  // Only the listed fields come out: bob starts at byte 5 and 200 at byte 16, each three bytes
  // long, and x=1 is dropped.
  EXPECT_EQ(Run(L"kv", L"", "user=bob status=200 x=1"),
            (std::map<std::string, std::string>{{"user", "@5+3"}, {"status", "@16+3"}}));
  // exclude_fields removes status from the field list kv2 inherits from kv.
  EXPECT_EQ(Run(L"kv2", L"", "user=bob status=200"), (std::map<std::string, std::string>{{"user", "@5+3"}}));
  // The scope web turns access into web.access, and its decoder name ts reaches the timestamp
  // parser web.ts. The decoded time is a value rather than a slice, while the 1 of a=1 sits at
  // byte 40, behind the quoted time, its closing quote, a blank and "a=".
  EXPECT_EQ(Run(L"access", L"web", "timestamp=\"2020-01-02 03:04:05 +0000\" a=1"),
            (std::map<std::string, std::string>{{"timestamp", "2020-01-02T03:04:05Z"}, {"a", "@40+1"}}));
  // Without a scope, a full name is looked up as written.
  EXPECT_NE(manager_.getParser(L"web.access", L""), nullptr);
  // A short name without its scope is not found, since no section is named plain access.
  EXPECT_EQ(manager_.getParser(L"access", L""), nullptr);
  EXPECT_TRUE(log_.Contains(
      "The following options in the [parser|p] section are invalid or not applicable: 'fieldz'."));
}

TEST_F(ParserManagerTest, FailingDefinitionsAreDisabled) {
  // Each section fails in its own way: a name taken by a built-in, a two-parser cycle, a missing
  // or empty base, a base name with a dot, an unknown next_parser, a bad escape, and a parser
  // resting on a failed one.
  Configure(
      "[parser|csv]\nbase_parser=kvp\n"
      "[parser|a]\nbase_parser=b\n"
      "[parser|b]\nbase_parser=a\n"
      "[parser|nobase]\nfields=*\n"
      "[parser|emptybase]\nbase_parser=\n"
      "[parser|dotted]\nbase_parser=web.ts\n"
      "[parser|nx]\nbase_parser=kvp\nfields=*\nnext_parser=x\n"
      "[parser|badopt]\nbase_parser=kvp\nfields=a\ndelimiter=\\q\n"
      "[parser|user]\nbase_parser=badopt\n");
  EXPECT_TRUE(log_.Contains("Parser name 'csv' is defined as built-in parser, ignoring parser definition"));
  // The cycle spans two sections but is logged once, and both a and b are disabled.
  EXPECT_EQ(log_.Count("Circular references detected while configuring parsers."), 1u);
  EXPECT_TRUE(log_.Contains("Disabling the following parsers: 'a','b'"));
  EXPECT_TRUE(log_.Contains("'base_parser' key is unspecified or empty in section [parser|nobase]"));
  // emptybase gives an empty base_parser value, which is reported as an empty parser name.
  EXPECT_TRUE(log_.Contains("Parser name cannot be empty."));
  EXPECT_TRUE(
      log_.Contains("Invalid parser name 'web.ts'. Parser name cannot contain following characters: "
                    ".,;:{}~!@#$%^&*()?<>[]'\"."));
  EXPECT_TRUE(log_.Contains("Unknown parser 'x'. Cannot find parser definition section [parser|x]"));
  EXPECT_TRUE(
      log_.Contains("Invalid escape character observed after backslash character. configuration option "
                    "'delimiter' in section "
                    "[parser|badopt]"));
  // user has no fault of its own; it is disabled because its base badopt failed.
  EXPECT_TRUE(log_.Contains("Disabling the following parsers: 'user'"));
  // nx failed at configuration on its unknown next_parser, so getParser refuses it later and logs
  // why.
  EXPECT_EQ(manager_.getParser(L"nx", L""), nullptr);
  EXPECT_TRUE(log_.Contains("Cannot use parser 'nx', because it's disabled."));
}

TEST_F(ParserManagerTest, ExecuteKeepsFirstFieldAndHandlesTimestamps) {
  // twice renames a to status, colliding with the real status field; rawts lists a field named
  // timestamp whose text is no time; outer decodes m with inner.
  Configure(
      "[parser|twice]\nbase_parser=kvp\nfields=status,a\nfield_rename={\"a\":\"status\"}\n"
      "[parser|rawts]\nbase_parser=kvp\nfields=timestamp,b\n"
      "[parser|outer]\nbase_parser=kvp\nfields=m\nfield_decoder={\"m\":\"inner\"}\n"
      "[parser|inner]\nbase_parser=kvp\nfields=k\n");
  // The first status wins: status=1 keeps its value at byte 7, and the renamed a=2 is dropped.
  EXPECT_EQ(Run(L"twice", L"", "status=1 a=2"), (std::map<std::string, std::string>{{"status", "@7+1"}}));
  // timestamp=now cannot be read as a time, so that field is left out while b, at byte 16, stays.
  EXPECT_EQ(Run(L"rawts", L"", "timestamp=now b=1"), (std::map<std::string, std::string>{{"b", "@16+1"}}));
  // A decoded field found inside an unescaped string lies outside the event text: it is copied.
  std::unique_ptr<ParseExecutor> outer = manager_.getParser(L"outer", L"");
  ASSERT_NE(outer, nullptr);
  // The entry is m="k=\"v\"": inner parses the unescaped value of m and finds k with the value v.
  Event::AttributeMap fields = outer->Execute("m=\"k=\\\"v\\\"\"");
  ASSERT_EQ(fields.count("k"), 1u);
  EXPECT_EQ(fields["k"].content.ToUTF8String(), "v");
  // kNoPosition marks a copied value that has no place in the entry.
  EXPECT_EQ(fields["k"].startPosition, Event::kNoPosition);
}

// Times past the last instant that the date library holds, written by a hostile or careless program, in
// every parser that reads times. Each is an invalid time: the entry keeps its other fields (or goes on as
// plain text where the parser needs the time), and nothing later fails on it.
TEST(ParserManagerHostileTimes, TimesBeyondTheDateLibraryAreInvalid) {
  testing_util::FakeTimestampClock clock("2021-06-15 12:00:00", -300);
  typedef std::vector<std::string> Fields;
  const std::string kv_decoded = "base_parser=kvp\nfields=*\nfield_decoder={\"timestamp\":\"timestamp\"}";
  const std::string clf = "base_parser=clf\nformat=%h %t %>s";
  // Each case is the option lines of one [parser|t] definition, an entry, and what RunDefinition
  // shows. 23:59:59 at -01:00 is 00:59:59 UTC in the year 10000, past the last day, while 22:59:59
  // at -01:00 and 18:59:59 at -05:00 both equal 9999-12-31T23:59:59Z and are kept.
  // 1400-01-01T00:30:00+01:00 falls back into 1399, before the library's first day.
  const struct {
    std::string options;
    std::string text;
    Fields expected;
  } cases[] = {
      {"base_parser=syslog", "<34>1 9999-12-31T23:59:59-01:00 host app - - - x", {}},
      {"base_parser=syslog", "<34>1 9999-12-31T23:59:59.999999-12:00 host app - - - x", {}},
      {"base_parser=syslog",
       "<34>1 9999-12-31T22:59:59-01:00 host app - - - x",
       {"appname=app", "msgid=-", "pri_facility=integer:4", "pri_severity=integer:2", "procid=-",
        "timestamp=time:9999-12-31T23:59:59Z"}},
      {kv_decoded, "a=1 timestamp=\"9999-12-31T23:59:59-12:00\" b=2", {"a=1", "b=2"}},
      {kv_decoded, "a=1 timestamp=\"9999-12-31 23:59:59\" b=2", {"a=1", "b=2"}},
      {kv_decoded, "a=1 timestamp=\"1400-01-01T00:30:00+01:00\" b=2", {"a=1", "b=2"}},
      {kv_decoded, "a=1 timestamp=\"9999-12-31T23:59:59Z\"", {"a=1", "timestamp=time:9999-12-31T23:59:59Z"}},
      {"base_parser=kvp\nfields=*\nfield_decoder={\"t\":\"timestamp\"}",
       "t=9999-12-31T23:59:59-01:00 a=1",
       {"a=1", "t=9999-12-31T23:59:59-01:00"}},
      {"base_parser=kvp\nfields=*\nfield_decoder={\"timestamp\":\"ts\"}\n"
       "[parser|ts]\nbase_parser=timestamp\nformat=%d/%b/%Y:%H:%M:%S %z",
       "timestamp=\"31/Dec/9999:23:59:59 -0100\" a=1",
       {"a=1"}},
      {"base_parser=json\nfield_decoder={\"timestamp\":\"timestamp\"}",
       R"({"timestamp":"9999-12-31T23:59:59-01:00","a":1})",
       {"a=integer:1"}},
      {clf, "1.2.3.4 [31/Dec/9999:23:59:59 -0100] 200", {}},
      {clf,
       "1.2.3.4 [31/Dec/9999:18:59:59 -0500] 200",
       {"remote_host=1.2.3.4", "status_code=integer:200", "timestamp=time:9999-12-31T23:59:59Z"}},
      {"base_parser=auto", "9999-12-31T23:59:59-01:00 a=1", {"a=1"}},
  };
  for (const auto& c : cases) {
    // The message names the definition and entry, so a failing case can be told apart.
    EXPECT_EQ(testing_util::RunDefinition(c.options, c.text), c.expected) << c.options << "\non: " << c.text;
  }
}

// A parser of its own making that returns a time beyond the date library: the executor leaves the field
// out, as the event could be neither stored nor sent with it.
TEST(ParserManagerHostileTimes, ExecuteLeavesOutTimesTheDateLibraryCannotHold) {
  // Returns fixed values straight from doParse, so the executor's filtering is tested with no time
  // parsing in between.
  class TimeParser : public FieldParser {
   public:
    Ptr clone() const override { return Ptr(new TimeParser(*this)); }
    void validate() const override {}
    ParsedFieldList doParse(boost::string_ref) const override {
      using namespace boost::posix_time;
      // The last second of 9999-12-31. timestamp is one second past it and later is a day and an
      // hour past it.
      const ptime last(boost::gregorian::date(9999, 12, 31), hours(23) + minutes(59) + seconds(59));
      ParsedFieldList fields;
      fields.emplace_back("timestamp", Value(last + seconds(1)));
      fields.emplace_back("later", Value(last + hours(25)));
      fields.emplace_back("last", Value(last));
      // A not-a-date-time value is not beyond the range and is kept, as the expected names show.
      fields.emplace_back("unset", Value(ptime(not_a_date_time)));
      fields.emplace_back("a", Value(std::int64_t{1}));
      return fields;
    }
  };
  auto parser = std::make_shared<TimeParser>();
  parser->setName(L"times");
  // The executor wraps the parser directly, with no manager or configuration.
  const Event::AttributeMap fields = ParseExecutor(parser).Execute("x");
  std::vector<std::string> names;
  for (const auto& field : fields) names.push_back(field.first);
  // The expected names are in sorted order; timestamp and later are missing.
  EXPECT_EQ(names, (std::vector<std::string>{"a", "last", "unset"}));
}

TEST_F(ParserManagerTest, ExecutorOutlivesReconfiguration) {
  Configure("[parser|kv]\nbase_parser=kvp\nfields=a\n");
  // The executor taken before reconfiguring holds its own parser, so it still parses after the
  // definition is gone from the manager.
  std::unique_ptr<ParseExecutor> executor = manager_.getParser(L"kv", L"");
  Configure("[logging]\ndebug_level=0\n");
  ASSERT_NE(executor, nullptr);
  EXPECT_EQ(executor->Execute("a=1").size(), 1u);
  // The new configuration has no kv, so the manager now refuses it.
  EXPECT_EQ(manager_.getParser(L"kv", L""), nullptr);
}

}  // namespace
