/*
 * Tests JSONParser through Configured, which builds a parser from a JSONParser and an option map,
 * and Describe, which renders the resulting fields. In the expectations, typed values carry a
 * prefix such as integer: or s:, and text fields appear as their raw text. The tests cover naming,
 * escapes, surrogates, slices, the fields option, debug logging and the nesting bound.
 */
#include "common/parsers/json_parser.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/parsers/parser_test_util.h"
#include "common/utils/testing/log_capture.h"

namespace {

using testing_util::ConfigErrorText;
using testing_util::Configured;
using testing_util::Describe;

typedef std::vector<std::string> Fields;

// The shared document: an object a with two members and an array d.
const char kDoc[] = "{\"a\":{\"b\":1,\"c\":\"x\"},\"d\":[true,2.5]}";

TEST(JSONParser, FlattensEveryLeaf) {
  auto parser = Configured(JSONParser(), {});
  // source's member is dropped, and a b and 1x become a_b and _1x. Empty containers, top-level
  // scalars, a truncated document and empty input produce nothing, and a string with escapes
  // carries its decoded text.
  const std::pair<std::string, Fields> cases[] = {
      {kDoc, {"a_b=integer:1", "a_c=x", "d0=true", "d1=2.5"}},
      {"[1,2]", {"_0=integer:1", "_1=integer:2"}},
      {"{\"m\":[[1,\"y\"]]}", {"m00=integer:1", "m01=y"}},
      {"{\"source\":{\"x\":1},\"a b\":null,\"1x\":false}", {"a_b=null", "_1x=false"}},
      {"{\"s\":\"a\\\"b\\u00e9\",\"n\":-7,\"big\":18446744073709551615,\"huge\":123456789012345678901234}",
       {"s=s:a\"b\xc3\xa9", "n=integer:-7", "big=unsigned:18446744073709551615",
        "huge=123456789012345678901234"}},
      {"{\"e\":{},\"f\":[]}", {}},
      {"42", {}},
      {"\"text\"", {}},
      {"{\"a\":1,\"b\":", {}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(Describe(parser->parse(c.first, "")), c.second) << c.first;
}

// A lone surrogate escape decodes to U+FFFD, never to the bytes of the surrogate; a pair decodes whole.
TEST(JSONParser, LoneSurrogateEscapesDecodeToReplacementCharacters) {
  auto parser = Configured(JSONParser(), {});
  const std::string r = "\xEF\xBF\xBD";
  // An escaped backslash before udc00 makes it literal text rather than an escape.
  const std::pair<std::string, Fields> cases[] = {
      {R"({"seq":"seq=5","v":"lone low \udc00 x"})", {"seq=seq=5", "v=s:lone low " + r + " x"}},
      {R"({"v":"at the end \udfff"})", {"v=s:at the end " + r}},
      {R"({"v":"\ud800\u0041"})", {"v=s:" + r + "A"}},
      {R"({"v":"\uDBFF"})", {"v=s:" + r}},
      {R"({"k\ud800":"x","n":1})", {"k_=x", "n=integer:1"}},
      {R"({"v":"\ud83d\ude00\ud800"})", {"v=s:\xF0\x9F\x98\x80" + r}},
      {R"({"v":"\\udc00"})", {"v=s:\\udc00"}},
  };
  for (const auto& c : cases) {
    const Fields fields = Describe(parser->parse(c.first, ""));
    EXPECT_EQ(fields, c.second) << c.first;
    for (const std::string& field : fields) EXPECT_TRUE(IsValidUtf8(field)) << c.first;
  }
}

// Two lone low surrogates in a row are two characters U+FFFD, not one pair made up of them.
TEST(JSONParser, LoneLowSurrogateEscapesInARowDecodeToOneReplacementEach) {
  auto parser = Configured(JSONParser(), {});
  const std::string r = "\xEF\xBF\xBD";
  const std::pair<std::string, Fields> cases[] = {
      {R"({"v":"\udc00\udc00"})", {"v=s:" + r + r}},
      {R"({"v":"a\udfff\udc00b"})", {"v=s:a" + r + r + "b"}},
      {R"({"v":"\udbff\udfff"})", {"v=s:\xF4\x8F\xBF\xBF"}},
  };
  for (const auto& c : cases) {
    const Fields fields = Describe(parser->parse(c.first, ""));
    EXPECT_EQ(fields, c.second) << c.first;
  }
}

TEST(JSONParser, SlicesCoverRawText) {
  auto parser = Configured(JSONParser(), {});
  const std::string input = "{\"s\":\"a\\\"b\",\"n\": 12 ,\"t\":true}";
  // doParse is called directly so that slices point into input. The escaped string's raw text
  // starts after its quote at offset 6, and the number is found between blanks.
  ParsedFieldList fields = parser->doParse(input);
  ASSERT_EQ(fields.size(), 3u);
  auto it = fields.begin();
  EXPECT_EQ(it->slice.to_string(), "a\\\"b");
  EXPECT_EQ(it->slice.data(), input.data() + 6);
  ++it;
  EXPECT_EQ(it->slice.to_string(), "12");
  EXPECT_EQ(it->slice.data(), input.data() + input.find("12"));
  ++it;
  EXPECT_EQ(it->slice.data(), input.data() + input.find("true"));
  EXPECT_EQ(it->slice.size(), 4u);
}

TEST(JSONParser, RequestedPaths) {
  // Each entry sets fields and parses kDoc. a and a.* both reach every leaf under a.
  const std::pair<const wchar_t*, Fields> cases[] = {
      {L"a", {"a_b=integer:1", "a_c=x"}},
      {L"d.#", {"d0=true", "d1=2.5"}},
      {L"a.*", {"a_b=integer:1", "a_c=x"}},
      {L"a.c, d.#", {"a_c=x", "d0=true", "d1=2.5"}},
      {L"d", {}},  // array elements are matched by index patterns only
      {L"*", {"a_b=integer:1", "a_c=x", "d0=true", "d1=2.5"}},
  };
  for (const auto& c : cases) {
    auto parser = Configured(JSONParser(), {{L"fields", c.first}});
    EXPECT_EQ(Describe(parser->parse(kDoc, "")), c.second) << WideToUtf8(c.first);
  }
  // An index selects an element of an array and a name inside it.
  auto indexed = Configured(JSONParser(), {{L"fields", L"d0.x"}});
  EXPECT_EQ(Describe(indexed->parse("{\"d\":[{\"x\":1,\"y\":2},{\"x\":3}]}", "")),
            (Fields{"d0_x=integer:1"}));
  // After trimming, the lone # is an index pattern that matches each element of the top-level
  // array.
  auto hash = Configured(JSONParser(), {{L"fields", L" # "}});
  EXPECT_EQ(Describe(hash->parse("[1,2]", "")), (Fields{"_0=integer:1", "_1=integer:2"}));
}

TEST(JSONParser, ConfigurationErrors) {
  const std::pair<const wchar_t*, std::string> cases[] = {
      {L"",
       "Invalid configuration option 'fields':  empty value is not allowed. List of desired field paths or "
       "at "
       "least an asterisk should be specified here."},
      {L"#", "Error in configuration option 'fields': Invalid definition for 'fields' option."},
      {L"a.*.b",
       "Error in configuration option 'fields': Invalid fields definition. '*' character can't be followed "
       "by "
       "other fields."},
      {L",,", "Error in configuration option 'fields': Invalid partial fields definition."},
  };
  for (const auto& c : cases) EXPECT_EQ(ConfigErrorText(JSONParser(), {{L"fields", c.first}}), c.second);
  // A single letter is a valid fields value.
  EXPECT_EQ(ConfigErrorText(JSONParser(), {{L"fields", L"x"}}), "no error");
}

TEST(JSONParser, DebugReportsSyntaxErrorsAndScalars) {
  Logger::SetLevel(1);
  testing_util::LogCapture log;
  auto parser = Configured(JSONParser(), {}, true);
  EXPECT_TRUE(parser->parse("{\"a\":tru}", "").empty());
  EXPECT_TRUE(log.Contains("Failed to parse the input:"));
  EXPECT_TRUE(log.Contains("Invalid value."));
  parser->parse("7", "");
  EXPECT_TRUE(log.Contains("Failed to parse: the input is neither JSON object nor JSON array."));
  // An error beyond offset 160 exercises the excerpt that cuts the text before the error.
  std::string deep(200, 'x');
  parser->parse("{\"k\":\"" + deep + "\",", "");
  Logger::SetLevel(0);
}

TEST(JSONParser, NestingDepthIsBounded) {
  auto parser = Configured(JSONParser(), {});
  auto nested = [](std::size_t depth) { return std::string(depth, '[') + "1" + std::string(depth, ']'); };
  ParsedFieldList fields = parser->parse(nested(500), "");
  ASSERT_EQ(fields.size(), 1u);
  // Only the root array's element is named _0; each deeper level appends its index, so 500 levels
  // give _ followed by 500 zeros.
  EXPECT_EQ(fields.front().name, "_" + std::string(500, '0'));
  // 512 levels are read, 513 are not.
  EXPECT_EQ(parser->parse(nested(512), "").size(), 1u);
  EXPECT_TRUE(parser->parse(nested(513), "").empty());
  EXPECT_TRUE(parser->parse(nested(100000), "").empty());
}

}  // namespace
