/*
 * Tests KVParser through the testing_util helpers. Configured builds a parser from an option map,
 * and parse runs the full FieldParser pipeline, so values are also trimmed. Results are compared
 * as ordered lists of name=value strings. Configuration failures are compared as complete error
 * texts through ConfigErrorText.
 */
#include "common/parsers/kvp_parser.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/parsers/parser_test_util.h"
#include "common/utils/testing/log_capture.h"

namespace {

using testing_util::ConfigErrorText;
using testing_util::Configured;
using testing_util::Describe;

// One table row: the "fields" option, an input line, and the fields expected in order.
struct Case {
  const char* fields;  // "fields" option
  std::string input;
  std::vector<std::string> expected;
};

TEST(KVParser, ParsesPairs) {
  const Case cases[] = {
      {"*", "a=1 b=2", {"a=1", "b=2"}},
      {"*", "A = 1", {"a=1"}},
      {"*", "a=  1", {"a="}},
      {"*", "msg=\"hello world\" x=1", {"msg=hello world", "x=1"}},
      {"*", "msg=\" padded \"", {"msg=padded"}},
      {"*", "m=\"say \\\"hi\\\"\"", {"m=s:say \"hi\""}},
      {"*", "m=\"c:\\\\dir\"", {"m=s:c:\\dir"}},
      {"*", "m=\"abc\\\"", {"m=abc\\"}},
      {"*", "m=\"a\\bc\\\"", {"m=s:abc"}},
      // Backslashes pair off: a quote behind an even number of them closes the value.
      {"*", R"(a="c:\\" b="x")", {R"(a=s:c:\)", "b=x"}},
      {"*", R"(a="q\\\"" b=1)", {R"(a=s:q\")", "b=1"}},
      {"*", R"(1a="c:\\" b="2")", {"b=2"}},
      {"*", "m=\"open x=1", {}},
      {"*", "k=", {"k="}},
      {"*", "k= ", {"k="}},
      {"*", "=x a=1", {"a=1"}},
      {"*", "1a=2 b=3", {"b=3"}},
      {"*", "source=x b=3", {"b=3"}},
      {"*", "src.ip=1 c=2", {"c=2"}},
      {"*", "q=\"\" r=2", {"q=", "r=2"}},
      {"*", "a=1;b=2,c=3\r\n", {"a=1", "b=2", "c=3"}},
      {"*", ";;; ", {}},
      {"*", "a=1 a=2", {"a=1", "a=2"}},
      {"src.ip,c", "src.ip=1 c=2", {"src_ip=1", "c=2"}},
      {"user", "x=\"a user=eve\" user=bob", {"user=eve\"", "user=bob"}},
      {"User", "USER=bob other=1", {"user=bob"}},
  };
  // Each row gets a freshly configured parser, so the key settings of one row cannot leak into the
  // next.
  for (const Case& c : cases) {
    auto parser = Configured(KVParser(), {{L"fields", Utf8ToWide(c.fields)}});
    EXPECT_EQ(Describe(parser->parse(c.input, "")), c.expected) << c.fields << " | " << c.input;
  }
}

// The same lines must give the same fields when the parser is set up from a definition text
// instead of an option map.
TEST(KVParser, LinesThroughTheParserManager) {
  const struct {
    std::string input;
    std::vector<std::string> expected;
  } cases[] = {
      {R"(a="c:\\" b="x")", {R"(a=s:c:\)", "b=x"}},
      {R"(path="C:\\Program Files\\" user="bob")", {R"(path=s:C:\Program Files\)", "user=bob"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(testing_util::RunDefinition("base_parser=kvp\nfields=*", c.input), c.expected) << c.input;
}

// Accepted values are slices of the caller's buffer. hello world starts 5 bytes in, after msg=",
// and x's value 1 sits at byte 20.
TEST(KVParser, SlicesPointIntoTheInput) {
  auto parser = Configured(KVParser(), {{L"fields", L"*"}});
  const std::string input = "msg=\"hello world\" x=1";
  ParsedFieldList fields = parser->parse(input, "");
  ASSERT_EQ(fields.size(), 2u);
  EXPECT_EQ(fields.front().slice.data(), input.data() + 5);
  EXPECT_EQ(fields.front().slice.size(), 11u);
  EXPECT_EQ(fields.back().slice.data(), input.data() + 20);
}

// Only '|' delimits here, so the blank stays inside b's value, yet the trailing \r\n is still
// removed before the scan.
TEST(KVParser, LineEndIsCutEvenWhenNotADelimiter) {
  auto parser = Configured(KVParser(), {{L"fields", L"*"}, {L"delimiter", L"|"}});
  EXPECT_EQ(Describe(parser->parse("a=1|b=x y\r\n", "")), (std::vector<std::string>{"a=1", "b=x y"}));
}

// A quoted single blank makes blank the only delimiter, so the comma stays in a's value. \t| gives
// tab and '|' but not blank.
TEST(KVParser, DelimiterOption) {
  auto blank = Configured(KVParser(), {{L"fields", L"*"}, {L"delimiter", L"\" \""}});
  EXPECT_EQ(Describe(blank->parse("a=1,2 b=3", "")), (std::vector<std::string>{"a=1,2", "b=3"}));
  auto tab = Configured(KVParser(), {{L"fields", L"*"}, {L"delimiter", L"\\t|"}});
  EXPECT_EQ(Describe(tab->parse("a=1 2|b=3\tc=4", "")), (std::vector<std::string>{"a=1 2", "b=3", "c=4"}));
}

// Messages without "Error in" come from unescapeDelimiter, which puts its text in the message slot
// and leaves the explanation empty. The last row sets no fields option, so the error comes from
// validate.
TEST(KVParser, ConfigurationErrors) {
  struct ErrorCase {
    std::map<std::wstring, std::wstring> options;
    std::string error;
  } cases[] = {
      {{{L"fields", L""}},
       "Error in configuration option 'fields': Empty fields are defined for 'kvp' parser. Nothing will be "
       "parsed."},
      {{{L"fields", L" , "}}, "Error in configuration option 'fields': Invalid fields definition."},
      {{{L"fields", L"*"}, {L"delimiter", L"   "}},
       "Error in configuration option 'delimiter': Invalid configuration. No delimiters are listed."},
      {{{L"fields", L"*"}, {L"delimiter", L"\""}},
       "Error in configuration option 'delimiter': Invalid delimiter definition. To define \" as delimiter "
       "enclose it in quotes: \"\\\"\""},
      {{{L"fields", L"*"}, {L"delimiter", L"\"a"}},
       "Error in configuration option 'delimiter': Invalid delimiter definition. To define \" as delimiter "
       "enclose it in quotes: \"\\\"\""},
      {{{L"fields", L"*"}, {L"delimiter", L"\"\""}},
       "Error in configuration option 'delimiter': Invalid configuration. No delimiters are listed in double "
       "quotes"},
      {{{L"fields", L"*"}, {L"delimiter", L"\\q"}},
       "Invalid escape character observed after backslash character. configuration option 'delimiter'"},
      {{}, "Missing required configuration option 'fields'"},
  };
  for (const ErrorCase& c : cases) EXPECT_EQ(ConfigErrorText(KVParser(), c.options), c.error);
}

// The blank piece and the trailing empty piece of the list are ignored, and c is dropped because
// it is not listed.
TEST(KVParser, FieldsListKeepsFirstOfRepeatedKeys) {
  auto parser = Configured(KVParser(), {{L"fields", L"a, ,b,"}});
  EXPECT_EQ(Describe(parser->parse("a=1 b=2 c=3", "")), (std::vector<std::string>{"a=1", "b=2"}));
}

// 1a fails the tag-name check and m has no closing quote, so in debug mode each of them leaves a
// warning.
TEST(KVParser, DebugWarnsAboutRefusedKeysAndOpenQuotes) {
  Logger::SetLevel(1);  // no rate limiting
  testing_util::LogCapture log;
  auto parser = Configured(KVParser(), {{L"fields", L"*"}}, true);
  parser->parse("1a=2 m=\"open", "");
  EXPECT_TRUE(log.Contains("Will ignore the field and its value."));
  EXPECT_TRUE(log.Contains("Could not find closing \" character."));
  Logger::SetLevel(0);
}

// clone copies the key list and the delimiter set, so the copy validates and reads "a=1 2" with
// '|' as the only delimiter, while b is unlisted and dropped.
TEST(KVParser, CloneKeepsSettings) {
  auto parser = Configured(KVParser(), {{L"fields", L"a"}, {L"delimiter", L"|"}});
  auto copy = std::static_pointer_cast<KVParser>(parser->clone());
  copy->validate();
  EXPECT_EQ(Describe(copy->parse("a=1 2|b=3", "")), std::vector<std::string>{"a=1 2"});
}

}  // namespace
