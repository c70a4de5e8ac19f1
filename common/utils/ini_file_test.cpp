/*
 * Checks the parser, reader, decoder and writer with gtest. Most cases pass text through
 * ParseString or ParseFile, which write the resulting tree back with WriteIniTree and collect the
 * logged messages. Each expectation therefore compares INI text and message lists rather than tree
 * nodes. File tests build real files, directories, symlinks and FIFOs in a TempDir. Include tests
 * check the merged text, the recorded include paths and the include errors.
 */
#include "common/utils/ini_file.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <boost/filesystem/detail/utf8_codecvt_facet.hpp>
#include <chrono>
#include <fstream>
#include <future>
#include <locale>
#include <sstream>

#include "common/utils/testing/log_capture.h"
#include "common/utils/testing/temp_dir.h"
#include "common/utils/text_conv.h"

namespace fs = boost::filesystem;
using boost::property_tree::wptree;
using testing::ElementsAre;
using testing::UnorderedElementsAre;
using testing_util::TempDir;
using testing_util::WriteFile;

namespace {

// Plain functions convert to SectionNameCheck. kNone is an empty function, which StartSection
// skips, leaving SplitSectionName as the only name filter.
const SectionNameCheck kLocal = CheckLocalSectionName;
const SectionNameCheck kServer = CheckServerSectionName;
const SectionNameCheck kNone;

std::string Written(const wptree& tree) {
  std::wostringstream out;
  // An empty name writes the whole tree; the result is turned into UTF-8 so expectations can be
  // narrow literals.
  WriteIniTree(out, tree, L"");
  return WideToUtf8(out.str());
}

std::vector<std::string> Warnings(const testing_util::LogCapture& log) {
  std::vector<std::string> out;
  for (const auto& line : log.Lines()) {
    // Keeps messages of level 3 or above. The tables show these include both parser warnings and
    // include errors logged with LOG_ERROR, but not the "Reading configuration from" trace line.
    if (line.level >= 3) out.push_back(line.message);
  }
  return out;
}

struct Parsed {
  std::string written;
  std::vector<std::string> warnings;
  std::set<std::wstring> included;
  std::vector<std::wstring> include_errors;
};

Parsed ParseString(const std::string& utf8, const SectionNameCheck& check, bool keep_comments,
                   bool allow_include) {
  testing_util::LogCapture log;
  std::wistringstream in(Utf8ToWide(utf8));
  wptree tree;
  IniFileParser parser;
  parser.Parse(in, tree, check, keep_comments, allow_include);
  return {Written(tree), Warnings(log), parser.IncludedFiles(), parser.IncludeErrors()};
}

// Matches a main local file: local check, comments dropped, includes allowed.
Parsed ParseLocal(const std::string& utf8) { return ParseString(utf8, kLocal, false, true); }

// Reads a file as the configuration object does.
Parsed ParseFile(const fs::path& path) {
  // Runs ReadConfigFile, DecodeConfigText and Parse in that order. A failed read is flagged by the
  // EXPECT_EQ, but parsing still goes on over the emptied bytes, and a decode error throws out of
  // the test.
  testing_util::LogCapture log;
  std::string bytes;
  EXPECT_EQ(L"", ReadConfigFile(path, bytes)) << path;
  std::wistringstream in(DecodeConfigText(bytes));
  wptree tree;
  IniFileParser parser;
  parser.Parse(in, tree, kLocal, false, true);
  return {Written(tree), Warnings(log), parser.IncludedFiles(), parser.IncludeErrors()};
}

}  // namespace

TEST(IniFileTest, LocalTextTable) {
  struct Case {
    const char* name;
    const char* text;
    const char* written;
    std::vector<std::string> warnings;
  } cases[] = {
      {"bom and crlf",
       "\xEF\xBB\xBF[server]\r\nhostname = h \r\n\xEF\xBB\xBFport=1\r\n\r\n",
       "\n[server]\nhostname=h\nport=1\n",
       {}},
      {"last line without line feed", "[update]\nauto_update=no", "\n[update]\nauto_update=no\n", {}},
      {"empty plain section vanishes quietly", "[server]\n", "", {}},
      {"empty sub-section", "[filelog|web]\n\n", "", {"Section [filelog|web] is empty, ignoring section."}},
      {"empty sub-section under an existing type",
       "[server]\nk=1\n[server|b]\n[update]\nk=2\n",
       "\n[server]\nk=1\n\n[update]\nk=2\n",
       {"Section [server|b] is empty, ignoring section."}},
      {"key lines",
       "[server]\na=\nb=x=y\n=v\nk-1=2\nk.1=2\ntwo words=3\nnoequals\nc = v ; #x \"q\"\n_K9=1\n",
       "\n[server]\na=\nb=x=y\nc=v ; #x \"q\"\n_K9=1\n",
       {"INI parser Error: key expected in line 4, ignoring line.",
        "INI parser Error: not a valid key in line 5, ignoring line.",
        "INI parser Error: not a valid key in line 6, ignoring line.",
        "INI parser Error: not a valid key in line 7, ignoring line.",
        "INI parser Error: '=' character not found in line 8, ignoring line."}},
      {"non-ASCII key",
       "[server]\nk\xC3\xA9=1\n",
       "",
       {"INI parser Error: not a valid key in line 2, ignoring line."}},
      {"duplicate key keeps the first value",
       "[server]\nk=1\nK=3\nk=2\n",
       "\n[server]\nk=1\nK=3\n",
       {"INI parser Error: duplicate key 'k' on line 4, ignoring line."}},
      {"duplicate sub-section",
       "[filelog|a]\nk=1\n\n[filelog|a]\nk=2\n",
       "\n[filelog|a]\nk=1\n",
       {"INI parser Error: duplicate section in line 4, ignoring section.",
        "INI parser Error: Line 5 is out of section, ignoring line."}},
      {"plain header after a sub-section",
       "[server|a]\nk=1\n[server]\nk=2\n",
       "\n[server|a]\nk=1\n",
       {"INI parser Error: duplicate section in line 3, ignoring section.",
        "INI parser Error: Line 4 is out of section, ignoring line."}},
      {"sub-section after the plain section",
       "[server]\nk=1\n[ server | b ]\nj=2\n",
       "\n[server]\nk=1\n\n[server|b]\nj=2\n",
       {}},
      {"text after the header", "[server] ; note\nk=1\n", "\n[server]\nk=1\n", {}},
      {"out of section",
       "; c\nk=1\n[server]\nk=1\n",
       "\n[server]\nk=1\n",
       {"INI parser Error: Line 2 is out of section, ignoring line."}},
      {"unmatched bracket",
       "[server\nk=1\n",
       "",
       {"INI parser Error: in line 1 unmatched '[', ignoring section.",
        "INI parser Error: Line 2 is out of section, ignoring line."}},
      {"plain type needs a custom name",
       "[filelog]\nk=1\n",
       "",
       {"INI parser Error at line: 1. Section 'filelog' should have custom name delimited by | character., "
        "ignoring line.",
        "INI parser Error: Line 2 is out of section, ignoring line."}},
      {"plain-only type with a custom name",
       "[storage|x]\n",
       "",
       {"INI parser Error at line: 1. Section 'storage' cannot contain | character., ignoring line."}},
      {"unknown section",
       "[foo]\n[foo|x]\n",
       "",
       {"INI parser Error at line: 1. Unknown section 'foo'., ignoring line.",
        "INI parser Error at line: 2. Unknown section 'foo'., ignoring line."}},
      {"second bar",
       "[filelog|a|b]\n",
       "",
       {"INI parser Error at line: 1. Section name can contain only one | character., ignoring line."}},
      {"no custom name",
       "[filelog| ]\n",
       "",
       {"INI parser Error at line: 1. No custom name mentioned for section 'filelog'., ignoring line."}},
      {"full stop refused locally",
       "[filelog|web.access]\n",
       "",
       {"INI parser Error at line: 1. Section name cannot contain the following characters: "
        ".,;:{}~!@#$%^&*()?<>[]'\"., ignoring line."}},
      {"destination name with a path separator",
       "[server|a/b]\nk=1\n[server|a\\b]\nk=1\n",
       "",
       {"INI parser Error at line: 1. Section custom name 'a/b' contains characters that are not allowed in "
        "a file name., ignoring line.",
        "INI parser Error: Line 2 is out of section, ignoring line.",
        "INI parser Error at line: 3. Section custom name 'a\\b' contains characters that are not allowed in "
        "a file name., ignoring line.",
        "INI parser Error: Line 4 is out of section, ignoring line."}},
      {"slash allowed in other custom names", "[filelog|/var/log]\nk=1\n", "\n[filelog|/var/log]\nk=1\n", {}},
      {"directives",
       "@foo x\n@include\n@include\t/x\n",
       "",
       {"INI parser Error: unknown or unsupported directive found in line 1, ignoring line.",
        "INI parser Error: expected path as an argument to @include directive in line 2, ignoring line.",
        "INI parser Error: unknown or unsupported directive found in line 3, ignoring line."}},
      {"directive closes the section",
       "[server]\nk=1\n@foo\nj=2\n",
       "\n[server]\nk=1\n",
       {"INI parser Error: unknown or unsupported directive found in line 3, ignoring line.",
        "INI parser Error: Line 4 is out of section, ignoring line."}},
  };
  // Every case uses a fresh parser, and its name is printed on failure.
  for (const auto& c : cases) {
    Parsed parsed = ParseLocal(c.text);
    EXPECT_EQ(c.written, parsed.written) << c.name;
    EXPECT_EQ(c.warnings, parsed.warnings) << c.name;
  }
}

TEST(IniFileTest, ServerTextTable) {
  // Server text uses the server check with comments kept and includes refused. In the last case
  // the directive closes the still empty [server], which vanishes quietly, so k=1 is out of
  // section.
  struct Case {
    const char* text;
    const char* written;
    std::vector<std::string> warnings;
  } cases[] = {
      {"[filelog|web.access]\nk=1\n", "\n[filelog|web.access]\nk=1\n", {}},
      {"[filelog|.a]\n",
       "",
       {"INI parser Error at line: 1. Section custom name '.a' contains empty parts., ignoring line."}},
      {"[filelog|a..b]\n",
       "",
       {"INI parser Error at line: 1. Section custom name 'a..b' contains empty parts., ignoring line."}},
      {"[server|..]\n",
       "",
       {"INI parser Error at line: 1. Section custom name '..' contains empty parts., ignoring line."}},
      {"[server|x/.y]\n",
       "",
       {"INI parser Error at line: 1. Section custom name 'x/.y' contains characters that are not allowed in "
        "a "
        "file name., ignoring line."}},
      {"[server|a;b]\n",
       "",
       {"INI parser Error at line: 1. Section name cannot contain the following characters: "
        ",;:{}~!@#$%^&*()?<>[]'\"., ignoring line."}},
      {"[server]\n@include /etc/x\nk=1\n",
       "",
       {"INI parser Error: @include directive allowed only in main local configuration file, ignoring line "
        "2.",
        "INI parser Error: Line 3 is out of section, ignoring line."}},
  };
  for (const auto& c : cases) {
    Parsed parsed = ParseString(c.text, kServer, true, false);
    EXPECT_EQ(c.written, parsed.written) << c.text;
    EXPECT_EQ(c.warnings, parsed.warnings) << c.text;
  }
}

TEST(IniFileTest, SplitsSectionNamesWithoutCheck) {
  Parsed parsed = ParseString("[a|b|c]\n[a| ]\n[ ]\n[x | y]\nk=1\n[x]\n", kNone, false, false);
  EXPECT_EQ("\n[x|y]\nk=1\n", parsed.written);
  EXPECT_THAT(
      parsed.warnings,
      ElementsAre("INI parser error: invalid section in line 1. Section name can contain only one | "
                  "character, ignoring section.",
                  "INI parser error: invalid section in line 2. Section name cannot be empty, ignoring "
                  "section.",
                  "INI parser error: invalid section in line 3. Section name cannot be empty, ignoring "
                  "section.",
                  "INI parser Error: duplicate section in line 6, ignoring section."));
}

TEST(IniFileTest, RetainsCommentsOnlyInsideSections) {
  testing_util::LogCapture log;
  std::wistringstream in(
      L"; before\n[server]\n; one\nk=1\n# two\n@bad\n; after directive\n[update]\n; three\n");
  wptree tree;
  IniFileParser parser;
  parser.Parse(in, tree, kServer, true, false);
  std::vector<std::wstring> keys, data;
  for (const auto& section : tree) {
    for (const auto& child : section.second) {
      // Comment leaves are found by the ';' of their key, whether the comment itself began with
      // ';' or '#'.
      if (child.first[0] != L';') continue;
      keys.push_back(child.first);
      data.push_back(child.second.data());
    }
  }
  EXPECT_THAT(data, ElementsAre(L"; one", L"# two", L"; three"));
  // Only inequality is checked, because the numbers come from the process-wide counter and depend
  // on earlier parses.
  ASSERT_EQ(3u, keys.size());
  EXPECT_NE(keys[0], keys[1]);
  EXPECT_NE(keys[1], keys[2]);
  // A section that holds only comments is not empty.
  EXPECT_EQ("\n[server]\n; one\nk=1\n# two\n\n[update]\n; three\n", Written(tree));

  // With keep_comments false the same comment is dropped.
  EXPECT_EQ("\n[server]\nk=1\n", ParseString("[server]\n; one\nk=1\n", kServer, false, false).written);
}

TEST(IniFileTest, InvalidUtf8IsRefusedWithItsLineNumber) {
  struct Case {
    std::string content;
    std::string what;
    bool stops_stream;  // Boost's facet drops the lead byte of a broken sequence and reads on
  } cases[] = {
      {"[server]\nk=1\nv=\xFF\n[update]\nj=2\n",
       "Invalid character encountered on line 3. UTF8 encoding is required.", true},
      {"\x80", "Invalid character encountered on line 1. UTF8 encoding is required.", true},
      {"[server]\nk=\xC3(\n", "Invalid character encountered on line 2. UTF8 encoding is required.", false},
      {"[server]\n\nk=\xE2\x82", "Invalid character encountered on line 3. UTF8 encoding is required.",
       true},  // cut short
  };
  // DecodeConfigText throws for every case, including "\xC3(", where a decoding stream would read
  // on.
  for (const auto& c : cases) {
    try {
      DecodeConfigText(c.content);
      ADD_FAILURE() << "no exception for " << c.what;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(c.what, e.what());
    }
  }
  // A two-, a three- and a four-byte sequence each decode to one wide character.
  EXPECT_EQ(L"k=\u00e9\u20ac\U0001F600\n", DecodeConfigText("k=\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\n"));
  // Empty input decodes to empty text without an error.
  EXPECT_EQ(L"", DecodeConfigText(""));

  // A decoding stream that stops early makes the read fail with the same error and leaves the tree alone.
  TempDir dir;
  for (const auto& c : cases) {
    // Only streams that stop are parsed here: getline fails before the end, InputEnded still sees
    // bytes, and Parse throws with the same message as DecodeConfigText.
    if (!c.stops_stream) continue;
    WriteFile(dir / "bad.ini", c.content);
    std::wifstream in;
    // The locale takes ownership of the new facet.
    in.imbue(std::locale(std::locale::classic(), new fs::detail::utf8_codecvt_facet));
    in.open((dir / "bad.ini").c_str());
    wptree tree;
    tree.put(L"old", L"kept");
    IniFileParser parser;
    try {
      parser.Parse(in, tree, kLocal, false, true);
      ADD_FAILURE() << "no exception for " << c.what;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(c.what, e.what());
    }
    // The tree keeps its old content because Parse swaps in its result only on success.
    EXPECT_EQ(L"kept", tree.get<std::wstring>(L"old"));
  }
  // A sound stream is read to its end, the last line without a line feed included.
  WriteFile(dir / "good.ini", "[server]\nk=\xC3\xA9\nj=2");
  std::wifstream in;
  in.imbue(std::locale(std::locale::classic(), new fs::detail::utf8_codecvt_facet));
  in.open((dir / "good.ini").c_str());
  wptree tree;
  IniFileParser().Parse(in, tree, kLocal, false, true);
  // The '.' in the path lets get reach the key inside the section.
  EXPECT_EQ(L"\u00e9", tree.get<std::wstring>(L"server.k"));
  EXPECT_EQ(L"2", tree.get<std::wstring>(L"server.j"));
}

TEST(IniFileTest, WildcardIncludeReadsMatchingRegularFiles) {
  TempDir dir;
  // A directory named "dir.ini" matches the pattern, and c.txt does not; only regular files that
  // match are read.
  fs::create_directories(dir / "conf.d" / "dir.ini");
  WriteFile(dir / "conf.d" / "a.ini", "[filelog|a]\nk=1\n");
  WriteFile(dir / "conf.d" / "b.ini", "[filelog|b]\nk=2\n");
  WriteFile(dir / "conf.d" / "c.txt", "[filelog|c]\nk=3\n");
  std::string pattern = (dir / "conf.d" / "*.ini").string();
  // The two spaces after @include are removed when the argument is trimmed.
  WriteFile(dir / "main.ini", "[server]\nk=1\n@include  " + pattern + "\n[filelog|m]\nk=4\n");

  testing_util::LogCapture log;
  Parsed parsed = ParseFile(dir / "main.ini");
  // No warnings at all, although a directory matched the pattern.
  EXPECT_THAT(parsed.warnings, ElementsAre());
  EXPECT_THAT(parsed.written, testing::HasSubstr("\n[filelog|a]\nk=1\n"));
  EXPECT_THAT(parsed.written, testing::HasSubstr("\n[filelog|b]\nk=2\n"));
  EXPECT_THAT(parsed.written, testing::Not(testing::HasSubstr("filelog|c")));
  EXPECT_THAT(parsed.written, testing::HasSubstr("\n[filelog|m]\nk=4\n"));
  // Only the pattern is recorded, not a.ini or b.ini.
  EXPECT_THAT(parsed.included, ElementsAre(Utf8ToWide(pattern)));
  EXPECT_EQ(1u, log.Count("Reading configuration from: " + (dir / "conf.d" / "a.ini").string()));
}

TEST(IniFileTest, IncludeFailuresTable) {
  TempDir dir;
  fs::create_directories(dir / "sub");
  WriteFile(dir / "sub" / "a.ini", "[update]\nk=1\n");
  WriteFile(dir / "nested.ini", "[update]\nk=1\n\n@include " + (dir / "sub" / "a.ini").string() + "\n");
  WriteFile(dir / "bad.ini", "[update]\nk=1\n[logging]\nv=\xFF\n");
  struct Case {
    std::string main;
    std::string written;
    std::vector<std::string> warnings;
  } cases[] = {
      {"@include " + (dir / "*" / "a.ini").string() + "\n",
       "",
       {"@include path could not contain globe characters. Ignoring [" + (dir / "*" / "a.ini").string() +
        "]"}},
      {"@include " + (dir / "nested.ini").string() + "\n",
       "\n[update]\nk=1\n",
       {"INI parser Error: @include directive allowed only in main local configuration file, ignoring line "
        "4."}},
      {"@include " + (dir / "bad.ini").string() + "\n[server]\nk=1\n",
       "\n[server]\nk=1\n",
       {"Cannot parse config from " + (dir / "bad.ini").string() +
        ". Invalid character encountered on line 4. UTF8 encoding is required."}},
  };
  for (const auto& c : cases) {
    // main.ini is rewritten for every case.
    WriteFile(dir / "main.ini", c.main);
    Parsed parsed = ParseFile(dir / "main.ini");
    EXPECT_EQ(c.written, parsed.written) << c.main;
    EXPECT_EQ(c.warnings, parsed.warnings) << c.main;
  }
  // The broken include is reported to the caller, not only logged.
  WriteFile(dir / "main.ini", "@include " + (dir / "bad.ini").string() + "\n");
  // Besides being logged, the decode failure shows in IncludeErrors as one entry.
  EXPECT_EQ(1u, ParseFile(dir / "main.ini").include_errors.size());

  // An include that is missing or is not a regular file is reported like one that cannot be read, and is
  // recorded, so that its appearance can be noticed.
  ASSERT_EQ(0, ::mkfifo((dir / "fifo.ini").c_str(), 0600));
  // A missing file, a directory and a FIFO without a writer each give one "Cannot open config
  // file" error with its reason. Each path is still recorded, and the FIFO does not block the
  // open.
  for (const fs::path& path : {dir / "missing.ini", dir / "sub", dir / "fifo.ini"}) {
    WriteFile(dir / "main.ini", "[server]\nk=1\n@include " + path.string() + "\n");
    Parsed parsed = ParseFile(dir / "main.ini");
    const std::string reason =
        path == dir / "missing.ini" ? "No such file or directory" : "Not a regular file";
    EXPECT_EQ(
        std::vector<std::wstring>{Utf8ToWide("Cannot open config file: " + path.string() + ". " + reason)},
        parsed.include_errors)
        << path;
    EXPECT_THAT(parsed.included, ElementsAre(Utf8ToWide(path.string()))) << path;
  }

  // The wildcard's directory does not exist, so directory_iterator throws.
  WriteFile(dir / "main.ini", "[server]\nk=1\n@include " + (dir / "missing" / "*.ini").string() + "\n");
  std::wistringstream in(Utf8ToWide(testing_util::ReadFile(dir / "main.ini")));
  wptree tree;
  IniFileParser parser;
  // The file-system exception leaves Parse, and the tree stays empty because the private tree is
  // never swapped in.
  EXPECT_THROW(parser.Parse(in, tree, kLocal, false, true), fs::filesystem_error);
  EXPECT_TRUE(tree.empty());
}

// Only a regular file of at most 4 MiB (the documented 4,194,304 bytes) is read, and nothing in the file's
// place can make the read wait: a FIFO without a writer is refused at once.
TEST(IniFileTest, ReadConfigFileReadsOnlyBoundedRegularFiles) {
  TempDir dir;
  // "[server]\nk=1\n" is 13 bytes.
  WriteFile(dir / "a.ini", "[server]\nk=1\n");
  ASSERT_EQ(0, ::mkfifo((dir / "fifo").c_str(), 0600));
  // Open follows this link to /dev/null, a character device, which fstat refuses as not regular;
  // link.ini leads to a.ini and is read as 13 bytes.
  fs::create_symlink("/dev/null", dir / "null.ini");
  fs::create_symlink(dir / "a.ini", dir / "link.ini");
  WriteFile(dir / "4MiB.ini", "");
  // The file is exactly kMaxConfigFileSize bytes and is read whole, while the next one is one byte
  // longer and is refused by its size.
  fs::resize_file(dir / "4MiB.ini", 4194304);
  WriteFile(dir / "4MiB+1.ini", "");
  fs::resize_file(dir / "4MiB+1.ini", 4194305);
  struct Case {
    fs::path path;
    std::wstring reason;
    std::size_t size;
  } cases[] = {
      {dir / "a.ini", L"", 13},
      {dir / "link.ini", L"", 13},
      {dir / "4MiB.ini", L"", 4194304},
      {dir / "4MiB+1.ini", L"The file holds 4194305 bytes, more than the 4194304 bytes allowed", 0},
      {dir / "missing.ini", L"No such file or directory", 0},
      {dir.path(), L"Not a regular file", 0},
      {dir / "null.ini", L"Not a regular file", 0},
      {dir / "fifo", L"Not a regular file", 0},
  };
  for (const auto& c : cases) {
    // bytes starts non-empty, so each case also shows that ReadConfigFile empties it; refused
    // cases expect size 0.
    std::string bytes = "left over";
    // Reading on another thread lets a read that blocks fail the case after 10 seconds instead of
    // hanging the test.
    auto read = std::async(std::launch::async, [&] { return ReadConfigFile(c.path, bytes); });
    if (read.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      // Releases a read that waits for a writer, so that the test can end.
      int writer = ::open((dir / "fifo").c_str(), O_WRONLY | O_NONBLOCK);
      if (writer != -1) ::close(writer);
      ADD_FAILURE() << "the read of " << c.path << " waits";
    }
    EXPECT_EQ(c.reason, read.get()) << c.path;
    EXPECT_EQ(c.size, bytes.size()) << c.path;
  }
}

TEST(IniFileTest, IncludedSectionsMergeWithDuplicatesReported) {
  TempDir dir;
  // one.ini adds [update] and [filelog|x]. two.ini's [update] is then a duplicate, and its
  // [server] merges key by key: k is refused, and new=1 and [server|d] are added.
  WriteFile(dir / "one.ini", "[update]\nk=inc\n[filelog|x]\nk=1\n");
  WriteFile(dir / "two.ini", "[update]\nk=two\n[server]\nk=two\nnew=1\n[server|d]\nk=3\n");
  WriteFile(dir / "main.ini", "[server]\nk=main\n[filelog|m]\nk=0\n@include " + (dir / "one.ini").string() +
                                  "\n@include " + (dir / "two.ini").string() + "\n[filelog|x]\nk=2\n");
  Parsed parsed = ParseFile(dir / "main.ini");
  EXPECT_EQ(
      "\n[server]\nk=main\nnew=1\n\n[server|d]\nk=3\n\n[filelog|m]\nk=0\n\n[filelog|x]\nk=1\n\n[update]\nk="
      "inc\n",
      parsed.written);
  // A refused leaf of a merged section is reported as a duplicate section, here "k".
  EXPECT_THAT(parsed.warnings, ElementsAre("Configuration file has duplicate section update ignoring.",
                                           "Configuration file has duplicate section k ignoring.",
                                           "INI parser Error: duplicate section in line 7, ignoring section.",
                                           "INI parser Error: Line 8 is out of section, ignoring line."));
  // Unordered, because included paths are kept in a set.
  EXPECT_THAT(parsed.included, UnorderedElementsAre(Utf8ToWide((dir / "one.ini").string()),
                                                    Utf8ToWide((dir / "two.ini").string())));
}

TEST(IniFileTest, WritesSectionsKeysCommentsAndEmptySections) {
  wptree tree;
  // The ";7" leaf is written as its data alone, and [server|b] follows server's own keys. filelog
  // holds only web, so it gets no header of its own. The update leaf becomes an empty header, and
  // its data is not written.
  wptree& server = tree.add_child(L"server", wptree());
  server.push_back({L";7", wptree(L"; note")});
  server.push_back({L"hostname", wptree(L"h")});
  server.add_child(L"b", wptree()).push_back({L"k", wptree(L"v = w")});
  tree.add_child(L"filelog", wptree()).add_child(L"web", wptree()).push_back({L"a", wptree(L"")});
  tree.push_back({L"update", wptree(L"ignored data")});
  EXPECT_EQ("\n[server]\n; note\nhostname=h\n\n[server|b]\nk=v = w\n\n[filelog|web]\na=\n\n[update]\n",
            Written(tree));
}

TEST(IniFileTest, SectionCustomName) {
  struct Case {
    const wchar_t* section;
    const wchar_t* scope;
  } cases[] = {
      {L"filelog|web.access", L"web"},
      {L"filelog| a.b.c ", L"a.b"},
      {L"filelog|web", L""},
      {L"x.y", L"x"},
  };
  // "filelog| a.b.c " is trimmed to "a.b.c" and cut at its last '.'; "x.y" has no '|' and is cut
  // as a whole.
  for (const auto& c : cases) EXPECT_EQ(c.scope, GetSectionCustomName(c.section)) << c.section;
}
