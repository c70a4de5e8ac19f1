/*
 * Exercises the field_decoder option of FieldParser with two small parsers: ItemParser, which
 * reads name=value items, and IntParser, which reads a leading number. Make configures an
 * ItemParser from an option map and the named parsers the option may refer to. Dump renders each
 * field: a text field that only points into its input shows as <slice>, and a field with its own
 * value shows that value. The tests check which fields get decoded, where the results go, whether
 * their slices still point into text that is kept, and which configurations are rejected.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "common/parsers/parser_framework.h"
#include "common/parsers/parser_test_util.h"
#include "common/utils/logger.h"
#include "common/utils/testing/log_capture.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

using FakeConfigurator = testing_util::MapConfigurator;

// name=value items split at the separator (option "sep", default blank). A value in double quotes (outermost
// pair) becomes a copied string field, "#<digits>" an integer, anything else a text field into the input.
class ItemParser : public FieldParser {
 public:
  Ptr clone() const override { return std::make_shared<ItemParser>(*this); }
  void configure(Configurator& configurator) override {
    FieldParser::configure(configurator);
    std::wstring sep;
    // Only the first character of the option is used, narrowed to char; an empty value keeps the
    // blank default.
    if (configurator.getOption(L"sep", sep) && !sep.empty()) separator_ = static_cast<char>(sep[0]);
  }
  void validate() const override {}

  ParsedFieldList doParse(boost::string_ref text) const override {
    ParsedFieldList fields;
    while (!text.empty()) {
      std::size_t end = text.find(separator_);
      boost::string_ref item = text.substr(0, end);
      // After the last item the rest becomes empty, which ends the loop. Two separators in a row
      // give an empty item, which the '=' check below drops.
      text = end == boost::string_ref::npos ? boost::string_ref() : text.substr(end + 1);
      std::size_t eq = item.find('=');
      // Items without '=' produce no field.
      if (eq == boost::string_ref::npos) continue;
      UTF8String name(item.data(), eq);
      boost::string_ref value = item.substr(eq + 1);
      // Only the outermost quotes are removed, so inner quotes stay: f="a"b" gives the string a"b.
      // The copy owns its text, so this field has no slice into the input.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        fields.emplace_back(name, Value(UTF8String(value.data() + 1, value.size() - 2)));
      } else if (!value.empty() && value.front() == '#') {
        // The integer keeps its raw text, '#' included, as its slice: for #42 the value is 42 and
        // the slice is "#42".
        fields.emplace_back(name, Value(std::stoll(std::string(value.substr(1)))), value);
      } else {
        // A text field has no value of its own, only a slice into the input; the decoder tests
        // expect only such fields to be decoded.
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
  ParsedValue doParse(boost::string_ref text) const override {
    std::size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
    // No leading digit gives an empty result. The tests treat this as a failed decode, which
    // leaves the field as it was (n=x stays <x>).
    if (digits == 0) return {};
    // The slice covers only the digits, so "7d" yields 7 with the slice "7".
    return {Value(std::stoll(std::string(text.substr(0, digits)))), text.substr(0, digits)};
  }
};

// The named parsers go to the configurator so that field_decoder entries can refer to them;
// configuration errors propagate out of this call.
BaseParser::Ptr Make(std::map<std::wstring, std::wstring> options,
                     std::map<std::wstring, BaseParser::Ptr> parsers, const std::wstring& name) {
  auto parser = std::make_shared<ItemParser>();
  parser->setName(name);
  FakeConfigurator configurator(std::move(options), std::move(parsers));
  parser->configure(configurator);
  return parser;
}

std::vector<std::string> Dump(const ParsedFieldList& fields) {
  std::vector<std::string> out;
  for (const ParsedField& f : fields) {
    // An empty value marks a text field, shown as <slice> to tell it apart from a field that
    // carries its own value.
    std::string value = f.value.IsEmpty() ? "<" + std::string(f.slice) + ">" : f.value.ToUTF8String();
    out.push_back(f.name + "=" + value);
  }
  return out;
}

// True when no field points into `text`.
bool Detached(const ParsedFieldList& fields, const std::string& text) {
  for (const ParsedField& f : fields) {
    // Empty slices are ignored. Only a slice whose start lies inside text's buffer counts, so one
    // starting exactly at its end does not.
    if (!f.slice.empty() && f.slice.data() >= text.data() && f.slice.data() < text.data() + text.size()) {
      return false;
    }
  }
  return true;
}

class FieldDecodersTest : public ::testing::Test {
 protected:
  void TearDown() override { Logger::SetLevel(0); }

  // Decoders every test may name.
  std::map<std::wstring, BaseParser::Ptr> parsers_{
      {L"int", std::make_shared<IntParser>()},
      {L"comma", Make({{L"sep", L","}}, {}, L"comma")},
      {L"semi", Make({{L"sep", L";"}}, {}, L"semi")},
  };
};

// The decoder key N also decodes fields named n, so names match regardless of case, and every
// field with that name is tried.
TEST_F(FieldDecodersTest, PlainDecoderReplacesValueInPlace) {
  auto parser = Make({{L"field_decoder", L"{\"N\":\"int\", \"s\":\"int\"}"}}, parsers_, L"p");
  const std::string text = "n=42 m=1 n=x s=\"7d\"";
  ParsedFieldList fields = parser->parse(text, "");
  // m has no decoder and stays text. n=x fails in IntParser and is left unchanged. s was the
  // copied string 7d, and IntParser reads its leading 7.
  EXPECT_THAT(Dump(fields), ElementsAre("n=42", "m=<1>", "n=<x>", "s=7"));
  EXPECT_EQ(fields.front().value.GetType(), Value::kInt64);
  EXPECT_EQ(fields.front().slice.data(), text.data() + 2) << "a result inside the event text keeps its slice";
  EXPECT_TRUE(fields.back().slice.empty()) << "no reference into the replaced string";
}

TEST_F(FieldDecodersTest, SingleResultInsideReplacedStringIsCopied) {
  // The decoder returns one text field named like the decoded field, pointing into its string value.
  auto parser = Make({{L"field_decoder", L"{\"f\":\"comma\"}"}}, parsers_, L"p");
  // The string f=xyz is replaced by the decoded result, so xyz is copied into a value of its own
  // instead of pointing into the replaced string.
  ParsedFieldList fields = parser->parse("f=\"f=xyz\"", "");
  ASSERT_EQ(fields.size(), 1u);
  EXPECT_EQ(fields.front().value, Value("xyz"));
  EXPECT_TRUE(fields.front().slice.empty());
}

TEST_F(FieldDecodersTest, ManyResultsAreAppended) {
  auto plain = Make({{L"field_decoder", L"{\"payload\":\"comma\"}"}}, parsers_, L"p");
  const std::string text = "payload=x=1,y=#2 z=3";
  // The text of payload is split at commas into x and y. These are appended after all the event's
  // fields, not placed next to payload, and payload itself remains.
  EXPECT_THAT(Dump(plain->parse(text, "")), ElementsAre("payload=<x=1,y=#2>", "z=<3>", "x=<1>", "y=2"));

  // Excluding the decoded field keeps what was decoded from it, also when its text was its own string.
  auto excluding = Make({{L"field_decoder", L"{\"payload\":\"comma\"}"}, {L"exclude_fields", L"payload,y"}},
                        parsers_, L"p");
  // exclude_fields drops payload and also y, a field that the decoder produced.
  EXPECT_THAT(Dump(excluding->parse(text, "")), ElementsAre("z=<3>", "x=<1>"));
  ParsedFieldList fields = excluding->parse("payload=\"x=1,w=2\" z=3", "");
  // Here payload was a quoted, copied string. Excluding it turns x and w, whose slices pointed
  // into it, into string values.
  EXPECT_THAT(Dump(fields), ElementsAre("z=<3>", "x=1", "w=2"));
  EXPECT_EQ(fields.back().value.GetType(), Value::kString);
}

TEST_F(FieldDecodersTest, ExcludedDecodedStringHandsItsTextToLaterResults) {
  // "comma" decodes inner with "semi"; the outer parser excludes inner, whose string holds a and b.
  auto nested = Make({{L"sep", L","}, {L"field_decoder", L"{\"inner\":\"semi\"}"}}, parsers_, L"nested");
  // Registered before p is made, because every parser named in field_decoder is resolved when the
  // parser is configured.
  parsers_[L"nested"] = nested;
  auto parser =
      Make({{L"field_decoder", L"{\"p\":\"nested\"}"}, {L"exclude_fields", L"inner"}}, parsers_, L"p");
  // The outer parser sees one quoted value and strips only its outermost quotes, so p holds
  // inner="a=1;b=2",k=v. nested splits that at commas into inner (the copied string a=1;b=2) and
  // k, then splits inner at semicolons into a and b.
  ParsedFieldList fields = parser->parse("p=\"inner=\"a=1;b=2\",k=v\"", "");
  // k still points into p's string, which is kept, so it stays a text field. a and b pointed into
  // the excluded string of inner, so they become values.
  EXPECT_THAT(Dump(fields), ElementsAre("p=inner=\"a=1;b=2\",k=v", "k=<v>", "a=1", "b=2"));
}

TEST_F(FieldDecodersTest, ConditionalDecoderChoosesByAnotherField) {
  // msg is decoded with the parser listed under the current value of app. debug is on so that the
  // refusal to use an integer app is logged.
  auto parser = Make(
      {{L"debug", L"1"}, {L"field_decoder", L"{\"msg\":{\"app\":{\"nginx\":\"int\",\"sshd\":\"comma\"}}}"}},
      parsers_, L"p");
  // The order of app and msg does not matter. The value must match exactly, so Nginx picks
  // nothing. A missing, integer or repeated app leaves msg undecoded.
  struct Case {
    const char* text;
    std::vector<std::string> expected;
  } cases[] = {
      {"app=nginx msg=42", {"app=<nginx>", "msg=42"}},
      {"msg=u=1,v=2 app=sshd", {"msg=<u=1,v=2>", "app=<sshd>", "u=<1>", "v=<2>"}},
      {"app=Nginx msg=42", {"app=<Nginx>", "msg=<42>"}},
      {"msg=42", {"msg=<42>"}},
      {"app=#1 msg=42", {"app=1", "msg=<42>"}},
      {"app=nginx app=sshd msg=u=1", {"app=<nginx>", "app=<sshd>", "msg=<u=1>"}},
  };
  testing_util::LogCapture capture;
  for (const Case& c : cases) EXPECT_EQ(Dump(parser->parse(c.text, "")), c.expected) << c.text;
  EXPECT_TRUE(capture.Contains(
      "Cannot execute nested conditional parser on field 'app'. The field value type is 'integer'."));
}

TEST_F(FieldDecodersTest, FieldsWithoutTextAreNotDecoded) {
  auto parser = Make({{L"debug", L"1"}, {L"field_decoder", L"{\"n\":\"int\"}"}}, parsers_, L"p");
  testing_util::LogCapture capture;
  // n=#5 already holds an integer, so there is no text to hand to int and the value is kept.
  EXPECT_THAT(Dump(parser->parse("n=#5", "")), ElementsAre("n=5"));
  EXPECT_TRUE(
      capture.Contains("Cannot execute nested parser on field 'n'. The field value type is 'integer'."));
}

TEST_F(FieldDecodersTest, ConditionalFormOverridesPlainEntry) {
  testing_util::LogCapture capture;
  // A and a name the same field, so the conditional entry replaces the plain one and is stored
  // under the lower-case name a. Inside the condition, the repeated value x keeps its first
  // parser.
  auto parser = std::dynamic_pointer_cast<FieldParser>(
      Make({{L"field_decoder", L"{\"a\":\"comma\", \"A\":{\"b\":{\"x\":\"comma\",\"x\":\"int\"}}}"}},
           parsers_, L"p"));
  EXPECT_TRUE(
      capture.Contains("There is an object specified as JSON value in 'field_decoder' option, hence "
                       "conditional nested parsers will be configured"));
  EXPECT_TRUE(
      capture.Contains("Field listed in conditional parser statement already exists as non-conditional "
                       "field in 'field_decoder' option. Conditional statement has a privilege, hence "
                       "ignoring non-conditional one."));
  EXPECT_TRUE(parser->decoders().empty());
  const ConditionalDecoder& entry = parser->conditionalDecoders().at("a");
  EXPECT_EQ(entry.conditionField, L"b");
  ASSERT_EQ(entry.choices.size(), 1u);
  EXPECT_EQ(entry.choices.at(L"x"), parsers_[L"comma"]) << "the first parser of a repeated value stays";
}

// Every malformed value fails with the same message and option, and what() carries the specific
// reason. The cases are: two condition fields, a condition that is not an object or is empty, a
// parser that is not a string, a name starting with a digit, and the reserved name text.
TEST_F(FieldDecodersTest, ConfigurationErrors) {
  struct Case {
    const wchar_t* value;
    const char* explanation;
  } cases[] = {
      {L"{\"m\":{\"a\":{\"x\":\"int\"},\"b\":{\"y\":\"int\"}}}",
       "More than one conditional field is listed for the field: 'm'. Only one conditional field can be "
       "used."},
      {L"{\"m\":{\"a\":\"int\"}}", "JSON object expected as a condition for conditional parsing."},
      {L"{\"m\":{}}", "JSON object expected as a condition for conditional parsing."},
      {L"{\"m\":{\"a\":{\"x\":1}}}", "Value of 'm' is not a string."},
      {L"{\"m\":[\"int\"]}", "Value of 'm' is not a string."},
      {L"{\"1a\":\"int\"}",
       "'1a' is not a valid field name. Field name should begin with a letter or underscore "
       "character."},
      {L"{\"m\":{\"a\":{\"x\":\"int\"}}, \"text\":\"int\"}", "'text' is not allowed to use as field name."},
  };
  for (const Case& c : cases) {
    try {
      Make({{L"field_decoder", c.value}}, parsers_, L"p");
      ADD_FAILURE() << "no error for " << WideToUtf8(c.value);
    } catch (const BaseParser::ConfigError& e) {
      EXPECT_EQ(e.message(), L"Error in ");
      EXPECT_EQ(e.option(), L"field_decoder");
      EXPECT_STREQ(e.what(), c.explanation);
    }
  }
  // Every named parser is resolved, also one whose condition value never occurs.
  EXPECT_THROW(Make({{L"field_decoder", L"{\"m\":{\"a\":{\"x\":\"missing\"}}}"}}, parsers_, L"p"),
               std::runtime_error);
}

TEST(MaterializeSlices, CopiesOnlyWhatStartsInsideTheText) {
  const std::string text = "abcdef";
  const std::string other = "uvwxyz";
  ParsedFieldList fields;
  fields.emplace_back("in", boost::string_ref(text).substr(1, 2));
  fields.emplace_back("typed", Value(1), boost::string_ref(text).substr(4, 2));
  fields.emplace_back("elsewhere", boost::string_ref(other).substr(0, 2));
  fields.emplace_back("end", boost::string_ref(text.data() + text.size(), 0));
  // Text fields whose slice starts inside text become string values, and a typed field there loses
  // its slice. Slices into other buffers are left alone, and a zero-length slice at the very end
  // of text counts as outside it.
  materializeSlices(fields.begin(), fields.end(), text);
  EXPECT_THAT(Dump(fields), ElementsAre("in=bc", "typed=1", "elsewhere=<uv>", "end=<>"));
  EXPECT_TRUE(Detached(fields, text));
}

}  // namespace
