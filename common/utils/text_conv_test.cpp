/*
 * Tests the text conversions and the stream decoding facets, checking each against hand-built
 * bytes, glibc's iconv, or the same decode done another way. Bytes and Units build inputs from
 * integer lists, so ill-formed bytes and out-of-range units can be written directly. Facet hands
 * each new facet to a locale that owns it. Decode, DecodeInPieces and Encode call the facet's in
 * and out as a stream buffer would, with a mbstate_t that the caller keeps between calls. The last
 * test runs the facets inside std::wifstream and checks that tellg and seekg positions stay exact
 * over malformed input.
 */
#include "common/utils/text_conv.h"

#include <gtest/gtest.h>
#include <iconv.h>

#include <boost/system/system_error.hpp>
#include <fstream>
#include <locale>
#include <string>
#include <vector>

#include "common/utils/testing/temp_dir.h"

namespace fs = boost::filesystem;
using testing_util::TempDir;
using testing_util::WriteFile;

namespace {

typedef std::codecvt<wchar_t, char, std::mbstate_t> WideCvt;
typedef std::codecvt_base::result Result;

// Each int keeps only its low eight bits as one char, so 0xFF becomes the byte FF whether char is
// signed or not.
std::string Bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out += static_cast<char>(v);
  return out;
}

// Values are not checked, so surrogates and units above 0x10FFFF can be built to reach the error
// paths.
std::wstring Units(std::initializer_list<std::uint32_t> values) {
  std::wstring out;
  for (std::uint32_t v : values) out += static_cast<wchar_t>(v);
  return out;
}

// A locale owning one facet, and the facet seen through the standard interface.
struct Facet {
  // The locale takes ownership of the facet, and cvt refers to the copy inside it. locale is
  // declared before cvt, so it is built first and the reference is valid; it stays valid for as
  // long as this locale or a copy of it holds the facet.
  explicit Facet(WideCvt* facet)
      : locale(std::locale::classic(), facet), cvt(std::use_facet<WideCvt>(locale)) {}
  std::locale locale;
  const WideCvt& cvt;
};

// Each helper builds a new facet that replaces malformed input with U+FFFD unless replace is
// false. The UTF-16 helpers use the facets that consume a leading byte-order mark.
Facet Utf16Le(bool replace = true) { return Facet(new norvane::CodeCvtUTF16LE(replace, 0xFFFD)); }
Facet Utf16Be(bool replace = true) { return Facet(new norvane::CodeCvtUTF16BE(replace, 0xFFFD)); }
Facet Utf8(bool replace = true) { return Facet(new CodeCvtUTF8(replace, 0xFFFD)); }

struct Decoded {
  Result result;
  std::wstring text;
  // Bytes from the start of the input up to from_next, which includes bytes the facet carried in
  // the state.
  std::size_t consumed;
};

// The output limit is `room` units, and the text holds only what the call wrote, up to to_next.
// state is passed by reference, so carried bytes and a chosen byte order reach the caller's next
// call.
Decoded Decode(const WideCvt& cvt, std::mbstate_t& state, const std::string& bytes, std::size_t room = 64) {
  std::vector<wchar_t> out(room + 1);
  const char* from_next = nullptr;
  wchar_t* to_next = nullptr;
  const Result r = cvt.in(state, bytes.data(), bytes.data() + bytes.size(), from_next, out.data(),
                          out.data() + room, to_next);
  return Decoded{r, std::wstring(out.data(), to_next), static_cast<std::size_t>(from_next - bytes.data())};
}

// A zeroed state means byte order unknown and no carried bytes.
Decoded DecodeFresh(const WideCvt& cvt, const std::string& bytes) {
  std::mbstate_t state{};
  return Decode(cvt, state, bytes);
}

// Feeds the bytes in pieces of `piece` bytes, passing back what a call left unconsumed, as a stream
// buffer does.
std::wstring DecodeInPieces(const WideCvt& cvt, const std::string& bytes, std::size_t piece,
                            std::size_t room = 5) {
  // A single state is shared by every call, as in one stream.
  std::mbstate_t state{};
  std::wstring text;
  std::string pending;
  for (std::size_t pos = 0; pos < bytes.size(); pos += piece) {
    // The new piece is appended after the bytes the last call left unconsumed. For example, with
    // piece 3 and the bytes 41 00 42 00, the first call gives "A" and leaves "42", which the next
    // call sees as 42 00.
    pending += bytes.substr(pos, piece);
    const Decoded d = Decode(cvt, state, pending, room);
    // Every facet used here replaces malformed input, so an error result would mean the split
    // changed the decoding.
    EXPECT_NE(d.result, std::codecvt_base::error);
    text += d.text;
    pending.erase(0, d.consumed);
  }
  // Drains what is left once all input has been fed. A small room can leave decodable units
  // behind.
  while (!pending.empty()) {
    const Decoded d = Decode(cvt, state, pending, room);
    text += d.text;
    pending.erase(0, d.consumed);
    // Stops when a call neither consumes nor gives out anything, such as for a trailing high
    // surrogate or a cut UTF-8 sequence that waits for more bytes.
    if (d.consumed == 0 && d.text.empty()) break;
  }
  return text;
}

// Returns the bytes written up to to_next, even when the result is error or partial. The caller
// can read that result through `result`.
std::string Encode(const WideCvt& cvt, const std::wstring& text, Result* result = nullptr,
                   std::size_t room = 256) {
  std::mbstate_t state{};
  std::vector<char> out(room);
  const wchar_t* from_next = nullptr;
  char* to_next = nullptr;
  const Result r = cvt.out(state, text.data(), text.data() + text.size(), from_next, out.data(),
                           out.data() + room, to_next);
  if (result != nullptr) *result = r;
  return std::string(out.data(), to_next);
}

// Converts UTF-8 to the named encoding with iconv. Four output bytes per input byte plus slack is
// enough for UTF-32 and UTF-16. Failures are reported as test failures, not thrown.
std::string Iconv(const char* to, const std::string& utf8) {
  iconv_t cd = iconv_open(to, "UTF-8");
  EXPECT_NE(cd, reinterpret_cast<iconv_t>(-1));
  std::string out(utf8.size() * 4 + 16, '\0');
  char* in_ptr = const_cast<char*>(utf8.data());
  std::size_t in_left = utf8.size();
  char* out_ptr = &out[0];
  std::size_t out_left = out.size();
  EXPECT_NE(iconv(cd, &in_ptr, &in_left, &out_ptr, &out_left), static_cast<std::size_t>(-1));
  iconv_close(cd);
  out.resize(out.size() - out_left);
  return out;
}

}  // namespace

// The UTF-8 bytes of U+FFFD.
const char kFFFD[] = "\xEF\xBF\xBD";

// The first case drops a surrogate and 0x110000 but keeps the characters around them. The second
// case covers each boundary where the encoded length grows, from 0x7F/0x80 up to 0xFFFF/0x10000,
// and ends at 0x10FFFF. In the last case NarrowToWide sign-extends C3 and A9 into units far above
// 0x10FFFF, which WideToUtf8 drops, leaving "A".
TEST(WideToUtf8Test, EncodesCodePointsAndDropsNonCharacters) {
  struct Case {
    std::wstring input;
    std::string expected;
  } cases[] = {
      {Units({0x41, 0xD800, 0x110000, 0x20AC}), Bytes({0x41, 0xE2, 0x82, 0xAC})},
      {Units({0x7F, 0x80, 0x7FF, 0x800, 0xFFFF, 0x10000, 0x10FFFF}),
       Bytes({0x7F, 0xC2, 0x80, 0xDF, 0xBF, 0xE0, 0xA0, 0x80, 0xEF, 0xBF, 0xBF, 0xF0, 0x90, 0x80, 0x80, 0xF4,
              0x8F, 0xBF, 0xBF})},
      {Units({0xD7FF, 0xDC00, 0xDFFF, 0xE000}), Bytes({0xED, 0x9F, 0xBF, 0xEE, 0x80, 0x80})},
      {Units({0xFFFFFFFF, 0x61}), "a"},
      {NarrowToWide(Bytes({0x41, 0xC3, 0xA9})), "A"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(WideToUtf8(c.input), c.expected);
    EXPECT_TRUE(IsValidUtf8(WideToUtf8(c.input)));
  }
}

// A lone surrogate in a log file, as UTF-16 units or as the UTF-8 bytes of one, decodes to U+FFFD, so that
// the event text shows where it was.
TEST(CharsetCodeCvtTest, LoneSurrogatesDecodeToReplacementCharacters) {
  // Through a facet, each encoded surrogate gives one U+FFFD. ToValidUtf8 gives three for the same
  // UTF-8 bytes, as the next test shows. Without a mark, the LE facet reads little-endian and the
  // BE facet big-endian.
  const std::pair<Facet, std::string> cases[] = {
      {Utf8(),
       "a\xED\xB0\x80"
       "b"},
      {Utf16Le(), Bytes({0x61, 0x00, 0x00, 0xDC, 0x62, 0x00})},
      {Utf16Be(), Bytes({0x00, 0x61, 0xDF, 0xFF, 0x00, 0x62})},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WideToUtf8(DecodeFresh(c.first.cvt, c.second).text), std::string("a") + kFFFD + "b")
        << c.second;
  }
}

TEST(Utf8ValidityTest, IllFormedPartsBecomeReplacementCharacters) {
  const std::string r = kFFFD;
  struct Case {
    std::string input;
    std::string valid;  // the input when it is well-formed
    // An empty list is not compared, so the offsets are checked only for the cases that give them.
    std::vector<std::size_t> starts;
  } cases[] = {
      {"", "", {}},
      {"plain ASCII, longer than a word", "plain ASCII, longer than a word", {}},
      {"a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", {0, 1, 3, 6}},
      {"\xED\x9F\xBF\xEE\x80\x80\xF4\x8F\xBF\xBF", "\xED\x9F\xBF\xEE\x80\x80\xF4\x8F\xBF\xBF", {0, 3, 6}},
      {"a\xED\xB0\x80z", "a" + r + r + r + "z", {0, 1, 2, 3, 4}},  // an encoded surrogate
      {"\xC0\x80", r + r, {0, 1}},                                 // overlong
      {"\xE0\x80\x80", r + r + r, {0, 1, 2}},                      // overlong
      {"\xF4\x90\x80\x80", r + r + r + r, {0, 1, 2, 3}},           // above 0x10FFFF
      {"\xF0\x9F\x98"
       "A",
       r + "A",
       {0, 3}},                                              // cut by an ASCII byte
      {"\xE2\x82", r, {0}},                                  // cut by the end
      {"12345678\x80\xFF\xFE", "12345678" + r + r + r, {}},  // bad bytes after the ASCII fast path
      {"\xC3\xA9\xA9", "\xC3\xA9" + r, {0, 2}},              // a continuation byte too many
  };
  // Overlong forms, surrogates and values above 0x10FFFF each become one U+FFFD per byte. Their
  // second byte is out of the range the lead byte allows, so no prefix longer than one byte could
  // begin a well-formed sequence. F0 9F 98 is a valid prefix cut by "A", so it gives one U+FFFD
  // with starts 0 and 3.
  for (const Case& c : cases) {
    EXPECT_EQ(IsValidUtf8(c.input), c.input == c.valid) << c.input;
    std::vector<std::size_t> starts;
    EXPECT_EQ(ToValidUtf8(c.input.data(), c.input.size(), &starts), c.valid) << c.input;
    if (!c.starts.empty()) {
      EXPECT_EQ(starts, c.starts) << c.input;
    }
    std::string text = c.input;
    // MakeValidUtf8 returns true exactly when it changed the text.
    EXPECT_EQ(MakeValidUtf8(text), c.input != c.valid);
    EXPECT_EQ(text, c.valid);
  }
}

// glibc's iconv is the independent reference: it takes exactly the well-formed byte strings.
TEST(Utf8ValidityTest, AgreesWithIconvOnRandomBytes) {
  // These bytes lie at the edges of the ranges that decide well-formedness: continuation bytes
  // 80-BF in four sub-ranges, the never-valid C0, C1 and F5 to FF, and the lead bytes E0, ED, F0
  // and F4, which limit their second byte.
  const unsigned char alphabet[] = {0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC1, 0xC2, 0xDF,
                                    0xE0, 0xE1, 0xEC, 0xED, 0xEE, 0xEF, 0xF0, 0xF1, 0xF4, 0xF5, 0xFE, 0xFF};
  std::uint32_t seed = 12345;
  // A linear congruential generator with a fixed seed, so every run tests the same strings. The
  // shift keeps its higher bits.
  auto next = [&seed]() {
    seed = seed * 1103515245u + 12345u;
    return seed >> 16;
  };
  iconv_t cd = iconv_open("UTF-32LE", "UTF-8");
  ASSERT_NE(cd, reinterpret_cast<iconv_t>(-1));
  auto iconv_takes = [cd](const std::string& bytes) {
    // Resets iconv's conversion state, so one string's failure cannot affect the next.
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    std::string out(bytes.size() * 4 + 16, '\0');
    char* in_ptr = const_cast<char*>(bytes.data());
    std::size_t in_left = bytes.size();
    char* out_ptr = &out[0];
    std::size_t out_left = out.size();
    // iconv also rejects a sequence cut off by the end of the input, which IsValidUtf8 must reject
    // as well.
    return iconv(cd, &in_ptr, &in_left, &out_ptr, &out_left) != static_cast<std::size_t>(-1);
  };
  int valid_seen = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string bytes;
    // The lengths run from 0 to 6 bytes, long enough for two 3-byte sequences or a cut 4-byte one.
    const std::size_t length = next() % 7;
    for (std::size_t k = 0; k < length; ++k) {
      bytes += static_cast<char>(alphabet[next() % sizeof(alphabet)]);
    }
    const bool valid = iconv_takes(bytes);
    valid_seen += valid;
    ASSERT_EQ(IsValidUtf8(bytes), valid) << ::testing::PrintToString(bytes);
    const std::string repaired = ToValidUtf8(bytes.data(), bytes.size());
    // Whatever the input, the repaired text must be accepted by iconv, and well-formed input must
    // come back unchanged.
    ASSERT_TRUE(iconv_takes(repaired)) << ::testing::PrintToString(bytes);
    if (valid) {
      ASSERT_EQ(repaired, bytes);
    }
  }
  iconv_close(cd);
  // Makes sure enough strings were well-formed that the agreement is tested on both outcomes, not
  // only on rejections.
  EXPECT_GT(valid_seen, 1000);
}

TEST(JsonEscapesTest, LoneSurrogateEscapesBecomeReplacementEscapes) {
  // The cases cover upper-case hex digits, a high surrogate before a non-surrogate, an escape
  // inside a key, a kept pair, and a high surrogate followed by a high-low pair. They also cover
  // an escaped backslash before "udc00", which is not an escape, an escape cut short by the end,
  // and a lone trailing backslash.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"v":"lone low \udc00 x"})", R"({"v":"lone low \ufffd x"})"},
      {R"({"v":"end \uDFFF"})", R"({"v":"end \ufffd"})"},
      {R"({"v":"\ud800\u0041"})", R"({"v":"\ufffd\u0041"})"},
      {R"({"\ud800":1})", R"({"\ufffd":1})"},
      {R"({"v":"\ud83d\ude00 pair, \u00e9, \"q\""})", R"({"v":"\ud83d\ude00 pair, \u00e9, \"q\""})"},
      {R"({"v":"\ud800\ud800\udc00"})", R"({"v":"\ufffd\ud800\udc00"})"},
      {R"({"v":"\\udc00 is no escape"})", R"({"v":"\\udc00 is no escape"})"},
      {R"({"v":"cut \udc0)", R"({"v":"cut \udc0)"},
      {R"(\ud800)", R"(\ufffd)"},
      {R"(\ud800\udc0)", R"(\ufffd\udc0)"},
      {"\\", "\\"},
  };
  for (const auto& c : cases) {
    std::string text = c.first;
    ReplaceLoneSurrogateEscapes(text);
    EXPECT_EQ(text, c.second) << c.first;
  }
}

// Only a high surrogate opens a pair: a low one is lone whatever follows it, also another low one, and
// the highest high surrogate still pairs with the lowest low one.
TEST(JsonEscapesTest, ALowSurrogateNeverOpensAPair) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"v":"\udc00\udc00"})", R"({"v":"\ufffd\ufffd"})"},
      {R"({"v":"\udfff\udfff\udfff"})", R"({"v":"\ufffd\ufffd\ufffd"})"},
      {R"({"v":"\udc00\ud800\udc00"})", R"({"v":"\ufffd\ud800\udc00"})"},
      {R"({"v":"\udbff\udc00"})", R"({"v":"\udbff\udc00"})"},
  };
  for (const auto& c : cases) {
    std::string text = c.first;
    ReplaceLoneSurrogateEscapes(text);
    EXPECT_EQ(text, c.second) << c.first;
  }
}

TEST(Utf8DecodingTest, ToLowerAndToWideSkipInvalidSequences) {
  struct Case {
    std::string input;
    std::wstring wide;
    std::string lower;
  } cases[] = {
      {"\xC3\x84"
       "BC",
       Units({0xC4, 'B', 'C'}),
       "\xC3\x84"
       "bc"},
      {Bytes({0x41, 0xFF, 0x42}), L"AB", "ab"},
      {Bytes({0xC3, 0x41, 0x42}), L"B", "b"},  // the broken sequence takes the 41 with it
      {Bytes({0x80, 0xC1, 0xBF, 0x5A}), L"Z", "z"},
      {Bytes({0xC0, 0x80, 0x5A}), L"Z", "z"},              // overlong
      {Bytes({0xED, 0xA0, 0x80, 0x5A}), L"Z", "z"},        // surrogate
      {Bytes({0xF4, 0x90, 0x80, 0x80, 0x5A}), L"Z", "z"},  // above 0x10FFFF
      {Bytes({0x5A, 0xE2, 0x82}), L"Z", "z"},              // cut off at the end
      {"\xF0\x9F\x98\x80Q", Units({0x1F600, 'Q'}), "\xF0\x9F\x98\x80q"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Utf8ToWide(c.input), c.wide);
    EXPECT_EQ(ToLowerUtf8(c.input), c.lower);
  }
}

TEST(Utf8LengthTest, CountsNonContinuationBytes) {
  // Bytes 80 to BF are not counted. In the second case, FF and 41 are counted, giving 2.
  EXPECT_EQ(Utf8Length("a\xC3\xA9\xE2\x82\xAC"), 3u);
  EXPECT_EQ(Utf8Length(Bytes({0x80, 0x80, 0xFF, 0x41})), 2u);
  EXPECT_EQ(Utf8Length(""), 0u);
}

// Only separators change: "." and ".." elements and a trailing separator stay, and a leading "//"
// becomes "/". The wide and the UTF-8 function are checked on the same cases.
TEST(PathTextTest, NormalizesSeparators) {
  struct Case {
    const wchar_t* input;
    const wchar_t* expected;
  } cases[] = {
      {L"C:\\dir//sub\\\\file", L"C:/dir/sub/file"},
      {L"//server/share", L"/server/share"},
      {L"a/\\/b/./../c/", L"a/b/./../c/"},
      {L"", L""},
  };
  for (const Case& c : cases) {
    std::wstring wide = c.input;
    NormalizePathSeparators(wide);
    EXPECT_EQ(wide, c.expected);
    UTF8String narrow = WideToUtf8(c.input);
    NormalizePath(narrow);
    EXPECT_EQ(narrow, WideToUtf8(c.expected));
  }
  // A two-byte character right before the backslashes must survive the round trip through wide
  // text.
  UTF8String accented = "\xC3\xA9\\\\x";
  NormalizePath(accented);
  EXPECT_EQ(accented, "\xC3\xA9/x");
}

TEST(PathTextTest, InvalidUtf8IsAnError) {
  UTF8String invalid = Bytes({'/', 0xFF, '/', '/'});
  try {
    NormalizePath(invalid);
    FAIL() << "no exception";
  } catch (const boost::system::system_error& e) {
    // The message text comes from Boost's path conversion.
    EXPECT_NE(std::string(e.what()).find("boost::filesystem::path codecvt to wstring"), std::string::npos);
  }
  // A lead byte C3 with nothing after it is enough to throw.
  EXPECT_THROW(ContainsWildcards(fs::path(Bytes({'*', 0xC3}))), boost::system::system_error);
}

TEST(PathTextTest, WildcardPrefix) {
  struct Case {
    const char* path;
    bool wildcards;
    const char* before;
  } cases[] = {
      {"/var/log/app*/x.log", true, "/var/log"},
      {"/var/*", true, "/var"},
      {"/var/log/x.log", false, "/var/log/x.log"},
      {"/var//log/x?.log", true, "/var/log"},
      {"*.log", true, ""},
      {"/var/log/", false, "/var/log/."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ContainsWildcards(c.path), c.wildcards) << c.path;
    EXPECT_EQ(GetPathBeforeWildcards(c.path).string(), c.before) << c.path;
  }
}

TEST(CodeCvtUTF16Test, DecodesOneCall) {
  struct Case {
    bool little;
    std::string bytes;
    std::wstring text;
    Result result;
    std::size_t consumed;
  } cases[] = {
      {true, Bytes({0xFF, 0xFE, 0x41, 0x00}), L"A", std::codecvt_base::ok, 4},
      {false, Bytes({0xFF, 0xFE, 0x41, 0x00}), L"A", std::codecvt_base::ok, 4},
      {true, Bytes({0xFE, 0xFF, 0x00, 0x41}), L"A", std::codecvt_base::ok, 4},
      {false, Bytes({0x00, 0x41}), L"A", std::codecvt_base::ok, 2},
      {true, Bytes({0x00, 0x41}), Units({0x4100}), std::codecvt_base::ok, 2},
      // a high surrogate followed by no low one: one replacement, and the next unit is decoded
      {true, Bytes({0x00, 0xD8, 0x41, 0x00}), Units({0xFFFD, 'A'}), std::codecvt_base::ok, 4},
      {true, Bytes({0x61, 0x00, 0x00, 0xD8, 0x62, 0x00, 0x63, 0x00}), Units({'a', 0xFFFD, 'b', 'c'}),
       std::codecvt_base::ok, 8},
      {false, Bytes({0xD8, 0x00, 0xD8, 0x00, 0xDC, 0x00}), Units({0xFFFD, 0x10000}), std::codecvt_base::ok,
       6},
      {true, Bytes({0x00, 0xDC, 0x41, 0x00}), Units({0xFFFD, 'A'}), std::codecvt_base::ok, 4},
      {true, Bytes({0x3D, 0xD8, 0x00, 0xDE}), Units({0x1F600}), std::codecvt_base::ok, 4},
      {false, Bytes({0xD8, 0x3D, 0xDE, 0x00, 0x00, 0x42}), Units({0x1F600, 'B'}), std::codecvt_base::ok, 6},
      {true, Bytes({0x41, 0x00, 0x42}), L"A", std::codecvt_base::partial, 2},
      // not one complete unit: carried in the state, everything counts as consumed
      {true, Bytes({0x41}), L"", std::codecvt_base::ok, 1},
      {true, Bytes({0x41, 0x00, 0x3D, 0xD8, 0x00}), L"A", std::codecvt_base::partial, 2},
      {true, Bytes({0x3D, 0xD8, 0x00}), L"", std::codecvt_base::ok, 3},
  };
  for (const Case& c : cases) {
    Facet f = c.little ? Utf16Le() : Utf16Be();
    const Decoded d = DecodeFresh(f.cvt, c.bytes);
    EXPECT_EQ(d.text, c.text) << testing::PrintToString(c.bytes);
    EXPECT_EQ(d.result, c.result) << testing::PrintToString(c.bytes);
    EXPECT_EQ(d.consumed, c.consumed) << testing::PrintToString(c.bytes);
  }
}

// Without replacement, decoding stops at the bad unit. For a lone low surrogate after "A",
// from_next stays after "A". A single byte is not carried: it is reported as partial and nothing
// is consumed.
TEST(CodeCvtUTF16Test, StrictDecodingReportsErrorAtTheBadUnit) {
  Facet f = Utf16Le(false);
  Decoded d = DecodeFresh(f.cvt, Bytes({0x41, 0x00, 0x00, 0xDC, 0x42, 0x00}));
  EXPECT_EQ(d.result, std::codecvt_base::error);
  EXPECT_EQ(d.text, L"A");
  EXPECT_EQ(d.consumed, 2u);
  d = DecodeFresh(f.cvt, Bytes({0x00, 0xD8, 0x42, 0x00}));
  EXPECT_EQ(d.result, std::codecvt_base::error);
  EXPECT_EQ(d.consumed, 0u);
  d = DecodeFresh(f.cvt, Bytes({0x41}));
  EXPECT_EQ(d.result, std::codecvt_base::partial);
  EXPECT_EQ(d.consumed, 0u);
}

TEST(CodeCvtUTF16Test, CarriesBytesAcrossCalls) {
  for (bool little : {true, false}) {
    Facet f = little ? Utf16Le() : Utf16Be();
    const std::wstring text = Units({0xFEFF, 'a', 0xE9, 0x20AC, 0x1F600, 'z', 0x10FFFF, 0xFFFD});
    // Encode writes no mark, so the mark is prepended by hand. The U+FEFF that follows it must
    // decode as text, because only the first mark is consumed.
    std::string bytes = (little ? Bytes({0xFF, 0xFE}) : Bytes({0xFE, 0xFF})) + Encode(f.cvt, text);
    // The mark at the start is consumed; the U+FEFF after it is text.
    for (std::size_t piece = 1; piece <= 7; ++piece) {
      // Piece sizes 1 to 7 cut the input inside every unit and every surrogate pair.
      EXPECT_EQ(DecodeInPieces(f.cvt, bytes, piece), text) << "little " << little << " piece " << piece;
    }
    // Malformed input splits the same way.
    const std::string bad = little ? Bytes({0x00, 0xD8, 0x41, 0x00, 0x00, 0xDC, 0x42, 0x00})
                                   : Bytes({0xD8, 0x00, 0x00, 0x41, 0xDC, 0x00, 0x00, 0x42});
    for (std::size_t piece = 1; piece <= 5; ++piece) {
      EXPECT_EQ(DecodeInPieces(f.cvt, bad, piece), Units({0xFFFD, 'A', 0xFFFD, 'B'})) << piece;
    }
  }
}

// However the bytes are split and however little room each call has, the decoding gives what one call over
// all of them gives: a character whose bytes a call reports as consumed is given out by that call, even
// when it follows a replacement made of carried bytes alone and the output is full after it.
TEST(CodeCvtUTF16Test, DecodesAlikeHoweverSplitAndWhateverTheRoom) {
  struct Case {
    std::vector<unsigned> units;  // big-endian units, swapped for the little-endian facet
    std::wstring whole;
  } cases[] = {
      {{0xD857, 0x0041}, Units({0xFFFD, 'A'})},
      {{0xD857, 0x0000, 0x0041}, Units({0xFFFD, 0, 'A'})},
      {{0xD857, 0xD857, 0x0041, 0x0042}, Units({0xFFFD, 0xFFFD, 'A', 'B'})},
      {{0xD83D, 0xD83D, 0xDC00, 0x0041, 0xD83D, 0xD83D, 0xDC00, 0x0041, 0xD83D, 0xD83D, 0xDC00, 0x0041},
       Units({0xFFFD, 0x1F400, 'A', 0xFFFD, 0x1F400, 'A', 0xFFFD, 0x1F400, 'A'})},
      {{0xDC00, 0xD800, 0xDC00, 0xDBFF, 0xD800, 0x00E9, 0xDFFF},
       Units({0xFFFD, 0x10000, 0xFFFD, 0xFFFD, 0xE9, 0xFFFD})},
      {{0x0061, 0xD83D, 0xDE00, 0xD800}, Units({'a', 0x1F600})},  // a high half at the end waits for more
      {{0xFEFF, 0xD857, 0x0041, 0xFEFF}, Units({0xFFFD, 'A', 0xFEFF})},
  };
  // Every mix of piece size 1 to 9 and room 1 to 4 must give the same text as one call with ample
  // room. In the FEFF case each facet reads the first unit's bytes as its own mark and drops it,
  // and the later FEFF stays text.
  for (const Case& c : cases) {
    for (bool little : {true, false}) {
      Facet f = little ? Utf16Le() : Utf16Be();
      std::string bytes;
      for (unsigned unit : c.units) {
        bytes +=
            little ? Bytes({int(unit & 0xFF), int(unit >> 8)}) : Bytes({int(unit >> 8), int(unit & 0xFF)});
      }
      ASSERT_EQ(DecodeFresh(f.cvt, bytes).text, c.whole) << testing::PrintToString(bytes);
      for (std::size_t piece = 1; piece <= 9; ++piece) {
        for (std::size_t room = 1; room <= 4; ++room) {
          EXPECT_EQ(DecodeInPieces(f.cvt, bytes, piece, room), c.whole)
              << testing::PrintToString(bytes) << " little " << little << " piece " << piece << " room "
              << room;
        }
      }
    }
  }
}

TEST(CodeCvtUTF16Test, CarriedByteOrderMarkChoosesTheOrder) {
  Facet f = Utf16Le();
  std::mbstate_t state{};
  // A lone first byte FE is carried. The FF that follows completes a big-endian mark, which
  // overrides the LE facet's default, so 00 41 decodes as "A".
  Decoded d = Decode(f.cvt, state, Bytes({0xFE}));
  EXPECT_EQ(d.result, std::codecvt_base::ok);
  EXPECT_EQ(d.consumed, 1u);
  d = Decode(f.cvt, state, Bytes({0xFF, 0x00, 0x41}));
  EXPECT_EQ(d.result, std::codecvt_base::ok);
  EXPECT_EQ(d.text, L"A");
}

TEST(CodeCvtUTF16Test, EncodesWithoutByteOrderMark) {
  Facet be = Utf16Be();
  Facet le = Utf16Le();
  // No mark is written, and the byte order comes from the facet's type.
  EXPECT_EQ(Encode(be.cvt, Units({0x1F600})), Bytes({0xD8, 0x3D, 0xDE, 0x00}));
  EXPECT_EQ(Encode(le.cvt, Units({'A', 0x1F600})), Bytes({0x41, 0x00, 0x3D, 0xD8, 0x00, 0xDE}));

  Result r;
  // An unpaired surrogate or a unit above 0x10FFFF stops encoding with error, after the bytes
  // already written.
  EXPECT_EQ(Encode(le.cvt, Units({'A', 0xD800, 'B'}), &r), Bytes({0x41, 0x00}));
  EXPECT_EQ(r, std::codecvt_base::error);
  EXPECT_EQ(Encode(le.cvt, Units({'A', 0x110000}), &r), Bytes({0x41, 0x00}));
  EXPECT_EQ(r, std::codecvt_base::error);
  // With 5 bytes of room, the 3 left after "A" cannot hold the 4-byte pair, so the result is
  // partial.
  EXPECT_EQ(Encode(le.cvt, Units({'A', 0x1F600}), &r, 5), Bytes({0x41, 0x00}));
  EXPECT_EQ(r, std::codecvt_base::partial);
  EXPECT_EQ(le.cvt.encoding(), -1);
  EXPECT_EQ(le.cvt.max_length(), 6);
  EXPECT_FALSE(le.cvt.always_noconv());
}

TEST(CodeCvtUTF16Test, LengthMatchesWhatDecodingConsumes) {
  Facet f = Utf16Le();
  // The bytes are: a mark (2), "A" (2), a lone low surrogate (2), a pair (4), a high surrogate
  // (2), and an odd byte. The running totals give the expected values: 2 for the mark alone even
  // with max 0, then 4, 6, 10 and 12. The odd byte is never counted.
  const std::string bytes =
      Bytes({0xFF, 0xFE, 0x41, 0x00, 0x00, 0xDC, 0x3D, 0xD8, 0x00, 0xDE, 0x00, 0xD8, 0x42});
  struct Case {
    std::size_t max;
    int bytes;
  } cases[] = {{0, 2},
               {1, 4},
               {2, 6},
               {3, 10},
               // More characters than the bytes decode to were given out: the last one was the replacement
               // of the high surrogate that the bytes end with, decided by a unit the caller did not pass.
               {4, 12},
               {100, 12}};
  for (const Case& c : cases) {
    std::mbstate_t state{};
    EXPECT_EQ(f.cvt.length(state, bytes.data(), bytes.data() + bytes.size(), c.max), c.bytes) << c.max;
  }
}

TEST(CodeCvtUTF8Test, DecodesWithReplacement) {
  struct Case {
    std::string bytes;
    std::wstring text;
    Result result;
    std::size_t consumed;
  } cases[] = {
      {Bytes({0x61, 0x80, 0x62}), Units({'a', 0xFFFD, 'b'}), std::codecvt_base::ok, 3},
      {Bytes({0xC3, 0x41}), Units({0xFFFD, 'A'}), std::codecvt_base::ok, 2},
      {Bytes({0x41, 0xE2, 0x82}), L"A", std::codecvt_base::partial, 1},
      {Bytes({0xFE, 0xFF, 0xE2, 0x82, 0xAC}), Units({0xFFFD, 0xFFFD, 0x20AC}), std::codecvt_base::ok, 5},
      {Bytes({0xE2, 0x82, 0x41, 0xF0, 0x9F, 0x98, 0x80}), Units({0xFFFD, 'A', 0x1F600}),
       std::codecvt_base::ok, 7},
      // The bytes of a surrogate are one malformed character; no checks for overlong forms or values above
      // 0x10FFFF.
      {Bytes({0xC0, 0x80, 0xED, 0xA0, 0x80, 0xF4, 0x90, 0x80, 0x80}), Units({0, 0xFFFD, 0x110000}),
       std::codecvt_base::ok, 9},
      {Bytes({0xFC, 0x84, 0x80, 0x80, 0x80, 0x80}), Units({0x4000000}), std::codecvt_base::ok, 6},
  };
  Facet f = Utf8();
  for (const Case& c : cases) {
    const Decoded d = DecodeFresh(f.cvt, c.bytes);
    EXPECT_EQ(d.text, c.text) << testing::PrintToString(c.bytes);
    EXPECT_EQ(d.result, c.result) << testing::PrintToString(c.bytes);
    EXPECT_EQ(d.consumed, c.consumed) << testing::PrintToString(c.bytes);
  }

  Facet strict = Utf8(false);
  // Strict decoding reports error after "a", with from_next past the lead byte C3, and decodes an
  // encoded surrogate to D800.
  Decoded d = DecodeFresh(strict.cvt, Bytes({0x61, 0xC3, 0x41}));
  EXPECT_EQ(d.result, std::codecvt_base::error);
  EXPECT_EQ(d.text, L"a");
  EXPECT_EQ(d.consumed, 2u);
  EXPECT_EQ(DecodeFresh(strict.cvt, Bytes({0xED, 0xA0, 0x80})).text, Units({0xD800}));
}

TEST(CodeCvtUTF8Test, SplitInputAndLength) {
  Facet f = Utf8();
  const std::string bytes =
      Bytes({0x61, 0xC3, 0xA9, 0x80, 0xE2, 0x82, 0xAC, 0xC3, 0x41, 0xF0, 0x9F, 0x98, 0x80});
  // Byte 80 gives the first U+FFFD. C3 cut by 41 gives the second.
  const std::wstring text = Units({'a', 0xE9, 0xFFFD, 0x20AC, 0xFFFD, 'A', 0x1F600});
  for (std::size_t piece = 1; piece <= 5; ++piece)
    EXPECT_EQ(DecodeInPieces(f.cvt, bytes, piece), text) << piece;

  std::mbstate_t state{};
  // Three characters ('a', é, U+FFFD) take 1 + 2 + 1 = 4 bytes. Six characters add € (3), the
  // broken C3 (1) and "A" (1), giving 9. The state is reused because the facet keeps nothing in
  // it.
  EXPECT_EQ(f.cvt.length(state, bytes.data(), bytes.data() + bytes.size(), 3), 4);
  EXPECT_EQ(f.cvt.length(state, bytes.data(), bytes.data() + bytes.size(), 6), 9);
  // A stream buffer asks for the length of the bytes that decoding consumed: a sequence cut off there
  // was consumed as broken by the byte that follows.
  EXPECT_EQ(f.cvt.length(state, bytes.data(), bytes.data() + 8, 100), 8);
}

TEST(CharsetCodeCvtTest, ChoosesByExactName) {
  struct Case {
    const wchar_t* charset;
    std::string bytes;
  } cases[] = {
      {L"UTF-16LE", Bytes({0x41, 0x00})},
      {L"UTF-16BE", Bytes({0x00, 0x41})},
      {L"UTF-8", "A"},
      {L"", "A"},
      {L"utf-16le", "A"},
      {L"ISO-8859-1", "A"},
  };
  for (const Case& c : cases) {
    const std::locale locale = MakeCharsetCodeCvtLocale(std::locale::classic(), c.charset);
    const Decoded d = DecodeFresh(std::use_facet<WideCvt>(locale), c.bytes);
    EXPECT_EQ(d.text, L"A") << c.charset;
  }
}

// iconv is the independent reference for valid text.
TEST(CodecvtAgainstIconvTest, ValidTextDecodesAndEncodesAlike) {
  std::string utf8;
  // The code points include each encoded-length boundary, the last ones before and after the
  // surrogate range, U+FEFF and U+10FFFF.
  for (std::uint32_t cp : {0x41u, 0x7Fu, 0x80u, 0xE9u, 0x7FFu, 0x800u, 0x20ACu, 0xD7FFu, 0xE000u, 0xFEFFu,
                           0xFFFDu, 0xFFFFu, 0x10000u, 0x1F600u, 0x10FFFFu, 0x0Au}) {
    utf8 += WideToUtf8(Units({cp}));
  }
  utf8 += "plain ASCII tail";
  const std::string utf32 = Iconv("UTF-32LE", utf8);
  std::wstring expected;
  // Reassembles each little-endian 32-bit unit from iconv's output into one wide character.
  for (std::size_t i = 0; i + 4 <= utf32.size(); i += 4) {
    const auto* b = reinterpret_cast<const unsigned char*>(utf32.data() + i);
    expected +=
        static_cast<wchar_t>(b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<std::uint32_t>(b[3]) << 24));
  }
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(WideToUtf8(expected), utf8);
  EXPECT_EQ(Utf8ToWide(utf8), expected);

  Facet le = Utf16Le();
  Facet be = Utf16Be();
  Facet u8 = Utf8();
  const std::string utf16le = Iconv("UTF-16LE", utf8);
  const std::string utf16be = Iconv("UTF-16BE", utf8);
  // The facets must match iconv when decoding in 3-byte pieces. Encoding must match byte for byte,
  // which relies on iconv writing no mark for these names.
  EXPECT_EQ(DecodeInPieces(le.cvt, utf16le, 3), expected);
  EXPECT_EQ(DecodeInPieces(be.cvt, utf16be, 3), expected);
  EXPECT_EQ(DecodeInPieces(u8.cvt, utf8, 3), expected);
  EXPECT_EQ(Encode(le.cvt, expected), utf16le);
  EXPECT_EQ(Encode(be.cvt, expected), utf16be);
}

// A wide file stream reads through the facet in small buffers, to the last character, and its byte positions
// stay exact over malformed input so that a read can resume there.
TEST(CodecvtStreamTest, FileStreamDecodesAndResumesAtReportedPosition) {
  struct Case {
    const wchar_t* charset;
    std::string bytes;
    std::wstring text;
    // In the third case, the final high surrogate 00 D8 is never given out because no unit follows
    // it to decide it. tellg after the last character is therefore 2 bytes short of the end.
    std::size_t tail;  // bytes after the last character: the start of one that may still come
  } cases[] = {
      {L"UTF-16LE",
       Bytes({0x61, 0x00, 0x00, 0xDC, 0x3D, 0xD8, 0x00, 0xDE, 0x00, 0xD8, 0x62, 0x00, 0xAC, 0x20, 0x0A, 0x00,
              0x7A, 0x00}),
       Units({'a', 0xFFFD, 0x1F600, 0xFFFD, 'b', 0x20AC, '\n', 'z'}), 0},
      {L"UTF-16LE", Bytes({0x61, 0x00, 0x00, 0xD8, 0x62, 0x00}), Units({'a', 0xFFFD, 'b'}), 0},
      {L"UTF-16LE", Bytes({0x61, 0x00, 0x00, 0xD8, 0x00, 0xD8, 0x00, 0xD8}), Units({'a', 0xFFFD, 0xFFFD}), 2},
      {L"UTF-16BE", Bytes({0x00, 0x61, 0xDC, 0x00, 0xD8, 0x3D, 0xDE, 0x00, 0x20, 0xAC, 0x00, 0x7A}),
       Units({'a', 0xFFFD, 0x1F600, 0x20AC, 'z'}), 0},
      {L"UTF-8", Bytes({0x61, 0x80, 0xC3, 0xA9, 0xC3, 0x41, 0xF0, 0x9F, 0x98, 0x80, 0xFF, 0x7A}),
       Units({'a', 0xFFFD, 0xE9, 0xFFFD, 'A', 0x1F600, 0xFFFD, 'z'}), 0},
  };
  TempDir dir;
  const fs::path file = dir / "log.txt";
  for (const Case& c : cases) {
    WriteFile(file, c.bytes);
    // Stream buffers of 1 to 3 characters end decoding calls inside characters and surrogate
    // pairs. The buffer is set before open, and every split point in the text is tried.
    for (std::size_t buffer : {1, 2, 3, 64}) {
      for (std::size_t split = 0; split <= c.text.size(); ++split) {
        std::vector<wchar_t> storage(buffer);
        std::wifstream in;
        in.imbue(MakeCharsetCodeCvtLocale(std::locale::classic(), c.charset));
        in.rdbuf()->pubsetbuf(storage.data(), static_cast<std::streamsize>(buffer));
        in.open(file.string(), std::ios::binary);
        ASSERT_TRUE(in.is_open());
        std::wstring head(split, L'\0');
        in.read(&head[0], static_cast<std::streamsize>(split));
        ASSERT_EQ(head, c.text.substr(0, split)) << c.charset << " buffer " << buffer;
        // The position of a partly read stream comes from the facet's length over the bytes it
        // consumed, so it must land exactly after the last character read.
        const std::streamoff position = in.tellg();
        ASSERT_GE(position, 0);
        if (split == c.text.size()) {
          EXPECT_EQ(position, static_cast<std::streamoff>(c.bytes.size() - c.tail));
        }

        std::wifstream again;
        again.imbue(MakeCharsetCodeCvtLocale(std::locale::classic(), c.charset));
        again.open(file.string(), std::ios::binary);
        // A second stream, with its default buffer and a new facet, must read from that position
        // exactly the rest of the text. This needs the position to sit on a character boundary
        // even after replacements.
        again.seekg(position);
        const std::wstring rest((std::istreambuf_iterator<wchar_t>(again)),
                                std::istreambuf_iterator<wchar_t>());
        EXPECT_EQ(rest, c.text.substr(split)) << c.charset << " buffer " << buffer << " split " << split;
      }
    }
  }
}
