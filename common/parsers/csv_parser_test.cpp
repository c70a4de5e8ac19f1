/*
 * Exercises CSVParser through parse and compares the Describe form of the fields it produces; it
 * also checks configuration error texts and the warnings logged for duplicate names and refused
 * lines.
 */
#include "common/parsers/csv_parser.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/parsers/parser_test_util.h"
#include "common/utils/testing/log_capture.h"

namespace {

using testing_util::ConfigErrorText;
using testing_util::Configured;
using testing_util::Describe;

typedef std::vector<std::string> Fields;

TEST(CSVParser, CutsCells) {
  auto parser = Configured(CSVParser(), {{L"fields", L"a,b,c"}});
  // An empty expectation means the line is refused. "1,2,3," fails because a delimiter follows the
  // third cell. "1,2,"z"junk" passes because cutting stops once three cells exist. ""x"junk,2,3"
  // fails because the text after the quoted first cell does not start with the delimiter.
  const std::pair<std::string, Fields> cases[] = {
      {"1,2,3", {"a=1", "b=2", "c=3"}},
      {"1,2,3\r\n", {"a=1", "b=2", "c=3"}},
      {"1,2,3 ", {"a=1", "b=2", "c=3"}},
      {"1, 2,3", {"a=1", "b=2", "c=3"}},
      {"1,2", {}},
      {"1,2,3,4", {}},
      {"1,2,", {"a=1", "b=2", "c="}},
      {"1,2,3,", {}},
      {"\"x,y\",2,3", {"a=x,y", "b=2", "c=3"}},
      {"\"say \"\"hi\"\"\",2,3", {"a=s:say \"hi\"", "b=2", "c=3"}},
      {"\"\",2,3", {"a=", "b=2", "c=3"}},
      {"\"x\"junk,2,3", {}},
      {"1,2,\"z\"junk", {"a=1", "b=2", "c=z"}},
      {"\"open,2,3", {}},
      {"1,x\ry,3", {}},
      {"1,\"x\ry\",3", {"a=1", "b=x\ry", "c=3"}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(Describe(parser->parse(c.first, "")), c.second) << c.first;
}

TEST(CSVParser, SkipsUnnamedColumnsAndSplitsAtWholeDelimiter) {
  // The empty middle name skips column 2, and the quoted upper-case name becomes c.
  auto skipping = Configured(CSVParser(), {{L"fields", L"a,,\"C\""}});
  EXPECT_EQ(Describe(skipping->parse("1,2,3", "")), (Fields{"a=1", "c=3"}));
  // With a two-character delimiter, a single pipe is ordinary cell content.
  auto pipes = Configured(CSVParser(), {{L"fields", L"a,b"}, {L"delimiter", L"\"||\""}});
  EXPECT_EQ(Describe(pipes->parse("x|y||z", "")), (Fields{"a=x|y", "b=z"}));
  // \t is unescaped to a tab, after which commas are plain content.
  auto tabs = Configured(CSVParser(), {{L"fields", L"a,b"}, {L"delimiter", L"\\t"}});
  EXPECT_EQ(Describe(tabs->parse("x,1\ty", "")), (Fields{"a=x,1", "b=y"}));
}

TEST(CSVParser, ConfigurationErrors) {
  // The empty map gets past configure and fails in validate.
  const std::pair<std::map<std::wstring, std::wstring>, std::string> cases[] = {
      {{{L"fields", L""}}, "Invalid configuration option 'fields':  empty value is not allowed."},
      {{{L"fields", L"a"}},
       "Error in configuration option 'fields': Invalid configuration for CSV parser. At least two fields "
       "should "
       "be defined."},
      {{{L"fields", L" , "}},
       "Error in configuration option 'fields': Invalid configuration for CSV parser. All specified fields "
       "are "
       "empty."},
      {{{L"fields", L"1a,b"}},
       "Error in configuration option 'fields': '1a' is not a valid field name. Field name should begin with "
       "a "
       "letter or underscore character."},
      {{{L"fields", L"source,b"}},
       "Error in configuration option 'fields': 'source' is not allowed to use as field name."},
      {{{L"fields", L"a,b"}, {L"delimiter", L"\""}},
       "Error in configuration option 'delimiter': Invalid delimiter defined in the configuration. Cannot "
       "set such "
       "delimiter"},
      {{{L"fields", L"a,b"}, {L"delimiter", L"\"\""}},
       "Error in configuration option 'delimiter': Invalid delimiter defined in the configuration. Cannot "
       "set such "
       "delimiter"},
      {{{L"fields", L"a,b"}, {L"delimiter", L""}},
       "Invalid configuration option 'delimiter':  empty value is not allowed."},
      {{}, "Missed required configuration option 'fields'"},
  };
  for (const auto& c : cases) EXPECT_EQ(ConfigErrorText(CSVParser(), c.first), c.second);
}

TEST(CSVParser, DuplicateNamesAreWarnedAndKept) {
  testing_util::LogCapture log;
  // Both names lower-case to a; the warning is logged at configure time, and both columns still
  // produce fields.
  auto parser = Configured(CSVParser(), {{L"fields", L"A,a"}});
  EXPECT_TRUE(log.Contains(
      "Duplicate field name 'a' is listed for option 'fields' in the configuration of 'test' parser."));
  EXPECT_EQ(Describe(parser->parse("1,2", "")), (Fields{"a=1", "a=2"}));
}

TEST(CSVParser, DebugExplainsRefusals) {
  // Each input below leaves cutCells through a different refusal, and those warnings are written
  // only while debug() holds.
  Logger::SetLevel(1);
  testing_util::LogCapture log;
  auto parser = Configured(CSVParser(), {{L"fields", L"a,b,c"}}, true);
  parser->parse("1,2", "");
  parser->parse("1,2,3,4", "");
  // The quote opens field b and never closes.
  parser->parse("1,\"x", "");
  parser->parse("1,x\ny,3", "");
  EXPECT_TRUE(log.Contains("Detected 2 fields in the log while 3 fields were expected."));
  EXPECT_TRUE(log.Contains("more than 3 fields were found in the input"));
  EXPECT_TRUE(log.Contains("Cannot find closing double quoted character for field 'b'"));
  EXPECT_TRUE(log.Contains("Unexpected newline character detected in the field 'b'"));
  // EXPECT failures do not abort the test, so the level is always reset before later tests run.
  Logger::SetLevel(0);
}

}  // namespace
