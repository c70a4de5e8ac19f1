/*
 * Checks how a file-log channel's settings are read from a section tree, cleaned up, merged with
 * the [common|global] and [common|filelog] sections, normalised and validated. The helpers build a
 * section from key/value pairs, run Validate and turn any thrown exception into its message, and
 * reproduce the full build: merge the common sections, apply them to the channel's own section,
 * then Normalize. Normalize adds the archive suffixes to the exclude list. Tests that check
 * exclusions therefore call it, while tests of raw validation construct FLogConfig or
 * FLogSessionSettings directly and skip it.
 */
#include "common/flatlog/flog_config.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "common/utils/file_name_filter.h"
#include "common/utils/testing/log_capture.h"

namespace {

using Tree = FLogConfig::Tree;

// What Normalize adds to an empty exclude list: the names of compressed files and archives.
const wchar_t* const kArchiveExcludes =
    L";*.zip;*.gz;*.bz2;*.7z;*.xz;*.zst;*.lz4;*.lzma;*.Z;*.tar;*.tgz;*.tbz;*.tbz2;*.txz";

// Puts each pair into a fresh tree in the order given. The values are the raw strings a section
// would hold.
Tree Section(std::initializer_list<std::pair<const wchar_t*, const wchar_t*>> keys) {
  Tree tree;
  for (const auto& kv : keys) tree.put(kv.first, kv.second);
  return tree;
}

// An empty result means Validate threw nothing; otherwise it is the message of the std::exception
// it threw, so a case can compare the exact text.
std::string ValidationError(const FLogConfig& config) {
  try {
    config.Validate();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// A section merged with the common sections and normalised, as a session builds its settings.
FLogSessionSettings Build(const Tree& section, const Tree& global = Tree(), const Tree& filelog = Tree()) {
  std::vector<std::pair<std::wstring, Tree>> common;
  // An empty tree is left out rather than passed as an empty common section, so callers can omit
  // either one. [common|global] goes in before [common|filelog]; the merge test shows that the
  // latter's single values win.
  if (!global.empty()) common.emplace_back(L"common|global", global);
  if (!filelog.empty()) common.emplace_back(L"common|filelog", filelog);
  FLogSessionSettings settings(L"app",
                               ApplyFileCommonDefaults(L"app", section, MergeFileCommonSections(common)));
  // Normalize runs after the merge, so the archive excludes and the upper-cased charset apply to
  // the merged values.
  settings.Normalize();
  return settings;
}

}  // namespace

TEST(FLogConfigTest, DefaultsAndArchiveExclusions) {
  // Only a directory is given, so every other field shows its default after Normalize.
  FLogSessionSettings plain = Build(Section({{L"directory", L"/var/log/app"}}));
  EXPECT_EQ(L"*", plain.include);
  EXPECT_EQ(kArchiveExcludes, plain.exclude);
  EXPECT_EQ(L"^", plain.eventMarker);
  EXPECT_EQ(L"", plain.charset);
  EXPECT_EQ(256u, plain.crcDataSize);
  EXPECT_EQ("", ValidationError(plain));

  // The expected exclude lists show three rules. A suffix is dropped from the archive list when an
  // include pattern ends with it in the same case. A suffix is not appended when an exclude
  // pattern already ends with it. With an empty exclude, the list still starts with a semicolon.
  const struct {
    const wchar_t* include;
    const wchar_t* exclude;
    const wchar_t* expected_exclude;
  } cases[] = {
      {L"*.gz", L"", L";*.zip;*.bz2;*.7z;*.xz;*.zst;*.lz4;*.lzma;*.Z;*.tar;*.tgz;*.tbz;*.tbz2;*.txz"},
      {L"*.GZ", L"", kArchiveExcludes},          // case-sensitive
      {L"*.gz.1;*.gz*", L"", kArchiveExcludes},  // the suffix must end the pattern
      {L"*.log", L"*.7z;old.zip",
       L"*.7z;old.zip;*.gz;*.bz2;*.xz;*.zst;*.lz4;*.lzma;*.Z;*.tar;*.tgz;*.tbz;*.tbz2;*.txz"},
      // Names ".gz" only; ".zip" is not at its end.
      {L"a.zip.gz", L"", L";*.zip;*.bz2;*.7z;*.xz;*.zst;*.lz4;*.lzma;*.Z;*.tar;*.tgz;*.tbz;*.tbz2;*.txz"},
      // Names ".tbz2" only; ".tbz" is not at its end.
      {L"*.tbz2", L"", L";*.zip;*.gz;*.bz2;*.7z;*.xz;*.zst;*.lz4;*.lzma;*.Z;*.tar;*.tgz;*.tbz;*.txz"},
      {L"*.z", L"", kArchiveExcludes},
  };
  for (const auto& c : cases) {
    // FLogConfig is used rather than Build, so no common sections take part; only the section's
    // own include and exclude do.
    FLogConfig config(L"app",
                      Section({{L"directory", L"/d"}, {L"include", c.include}, {L"exclude", c.exclude}}));
    config.Normalize();
    // Streams the include so that a failing case names itself.
    EXPECT_EQ(c.expected_exclude, config.exclude) << c.include;
  }
}

// With the README's include list and with none, compressed rotations and archives are left out by name,
// and the names text rotations take pass.
TEST(FLogConfigTest, ArchiveNamesAreLeftOutWhateverTheIncludeList) {
  // Each name is run through a FileNameFilter built from the normalised lists. A name passes when
  // the archive suffix is not its last part (app.log.xz.1) or differs in case (app.log.z against
  // *.Z). It fails when the suffix ends the name, also after .tar: app.log.tar.xz is caught by
  // *.xz.
  const struct {
    const wchar_t* name;
    bool passes;
  } cases[] = {
      {L"app.log", true},         {L"app.log.1", true},        {L"app.log-20261213", true},
      {L"app.log.z", true},       {L"app.log.xz.1", true},     {L"app.log.1.zip", false},
      {L"app.log.1.gz", false},   {L"app.log.1.bz2", false},   {L"app.log.1.7z", false},
      {L"app.log.1.xz", false},   {L"app.log.1.zst", false},   {L"app.log.1.lz4", false},
      {L"app.log.1.lzma", false}, {L"app.log.1.Z", false},     {L"app.log.tar", false},
      {L"app.log.tar.xz", false}, {L"app.log.tar.zst", false}, {L"app.log.tgz", false},
      {L"app.log.tbz", false},    {L"app.log.tbz2", false},    {L"app.log.txz", false},
  };
  // An explicit *.log* and an empty include must give the same verdict for every name.
  for (const wchar_t* include : {L"*.log*", L""}) {
    FLogSessionSettings settings = Build(Section({{L"directory", L"/d"}, {L"include", include}}));
    const FileNameFilter filter(settings.include, settings.exclude);
    for (const auto& c : cases) EXPECT_EQ(c.passes, filter.IsMatch(c.name)) << include << " " << c.name;
  }
}

// Construction alone cleans the directory. Trailing separators and a trailing dot go, repeated
// separators collapse, backslashes count as separators, the root stays a single slash, and
// wildcards are kept as written.
TEST(FLogConfigTest, DirectoryCleanUp) {
  const struct {
    const wchar_t* given;
    const wchar_t* stored;
  } cases[] = {
      {L"/var/log/app/", L"/var/log/app"},
      {L"/var/log/app//", L"/var/log/app"},
      {L"/var/log/app/.", L"/var/log/app"},
      {L"/", L"/"},
      {L"//", L"/"},
      {L"/var//log\\app", L"/var/log/app"},
      {L"/var/log/app\\", L"/var/log/app/"},
      {L"/var/log/*/x/", L"/var/log/*/x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.stored, FLogConfig(L"app", Section({{L"directory", c.given}})).directory) << c.given;
  }
}

TEST(FLogConfigTest, CommonSectionsJoinListsAndOwnValuesWin) {
  // Include lists are joined: the section's own entries first, then [common|filelog], then
  // [common|global], giving app.log;*.out;*.txt. Single values are not joined. The own charset
  // wins over both common ones, and with no own event_marker, [common|filelog]'s wins over
  // [common|global]'s.
  FLogSessionSettings s = Build(
      Section({{L"directory", L"/d"}, {L"include", L"app.log"}, {L"charset", L"utf-16le"}}),
      Section({{L"include", L"*.txt"}, {L"exclude", L"a*"}, {L"charset", L"UTF-8"}, {L"event_marker", L"G"}}),
      Section({{L"include", L"*.out"}, {L"charset", L"UTF-16BE"}, {L"event_marker", L"F"}}));
  EXPECT_EQ(L"app.log;*.out;*.txt", s.include);
  EXPECT_EQ(std::wstring(L"a*") + kArchiveExcludes, s.exclude);
  EXPECT_EQ(L"UTF-16LE", s.charset);  // the section's own, upper-cased
  EXPECT_EQ(L"F", s.eventMarker);     // [common|filelog] over [common|global]
  EXPECT_EQ("", ValidationError(s));

  // With no own include, the default * is not joined in; the list holds only the common entries.
  FLogSessionSettings no_own = Build(Section({{L"directory", L"/d"}}), Section({{L"include", L"*.txt"}}),
                                     Section({{L"include", L"*.out"}}));
  EXPECT_EQ(L"*.out;*.txt", no_own.include);
}

TEST(FLogConfigTest, BadCommonValuesAreSkippedWithWarning) {
  // Captures the log so that the warnings and their levels can be checked.
  testing_util::LogCapture log;
  // Each common value is invalid on its own. The charset is in lower case, so common values are
  // checked before any upper-casing. The include list holds a double quote, and the event marker
  // has an unbalanced parenthesis. All three are dropped and the defaults remain.
  FLogSessionSettings s =
      Build(Section({{L"directory", L"/d"}}),
            Section({{L"charset", L"utf-16le"}, {L"include", L"a\"b"}, {L"event_marker", L"("}}));
  EXPECT_EQ(L"", s.charset);
  EXPECT_EQ(L"*", s.include);
  EXPECT_EQ(L"^", s.eventMarker);
  EXPECT_TRUE(
      log.Contains("Invalid value  of 'charset' parameter in section [common|global]. Value will be "
                   "skipped. Invalid character set specification ('utf-16le')."));
  EXPECT_TRUE(
      log.Contains("Invalid value  of 'include' parameter in section [common|global]. Value will be "
                   "skipped. Invalid character ('\"b') in the 'include' pattern."));
  EXPECT_TRUE(log.Contains("Invalid value  of 'event_marker' parameter in section [common|global]."));
  // A skipped common value is logged as a warning, never as an error.
  for (const auto& line : log.Lines()) EXPECT_EQ(Logger::kWarng, line.level);
}

TEST(FLogConfigTest, BadOwnListIsKeptUnmergedAndFailsValidation) {
  testing_util::LogCapture log;
  // The own exclude list holds a double quote, so the valid *.tmp from [common|global] is not
  // merged into it. Normalize still appends the archive suffixes, and Validate then rejects the
  // result.
  FLogSessionSettings s =
      Build(Section({{L"directory", L"/d"}, {L"exclude", L"x\"y"}}), Section({{L"exclude", L"*.tmp"}}));
  EXPECT_EQ(std::wstring(L"x\"y") + kArchiveExcludes, s.exclude);
  EXPECT_TRUE(
      log.Contains("Invalid value  of 'exclude' parameter in section [filelog|app]. Value will not be "
                   "merged with value from common sections. Invalid character ('\"y') in the 'exclude' "
                   "pattern."));
  // The value is quoted from the double quote on, at most 64 characters of it.
  EXPECT_EQ(
      "Invalid character ('\"y;*.zip;*.gz;*.bz2;*.7z;*.xz;*.zst;*.lz4;*.lzma;*.Z;*.tar;*.tgz... (83 "
      "characters)') in the 'exclude' pattern.",
      ValidationError(s));
}

TEST(FLogConfigTest, ValidationOrderAndMessages) {
  // Every case but the last has several faults, and only the first in the order channel,
  // directory, include, charset is reported. No Normalize runs, so lower-case utf-8 fails while
  // UTF-16BE passes.
  const struct {
    const wchar_t* channel;
    const wchar_t* directory;
    const wchar_t* include;
    const wchar_t* charset;
    std::string error;
  } cases[] = {
      {L"", L"", L"\"", L"x", "Missing or invalid channel name."},
      {L"c", L"", L"\"", L"x", "Missing or invalid directory specification."},
      {L"c", L"/d", L"a;\"b\"", L"x", "Invalid character ('\"b\"') in the 'include' pattern."},
      {L"c", L"/d", L"*", L"latin1", "Invalid character set specification ('latin1')."},
      {L"c", L"/d", L"*", L"utf-8", "Invalid character set specification ('utf-8')."},  // not normalised
      {L"c", L"/d", L"*", L"UTF-16BE", ""},
  };
  for (const auto& c : cases) {
    FLogConfig config(
        c.channel, Section({{L"directory", c.directory}, {L"include", c.include}, {L"charset", c.charset}}));
    EXPECT_EQ(c.error, ValidationError(config)) << c.error;
  }

  FLogConfig empty_marker(L"c", Section({{L"directory", L"/d"}}));
  // The constructor fills in the default marker, so it is cleared by hand to reach the
  // empty-marker check.
  empty_marker.eventMarker.clear();
  EXPECT_EQ("Missing event marker pattern.", ValidationError(empty_marker));

  FLogConfig bad_marker(L"c", Section({{L"directory", L"/d"}, {L"event_marker", L"(*unclosed["}}));
  // The message depends on the regex library, so only the exception type is checked here.
  EXPECT_THROW(bad_marker.Validate(), FLogSettingError);

  // The CRC data size bounds are inclusive: 32 and 4096 pass, 31 and 4097 fail.
  FLogSessionSettings bounds(L"c", Section({{L"directory", L"/d"}}));
  for (std::uint64_t size : {32u, 4096u}) {
    bounds.crcDataSize = size;
    EXPECT_EQ("", ValidationError(bounds));
  }
  for (std::uint64_t size : {31u, 4097u}) {
    bounds.crcDataSize = size;
    EXPECT_EQ("CRC data size should reside within [32, 4096].", ValidationError(bounds));
  }
}

// Every value that cannot be used names its key, and its message quotes at most 64 characters of it.
TEST(FLogConfigTest, UnusableValuesNameTheirKeyAndQuoteAnExcerpt) {
  // A value longer than 64 characters is quoted as its first 64 characters, then "..." and its
  // full length. For "(" plus 100000 x's, that is "(" and 63 x's, then 100001 characters.
  const std::wstring long_value(100000, L'x');
  const std::string shown(64, 'x');
  // The wstring constructors with an explicit length keep the embedded NUL. Its reported position
  // counts from zero.
  const struct {
    const wchar_t* key;
    std::wstring value;
    std::string error;
  } cases[] = {
      {L"event_marker", L"(*unclosed[", "The event marker '(*unclosed[' is not a valid regular expression: "},
      {L"event_marker", L"(" + long_value,
       "The event marker '(" + std::string(63, 'x') +
           "... (100001 characters)' is not a valid regular "
           "expression: "},
      {L"charset", L"latin1", "Invalid character set specification ('latin1')."},
      {L"charset", long_value,
       "Invalid character set specification ('" + shown + "... (100000 characters)')."},
      {L"include", std::wstring(L"a\0b", 3), "A NUL character at position 1 of the 'include' pattern."},
      {L"exclude", std::wstring(L"*.x;\0", 5), "A NUL character at position 4 of the 'exclude' pattern."},
      {L"include", L"\"" + long_value,
       "Invalid character ('\"" + std::string(63, 'x') +
           "... (100001 characters)') in the 'include' pattern."},
  };
  for (const auto& c : cases) {
    Tree section = Section({{L"directory", L"/d"}});
    section.put(c.key, c.value);
    // Constructed without Normalize, so latin1 is quoted in the case given.
    FLogSessionSettings settings(L"c", section);
    try {
      settings.Validate();
      // Reached only when Validate accepts a value that the case expects it to reject.
      ADD_FAILURE() << c.error;
    } catch (const FLogSettingError& e) {
      EXPECT_EQ(c.key, e.key()) << c.error;
      // Only the start is compared, because the regex messages go on with the regex library's own
      // explanation.
      EXPECT_EQ(c.error, std::string(e.what()).substr(0, c.error.size())) << e.what();
      // However long the value, the whole message stays under 300 characters.
      EXPECT_LT(std::string(e.what()).size(), 300u) << c.error;
    }
  }
}

// A channel whose section turns unusable goes on with the last usable one; without one it collects
// nothing. Both are errors that name the section and the key, logged at every call.
TEST(FLogConfigTest, LastGoodSectionsKeepAChannelGoing) {
  const Tree good = Section({{L"directory", L"/d"}, {L"event_marker", L"^\\d"}});
  const Tree bad = Section({{L"directory", L"/d"}, {L"event_marker", L"(*unclosed["}});
  const Tree bad_charset = Section({{L"directory", L"/d"}, {L"charset", L"latin1"}});
  FLogLastGoodSections last_good;
  {
    testing_util::LogCapture log;
    // No usable section has been seen for app yet, so Choose returns null. The error is logged
    // again on the second call.
    EXPECT_EQ(nullptr, last_good.Choose(L"app", bad));
    EXPECT_EQ(nullptr, last_good.Choose(L"app", bad));
    EXPECT_EQ(2u, log.Count("Invalid value of [filelog|app].event_marker: The event marker '(*unclosed[' is "
                            "not a valid regular expression"));
    EXPECT_EQ(2u, log.Count("The section collects nothing until the value is corrected."));
    for (const auto& line : log.Lines()) EXPECT_EQ(Logger::kError, line.level);
  }
  // A usable section becomes app's last good one and is itself returned.
  const Tree* chosen = last_good.Choose(L"app", good);
  ASSERT_NE(nullptr, chosen);
  EXPECT_EQ(good, *chosen);
  {
    testing_util::LogCapture log;
    // The bad charset is quoted upper-cased, so Choose normalises before it validates. It falls
    // back to the remembered good section.
    chosen = last_good.Choose(L"app", bad_charset);
    ASSERT_NE(nullptr, chosen);
    EXPECT_EQ(good, *chosen);
    EXPECT_TRUE(
        log.Contains("Invalid value of [filelog|app].charset: Invalid character set specification "
                     "('LATIN1'). The section goes on with its previous settings until the value is "
                     "corrected."));
    // Another channel has no settings to go on with.
    EXPECT_EQ(nullptr, last_good.Choose(L"other", bad));
  }
  // Forgets every channel but other, so app no longer has a good section to fall back on.
  last_good.KeepOnly({L"other"});
  testing_util::LogCapture quiet;
  EXPECT_EQ(nullptr, last_good.Choose(L"app", bad));
}

TEST(FLogConfigTest, PathMatchesRegexNormalisesSeparators) {
  // Doubled slashes and backslashes in the path are normalised before matching, but the whole path
  // must match, so an extra component still fails.
  boost::wregex expression(L"/var/log/[^/]*/x");
  EXPECT_TRUE(PathMatchesRegex(expression, L"/var//log\\app/x"));
  EXPECT_FALSE(PathMatchesRegex(expression, L"/var/log/app/x/y"));
}
