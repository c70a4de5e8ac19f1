/*
 * Exercises the parser framework through two small parsers defined here: WordParser, a FieldParser
 * that splits name=value items, and IntParser, a ValueParser that reads a leading number.
 * Configured builds and configures one from an option map and a map of resolvable parsers, and
 * Dump flattens a field list into name=value strings so that results compare as plain vectors. The
 * tests cover the option readers, ConfigError text and reports, trimming, the exclude, rename and
 * next-parser pipeline, the JSON depth bound, cloning, debug and diagnostic logging, and the
 * built-in registry. Fixture tests reset the logger level to 0 in TearDown.
 */
#include "common/parsers/parser_framework.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "common/parsers/parser_test_util.h"
#include "common/utils/logger.h"
#include "common/utils/testing/log_capture.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Option name to configured text, as FakeConfigurator receives it.
typedef std::map<std::wstring, std::wstring> Options;

using FakeConfigurator = testing_util::MapConfigurator;

// Splits the text at its separator (option "sep", default blank) into name=value items. A value in double
// quotes becomes a string field (the quotes removed, copied), "#<digits>" an integer, "%<bytes>" a binary
// value, anything else a text field pointing into the input.
class WordParser : public FieldParser {
 public:
  // The copy constructor carries separator_ along; the FieldParser copy constructor decides what
  // else a clone keeps, as CloneKeepsDecodersNextAndRenamesOnly checks.
  Ptr clone() const override { return std::make_shared<WordParser>(*this); }
  void configure(Configurator& configurator) override {
    // The framework options (debug, exclude_fields, field_rename, field_decoder, next_parser) are
    // read by the base before the parser's own option.
    FieldParser::configure(configurator);
    std::wstring sep;
    // Only the first character of "sep" counts, narrowed to char; an absent or empty option keeps
    // the blank.
    if (configurator.getOption(L"sep", sep) && !sep.empty()) separator_ = static_cast<char>(sep[0]);
  }
  void validate() const override {}

  ParsedFieldList doParse(boost::string_ref text) const override {
    ParsedFieldList fields;
    while (!text.empty()) {
      // When no separator is left, end is npos and substr takes the rest of the text. For example,
      // "a=1 b=2" yields the item "a=1", and then "b=2" with the remaining text empty, which ends
      // the loop.
      std::size_t end = text.find(separator_);
      boost::string_ref item = text.substr(0, end);
      text = end == boost::string_ref::npos ? boost::string_ref() : text.substr(end + 1);
      std::size_t eq = item.find('=');
      // Items without '=' are skipped, so "none" yields no fields at all.
      if (eq == boost::string_ref::npos) continue;
      // The name is used as written: neither lower-cased nor checked.
      UTF8String name(item.data(), eq);
      boost::string_ref value = item.substr(eq + 1);
      // Only the first and last characters are tested, so q="a"b" becomes the string a"b. The
      // value is a copy without a slice, so it no longer points into the input.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        fields.emplace_back(name, Value(UTF8String(value.data() + 1, value.size() - 2)));
      } else if (!value.empty() && value.front() == '#') {
        // The slice includes the '#': n=#-5 gives the integer -5 with slice "#-5".
        fields.emplace_back(name, Value(std::stoll(std::string(value.substr(1)))), value);
      } else if (!value.empty() && value.front() == '%') {
        // The bytes after '%' become the binary value: %AB holds 'A' and 'B', which the debug dump
        // shows as 4142.
        fields.emplace_back(name, Value(Value::Binary(value.begin() + 1, value.end())), value);
      } else {
        // A text field: empty value, slice pointing into the caller's text.
        fields.emplace_back(name, value);
      }
    }
    return fields;
  }

 private:
  char separator_ = ' ';
};

// Recognises a leading decimal number.
class IntParser : public ValueParser {
 public:
  Ptr clone() const override { return std::make_shared<IntParser>(*this); }
  void validate() const override {}
  // Counts leading ASCII digits; with none, the empty ParsedValue makes ValueParser::parse return
  // no field. For "123abc", three digits give 123 with slice "123".
  ParsedValue doParse(boost::string_ref text) const override {
    std::size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
    if (digits == 0) return {};
    return {Value(std::stoll(std::string(text.substr(0, digits)))), text.substr(0, digits)};
  }
};

// The name is set before configure so that configuration log lines name the parser ("p" by
// default). The parsers map is what next_parser and field_decoder names resolve to. validate is
// not called.
template <class P>
std::shared_ptr<P> Configured(std::map<std::wstring, std::wstring> options,
                              std::map<std::wstring, BaseParser::Ptr> parsers = {},
                              const std::wstring& name = L"p") {
  auto parser = std::make_shared<P>();
  parser->setName(name);
  FakeConfigurator configurator(std::move(options), std::move(parsers));
  parser->configure(configurator);
  return parser;
}

// name=value pairs of a result, values in their text form ("<text>" for text fields).
std::vector<std::string> Dump(const ParsedFieldList& fields) {
  // Text fields appear as <slice> and typed fields in their text form, so "b=<1>" is a text field
  // and "b=2" an integer.
  std::vector<std::string> out;
  for (const ParsedField& f : fields) {
    std::string value = f.value.IsEmpty() ? "<" + std::string(f.slice) + ">" : f.value.ToUTF8String();
    out.push_back(f.name + "=" + value);
  }
  return out;
}

class ParserFrameworkTest : public ::testing::Test {
 protected:
  void TearDown() override { Logger::SetLevel(0); }
};

// ---- Option readers ----

TEST(OptionReaders, BoolOption) {
  // Absent falls back to the default true; case is ignored, but "true", a leading blank and an
  // empty value are all refused.
  struct Case {
    const wchar_t* value;  // nullptr: absent
    bool throws;
    bool expected;
  } cases[] = {
      {nullptr, false, true}, {L"YES", false, true},  {L"1", false, true},    {L"No", false, false},
      {L"0", false, false},   {L"true", true, false}, {L" yes", true, false}, {L"", true, false},
  };
  for (const Case& c : cases) {
    std::map<std::wstring, std::wstring> options;
    if (c.value != nullptr) options[L"opt"] = c.value;
    FakeConfigurator configurator(options);
    SCOPED_TRACE(c.value == nullptr ? "absent" : WideToUtf8(c.value));
    if (c.throws) {
      try {
        getBoolOption(configurator, L"opt", true);
        ADD_FAILURE() << "no error";
      } catch (const BaseParser::ConfigError& e) {
        // With no section attached, the text names only the option.
        EXPECT_EQ(e.text(), L"Error in configuration option 'opt': Only 'yes', 1, 'no' or 0 are acceptable.");
      }
    } else {
      EXPECT_EQ(getBoolOption(configurator, L"opt", true), c.expected);
    }
  }
}

// A bad debug value does not escape configure: it is logged and the flag stays off; a valid value
// later sets it.
TEST(OptionReaders, BadDebugValueIsLoggedAndKeepsTheFlag) {
  testing_util::LogCapture capture;
  auto parser = Configured<WordParser>({{L"debug", L"true"}});
  EXPECT_FALSE(parser->debug());
  EXPECT_TRUE(
      capture.Contains("Error in 'p' parser configuration 'debug' option: Only 'yes', 1, 'no' or 0 are "
                       "acceptable.. Only 'yes', 1, "
                       "'no' or 0 are acceptable. Using: 'no'."));
  EXPECT_TRUE(Configured<WordParser>({{L"debug", L"YES"}})->debug());
}

TEST(OptionReaders, ListOption) {
  struct Case {
    const wchar_t* value;
    std::vector<UTF8String> expected;
  } cases[] = {
      {L"A; b ,a", {"a", "b"}},
      {L"a,,b", {"a", "", "b"}},
      {L"x;", {"x", ""}},
      {L"", {}},
  };
  for (const Case& c : cases) {
    FakeConfigurator configurator(Options{{L"list", c.value}});
    // Starting from "old" shows that a present option replaces the list rather than appending to
    // it.
    std::vector<UTF8String> list{"old"};
    EXPECT_TRUE(readListOption(configurator, L"list", list));
    EXPECT_EQ(list, c.expected) << WideToUtf8(c.value);
  }
  FakeConfigurator none;
  std::vector<UTF8String> list{"old"};
  // An absent option returns false and leaves the list as it was.
  EXPECT_FALSE(readListOption(none, L"list", list));
  EXPECT_EQ(list, std::vector<UTF8String>{"old"});
}

TEST(OptionReaders, JsonMapOption) {
  // Repeated keys are kept in order, and non-ASCII keys pass through.
  FakeConfigurator good(Options{{L"map", L"{\"a\":\"x\", \"\u00e9\":\"y\", \"a\":\"z\"}"}});
  std::vector<std::pair<std::wstring, std::wstring>> pairs{{L"old", L"old"}};
  ASSERT_TRUE(readJsonMapOption(good, L"map", pairs));
  EXPECT_EQ(pairs, (std::vector<std::pair<std::wstring, std::wstring>>{
                       {L"a", L"x"}, {L"\u00e9", L"y"}, {L"a", L"z"}}));

  struct Case {
    const wchar_t* value;
    const char* explanation;
  } errors[] = {
      {L"", "The document is empty."},
      {L"{\"a\":\"x\"", "Missing a comma or '}' after an object member."},
      {L"[\"a\"]", "JSON object expected."},
      {L"{\"a\":1}", "Value of 'a' is not a string."},
      // Objects are a conditional form of "field_decoder" only.
      {L"{\"a\":{\"b\":{\"c\":\"d\"}}}", "Value of 'a' is not a string."},
  };
  // Each case must fail with "Error in " and the option named; what() carries the explanation
  // alone.
  for (const Case& c : errors) {
    FakeConfigurator configurator(Options{{L"map", c.value}});
    try {
      readJsonMapOption(configurator, L"map", pairs);
      ADD_FAILURE() << "no error for " << WideToUtf8(c.value);
    } catch (const BaseParser::ConfigError& e) {
      EXPECT_STREQ(e.what(), c.explanation);
      EXPECT_EQ(e.message(), L"Error in ");
      EXPECT_EQ(e.option(), L"map");
    }
  }
}

// "\s" stands for a blank. A raw tab, a trailing backslash, an unknown escape and a bare quote are
// refused. Apart from the tab, these errors put their whole text in the message and leave the
// explanation empty.
TEST(OptionReaders, UnescapeDelimiter) {
  struct Case {
    const wchar_t* value;
    const wchar_t* expected;  // nullptr: throws
    const wchar_t* message;
    const char* explanation;
  } cases[] = {
      {L"\\t|", L"\t|", nullptr, nullptr},
      {L"\\s", L" ", nullptr, nullptr},
      {L"\\\"\\'\\\\\\a\\b\\f\\n\\r\\v", L"\"'\\\a\b\f\n\r\v", nullptr, nullptr},
      {L"a\\", nullptr, L"Invalid delimiter. Backslash without following character observed at the end of",
       ""},
      {L"\t", nullptr, L"Error in ",
       "Invalid delimiter defined in the configuration. Non-escaped Escape Sequence Character detected as a "
       "delimiter"},
      {L"\\q", nullptr, L"Invalid escape character observed after backslash character.", ""},
      {L"\"", nullptr,
       L"Invalid delimiter. Double quote or single quote characters should be escaped by '\\' character.",
       ""},
      {L"'", nullptr,
       L"Invalid delimiter. Double quote or single quote characters should be escaped by '\\' character.",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(WideToUtf8(c.value));
    if (c.expected != nullptr) {
      EXPECT_EQ(unescapeDelimiter(c.value, L"delimiter"), c.expected);
      continue;
    }
    try {
      unescapeDelimiter(c.value, L"delimiter");
      ADD_FAILURE() << "no error";
    } catch (const BaseParser::ConfigError& e) {
      EXPECT_EQ(e.message(), c.message);
      EXPECT_EQ(e.option(), L"delimiter");
      EXPECT_STREQ(e.what(), c.explanation);
    }
  }
}

TEST_F(ParserFrameworkTest, NormalizeFieldName) {
  WordParser parser;
  parser.setName(L"web");
  testing_util::LogCapture capture;
  // The '-' becomes '_' and a leading digit gets '_' in front; such a change is logged. An empty
  // name becomes "_".
  EXPECT_EQ(normalizeFieldName(parser, L"1st-field", L"fields"), "_1st_field");
  EXPECT_TRUE(
      capture.Contains("Field name '1st-field' specified in configuration option 'fields' of parser 'web' "
                       "contains invalid characters. Renamed it to '_1st_field'."));
  EXPECT_EQ(normalizeFieldName(parser, L"", L"fields"), "_");
  capture.Clear();
  EXPECT_EQ(normalizeFieldName(parser, L"Status", L"fields"), "status");
  EXPECT_TRUE(capture.Lines().empty()) << "a change of case alone is silent";

  // Both are refused although every character is valid: the word "text", and a name of 65
  // characters.
  for (const std::wstring& bad : {std::wstring(L"text"), std::wstring(65, L'x')}) {
    try {
      normalizeFieldName(parser, bad, L"fields");
      ADD_FAILURE() << WideToUtf8(bad);
    } catch (const BaseParser::ConfigError& e) {
      EXPECT_THAT(e.what(), HasSubstr("Invalid field name is specified in the configuration. "));
    }
  }
}

// ---- Configuration errors ----

TEST_F(ParserFrameworkTest, ConfigErrorReport) {
  BaseParser::ConfigError escape(L"Invalid escape character observed after backslash character.",
                                 L"delimiter", "");
  // A blank joins the message and "configuration option '...'" unless the message already ends in
  // one, and the section follows as "in section [...]". ": explanation" is added only when the
  // explanation is non-empty, and an empty option drops the option part.
  EXPECT_EQ(
      BaseParser::ConfigError(escape, L"parser|web").text(),
      L"Invalid escape character observed after backslash character. configuration option 'delimiter' in "
      L"section [parser|web]");
  BaseParser::ConfigError json(
      BaseParser::ConfigError(L"Error in ", L"field_rename", "JSON object expected."), L"parser|web");
  EXPECT_EQ(json.text(),
            L"Error in configuration option 'field_rename' in section [parser|web]: JSON object expected.");
  EXPECT_EQ(json.section(), L"parser|web");
  EXPECT_EQ(BaseParser::ConfigError(L"Missing required", L"fields", "").text(),
            L"Missing required configuration option 'fields'");
  EXPECT_EQ(BaseParser::ConfigError(L"Bad thing", L"", "why").text(), L"Bad thing: why");

  testing_util::LogCapture capture;
  // The column falls inside the input, so a caret line follows, indented 4 plus the column (4 + 3
  // here), with the hint after the caret.
  BaseParser::ConfigError(L"Error in ", L"format", "Bad format", UTF8String("%Y-%q"), 3, L"unknown").report();
  // Column 5 lies past the two-character input, so no caret line is drawn and the hint is appended
  // after ". ".
  BaseParser::ConfigError(L"Error in ", L"format", "Bad format", std::wstring(L"ab"), 5, L"far away")
      .report();
  auto lines = capture.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].level, Logger::kError);
  EXPECT_EQ(lines[0].message,
            "Error in configuration option 'format': Bad format\n"
            "    %Y-%q\n" +
                std::string(4 + 3, ' ') + "^----- unknown");
  EXPECT_EQ(lines[1].message, "Error in configuration option 'format': Bad format. far away");
}

// ---- Field parser pipeline ----

TEST(TrimFieldValues, StringsAreCopiedAndSlicesNarrowed) {
  // The layout is two blanks, "x", two blanks, then '|' at offset 5 and three blanks from offset
  // 6.
  const std::string text = "  x  |   ";
  ParsedFieldList fields;
  // Padding forces a trimmed copy, and the copy drops its slice.
  fields.emplace_back("s", Value("  x  "), boost::string_ref(text).substr(0, 5));
  fields.emplace_back("same", Value("x"), boost::string_ref(text).substr(2, 1));
  // The text field's slice narrows to the single "x" at offset 2.
  fields.emplace_back("t", boost::string_ref(text).substr(0, 5));
  // An all-blank slice narrows to an empty slice at the end of the text, which leaves fieldText
  // with nothing to return.
  fields.emplace_back("blank", boost::string_ref(text).substr(6));
  fields.emplace_back("n", Value(7), boost::string_ref(text).substr(0, 2));
  trimFieldValues(fields);

  auto it = fields.begin();
  EXPECT_EQ(it->value, Value("x"));
  EXPECT_TRUE(it->slice.empty()) << "a copied value no longer points into the text";
  ++it;
  EXPECT_EQ(it->slice.data(), text.data() + 2) << "an untouched string keeps its slice";
  ++it;
  EXPECT_TRUE(it->value.IsEmpty());
  EXPECT_EQ(it->slice.data(), text.data() + 2);
  EXPECT_EQ(it->slice.size(), 1u);
  ++it;
  boost::string_ref blank_text;
  EXPECT_FALSE(fieldText(*it, blank_text)) << "a slice of blanks leaves no text";
  EXPECT_EQ(it->slice.data(), text.data() + text.size());
  ++it;
  EXPECT_EQ(it->slice.size(), 2u) << "other typed fields are left alone";
}

TEST_F(ParserFrameworkTest, ExcludeRenameAndNextParser) {
  auto next = Configured<WordParser>({}, {}, L"next");
  auto parser = Configured<WordParser>({{L"exclude_fields", L"C, d"},
                                        {L"field_rename", L"{\"A\":\"B\", \"Bad Name\":\"x\"}"},
                                        {L"next_parser", L"n"}},
                                       {{L"n", next}});
  // Rename keys are lower-cased and "bad name" is accepted as a key, though it would not be a
  // valid field name.
  EXPECT_EQ(parser->renames(), (std::map<UTF8String, UTF8String>{{"a", "b"}, {"bad name", "x"}}));

  // Trace: the own fields are a text 1, b integer 2, c text 3 and d string 4. "C, d" lower-cased
  // excludes c and d, and the key "A" is read as "a" and renamed to b. That gives b=<1> and b=2,
  // after which the next parser's six-item list follows unchanged.
  const std::string text = "a=1 b=#2 c=3 d=\"4\"";
  ParsedFieldList fields = parser->parse(text, "");
  // Two fields may share a name after renaming; the next parser's fields follow untouched by this parser.
  EXPECT_THAT(Dump(fields), ElementsAre("b=<1>", "b=2", "a=<1>", "b=2", "c=<3>", "d=4"));
  // The renamed text field still points into the caller's text, at the "1".
  EXPECT_EQ(fields.front().slice.data(), text.data() + 2);
}

// JSON options are read without recursion and refuse nesting past 32 levels, however deep the text goes.
TEST_F(ParserFrameworkTest, JsonOptionDepthIsBounded) {
  auto nested = [](std::size_t depth, const char* open, const char* close) {
    std::wstring text;
    for (std::size_t i = 0; i < depth; ++i) text += Utf8ToWide(open);
    for (std::size_t i = 0; i < depth; ++i) text += Utf8ToWide(close);
    return text;
  };
  auto error = [](const std::wstring& json) {
    try {
      Configured<WordParser>({{L"field_rename", json}});
    } catch (const BaseParser::ConfigError& e) {
      return std::string(e.what());
    }
    return std::string("no error");
  };
  // 32 levels reach the reader (which then refuses the non-string member); 33 do not.
  EXPECT_EQ(error(L"{\"a\":" + nested(31, "[", "]") + L"}"), "Value of 'a' is not a string.");
  EXPECT_EQ(error(L"{\"a\":" + nested(32, "[", "]") + L"}"), "JSON is nested deeper than 32 levels.");
  // 300000 unclosed brackets get the same depth error, not a syntax error.
  EXPECT_EQ(error(nested(300000, "[", "")), "JSON is nested deeper than 32 levels.");
  EXPECT_EQ(error(L"{\"[[[[\":\"b\"}"), "no error") << "brackets inside strings do not count";
}

TEST_F(ParserFrameworkTest, RenameConfiguration) {
  testing_util::LogCapture capture;
  // A field both excluded and renamed is excluded; its rename is dropped with a log line, and the
  // field is missing from the output.
  auto parser = Configured<WordParser>({{L"exclude_fields", L"a"}, {L"field_rename", L"{\"a\":\"z\"}"}});
  EXPECT_TRUE(parser->renames().empty());
  EXPECT_TRUE(
      capture.Contains("Field 'a' specified in both 'exclude_fields' and 'field_rename' options for 'p' "
                       "parser. The field will be excluded."));
  EXPECT_THAT(Dump(parser->parse("a=1 b=2", "")), ElementsAre("b=<2>"));

  try {
    // Unlike normalizeFieldName, which would prefix '_', a rename target that starts with a digit
    // is refused.
    Configured<WordParser>({{L"field_rename", L"{\"a\":\"2ab\"}"}});
    ADD_FAILURE() << "the new name is checked";
  } catch (const BaseParser::ConfigError& e) {
    EXPECT_EQ(e.option(), L"field_rename");
    EXPECT_THAT(e.what(), HasSubstr("should begin with a letter or underscore"));
  }
}

TEST_F(ParserFrameworkTest, CloneKeepsDecodersNextAndRenamesOnly) {
  auto decoder = std::make_shared<IntParser>();
  // One IntParser answers to both "n" and "int", so it serves as next parser and plain decoder.
  // The "m" entry is conditional: field c's text "v" selects "int".
  auto parser =
      Configured<WordParser>({{L"debug", L"1"},
                              {L"next_parser", L"n"},
                              {L"exclude_fields", L"x"},
                              {L"field_rename", L"{\"a\":\"b\"}"},
                              {L"field_decoder", L"{\"n\":\"int\", \"m\":{\"c\":{\"v\":\"int\"}}}"}},
                             {{L"n", decoder}, {L"int", decoder}});
  auto copy = std::dynamic_pointer_cast<FieldParser>(parser->clone());
  ASSERT_TRUE(copy);
  EXPECT_FALSE(copy->debug());
  EXPECT_TRUE(copy->name().empty());
  EXPECT_EQ(copy->nextParser(), decoder);
  EXPECT_EQ(copy->renames(), parser->renames());
  EXPECT_EQ(copy->decoders(), parser->decoders());
  EXPECT_TRUE(copy->excludedFields().empty());
  EXPECT_TRUE(copy->conditionalDecoders().empty());
  EXPECT_EQ(parser->conditionalDecoders().size(), 1u);

  // Options absent from the derived definition keep what was inherited.
  FakeConfigurator derived(Options{{L"exclude_fields", L"q"}});
  // Only exclude_fields is given, so the inherited next parser stays while the excluded set is
  // filled afresh.
  copy->configure(derived);
  EXPECT_EQ(copy->nextParser(), decoder);
  EXPECT_EQ(copy->excludedFields(), std::set<UTF8String>{"q"});
}

TEST_F(ParserFrameworkTest, DebugLines) {
  auto parser = Configured<WordParser>({{L"debug", L"yes"}});
  testing_util::LogCapture capture;
  // A binary value in the dump does not end the parse.
  ParsedFieldList fields = parser->parse("q=\"a\"b\" n=#-5 b=%AB t=x\r\ny", "msg");
  EXPECT_EQ(fields.size(), 4u);
  EXPECT_TRUE(
      capture.Contains("Running parser 'p' on 'msg' value: \"q=\\\"a\\\"b\\\" n=#-5 b=%AB t=x\\r\\ny\""));
  EXPECT_TRUE(capture.Contains(
      "Parser 'p' returned the following fields: q=\"a\\\"b\", n=-5, b=4142, t=\"x\\r\\ny\""));
  capture.Clear();
  // With an empty field_name the line reads "on input msg"; no field gives the empty-list line.
  parser->parse("none", "");
  EXPECT_TRUE(capture.Contains("Running parser 'p' on input msg \"none\""));
  EXPECT_TRUE(capture.Contains("Parser 'p' return empty fields list."));

  capture.Clear();
  Configured<WordParser>({})->parse("a=1", "");
  EXPECT_TRUE(capture.Lines().empty()) << "no debug lines without the debug option";
}

TEST_F(ParserFrameworkTest, ValueParser) {
  auto parser = Configured<IntParser>({{L"debug", L"1"}});
  testing_util::LogCapture capture;
  const std::string text = "123abc";
  // The single field takes the name passed as field_name, and its slice points into the input.
  ParsedFieldList fields = parser->parse(text, "f");
  ASSERT_EQ(fields.size(), 1u);
  EXPECT_EQ(fields.front().name, "f");
  EXPECT_EQ(fields.front().value, Value(123));
  EXPECT_EQ(fields.front().slice, boost::string_ref(text).substr(0, 3));
  EXPECT_TRUE(capture.Contains("Parser 'p' returned the following value: \"123\""));

  // No digits gives an empty list, yet the debug line still shows an empty value.
  EXPECT_TRUE(parser->parse("abc", "f").empty());
  EXPECT_TRUE(capture.Contains("Parser 'p' returned the following value: \"\""));
}

// ---- Parse diagnostics ----

TEST_F(ParserFrameworkTest, ParseErrorDiagnostic) {
  WordParser parser;
  parser.setName(L"kv");
  // Columns are counted in characters: the two-byte letter before the column counts once.
  std::wstring text = composeParseError(parser, "\xc3\xa9t\xc3\xa9=\tbad", 6, 3, L"bad value");
  EXPECT_EQ(text, L"Parser 'kv' error:\n    \u00e9t\u00e9= bad\n" + std::wstring(4 + 4, L' ') +
                      L"^-^----- bad value");

  testing_util::LogCapture capture;
  LOG_PARSE_ERROR(parser, "x", 0, 1, L"hint");
  EXPECT_TRUE(capture.Lines().empty()) << "diagnostics need the parser's debug option";
  auto debug_parser = Configured<WordParser>({{L"debug", L"1"}}, {}, L"kv");
  // The five calls all come from one call site; the test expects only two of them to be logged.
  for (int i = 0; i < 5; ++i) LOG_PARSE_ERROR(*debug_parser, "x", 0, 1, L"hint");
  auto lines = capture.Lines();
  ASSERT_EQ(lines.size(), 2u) << "rate-limited per call site";
  EXPECT_EQ(lines[0].level, Logger::kWarng);
  EXPECT_THAT(lines[0].message, HasSubstr("Parser 'kv' error:"));
}

// ---- Registry ----

TEST(BuiltInParserRegistry, RefusesBadRegistrations) {
  BuiltInParserRegistry registry;
  auto parser = std::make_shared<WordParser>();
  // A successful add also names the parser after its key.
  registry.add(L"words", parser);
  EXPECT_EQ(parser->name(), L"words");
  EXPECT_EQ(registry.parsers().at(L"words"), parser);

  struct Case {
    const wchar_t* name;
    BaseParser::Ptr parser;
    const char* error;
  } cases[] = {
      {L"x", nullptr, "Cannot register NULL parser"},
      {nullptr, std::make_shared<WordParser>(), "Cannot register unnamed parser"},
      {L"", std::make_shared<WordParser>(), "Cannot register unnamed parser"},
      {L"words", std::make_shared<WordParser>(), "Duplicate built in parser registration"},
  };
  for (const Case& c : cases) {
    try {
      // A refused add throws std::runtime_error and leaves the registry as it was, still holding
      // only "words".
      registry.add(c.name, c.parser);
      ADD_FAILURE() << c.error;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), c.error);
    }
  }
  EXPECT_EQ(registry.parsers().size(), 1u);
  EXPECT_EQ(registry.parsers().at(L"words"), parser);
}

}  // namespace
