/*
 * Tests RegexParser on its own through the Configured and Describe helpers, and once through a
 * parser manager for look-behinds. The cases cover how named groups become fields and which
 * formats are refused, with what message and column. They also check how a derived parser replaces
 * its base's groups, and how the match limit and the debug warning behave.
 */
#include "common/parsers/regex_parser.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/parsers/parser_test_util.h"
#include "common/utils/testing/log_capture.h"

namespace {

using testing_util::ConfigErrorText;
using testing_util::Configured;
using testing_util::Describe;
typedef std::vector<std::string> Fields;

TEST(RegexParser, NamedGroupsBecomeFields) {
  // Each case gives a format, an entry and the fields Describe prints, in capture order.
  struct Case {
    const wchar_t* format;
    std::string input;
    Fields expected;
  } cases[] = {
      {L"(?<Host>\\S+) (?<user>\\S+)", "web1 alice extra", {"host=web1", "user=alice"}},
      {L"(?<host>\\w+)(?<port>:\\d+)?", "web1 rest", {"host=web1"}},
      {L"a(?<empty>x*)b", "zzab", {"empty="}},
      {L"(?<=a)(?<x>b)", "cab", {"x=b"}},
      // The name is trimmed, so it no longer names the library's group: no field.
      {L"(?< spaced >\\d+)", "n=42", {}},
      {L"(?<a>x)|(?<a>y)", "y", {"a=y", "a=y"}},
      {L"(?<n>\\d+)", "no digits", {}},
      {L"(?<n>\\d*)", "", {}},
  };
  for (const auto& c : cases) {
    // Each case configures a fresh clone, so no format carries over to the next.
    auto parser = Configured(RegexParser(), {{L"format", c.format}});
    EXPECT_EQ(Describe(parser->parse(c.input, "")), c.expected) << WideToUtf8(c.format);
  }
  // Fields are slices of the entry.
  auto parser = Configured(RegexParser(), {{L"format", L"(?<w>b+)"}});
  const std::string entry = "aabbcc";
  ParsedFieldList fields = parser->doParse(entry);
  ASSERT_EQ(fields.size(), 1u);
  // The field's slice starts at byte 2 of entry itself, not in a copy.
  EXPECT_EQ(fields.front().slice.data(), entry.data() + 2);
}

TEST(RegexParser, LookBehindsThroughTheParserManager) {
  const struct {
    const char* format;
    std::string input;
    Fields expected;
  } cases[] = {
      {"(?<!a)(?<x>b)", "cb", {"x=b"}},
      {"(?<!a)(?<x>b)", "ab", {}},
      {"(?<=a)(?<x>b)", "ab", {"x=b"}},
      {"(?<=a)(?<x>b)", "cb", {}},
  };
  for (const auto& c : cases) {
    // Both look-behind kinds must pass the name scan and still constrain the match.
    EXPECT_EQ(testing_util::RunDefinition(std::string("base_parser=regex\nformat=") + c.format, c.input),
              c.expected)
        << c.format << " on " << c.input;
  }
}

TEST(RegexParser, ConfigurationErrors) {
  struct Case {
    const wchar_t* format;
    const char* error;
  } cases[] = {
      {L"\\d+", "Error in configuration option 'format': Cannot find any capture name in the format."},
      {L"(?<=x)y", "Error in configuration option 'format': Cannot find any capture name in the format."},
      {L"(?<a>x)(?<b", "Error in configuration option 'format': Invalid regular expression."},
      {L"(?<a>x", "Error in configuration option 'format': Invalid regular expression."},
      {L"[(?<a", "Error in configuration option 'format': Invalid regular expression."},
      {L"", "Error in configuration option 'format'"},
  };
  // (?<=x)y holds a look-behind but no name, so it is refused like \d+. The other bad formats fail
  // to compile before any name is scanned.
  for (const auto& c : cases) {
    EXPECT_THAT(ConfigErrorText(RegexParser(), {{L"format", c.format}}), ::testing::StartsWith(c.error))
        << WideToUtf8(c.format);
  }
  // The registered instance has no format and cannot be used without one.
  EXPECT_THAT(ConfigErrorText(RegexParser(), {}), ::testing::HasSubstr("Missed required"));
  // A compile error points into the expression.
  try {
    Configured(RegexParser(), {{L"format", L"(?<a>x))"}});
    ADD_FAILURE();
  } catch (const BaseParser::ConfigError& e) {
    // The error carries the whole format as its input and the library's message as its hint.
    EXPECT_EQ(e.input(), L"(?<a>x))");
    EXPECT_FALSE(e.hint().empty());
  }
}

TEST(RegexParser, NamesCheckedAfterCompiling) {
  // A name that compiles but is not a valid field name (here a reserved one) is refused with a column; one
  // inside a character class is collected textually but matches no group.
  std::string error;
  try {
    Configured(RegexParser(), {{L"format", L"x(?<Source>y)"}});
  } catch (const BaseParser::ConfigError& e) {
    error = WideToUtf8(e.text());
    // Column 4 is where Source begins in x(?<Source>y): x, (, ? and < take columns 0 to 3.
    EXPECT_EQ(e.column(), 4u);
  }
  EXPECT_THAT(error, ::testing::HasSubstr("'format'"));
  EXPECT_NE(error, "");
  // The class [(?<a>] holds text that the name scan reads as a group a. The library has no such
  // group, so only b yields a field.
  auto parser = Configured(RegexParser(), {{L"format", L"[(?<a>]+(?<b>\\d)"}});
  EXPECT_EQ(Describe(parser->parse("(?<a>7", "")), (Fields{"b=7"}));
}

TEST(RegexParser, DerivedParserHasOnlyItsOwnGroups) {
  auto base = Configured(RegexParser(), {{L"format", L"(?<a>\\d+)"}});
  // The derived format replaces a, so the derived parser sees only b.
  auto derived = Configured(*base, {{L"format", L"(?<b>[a-z]+)"}});
  EXPECT_EQ(Describe(derived->parse("12 ab", "")), (Fields{"b=ab"}));
  // With no format option the clone keeps its base's expression and names.
  auto kept = Configured(*base, {});
  EXPECT_EQ(Describe(kept->parse("12 ab", "")), (Fields{"a=12"}));
}

TEST(RegexParser, RunawayBacktrackingIsBoundedAndCounted) {
  testing_util::LogCapture log;
  // The nested repetitions make the search over 1000 a's backtrack beyond the library's limit.
  auto parser = Configured(RegexParser(), {{L"format", L"(?<x>(a|aa|aaa)*)*$b"}});
  const std::string line(1000, 'a');
  EXPECT_TRUE(parser->parse(line, "").empty());
  EXPECT_EQ(parser->overLimitCount(), 1u);
  EXPECT_TRUE(log.Contains("passed on an entry of 1000 bytes unparsed"));
  // Ordinary lines still parse.
  EXPECT_TRUE(parser->parse("b", "").empty());
  EXPECT_EQ(parser->overLimitCount(), 1u);
}

TEST(RegexParser, DebugWarnsOnMismatchOnly) {
  // Sets the log level to 1 for the debug warning; the test sets it back to 0 at the end.
  Logger::SetLevel(1);
  testing_util::LogCapture log;
  auto parser = Configured(RegexParser(), {{L"format", L"(?<n>\\d+)"}}, true);
  // An empty entry returns before any search, so it never warns.
  parser->parse("", "");
  EXPECT_FALSE(log.Contains("doesn't match"));
  parser->parse("abc\r\n", "");
  EXPECT_TRUE(log.Contains("Received input doesn't match the format: (?<n>\\d+)"));
  // The warning quotes only the format, so the entry's carriage return never reaches the log.
  EXPECT_FALSE(log.Contains("\r"));
  Logger::SetLevel(0);
}

}  // namespace
