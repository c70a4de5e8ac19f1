/*
 * Checks PathCodeCvt on its own through an explicit facet, and checks it installed globally
 * through UsePathCodeCvt. Each name case is converted both ways: bytes to wide and wide to bytes.
 * The global test saves and restores boost::filesystem's locale, so other tests keep theirs.
 */
#include "common/utils/path_codecvt.h"

#include <gtest/gtest.h>

#include <boost/filesystem/path.hpp>
#include <locale>
#include <sstream>
#include <string>

namespace fs = boost::filesystem;

namespace {

const std::locale& PathLocale() {
  // Built once and kept for the whole run, so the facet reference from Facet stays valid.
  static const std::locale locale(std::locale::classic(), new PathCodeCvt);
  return locale;
}

const fs::path::codecvt_type& Facet() { return std::use_facet<fs::path::codecvt_type>(PathLocale()); }

// Passing the facet explicitly converts with PathCodeCvt without changing boost::filesystem's
// global locale.
std::wstring ToWide(const std::string& bytes) { return fs::path(bytes).wstring(Facet()); }
std::string ToBytes(const std::wstring& wide) { return fs::path(wide, Facet()).string(); }

struct NameCase {
  const char* label;
  std::string bytes;
  std::wstring wide;
};

TEST(PathCodeCvtTest, NamesReadAsUtf8WithOtherBytesKeptAndWrittenBackUnchanged) {
  const NameCase cases[] = {
      {"ascii", "/var/lib/kelvane-agent", L"/var/lib/kelvane-agent"},
      {"utf8", "/var/lib/caf\xC3\xA9", L"/var/lib/caf\u00E9"},
      {"utf8 of 3 and 4 bytes", "\xE6\x97\xA5/\xF0\x9F\x98\x80", L"\u65E5/\U0001F600"},
      {"latin1 byte", "/var/lib/caf\xE9", L"/var/lib/caf\xDCE9"},
      {"byte before a separator", "caf\xE9/x", L"caf\xDCE9/x"},
      {"lone continuation and 0xFF", "\x80\xFF", L"\xDC80\xDCFF"},
      {"cut off at the end", "a\xE2\x82", L"a\xDCE2\xDC82"},
      {"overlong", "\xC0\xAF", L"\xDCC0\xDCAF"},
      {"encoded surrogate", "\xED\xA0\x80", L"\xDCED\xDCA0\xDC80"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", L"\xDCF4\xDC90\xDC80\xDC80"},
      {"highest code point", "\xF4\x8F\xBF\xBF", L"\U0010FFFF"},
  };
  // Both directions are checked for every case, which proves the round trip for invalid bytes as
  // well as for valid UTF-8.
  for (const NameCase& c : cases) {
    EXPECT_EQ(c.wide, ToWide(c.bytes)) << c.label;
    EXPECT_EQ(c.bytes, ToBytes(c.wide)) << c.label;
  }
}

TEST(PathCodeCvtTest, WideTextThatUtf8CannotHoldIsWrittenAsTheReplacementCharacter) {
  EXPECT_EQ(
      "a\xEF\xBF\xBD"
      "b",
      ToBytes(std::wstring(L"a") + wchar_t(0xD800) + L"b"));
  // 0xDC7F lies just below the escaped range, so it is not taken as a byte.
  EXPECT_EQ("\xEF\xBF\xBD", ToBytes(std::wstring(1, wchar_t(0xDC7F))));
  EXPECT_EQ("\xEF\xBF\xBD", ToBytes(std::wstring(1, wchar_t(0x110000))));
}

TEST(PathCodeCvtTest, LengthCountsTheBytesOfTheFirstCharacters) {
  const std::string bytes = "\xC3\xA9\xE9x\xF0\x9F\x98\x80";
  std::mbstate_t state{};
  const char* from = bytes.data();
  const char* end = from + bytes.size();
  // The bytes are é (2), escaped E9 (1), x (1) and an emoji (4). So max 1 gives 2, max 2 gives 3,
  // and 5 or more characters stop at all 8 bytes.
  EXPECT_EQ(0, Facet().length(state, from, end, 0));
  EXPECT_EQ(2, Facet().length(state, from, end, 1));
  EXPECT_EQ(3, Facet().length(state, from, end, 2));
  EXPECT_EQ(8, Facet().length(state, from, end, 5));
  EXPECT_EQ(8, Facet().length(state, from, end, 100));
}

// The agent runs in the "C" locale, where a path with a byte outside ASCII cannot be written to a wide
// stream (the log) at all.
TEST(PathCodeCvtTest, OnceInstalledPathsOutsideAsciiGoToWideStreams) {
  // imbue returns the locale in force. It is restored after the conversions so later tests see the
  // classic conversion again.
  const std::locale previous = fs::path::imbue(std::locale::classic());
  UsePathCodeCvt();
  std::wostringstream out;
  out << fs::path("/var/lib/caf\xC3\xA9") << L" " << fs::path("/var/lib/caf\xE9").wstring();
  const std::string back = fs::path(fs::path("/var/lib/caf\xE9").wstring()).string();
  fs::path::imbue(previous);
  // The path inserted directly is quoted. The invalid byte shows as U+DCE9 and converts back to
  // 0xE9 in back.
  EXPECT_EQ(L"\"/var/lib/caf\u00E9\" /var/lib/caf\xDCE9", out.str());
  EXPECT_EQ("/var/lib/caf\xE9", back);
}

}  // namespace
