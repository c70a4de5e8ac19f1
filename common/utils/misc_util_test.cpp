/*
 * Google Test cases for misc_util: table-driven version parsing and comparison, character classes,
 * Base64 checked against the coreutils base64 command, hexadecimal round trips, digit grouping,
 * UTF-8 counting, byte sets, and the user and machine lookups. ErrorOf turns a thrown
 * std::exception into its message so that error texts can be compared exactly. The Base64 case
 * runs a shell command through popen. The machine-id case depends on the host and skips itself
 * when /dev/mem exists.
 */
#include "common/utils/misc_util.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/lexical_cast.hpp>
#include <cstdio>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/utils/feature_flags.h"
#include "common/utils/testing/log_capture.h"
#include "common/utils/testing/temp_dir.h"

namespace {

// Returns what() of a std::exception the action throws, or empty text when nothing is thrown, so
// an expected "" means the call succeeded.
template <typename Action>
std::string ErrorOf(Action action) {
  try {
    action();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// The what() text of boost::bad_lexical_cast.
const char kBadCast[] = "bad lexical cast: source type value could not be interpreted as target";

TEST(VersionTest, ParsesFourNumericComponents) {
  struct Case {
    const char* text;
    std::vector<std::int32_t> components;
  };
  // Separators may repeat, lead or trail. 2147483647 is the largest value an int32 component
  // holds.
  const Case cases[] = {
      {"2.7.0.1500", {2, 7, 0, 1500}},
      {"2-7-0-1500", {2, 7, 0, 1500}},
      {"2 7 0 1500", {2, 7, 0, 1500}},
      {" ..2.,7;;0_1500\n", {2, 7, 0, 1500}},
      {"2147483647.0.0.0", {2147483647, 0, 0, 0}},
      {"-1.2.3.4", {1, 2, 3, 4}},  // "-" separates
  };
  for (const Case& c : cases) EXPECT_EQ(c.components, Version(c.text).components()) << c.text;
}

TEST(VersionTest, ParseErrors) {
  struct Case {
    const char* text;
    std::string error;
  };
  // The five- and six-part cases fail on the count, because conversion stops at the fifth token.
  // 2147483648 is one past the int32 range.
  const Case cases[] = {
      {"2.7.0", "Not enough components in the version string: 2.7.0"},
      {"", "Not enough components in the version string: "},
      {"2.7.0.1.2", "The provided version string has more than4components: 2.7.0.1.2"},
      {"1.2.3.4.5.6", "The provided version string has more than4components: 1.2.3.4.5.6"},
      {"1.2.3.x", kBadCast},
      {"1.2.3.4x", kBadCast},
      {"1.2.3.2147483648", kBadCast},
      {"1.2.x.4.5", kBadCast},  // tokens are converted in order
  };
  for (const Case& c : cases) EXPECT_EQ(c.error, ErrorOf([&] { Version v(c.text); })) << c.text;
  // The conversion error has boost's own type, not std::runtime_error.
  EXPECT_THROW(Version("1.2.3.x"), boost::bad_lexical_cast);
}

TEST(VersionTest, ComparesNumerically) {
  struct Case {
    const char* a;
    const char* b;
    bool less;
  };
  const Case cases[] = {
      {"9.99.99.99", "10.0.0.0", true},   {"10.0.0.0", "9.99.99.99", false},
      {"2.7.0.1500", "2.7.0.1501", true}, {"2.7.0.1500", "2.7.0.1500", false},
      {"2.7.1.0", "2.7.0.9999", false},   {"1.0.0.0", "1.0.0.1", true},
  };
  for (const Case& c : cases) EXPECT_EQ(c.less, IsVersionLess(c.a, c.b)) << c.a << " < " << c.b;
}

TEST(VersionTest, IsVersionLessParsesTheSecondTextFirst) {
  // Both texts are invalid here, and the reported error is the second text's, so b is parsed
  // first. In the next call b is valid, and a's cast error surfaces.
  EXPECT_EQ("Not enough components in the version string: 2", ErrorOf([] { IsVersionLess("x", "2"); }));
  EXPECT_EQ(kBadCast, ErrorOf([] { IsVersionLess("x.1.1.1", "2.1.1.1"); }));
}

TEST(VersionTest, AgainstTheAgentVersion) {
  // A version text that matches this build in everything but the build number.
  auto text = [](int build) {
    return std::to_string(kVersionMajor) + "." + std::to_string(kVersionMinor) + "." +
           std::to_string(kVersionRevision) + "." + std::to_string(build);
  };
  EXPECT_TRUE(IsNewerThanAgentVersion(text(kBuildNumber + 1)));
  EXPECT_FALSE(IsNewerThanAgentVersion(text(kBuildNumber)));
  EXPECT_FALSE(IsNewerThanAgentVersion(GetVersionString()));
  EXPECT_TRUE(IsNewerThanAgentVersion(std::to_string(kVersionMajor + 1) + ".0.0.0"));
  // A three-part text throws during parsing, before any comparison.
  EXPECT_THROW(IsNewerThanAgentVersion("2.7.0"), std::runtime_error);
}

TEST(AsciiTest, ClassesAndCaseMapping) {
  // The range starts at -1 and runs past 255 to cover negative values and values wider than a
  // byte.
  for (int c = -1; c < 300; ++c) {
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    bool digit = c >= '0' && c <= '9';
    EXPECT_EQ(letter, IsAsciiAlpha(c)) << c;
    EXPECT_EQ(letter || digit, IsAsciiAlnum(c)) << c;
  }
  EXPECT_FALSE(IsAsciiAlpha(233));
  EXPECT_EQ(L"abc-xyz \u00c9\u00e9 09", ToLower(L"AbC-XyZ \u00c9\u00e9 09"));
  EXPECT_EQ(L"ABC-XYZ \u00c9\u00e9 09", ToUpper(L"AbC-XyZ \u00c9\u00e9 09"));
}

// Encodes with coreutils' base64, the reference.
std::string ReferenceBase64(const std::string& data) {
  // Writes the data to a temporary file and reads base64's output through popen; -w0 turns off
  // line wrapping, as Base64Encode does. On a popen failure the returned text can equal no
  // encoding, so the comparison fails.
  testing_util::TempDir dir;
  testing_util::WriteFile(dir / "in", data);
  std::string command = "base64 -w0 '" + (dir / "in").string() + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return "(popen failed)";
  std::string out;
  char buffer[256];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

TEST(Base64Test, AgreesWithCoreutils) {
  std::string all_bytes;
  for (int i = 0; i < 256; ++i) all_bytes += static_cast<char>(i);
  // Lengths 0 to 6 cover remainders 0, 1 and 2 twice. The 256- and 255-byte inputs hold every byte
  // value, including those with the top bit set.
  const std::string inputs[] = {"",
                                "a",
                                "ab",
                                "abc",
                                "abcd",
                                "abcde",
                                "abcdef",
                                all_bytes,
                                all_bytes.substr(1),
                                "\xff\xfe",
                                std::string(3, '\0'),
                                std::string(1000, '\xfb')};
  for (const std::string& input : inputs) {
    std::string encoded = Base64Encode(input.data(), static_cast<int>(input.size()));
    EXPECT_EQ(ReferenceBase64(input), encoded) << "length " << input.size();
    EXPECT_EQ(input, Base64Decode(encoded)) << "length " << input.size();
  }
  EXPECT_EQ("YWI=", Base64Encode("ab", 2));
  // A negative length is caught before the size_t conversion and gives empty text.
  EXPECT_EQ("", Base64Encode("ab", -1));
}

TEST(Base64Test, DecodeToleratesMissingPaddingAndStrayCharacters) {
  // Three characters without padding give two bytes. A lone "Y" carries six bits, less than a
  // byte, and gives nothing.
  EXPECT_EQ("ab", Base64Decode("YWI"));
  EXPECT_EQ("a", Base64Decode("YQ"));
  EXPECT_EQ("", Base64Decode("Y"));
  // Characters outside the alphabet count as zero, so four of them still decode to three bytes.
  EXPECT_EQ(3u, Base64Decode("*#!?").size());
}

TEST(HexTest, UnhexifyAndToHex16) {
  EXPECT_EQ(15u, Unhexify("000000000000000f", 0, 16));
  // Digits of mixed case inside other text; only the given range is read.
  EXPECT_EQ(0xABCDEFu, Unhexify("xxAbCdEfxx", 2, 6));
  EXPECT_EQ(0u, Unhexify("zz", 2, 0));
  // Seventeen digits: the leading 1 is shifted out of the 64 bits.
  EXPECT_EQ(0x23456789ABCDEF01u, Unhexify("123456789ABCDEF01", 0, 17));
  // The range 2 to 6 runs past the end of a five-character text.
  EXPECT_EQ("Unhexify: invalid arguments.", ErrorOf([] { Unhexify("12345", 2, 4); }));
  EXPECT_EQ("Unhexify: invalid arguments.", ErrorOf([] { Unhexify("12345", 6, 0); }));
  EXPECT_EQ("Unhexify: invalid arguments.",
            ErrorOf([] { Unhexify("12345", 1, std::numeric_limits<std::uint64_t>::max()); }));
  // The message quotes only the requested range.
  EXPECT_EQ("Cannot unhexify 2g4 string.", ErrorOf([] { Unhexify("12g45", 1, 3); }));

  EXPECT_EQ("00000000000000FF", ToHex16(255));
  EXPECT_EQ("0000000000000000", ToHex16(0));
  // Round trips through all-zero, mixed and all-one values.
  for (std::uint64_t value : {std::uint64_t{0}, std::uint64_t{0x0123456789ABCDEF}, ~std::uint64_t{0}})
    EXPECT_EQ(value, Unhexify(ToHex16(value), 0, 16));
}

TEST(FormatWithThousandsTest, GroupsDigitsByThree) {
  struct Case {
    std::uint64_t value;
    const char* text;
  };
  const Case cases[] = {
      {0, "0"},
      {999, "999"},
      {1000, "1,000"},
      {1234567, "1,234,567"},
      {100000, "100,000"},
      {std::numeric_limits<std::uint64_t>::max(), "18,446,744,073,709,551,615"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.text, FormatWithThousands(c.value));
}

TEST(Utf8PositionCounterTest, CountsCharactersBeforeOffsets) {
  const std::string text = "a\xc3\xa9 b";  // a, é (two bytes), blank, b
  Utf8PositionCounter counter(text);
  EXPECT_EQ(1u, counter.ToCharIndex(1));
  EXPECT_EQ(2u, counter.ToCharIndex(2));  // inside é
  EXPECT_EQ(2u, counter.ToCharIndex(3));
  EXPECT_EQ(3u, counter.ToCharIndex(4));
  EXPECT_EQ(1u, counter.ToCharIndex(1));  // backwards: counted again from the start
  // Offsets past the end count every character.
  EXPECT_EQ(4u, counter.ToCharIndex(100));
  EXPECT_EQ(0u, counter.ToCharIndex(0));

  const std::string ascii = "plain text";
  Utf8PositionCounter ascii_counter(ascii);
  // In pure ASCII every byte starts a character, so the backward call that follows is answered
  // without rescanning.
  EXPECT_EQ(8u, ascii_counter.ToCharIndex(8));
  EXPECT_EQ(3u, ascii_counter.ToCharIndex(3));
  EXPECT_EQ(10u, ascii_counter.ToCharIndex(10));
}

TEST(Utf8PositionCounterTest, RisingOffsetsMatchAFreshCount) {
  // Characters of one, three, four, one, two and one bytes, so the counter crosses continuation
  // runs of every length.
  const std::string text = "x\xe2\x82\xac\xf0\x9f\x98\x80y\xc3\xa9z";  // x € 😀 y é z
  Utf8PositionCounter rising(text);
  // The loop includes an offset past the end. Each rising result must equal a count made from
  // scratch.
  for (std::uint64_t offset = 0; offset <= text.size() + 1; ++offset) {
    Utf8PositionCounter fresh(text);
    EXPECT_EQ(fresh.ToCharIndex(offset), rising.ToCharIndex(offset)) << offset;
  }
}

TEST(CharSetTest, HoldsExactlyTheGivenBytes) {
  // The NUL is appended separately because a literal would end at it. 0x00, 0x7f, 0x80 and 0xff
  // sit at the first or last bit of a 64-bit word.
  const std::string chars = std::string("a,\t") + '\0' + "\x7f\x80\xff?";
  CharSet set(chars);
  for (int c = 0; c < 256; ++c) {
    bool expected = chars.find(static_cast<char>(c)) != std::string::npos;
    EXPECT_EQ(expected, set.Contains(static_cast<unsigned char>(c))) << c;
  }
}

TEST(ProcessInfoTest, CurrentUserName) {
  EXPECT_EQ(L"", GetUserDomainPrefix());
  // The exact name is checked only when running as root.
  if (::getuid() == 0) {
    EXPECT_EQ(L"root", GetCurrentUserName());
  }
  EXPECT_FALSE(GetCurrentUserName().empty());
}

TEST(ProcessInfoTest, MachineIdIsEmptyAndLoggedWithoutTheDevice) {
  struct stat info;
  // The expected empty id holds only when /dev/mem is absent.
  if (::stat("/dev/mem", &info) == 0) GTEST_SKIP() << "/dev/mem present";
  testing_util::LogCapture capture;
  EXPECT_EQ(L"", GetMachineIdInt());
  EXPECT_TRUE(capture.Contains("GetMachineIdInt: Cannot open /dev/mem. No such file or directory"));
  std::vector<std::thread> threads;
  // Four threads call the cached lookup at once, and each must get the empty id.
  for (int i = 0; i < 4; ++i) threads.emplace_back([] { EXPECT_EQ(L"", GetMachineId()); });
  for (std::thread& t : threads) t.join();
}

}  // namespace
