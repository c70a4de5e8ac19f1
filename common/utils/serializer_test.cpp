/*
 * Pins the byte encoding of each item type with golden hex strings and checks that each one
 * decodes back to the same value. It then drives the Deserializer through bad read orders, wrong
 * size classes and truncated input. Hex and Bytes convert between bytes and spaced uppercase hex
 * text. CheckGolden covers one write-and-read round trip, and RunReads turns a letter script into
 * reads that stop at the first SerializerError.
 */
#include "common/utils/serializer.h"

#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <cmath>
#include <cstdio>
#include <limits>
#include <sstream>
#include <string>

namespace pt = boost::posix_time;

namespace {

// "22 01" -> the two bytes 0x22 0x01.
std::string Bytes(const std::string& hex) {
  std::string out;
  // std::hex stays set on the stream, so every token parses as hex; extra spaces are skipped, and
  // parsing stops at the first token that is not hex.
  std::istringstream in(hex);
  unsigned byte;
  while (in >> std::hex >> byte) out += static_cast<char>(byte);
  return out;
}

std::string Hex(const std::string& bytes) {
  std::string out;
  char buffer[4];
  for (unsigned char c : bytes) {
    // Every byte after the first gets a leading space, matching golden strings such as "22 01".
    std::snprintf(buffer, sizeof buffer, out.empty() ? "%02X" : " %02X", c);
    out += buffer;
  }
  return out;
}

// Writes one item with `write`, checks the bytes, then reads the item back with `read` and checks that
// the whole input was consumed.
template <typename T, typename Write, typename Read>
void CheckGolden(const T& value, const std::string& hex, int type, Write write, Read read) {
  std::ostringstream out;
  Serializer serializer(out);
  (serializer.*write)(value);
  EXPECT_EQ(Hex(out.str()), hex);

  std::istringstream in(out.str());
  Deserializer deserializer(in);
  ASSERT_EQ(deserializer.ReadType(), type);
  EXPECT_EQ((deserializer.*read)(), value);
  // A reader that left payload bytes behind fails here even when the value matched.
  EXPECT_EQ(in.peek(), std::char_traits<char>::eof());
}

TEST(SerializerTest, SignedIntegersUseTheShortestTwosComplementForm) {
  // Each header is (size class << 5) | 2. 128 needs a zero byte above 0x80 to stay positive, so it
  // takes two bytes, while -128 fits in one. Values that need seven bytes, such as 1 << 47, get
  // class 7 and an eight-byte payload.
  const struct {
    std::int64_t value;
    const char* hex;
  } cases[] = {
      {0, "02"},
      {1, "22 01"},
      {-1, "22 FF"},
      {127, "22 7F"},
      {128, "42 80 00"},
      {-128, "22 80"},
      {-129, "42 7F FF"},
      {32767, "42 FF 7F"},
      {32768, "62 00 80 00"},
      {std::int64_t{1} << 31, "A2 00 00 00 80 00"},
      {std::int64_t{1} << 39, "C2 00 00 00 00 80 00"},
      {-(std::int64_t{1} << 47), "C2 00 00 00 00 00 80"},
      {std::int64_t{1} << 47, "E2 00 00 00 00 00 80 00 00"},
      {std::int64_t{1} << 55, "E2 00 00 00 00 00 00 80 00"},
      {std::numeric_limits<std::int64_t>::max(), "E2 FF FF FF FF FF FF FF 7F"},
      {std::numeric_limits<std::int64_t>::min(), "E2 00 00 00 00 00 00 00 80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    CheckGolden(c.value, c.hex, 2, &Serializer::WriteInt64, &Deserializer::ReadInt64);
  }
}

TEST(SerializerTest, UnsignedIntegersUseTheFewestBytes) {
  // The size class is the count of significant bytes, e.g. 256 gives 2 and "43 00 01"; seven
  // significant bytes (1 << 48) again take eight.
  const struct {
    std::uint64_t value;
    const char* hex;
  } cases[] = {
      {0, "03"},
      {255, "23 FF"},
      {256, "43 00 01"},
      {std::uint64_t{1} << 40, "C3 00 00 00 00 00 01"},
      {std::uint64_t{1} << 48, "E3 00 00 00 00 00 00 01 00"},
      {std::numeric_limits<std::uint64_t>::max(), "E3 FF FF FF FF FF FF FF FF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    CheckGolden(c.value, c.hex, 3, &Serializer::WriteUInt64, &Deserializer::ReadUInt64);
  }
}

TEST(SerializerTest, DoublesWriteZeroAsTheBareHeader) {
  CheckGolden(0.0, "01", 1, &Serializer::WriteDouble, &Deserializer::ReadDouble);
  CheckGolden(1.0, "21 00 00 00 00 00 00 F0 3F", 1, &Serializer::WriteDouble, &Deserializer::ReadDouble);
  CheckGolden(-2.5, "21 00 00 00 00 00 00 04 C0", 1, &Serializer::WriteDouble, &Deserializer::ReadDouble);

  std::stringstream stream;
  Serializer serializer(stream);
  // -0.0 compares equal to 0.0, so it is also written as the bare header and reads back as +0.0;
  // NaN compares unequal to zero and keeps its full form.
  serializer.WriteDouble(-0.0);
  serializer.WriteDouble(std::numeric_limits<double>::quiet_NaN());
  EXPECT_EQ(Hex(stream.str()), "01 21 00 00 00 00 00 00 F8 7F");
  Deserializer deserializer(stream);
  ASSERT_EQ(deserializer.ReadType(), 1);
  const double zero = deserializer.ReadDouble();
  EXPECT_EQ(zero, 0.0);
  EXPECT_FALSE(std::signbit(zero));
  ASSERT_EQ(deserializer.ReadType(), 1);
  EXPECT_TRUE(std::isnan(deserializer.ReadDouble()));
}

TEST(SerializerTest, TextsAndBinariesCarryTheShortestLength) {
  CheckGolden(UTF8String(), "04", 4, &Serializer::WriteString, &Deserializer::ReadString);
  CheckGolden(UTF8String("abc"), "24 03 61 62 63", 4, &Serializer::WriteString, &Deserializer::ReadString);
  CheckGolden(ByteVector(), "06", 6, &Serializer::WriteBinary, &Deserializer::ReadBinary);
  CheckGolden(ByteVector{0x00, 0xFF}, "26 02 00 FF", 6, &Serializer::WriteBinary, &Deserializer::ReadBinary);

  // Lengths move from one to two length bytes at 256 and from two to three at 65536.
  const struct {
    std::size_t size;
    const char* prefix;
  } cases[] = {
      {255, "24 FF"},
      {256, "44 00 01"},
      {65535, "44 FF FF"},
      {65536, "64 00 00 01"},
      {Serializer::kMaxLength, "64 FF FF FF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    const UTF8String text(c.size, 'x');
    std::stringstream stream;
    Serializer(stream).WriteString(text);
    const std::string prefix = Bytes(c.prefix);
    EXPECT_EQ(Hex(stream.str().substr(0, prefix.size())), c.prefix);
    EXPECT_EQ(stream.str().size(), prefix.size() + c.size);
    Deserializer deserializer(stream);
    ASSERT_EQ(deserializer.ReadType(), 4);
    EXPECT_EQ(deserializer.ReadString(), text);
  }
}

TEST(SerializerTest, TooLongTextOrBinaryIsRefusedWithoutWriting) {
  std::ostringstream out;
  Serializer serializer(out);
  EXPECT_THROW(serializer.WriteString(UTF8String(Serializer::kMaxLength + 1, 'x')), SerializerError);
  EXPECT_THROW(serializer.WriteBinary(ByteVector(Serializer::kMaxLength + 1)), SerializerError);
  EXPECT_EQ(out.str(), "");
}

TEST(SerializerTest, TimesWriteTheTickCount) {
  const auto write = &Serializer::WriteTime;
  const auto read = &Deserializer::ReadTime;
  CheckGolden(pt::ptime(pt::not_a_date_time), "05", 5, write, read);
  // Ticks are microseconds stored little-endian, so one microsecond later changes only the first
  // payload byte, from 00 to 01.
  CheckGolden(pt::ptime(boost::gregorian::date(1970, 1, 1)), "25 00 80 A8 83 3D 26 ED 02", 5, write, read);
  CheckGolden(pt::ptime(boost::gregorian::date(1970, 1, 1), pt::microseconds(1)),
              "25 01 80 A8 83 3D 26 ED 02", 5, write, read);
  // The infinities are written as the ends of the signed 64-bit range, while not-a-date-time is
  // the bare header.
  CheckGolden(pt::ptime(pt::pos_infin), "25 FF FF FF FF FF FF FF 7F", 5, write, read);
  CheckGolden(pt::ptime(pt::neg_infin), "25 00 00 00 00 00 00 00 80", 5, write, read);
  CheckGolden(pt::time_from_string("2021-06-30 23:59:59.999999"), "25 FF DF D4 08 42 EC F2 02", 5, write,
              read);
}

TEST(SerializerTest, ReadersAcceptLongerFormsThanTheWritersProduce) {
  // Each item uses a longer form than the writer picks: -1 in two bytes, 1 in eight, "abc" with
  // four length bytes (class 4, which the writer never uses) and one byte with three length bytes.
  std::istringstream in(
      Bytes("42 FF FF  E3 01 00 00 00 00 00 00 00  84 03 00 00 00 61 62 63  66 01 00 00 07"));
  Deserializer deserializer(in);
  ASSERT_EQ(deserializer.ReadType(), 2);
  EXPECT_EQ(deserializer.ReadInt64(), -1);
  ASSERT_EQ(deserializer.ReadType(), 3);
  EXPECT_EQ(deserializer.ReadUInt64(), 1u);
  ASSERT_EQ(deserializer.ReadType(), 4);
  EXPECT_EQ(deserializer.ReadString(), "abc");
  ASSERT_EQ(deserializer.ReadType(), 6);
  EXPECT_EQ(deserializer.ReadBinary(), ByteVector{7});
}

// Runs a script of reads over the input: T ReadType, D double, I int64, U uint64, S string, M time,
// B binary. Returns the message of the SerializerError that stopped it, or "" when all reads passed.
std::string RunReads(const std::string& hex, const std::string& script) {
  std::istringstream in(Bytes(hex));
  Deserializer deserializer(in);
  try {
    // Letters outside the alphabet match no case and are skipped.
    for (char step : script) {
      switch (step) {
        case 'T':
          deserializer.ReadType();
          break;
        case 'D':
          deserializer.ReadDouble();
          break;
        case 'I':
          deserializer.ReadInt64();
          break;
        case 'U':
          deserializer.ReadUInt64();
          break;
        case 'S':
          deserializer.ReadString();
          break;
        case 'M':
          deserializer.ReadTime();
          break;
        case 'B':
          deserializer.ReadBinary();
          break;
      }
    }
  } catch (const SerializerError& e) {
    return e.what();
  }
  return "";
}

TEST(DeserializerTest, ChecksReadOrderTypesAndSizeClasses) {
  // A pending header of class 1 or more must be consumed before the next ReadType, but a class-0
  // header such as "02" may be skipped. A typed read needs a pending header, and each ReadType
  // allows one typed read. Classes 5 and 7 are too long for a length, and class 2 fits neither a
  // double nor a time.
  const struct {
    const char* hex;
    const char* script;
    const char* error;
  } cases[] = {
      {"44 00 01", "TU", "Data type mismatch."},
      {"22 01", "TU", "Data type mismatch."},
      {"42 80 00 42", "TT", "Previous data not deserialized."},
      {"02 02", "TT", ""},
      {"02 02", "TITI", ""},
      {"22 01 22 01", "TITI", ""},
      {"22 01", "I", "Data type must be read first."},
      {"22 01", "TII", "Data type must be read first."},
      {"A4", "TS", "Invalid data store type."},
      {"E6", "TB", "Invalid data store type."},
      {"41 00 00", "TD", "Invalid data store type."},
      {"45", "TM", "Invalid data store type."},
      {"84 03 00 00 00 61 62 63", "TS", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.hex) + " / " + c.script);
    EXPECT_EQ(RunReads(c.hex, c.script), c.error);
  }
}

TEST(DeserializerTest, TruncatedOrCorruptInputIsAnError) {
  // Each input ends inside a header or a payload: "42 80" promises two bytes and holds one, "24 03
  // 61 62" promises three text bytes and holds two, and the last T of "TIT" finds no header.
  const struct {
    const char* hex;
    const char* script;
  } cases[] = {
      {"", "T"},
      {"22 01", "TIT"},
      {"42 80", "TI"},
      {"E3 00 00 00 00 00 00 00", "TU"},
      {"21 00 00", "TD"},
      {"25 00 80 A8", "TM"},
      {"44 00", "TS"},
      {"24 03 61 62", "TS"},
      {"26 02 01", "TB"},
      // A length of 4 GiB with one byte behind it: reported, not allocated.
      {"84 FF FF FF FF 61", "TS"},
      {"86 FF FF FF FF 61", "TB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.hex) + " / " + c.script);
    EXPECT_EQ(RunReads(c.hex, c.script), "Unexpected end of data.");
  }
  // Tick counts outside the calendar's range (years 1400 to 9999) other than the special values.
  EXPECT_EQ(RunReads("25 00 00 00 00 00 00 00 00", "TM"), "Invalid time value.");
  // These bytes are the largest int64 less 2: not a special value (those are the largest and the
  // largest less 1), and past the calendar's end.
  EXPECT_EQ(RunReads("25 FD FF FF FF FF FF FF 7F", "TM"), "Invalid time value.");
}

}  // namespace
