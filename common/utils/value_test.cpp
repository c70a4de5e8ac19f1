/*
 * Tests Value, which holds one alternative: empty, double, signed or unsigned 64-bit integer,
 * string, time or binary. The tests cover conversions between alternatives, string parsing, text
 * forms, equality, type names, the binary form and building a Value from JSON. Most tests are
 * tables of rows checked in a loop, with SCOPED_TRACE naming the failing row. Conversion results
 * are wrapped back into a Value and compared with ==, which also requires matching alternatives,
 * so a conversion that returns the right number in the wrong type fails.
 */
#include "common/utils/value.h"

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/lexical_cast.hpp>
#include <cmath>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

namespace pt = boost::posix_time;

namespace {

// Shared limits: NaN, infinity and the 64-bit integer bounds that the tables below push
// conversions against.
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();
const std::int64_t kInt64Min = std::numeric_limits<std::int64_t>::min();
const std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();
const std::uint64_t kUInt64Max = std::numeric_limits<std::uint64_t>::max();

// Parses "YYYY-MM-DD hh:mm:ss" with an optional fraction, as boost's time_from_string reads it.
pt::ptime Time(const char* text) { return pt::time_from_string(text); }

// The enumerators index both kTargetNames and each row's cells array, so all three must stay in
// the same order.
enum Target { kToDouble, kToInt64, kToUInt64, kToTime, kToBinary, kToText };
const char* const kTargetNames[] = {"double", "int64", "uint64", "time", "binary", "UTF8String"};

// The result of a conversion, wrapped in a Value so that its alternative is checked too.
Value Convert(const Value& value, Target target) {
  // Each target calls one converter; a value that cannot be converted throws from inside that
  // call, before any Value is built.
  switch (target) {
    case kToDouble:
      return Value(value.ToDouble());
    case kToInt64:
      return Value(value.ToInt64());
    case kToUInt64:
      return Value(value.ToUInt64());
    case kToTime:
      return Value(value.ToTime());
    case kToBinary:
      return Value(value.ToBinary());
    case kToText:
      return Value(value.ToUTF8String());
  }
  // Reached only for an int outside the enumerators cast to Target.
  return Value();
}

// One cell of the conversion table: either the conversion must throw, or it must yield expected.
struct Cell {
  bool refused;
  Value expected;
};
const Cell kRefused{true, Value()};
// Gives(-5.0) and Gives(std::int64_t{-5}) differ: the argument's type picks the alternative that
// the result must have.
Cell Gives(const Value& expected) { return Cell{false, expected}; }

// Rows are source alternatives and columns are targets. Empty converts only to the empty string, a
// numeric string converts to all three numbers, a time gives ISO text with a trailing Z, and
// binary converts to nothing but binary.
TEST(ValueTest, ConversionMatrix) {
  const pt::ptime time = Time("2020-01-02 03:04:05");
  const Value::Binary bytes{1, 2, 3};
  const struct {
    Value source;
    const char* name;
    Cell cells[6];  // by Target
  } rows[] = {
      {Value(), "empty", {kRefused, kRefused, kRefused, kRefused, kRefused, Gives("")}},
      {Value(2.5), "double", {Gives(2.5), kRefused, kRefused, kRefused, kRefused, Gives("2.5")}},
      {Value(std::int64_t{-5}),
       "int64",
       {Gives(-5.0), Gives(std::int64_t{-5}), kRefused, kRefused, kRefused, Gives("-5")}},
      {Value(std::uint64_t{7}),
       "uint64",
       {Gives(7.0), kRefused, Gives(std::uint64_t{7}), kRefused, kRefused, Gives("7")}},
      {Value("42"),
       "string",
       {Gives(42.0), Gives(std::int64_t{42}), Gives(std::uint64_t{42}), kRefused, kRefused, Gives("42")}},
      {Value(time),
       "time",
       {kRefused, kRefused, kRefused, Gives(time), kRefused, Gives("2020-01-02T03:04:05Z")}},
      {Value(bytes), "binary", {kRefused, kRefused, kRefused, kRefused, Gives(bytes), kRefused}},
  };
  for (const auto& row : rows) {
    for (int target = kToDouble; target <= kToText; ++target) {
      SCOPED_TRACE(std::string(row.name) + " to " + kTargetNames[target]);
      const Cell& cell = row.cells[target];
      // A refusal must be Value::BadConversion, and its text names both sides, e.g. "Can't convert
      // time value to double".
      if (cell.refused) {
        try {
          // Both the missing throw and the wrong message report as failures; any other exception
          // type escapes and fails the test.
          Convert(row.source, static_cast<Target>(target));
          ADD_FAILURE() << "not refused";
        } catch (const Value::BadConversion& e) {
          EXPECT_EQ(std::string(e.what()),
                    std::string("Can't convert ") + row.name + " value to " + kTargetNames[target]);
        }
      } else {
        EXPECT_TRUE(Convert(row.source, static_cast<Target>(target)) == cell.expected);
      }
    }
  }
}

// Integer to double rounds to nearest. The int64 minimum is exactly -2^63; the uint64 maximum
// rounds up to 2^64. 2^53+1 = 9007199254740993 lies halfway between 2^53 and 2^53+2, so
// ties-to-even gives 2^53.
TEST(ValueTest, IntegersBecomeTheNearestDouble) {
  EXPECT_EQ(Value(kInt64Min).ToDouble(), -9223372036854775808.0);
  EXPECT_EQ(Value(kUInt64Max).ToDouble(), 18446744073709551616.0);
  EXPECT_EQ(Value(std::int64_t{(1LL << 53) + 1}).ToDouble(), 9007199254740992.0);
}

// String parsing follows boost::lexical_cast. "-1" to uint64 wraps to the maximum, and
// "-18446744073709551615" wraps to 1. Whitespace, hex, separators, a fraction or an exponent in an
// integer all throw. A double that overflows throws, while one that underflows becomes 0.
TEST(ValueTest, StringsParseLikeLexicalCast) {
  const struct {
    const char* text;
    Target target;
    Value expected;  // empty: the parse fails with boost::bad_lexical_cast
  } cases[] = {
      {"-1", kToUInt64, Value(kUInt64Max)},
      {"-1", kToInt64, Value(std::int64_t{-1})},
      {"+7", kToInt64, Value(std::int64_t{7})},
      {"+7", kToUInt64, Value(std::uint64_t{7})},
      {"007", kToInt64, Value(std::int64_t{7})},
      {"-9223372036854775808", kToInt64, Value(kInt64Min)},
      {"9223372036854775807", kToInt64, Value(kInt64Max)},
      {"9223372036854775808", kToInt64, Value()},
      {"-9223372036854775809", kToInt64, Value()},
      {"9223372036854775808", kToUInt64, Value(std::uint64_t{9223372036854775808ULL})},
      {"18446744073709551615", kToUInt64, Value(kUInt64Max)},
      {"18446744073709551616", kToUInt64, Value()},
      {"-18446744073709551615", kToUInt64, Value(std::uint64_t{1})},
      {"", kToInt64, Value()},
      {"", kToUInt64, Value()},
      {"", kToDouble, Value()},
      {"-", kToInt64, Value()},
      {"+", kToUInt64, Value()},
      {" 42", kToInt64, Value()},
      {"42 ", kToUInt64, Value()},
      {"4 2", kToDouble, Value()},
      {"0x10", kToInt64, Value()},
      {"0x10", kToDouble, Value()},
      {"1,000", kToInt64, Value()},
      {"4.0", kToInt64, Value()},
      {"1e3", kToUInt64, Value()},
      {"-2.5e3", kToDouble, Value(-2500.0)},
      {".5", kToDouble, Value(0.5)},
      {"5.", kToDouble, Value(5.0)},
      {"+1E+2", kToDouble, Value(100.0)},
      {"1e", kToDouble, Value()},
      {"1E", kToDouble, Value()},
      {"1e+", kToDouble, Value()},
      {"1-", kToDouble, Value()},
      {"1+", kToDouble, Value()},
      {" 1.5", kToDouble, Value()},
      {"1.5 ", kToDouble, Value()},
      {"1e400", kToDouble, Value()},
      {"1e-400", kToDouble, Value(0.0)},
      {"INF", kToDouble, Value(kInf)},
      {"-Infinity", kToDouble, Value(-kInf)},
      {"abc", kToDouble, Value()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("\"") + c.text + "\" to " + kTargetNames[c.target]);
    // An empty expected Value marks a row that must throw boost::bad_lexical_cast, not
    // BadConversion.
    if (c.expected.IsEmpty()) {
      EXPECT_THROW(Convert(Value(c.text), c.target), boost::bad_lexical_cast);
    } else {
      // On a mismatch the streamed text shows what was actually produced.
      EXPECT_TRUE(Convert(Value(c.text), c.target) == c.expected)
          << Convert(Value(c.text), c.target).ToUTF8String();
    }
  }
  // NaN never compares equal to itself, so these parses are checked with isnan instead of a table
  // row.
  EXPECT_TRUE(std::isnan(Value("nan").ToDouble()));
  EXPECT_TRUE(std::isnan(Value("-NaN").ToDouble()));
}

// Doubles print with 17 significant digits, so 0.1 shows its binary error, but 42.0 prints as
// "42". Times use 'T' and a trailing 'Z' and show a six-digit fraction only when it is nonzero.
// Special times keep their boost text with 'Z' appended.
TEST(ValueTest, TextForm) {
  const struct {
    Value value;
    const char* text;
  } cases[] = {
      {Value(), ""},
      {Value(0.1), "0.10000000000000001"},
      {Value(1e300), "1.0000000000000001e+300"},
      {Value(42.0), "42"},
      {Value(-0.0), "-0"},
      {Value(1e-7), "9.9999999999999995e-08"},
      {Value(kNaN), "nan"},
      {Value(-kNaN), "-nan"},
      {Value(kInf), "inf"},
      {Value(-kInf), "-inf"},
      {Value(kInt64Min), "-9223372036854775808"},
      {Value(kUInt64Max), "18446744073709551615"},
      {Value(1234567), "1234567"},
      {Value("a \"b\"\n"), "a \"b\"\n"},
      {Value(Time("2020-01-02 03:04:05")), "2020-01-02T03:04:05Z"},
      {Value(Time("2020-01-02 03:04:05.000007")), "2020-01-02T03:04:05.000007Z"},
      {Value(Time("1999-12-31 23:59:59.5")), "1999-12-31T23:59:59.500000Z"},
      {Value(pt::ptime(pt::not_a_date_time)), "not-a-date-timeZ"},
      {Value(pt::ptime(pt::pos_infin)), "+infinityZ"},
      {Value(pt::ptime(pt::neg_infin)), "-infinityZ"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.value.ToUTF8String(), c.text);
  }
}

// ASCII passes through unchanged. Each multi-byte sequence is reduced to the low byte of its code
// point, and the rows with stray, truncated or malformed bytes show those bytes dropped.
// Non-string alternatives print as ToUTF8String does; binary throws.
TEST(ValueTest, PrintableTextKeepsLowByteOfEachCodePoint) {
  const struct {
    Value value;
    std::string text;
  } cases[] = {
      {Value("host-01.example"), "host-01.example"},
      {Value("h\xC3\xA9"), "h\xE9"},
      {Value("\xE2\x82\xAC"), "\xAC"},
      {Value("a\xFF"
             "b"),
       "ab"},
      {Value("a\xC3"), "a"},
      {Value("\xC0\xAF"
             "x"),
       "x"},
      {Value(std::int64_t{7}), "7"},
      {Value(), ""},
      {Value(Time("2020-01-02 03:04:05")), "2020-01-02T03:04:05Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.value.ToPrintableUtf8(), c.text);
  }
  // Binary has no printable form even when its bytes are ASCII.
  EXPECT_THROW(Value(Value::Binary{0x41}).ToPrintableUtf8(), Value::BadConversion);
}

// Equality needs the same alternative and the same content. Int64 1, uint64 1, double 1.0 and "1"
// are all unequal. NaN is unequal to itself, and 0.0 equals -0.0. Strings compare over their full
// length, embedded NULs included. Empty equals only empty.
TEST(ValueTest, EqualityNeedsTheSameAlternativeAndContent) {
  const pt::ptime time = Time("2020-01-02 03:04:05");
  const struct {
    Value a;
    Value b;
    bool equal;
  } cases[] = {
      {Value(), Value(), true},
      {Value(std::int64_t{1}), Value(std::uint64_t{1}), false},
      {Value(std::int64_t{1}), Value(1.0), false},
      {Value(std::int64_t{1}), Value(std::int64_t{1}), true},
      {Value(kNaN), Value(kNaN), false},
      {Value(0.0), Value(-0.0), true},
      {Value("1"), Value(std::int64_t{1}), false},
      {Value("ab"), Value("ab"), true},
      {Value(UTF8String("a\0b", 3)), Value(UTF8String("a\0c", 3)), false},
      {Value(UTF8String("a\0", 2)), Value("a"), false},
      {Value(time), Value(time), true},
      {Value(time), Value(time + pt::microseconds(1)), false},
      {Value(pt::ptime(pt::not_a_date_time)), Value(pt::ptime(pt::not_a_date_time)), true},
      {Value(pt::ptime(pt::not_a_date_time)), Value(pt::ptime(pt::pos_infin)), false},
      {Value(Value::Binary{1, 2}), Value(Value::Binary{1, 2}), true},
      {Value(Value::Binary{1, 2}), Value(Value::Binary{1}), false},
      {Value(), Value(""), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(Value::TypeName(c.a.GetType())) + " / " + Value::TypeName(c.b.GetType()));
    // Both orders are checked so that == stays symmetric across alternatives.
    EXPECT_EQ(c.a == c.b, c.equal);
    EXPECT_EQ(c.b == c.a, c.equal);
  }
}

// TypeName maps the type codes 0 to 6 in this order, and any other int, negative included, to
// "invalid".
TEST(ValueTest, TypeNamesAndStringAccess) {
  const char* const names[] = {"empty", "double", "integer", "unsigned", "string", "time", "binary"};
  for (int type = 0; type < 7; ++type) EXPECT_STREQ(Value::TypeName(type), names[type]);
  EXPECT_STREQ(Value::TypeName(7), "invalid");
  EXPECT_STREQ(Value::TypeName(-1), "invalid");

  // AsString gives the stored string only for the string alternative and never converts.
  EXPECT_EQ(Value("abc").AsString(), "abc");
  try {
    Value(std::int64_t{1}).AsString();
    ADD_FAILURE() << "not refused";
  } catch (const Value::BadConversion& e) {
    EXPECT_STREQ(e.what(), "Value content is not a string");
  }
}

// The constructor picks the alternative from the argument's type: signed ints become int64,
// unsigned ones of any width become uint64, float becomes double and a C string becomes string.
TEST(ValueTest, BuildsTheAlternativeOfTheArgument) {
  EXPECT_EQ(Value(5).GetType(), Value::kInt64);
  EXPECT_EQ(Value(5u).GetType(), Value::kUInt64);
  EXPECT_EQ(Value(std::uint16_t{5}).GetType(), Value::kUInt64);
  EXPECT_EQ(Value(5.0f).GetType(), Value::kDouble);
  EXPECT_EQ(Value("5").GetType(), Value::kString);
  EXPECT_EQ(Value().GetType(), Value::kEmpty);
}

// Every value, special times and empty binary included, is written to one stream and then read
// back in the same order. Each read must match in type and content, and nothing may be left in the
// stream afterwards.
TEST(ValueTest, BinaryFormRoundTripsEveryAlternative) {
  const std::vector<Value> values = {
      Value(),
      Value(0.0),
      Value(-1.5),
      Value(kInt64Min),
      Value(std::int64_t{0}),
      Value(kUInt64Max),
      Value(""),
      Value(UTF8String("a\0\xFF", 3)),
      Value(Time("2020-01-02 03:04:05.000007")),
      Value(pt::ptime(pt::not_a_date_time)),
      Value(pt::ptime(pt::neg_infin)),
      Value(Value::Binary{}),
      Value(Value::Binary{0, 1, 255}),
  };
  std::stringstream stream;
  Serializer serializer(stream);
  for (const Value& value : values) value.Serialize(serializer);
  // Pins the first bytes of the stream, so a change to the encoding of the first values shows up
  // here.
  EXPECT_EQ(stream.str().substr(0, 2), std::string("\x00\x01", 2));

  Deserializer deserializer(stream);
  for (const Value& value : values) {
    SCOPED_TRACE(Value::TypeName(value.GetType()));
    const Value read = Value::Deserialize(deserializer);
    EXPECT_EQ(read.GetType(), value.GetType());
    EXPECT_TRUE(read == value);
  }
  EXPECT_EQ(stream.peek(), std::char_traits<char>::eof());
}

// A type code the reader does not know raises Value::BadDeserializer. A stream that ends inside a
// value raises SerializerError instead.
TEST(ValueTest, UnknownTypeCodeIsRejected) {
  for (const char* bytes : {"\x07", "\x27\x01", "\xFF"}) {
    std::istringstream in(bytes);
    Deserializer deserializer(in);
    EXPECT_THROW(Value::Deserialize(deserializer), Value::BadDeserializer);
  }
  std::istringstream truncated(
      std::string("\x24\x05"
                  "ab"));
  Deserializer deserializer(truncated);
  EXPECT_THROW(Value::Deserialize(deserializer), SerializerError);
}

// false and true become int64 0 and 1. A non-negative integer becomes uint64 and a negative one
// int64. 5.0, 1e2 and 2^64, which is beyond uint64, become doubles. A string keeps only its text
// up to the first NUL.
TEST(ValueTest, JsonValues) {
  rapidjson::Document document;
  document.Parse(
      R"([null, false, true, "text", 5, -5, 5.0, 1e2, 18446744073709551615, -9223372036854775808,
          18446744073709551616, "a\u0000b"])");
  ASSERT_FALSE(document.HasParseError());
  const Value expected[] = {
      Value(),
      Value(std::int64_t{0}),
      Value(std::int64_t{1}),
      Value("text"),
      Value(std::uint64_t{5}),
      Value(std::int64_t{-5}),
      Value(5.0),
      Value(100.0),
      Value(kUInt64Max),
      Value(kInt64Min),
      Value(18446744073709551616.0),
      Value("a"),
  };
  // ASSERT, not EXPECT, so the loop never indexes past the end of expected.
  ASSERT_EQ(document.Size(), sizeof expected / sizeof expected[0]);
  for (rapidjson::SizeType i = 0; i < document.Size(); ++i) {
    SCOPED_TRACE(i);
    const Value value = JsonToValue(document[i]);
    EXPECT_TRUE(value == expected[i]) << Value::TypeName(value.GetType()) << " " << value.ToUTF8String();
  }

  const struct {
    const char* json;
    const char* error;
  } refused[] = {
      {R"({"a": 1})", "Object Type is not supported"},
      {"[1]", "Array Type is not supported"},
  };
  // Objects and arrays throw std::runtime_error naming the JSON type.
  for (const auto& c : refused) {
    rapidjson::Document doc;
    doc.Parse(c.json);
    try {
      JsonToValue(doc);
      ADD_FAILURE() << c.json;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), c.error);
    }
  }
}

}  // namespace
