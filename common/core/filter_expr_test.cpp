/*
 * Tests the filter-expression parser and evaluator. Wide text is parsed through an
 * ExprParseContext into a node tree. Show renders that tree as a prefix string, so each case
 * checks precedence, folding and literal types with one string compare. Parse errors are compared
 * by their exception text. Evaluation runs against TestContext, which resolves names from an
 * attribute map, the whole text and an indexed callback, or against a null context. A parse
 * context keeps its constants and indexed-variable definitions across every parse made with it.
 */
#include "common/core/filter_expr.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <cmath>
#include <functional>
#include <limits>
#include <sstream>

#include "common/core/event.h"

namespace {

namespace pt = boost::posix_time;

// A context over one event and the fields its parser produced, as the event assembler builds it: an empty
// value that covers a span of the text gives that span, "text" gives the whole text, indexed values come
// from a callback.
class TestContext : public ExecContext {
 public:
  // Looks up the field map first and only then the name "text", so a field named "text" would hide
  // the whole text. When no rule matches, found is left as the caller set it and an empty Value
  // comes back. The name "boom" throws, so tests can check that context exceptions reach the
  // caller.
  Value GetVariable(const UTF8String& name, bool& found) override {
    if (name == "boom") throw std::runtime_error("boom error");
    auto field = fields.find(name);
    if (field != fields.end()) {
      found = true;
      const Event::Attribute& a = field->second;
      // A field with empty content but a real span reads that span of the text. For example,
      // "span" at 6 with length 5 over "hello world" gives "world". A zero length falls through
      // and returns the empty content.
      if (a.content.IsEmpty() && a.startPosition != Event::kNoPosition && a.length != 0) {
        return Value(text.substr(a.startPosition, a.length));
      }
      return a.content;
    }
    // The name is compared exactly. With the ignore-case flag the parser lowercases names (see
    // "Level_2" shown as level_2), so "TEXT" in an expression reaches this point.
    if (name == "text") {
      found = true;
      return Value(text);
    }
    return Value();
  }

  // With no callback set, found is untouched and the result is empty. An empty value from the
  // callback also leaves found false, which the evaluator reports as an undefined variable index.
  Value GetIndexedVariable(std::int32_t index, bool& found) override {
    if (!indexed) return Value();
    Value value = indexed(index);
    found = !value.IsEmpty();
    return value;
  }

  UTF8String text;
  Event::AttributeMap fields;
  std::function<Value(std::int32_t)> indexed;
};

// Parses with a caller-owned context, so its flags and definitions apply and it can be reused
// after errors.
ExprNode::Ptr ParseText(ExprParseContext& context, const std::wstring& text) {
  std::wistringstream in(text);
  return ExprParser::Parse(context, in);
}

// Builds a fresh context for each parse; by default names are case-insensitive.
ExprNode::Ptr ParseText(const std::wstring& text, int flags = ExprParseIgnoreCase) {
  ExprParseContext context(flags);
  return ParseText(context, text);
}

// Returns the exception text, or "(parsed)" when parsing succeeds, so a case that wrongly parses
// fails as a string mismatch. Exceptions other than ExprException propagate.
std::string ParseError(ExprParseContext& context, const std::wstring& text) {
  try {
    ParseText(context, text);
  } catch (const ExprException& e) {
    return e.what();
  }
  return "(parsed)";
}

// The tree in prefix form, with each literal's type: "(== (not a) int:1)".
std::string Show(const ExprNode::Ptr& node) {
  // Leaf types are tried first. A node that is none of them and not unary is taken as binary, and
  // any binary type not listed below prints as "!=".
  const ExprNode* n = node.get();
  if (auto v = dynamic_cast<const ExprVar*>(n)) return v->name();
  if (auto v = dynamic_cast<const ExprIndexedVar*>(n)) return "#" + std::to_string(v->index());
  if (auto v = dynamic_cast<const ExprStr*>(n)) return "str:" + v->text();
  if (auto v = dynamic_cast<const ExprIntNum*>(n)) return "int:" + std::to_string(v->value());
  if (auto v = dynamic_cast<const ExprUintNum*>(n)) return "uint:" + std::to_string(v->value());
  // The real is printed through Value, so 5.0 shows as "real:5" and -2.5 as "real:-2.5".
  if (auto v = dynamic_cast<const ExprRealNum*>(n)) return "real:" + Value(v->value()).ToUTF8String();
  if (auto u = dynamic_cast<const ExprUnaryOper*>(n)) {
    // A unary node that is neither logical nor bitwise not prints as "neg".
    const char* op = dynamic_cast<const ExprLogNot*>(n)   ? "not"
                     : dynamic_cast<const ExprBitNot*>(n) ? "~"
                                                          : "neg";
    return std::string("(") + op + " " + Show(u->operand()) + ")";
  }
  auto b = dynamic_cast<const ExprBinOper*>(n);
  const char* op = dynamic_cast<const ExprLogOr*>(n)    ? "or"
                   : dynamic_cast<const ExprLogAnd*>(n) ? "and"
                   : dynamic_cast<const ExprBitOr*>(n)  ? "|"
                   : dynamic_cast<const ExprBitXor*>(n) ? "^"
                   : dynamic_cast<const ExprBitAnd*>(n) ? "&"
                   : dynamic_cast<const ExprLT*>(n)     ? "<"
                   : dynamic_cast<const ExprGT*>(n)     ? ">"
                   : dynamic_cast<const ExprLE*>(n)     ? "<="
                   : dynamic_cast<const ExprGE*>(n)     ? ">="
                   : dynamic_cast<const ExprEQ*>(n)     ? "=="
                                                        : "!=";
  return std::string("(") + op + " " + Show(b->left()) + " " + Show(b->right()) + ")";
}

// Concatenates n copies of s; n <= 0 gives an empty string. Used to build deep or long
// expressions.
std::wstring Repeat(const std::wstring& s, int n) {
  std::wstring out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// The cases fix precedence from loosest to tightest: or, and, |, ^, &, then comparisons, with
// "not" and "-" tighter still. Comparisons chain left to right, as in (< (< a b) c). Negation of a
// numeric literal folds into the literal, even through parentheses or twice ("- -5" gives int:5).
// A leading 0 is still decimal ("010" is 10), and "0x" with no digits reads as 0.
TEST(ExprParserTest, BuildsTreesWithPrecedenceFoldingAndLiterals) {
  struct Case {
    std::wstring text;
    std::string tree;
  } cases[] = {
      {L"not a == 1", "(== (not a) int:1)"},
      {L"-a < b", "(< (neg a) b)"},
      {L"a < b < c", "(< (< a b) c)"},
      {L"a or b and c or d", "(or (or a (and b c)) d)"},
      {L"a | b ^ c & d != e", "(| a (^ b (& c (!= d e))))"},
      {L"(a or b) and ~c", "(and (or a b) (~ c))"},
      {L"a>=1 and b<=2 and c>3", "(and (and (>= a int:1) (<= b int:2)) (> c int:3))"},
      {L"-5", "int:-5"},
      {L"- -5", "int:5"},
      {L"-(2)", "int:-2"},
      {L"-2.5", "real:-2.5"},
      {L"-x", "(neg x)"},
      {L"9223372036854775807", "int:9223372036854775807"},
      {L"0x7fffffffffffffff", "int:9223372036854775807"},
      {L"0xFF", "int:255"},
      {L"0x", "int:0"},
      {L"010", "int:10"},
      {L"5.", "real:5"},
      {L"0.25", "real:0.25"},
      {L"\"a\\\"b\\\\c\\n\\t\\r\\q\"", "str:a\"b\\c\n\t\rq"},
      {L"\"\"", "str:"},
      {L"\"\u00e9\" == x", "(== str:\xC3\xA9 x)"},
      {L"not \"s\"", "(not str:s)"},
      {L" \t\r\n a \n==\t1 ", "(== a int:1)"},
      {L"Level_2 >1", "(> level_2 int:1)"},
      {L"AND", "and"},  // with ignore case an upper-case keyword is a name
  };
  // The trace carries the source text, so a failing case names its input.
  for (const Case& c : cases) {
    SCOPED_TRACE(WideToUtf8(c.text));
    EXPECT_EQ(c.tree, Show(ParseText(c.text)));
  }
}

// A minus is applied after its literal is read, so "-9223372036854775808" fails on the positive
// literal before any negation. "1e5" has no exponent syntax and lexes as 1 followed by the name
// e5. Since == is left-associative, 100000 chained == build a left-nested tree that exceeds the
// depth limit, unlike chains of or and the bitwise operators.
TEST(ExprParserTest, ReportsEveryParseError) {
  const std::string kOutOfBounds =
      "integer constant is out of bounds, max allowed values is 9223372036854775807";
  const std::string kTooDeep = "expression is nested too deeply, max allowed depth is 256";
  const std::string kNotString = "integer or boolean expression expected";
  struct Case {
    std::wstring text;
    std::string error;
  } cases[] = {
      {L"", "primary expression expected"},
      {L"  \t ", "primary expression expected"},
      {L"a >= ", "primary expression expected"},
      {L"a AND b", "End of expression expected instead of AND"},
      {L"1e5", "End of expression expected instead of e5"},
      {L"a b", "End of expression expected instead of b"},
      {L"a 1.5", "End of expression expected instead of 1.5"},
      {L"a \"s\"", "End of expression expected instead of s"},
      {L"a )", "End of expression expected instead of )"},
      {L"a (", "End of expression expected instead of ("},
      {L"\"abc", "unterminated character string"},
      {L"\"abc\\", "unterminated character string"},
      {L"9223372036854775808", kOutOfBounds},
      {L"-9223372036854775808", kOutOfBounds},
      {L"0x8000000000000000", kOutOfBounds},
      {L"0x10000000000000000", kOutOfBounds},
      {L"1" + std::wstring(400, L'0') + L".5", "Numeric constant is ill formed."},
      {L"1.5.2", "Invalid character"},
      {L".5", "Invalid character"},
      {L"a + 1", "Invalid character"},
      {L"a, b", "Invalid character"},
      {L"a [1]", "Invalid character"},
      {L"\u00e9 == 1", "Invalid character"},
      {L"a = 1", "= expected"},
      {L"a ! = 1", "= character expected"},
      {L"a !", "= character expected"},
      {L"(a == 1", ") expected"},
      {L"\"s\" and 1", kNotString},
      {L"1 or (\"s\")", kNotString},
      {L"1 & \"s\"", kNotString},
      {L"\"s\" ^ 1", kNotString},
      {L"1 | \"s\"", kNotString},
      {Repeat(L"(", 257) + L"1" + Repeat(L")", 257), kTooDeep},
      {Repeat(L"not ", 300) + L"1", kTooDeep},
      {Repeat(L"-", 300) + L"1", kTooDeep},
      {Repeat(L"a == ", 100000) + L"a", kTooDeep},
  };
  // One context serves every failing case, which also checks that an error leaves it usable.
  ExprParseContext context(ExprParseIgnoreCase);
  for (const Case& c : cases) {
    // The trace is cut to 60 characters because some inputs are hundreds of thousands of
    // characters long.
    SCOPED_TRACE(WideToUtf8(c.text.substr(0, 60)));
    EXPECT_EQ(c.error, ParseError(context, c.text));
  }
  // The same context parses again after errors, and nesting at the limit is accepted.
  EXPECT_EQ("(== a int:1)", Show(ParseText(context, L"a == 1")));
  // 200 nested parentheses stay under the limit of 256 that 257 exceed. The parentheses themselves
  // leave no node, so the tree is just int:1.
  EXPECT_EQ("int:1", Show(ParseText(context, Repeat(L"(", 200) + L"1" + Repeat(L")", 200))));
  EXPECT_EQ("(not (not int:1))", Show(ParseText(context, L"not not 1")));
}

TEST(ExprParserTest, NamesConstantsAndIndexedVariables) {
  // With strict names, a name that is neither a constant nor an indexed variable is a parse error,
  // reported in its original case.
  ExprParseContext strict(ExprParseStrictNames);
  EXPECT_EQ("unknown variable Foo", ParseError(strict, L"Foo == 1"));

  // Flags 0 keep names as written and keep "AND" from being the keyword "and", so "a AND b" has a
  // stray name.
  ExprParseContext exact(0);
  EXPECT_EQ("Foo", Show(ParseText(exact, L"Foo")));
  EXPECT_EQ("End of expression expected instead of AND", ParseError(exact, L"a AND b"));

  ExprParseContext context(ExprParseIgnoreCase | ExprParseStrictNames);
  // With ignore case, duplicates are found after lowercasing, and the message shows the lowercased
  // name. FAIL returns from the test if no exception comes.
  try {
    ExprParser::DefineConstants(context,
                                {{"LEVEL", Value(std::int64_t{2})}, {"Level", Value(std::int64_t{1})}});
    FAIL() << "duplicate accepted";
  } catch (const ExprException& e) {
    EXPECT_STREQ("duplicated const definition: level", e.what());
  }
  try {
    ExprParser::DefineIndexedVariables(context, {{"Idx", 1}, {"iDX", 2}});
    FAIL() << "duplicate accepted";
  } catch (const ExprException& e) {
    EXPECT_STREQ("duplicated indexed variable definition: idx", e.what());
  }

  // Integer, unsigned, real and string constants become literal nodes. The time and empty
  // constants are rejected when used, reported by their value type numbers 5 and 0.
  ExprParser::DefineConstants(context, {{"Both", Value(std::int64_t{7})},
                                        {"U", Value(std::uint64_t{3})},
                                        {"D", Value(0.5)},
                                        {"S", Value("txt")},
                                        {"T", Value(pt::ptime(pt::time_from_string("2020-01-02 03:04:05")))},
                                        {"E", Value()}});
  // "both" is both a constant and an indexed variable; the next check shows the constant wins.
  ExprParser::DefineIndexedVariables(context, {{"both", 1}, {"Field3", 3}});
  EXPECT_EQ("int:7", Show(ParseText(context, L"BOTH")));
  EXPECT_EQ("uint:3", Show(ParseText(context, L"u")));
  // An unsigned constant is not folded under a minus and stays a neg node, while the real constant
  // "d" folds to real:-0.5.
  EXPECT_EQ("(neg uint:3)", Show(ParseText(context, L"-u")));
  EXPECT_EQ("real:-0.5", Show(ParseText(context, L"-d")));
  EXPECT_EQ("#3", Show(ParseText(context, L"field3")));
  // A string constant is refused as a logical operand at parse time but is accepted as an operand
  // of ==.
  EXPECT_EQ("integer or boolean expression expected", ParseError(context, L"s and 1"));
  EXPECT_EQ("(== str:txt int:1)", Show(ParseText(context, L"S == 1")));
  EXPECT_EQ("value type 5 is not supported", ParseError(context, L"t > 1"));
  EXPECT_EQ("value type 0 is not supported", ParseError(context, L"e"));
  EXPECT_EQ("unknown variable Other", ParseError(context, L"Other"));
}

class ExprEvalTest : public ::testing::Test {
 protected:
  // Fills the context with values of every type, including 64-bit limits, 2^62 as both signed and
  // unsigned, and an unsigned above the signed maximum.
  ExprEvalTest() {
    const std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    const std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    context_.text = "hello world";
    Set("level", Value(std::int64_t{5}));
    Set("s10", Value("10"));
    Set("s1", Value("1"));
    Set("sm7", Value("-7"));
    Set("s0", Value("0"));
    Set("str", Value("abc"));
    Set("es", Value(""));
    Set("empty", Value());
    Set("d", Value(1.5));
    Set("nan", Value(std::nan("")));
    Set("u", Value(std::uint64_t{7}));
    Set("imax", Value(kMax));
    Set("imin", Value(kMin));
    Set("big_i", Value(std::int64_t{1} << 62));
    Set("big_u", Value(std::uint64_t{1} << 62));
    Set("huge_u", Value((std::uint64_t{1} << 63) + 5));
    Set("t", Value(pt::time_from_string("2020-01-02 03:04:05")));
    Set("t2", Value(pt::time_from_string("2021-01-01 00:00:00")));
    Set("bin1", Value(Value::Binary{1, 2}));
    Set("bin2", Value(Value::Binary{1, 3}));
    // Empty content with start 6 and length 5 makes "span" read "world" from the context text.
    context_.fields["span"] = Event::Attribute(Value(), 6, 5);
    // Only index 0 yields a value (42); every other index is empty and so undefined.
    context_.indexed = [](std::int32_t index) { return index == 0 ? Value(std::int64_t{42}) : Value(); };
    // "missing" (3) and "negative" (-2) map to indexes the callback leaves empty, so evaluating
    // them raises undefined-index errors.
    ExprParser::DefineIndexedVariables(parse_, {{"idx", 0}, {"missing", 3}, {"negative", -2}});
  }

  void Set(const char* name, Value value) { context_.fields[name] = Event::Attribute(std::move(value)); }

  // Parses with the fixture's ignore-case context and evaluates against context_; a parse error
  // throws out of Eval.
  Value Eval(const std::wstring& text) { return ParseText(parse_, text)->Evaluate(&context_); }

  TestContext context_;
  ExprParseContext parse_{ExprParseIgnoreCase};
};

TEST_F(ExprEvalTest, ResultsOverAContext) {
  // Comparisons and logical operators yield the integers 1 and 0, so results are compared with
  // these values.
  const Value kTrue(std::int64_t{1});
  const Value kFalse(std::int64_t{0});
  struct Case {
    std::wstring text;
    Value expected;
  } cases[] = {
      {L"level > 3", kTrue},
      {L"level <= 5", kTrue},
      {L"level <= 4", kFalse},
      {L"level >= 5", kTrue},
      {L"level >= 6", kFalse},
      {L"s10 >= 9.5", kTrue},
      {L"str <= \"abc\"", kTrue},
      {L"str >= \"abd\"", kFalse},
      {L"t <= t2", kTrue},
      {L"t >= t2", kFalse},
      {L"nan <= 1", kTrue},
      {L"nan >= 1", kFalse},
      {L"level & 4", Value(std::int64_t{4})},
      {L"level | 2", Value(std::int64_t{7})},
      {L"level ^ 1", Value(std::int64_t{4})},
      {L"~0", Value(std::int64_t{-1})},
      {L"not level", kFalse},
      {L"not 0", kTrue},
      {L"-level", Value(std::int64_t{-5})},
      {L"level and 2", kTrue},
      {L"0 or level", kTrue},
      // Strings that read as numbers compare numerically, others by their bytes.
      {L"s10 > 9", kTrue},
      {L"s10 > \"9\"", kTrue},
      {L"s10 < \"abc\"", kTrue},
      {L"\"ab\" < \"abc\"", kTrue},
      {L"\"\u00e9\" > \"z\"", kTrue},
      {L"str == \"abc\"", kTrue},
      {L"str != \"abd\"", kTrue},
      {L"s1 and sm7", kTrue},
      {L"s0 or 0", kFalse},
      {L"s10 & 3", Value(std::int64_t{2})},
      {L"-s10", Value(-10.0)},
      {L"-d", Value(-1.5)},
      // Empty values equal only empty values; an empty string's text form is empty.
      {L"es == empty", kTrue},
      {L"empty == es", kFalse},
      {L"empty == empty", kTrue},
      {L"empty < 1", kTrue},
      {L"1 > empty", kTrue},
      // Short-circuit: the right operand is never asked for.
      {L"0 and undefined", kFalse},
      {L"1 or undefined", kTrue},
      // Times compare with times; against a string only equality (false) or the string on the left.
      {L"t < t2", kTrue},
      {L"t == str", kFalse},
      {L"t != str", kTrue},
      {L"str > t", kTrue},
      {L"\"2020-01-02T03:04:05Z\" == t", kTrue},
      // NaN orders below everything and equals nothing.
      {L"nan < 1", kTrue},
      {L"1 < nan", kTrue},
      {L"nan > 1", kFalse},
      {L"nan == nan", kFalse},
      {L"nan != 1", kTrue},
      // Integers at their limits and against unsigned values.
      {L"big_i == big_u", kTrue},
      {L"big_u == big_i", kTrue},
      {L"imax < huge_u", kTrue},
      {L"huge_u > imax", kTrue},
      {L"huge_u > u", kTrue},
      {L"imin < -imax", kTrue},
      {L"-imin == imin", kTrue},
      {L"-imin", Value(std::numeric_limits<std::int64_t>::min())},
      {L"~imin == imax", kTrue},
      {L"-u", Value(std::int64_t{-7})},
      {L"-huge_u", Value(std::int64_t{9223372036854775803})},
      {L"9223372036854775807 == imax", kTrue},
      {L"d > level", kFalse},
      {L"d == 1.5", kTrue},
      {L"u == 7", kTrue},
      // Binary values: equal content or "smaller" both ways.
      {L"bin1 < bin2", kTrue},
      {L"bin2 < bin1", kTrue},
      {L"bin1 == bin2", kFalse},
      {L"bin1 == bin1", kTrue},
      // Context rules: spans of the text and the whole text; indexed values.
      {L"span == \"world\"", kTrue},
      {L"TEXT == \"hello world\"", kTrue},
      {L"idx == 42", kTrue},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(WideToUtf8(c.text));
    // An exception becomes a failure of this case only, so the remaining cases still run.
    try {
      const Value result = Eval(c.text);
      EXPECT_TRUE(result == c.expected)
          << result.ToUTF8String() << " (" << ExprTypeName(result.GetType()) << ")";
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
    }
  }
}

// A whitelist of many names is one flat chain: it parses and evaluates however long it is.
TEST_F(ExprEvalTest, LongChainsOfOneOperator) {
  // 3000 repeats of "level == 0 or " parse and evaluate, far past the nesting limit of 256. XOR of
  // 3002 copies of level cancels to 0, and -1 as a mask keeps level at 5. The last case nests a
  // 1000-long chain and 250 parentheses together under the limit.
  struct Case {
    std::wstring text;
    Value expected;
  } cases[] = {
      {Repeat(L"level == 0 or ", 3000) + L"level == 5", Value(std::int64_t{1})},
      {Repeat(L"level == 0 or ", 256) + L"level == 4", Value(std::int64_t{0})},
      {Repeat(L"level and ", 3000) + L"0", Value(std::int64_t{0})},
      {Repeat(L"1 | ", 3000) + L"level", Value(std::int64_t{5})},
      {Repeat(L"level ^ ", 3001) + L"level", Value(std::int64_t{0})},
      {Repeat(L"-1 & ", 3000) + L"level", Value(std::int64_t{5})},
      {L"(" + Repeat(L"level == 0 or ", 1000) + L"level == 5) and " + Repeat(L"(", 250) + L"1" +
           Repeat(L")", 250),
       Value(std::int64_t{1})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(WideToUtf8(c.text.substr(0, 40)));
    // The trace shows only the first 40 characters of these long inputs.
    EXPECT_TRUE(Eval(c.text) == c.expected);
  }
}

// Undefined names are reported lowercased, as parsed. "left < right" names right, which shows the
// evaluator takes the right operand first.
TEST_F(ExprEvalTest, ErrorsNameTheTypes) {
  struct Case {
    std::wstring text;
    std::string error;
  } cases[] = {
      {L"undefined", "undefined identifier undefined"},
      {L"not Undefined", "undefined identifier undefined"},
      {L"left < right", "undefined identifier right"},  // the right operand is evaluated first
      {L"missing", "undefined variable index 3"},
      {L"negative", "undefined variable index -2"},
      {L"d and 1", "Cannot convert a value of type 'double' to a boolean value"},
      {L"not u", "Cannot convert a value of type 'uint' to a boolean value"},
      {L"str or 1", "Cannot convert a value of type 'string' to a boolean value"},
      {L"1 and empty", "Cannot convert a value of type 'Empty' to a boolean value"},
      {L"u & 1", "Cannot convert a value of type 'uint' to an integer number"},
      {L"1 | t", "Cannot convert a value of type 'time' to an integer number"},
      {L"~bin1", "Cannot convert a value of type 'binary' to an integer number"},
      {L"~d", "Cannot convert a value of type 'double' to an integer number"},
      {L"-str", "Cannot convert a value of type 'string' to a numeric"},
      {L"-t", "Cannot convert a value of type 'time' to a numeric"},
      {L"-empty", "Cannot convert a value of type 'Empty' to a numeric"},
      {L"t < str", "Cannot compare value of type time to value of type string"},
      {L"t >= 1", "Cannot compare value of type time to value of type int"},
      {L"str < bin1", "Cannot compare value of type string to value of type binary"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(WideToUtf8(c.text));
    // Only ExprException is caught, so any other exception type fails the test as well.
    try {
      Eval(c.text);
      ADD_FAILURE() << "no error";
    } catch (const ExprException& e) {
      EXPECT_EQ(c.error, e.what());
    }
  }
}

// Equality turns the evaluator's own comparison errors into false, but lets conversion errors from
// values and exceptions from the context through.
TEST_F(ExprEvalTest, ForeignErrorsPassThroughEquality) {
  // A binary compared with another type fails with the value's own conversion error, even for "==".
  EXPECT_THROW(Eval(L"bin1 == 1"), Value::BadConversion);
  EXPECT_THROW(Eval(L"bin1 != str"), Value::BadConversion);
  // So does an exception of the context.
  EXPECT_THROW(Eval(L"boom == 1"), std::runtime_error);
  // A string on the left of a binary is a comparison error, which equality absorbs.
  EXPECT_TRUE(Eval(L"str == bin1") == Value(std::int64_t{0}));
}

// Constant expressions evaluate without a context. Named and indexed variables both fail as
// undefined, and the indexed variable i is still resolved at parse time even though flags are 0.
TEST(ExprEvalNullContextTest, EveryVariableIsUndefined) {
  ExprParseContext parse(0);
  ExprParser::DefineIndexedVariables(parse, {{"i", 1}});
  EXPECT_TRUE(ParseText(parse, L"1 < 2")->Evaluate(nullptr) == Value(std::int64_t{1}));
  try {
    ParseText(parse, L"a == 1")->Evaluate(nullptr);
    FAIL();
  } catch (const ExprException& e) {
    EXPECT_STREQ("undefined identifier a", e.what());
  }
  try {
    ParseText(parse, L"i")->Evaluate(nullptr);
    FAIL();
  } catch (const ExprException& e) {
    EXPECT_STREQ("undefined variable index 1", e.what());
  }
}

}  // namespace
