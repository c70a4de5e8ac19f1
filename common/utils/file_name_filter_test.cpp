/*
 * Tests the glob translations against tables of names and against the exact text of one path
 * expression. Also checks that any glob list compiles and that the two read-only opens behave as
 * expected.
 */
#include "common/utils/file_name_filter.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "common/utils/testing/temp_dir.h"

// Rows cover several rules: '*' crossing '/', whole-name and case-sensitive matching, and blanks
// dropped only after ';'. They also cover expression characters taken literally and backslashes
// read as separators.
TEST(FileNameFilterTest, MatchesIncludeAndExcludeLists) {
  struct Case {
    const wchar_t* include;
    const wchar_t* exclude;
    const wchar_t* name;
    bool expected;
  } cases[] = {
      {L"*.log", L"", L"app.log", true},
      {L"*.log", L"", L"dir/app.log", true},  // '*' crosses '/'
      {L"*.log", L"", L"app.log.1", false},   // whole name must match
      {L"*.log", L"", L"app.LOG", false},     // case-sensitive
      {L"*", L"*.gz;*.zip", L"app.log", true},
      {L"*", L"*.gz;*.zip", L"app.log.gz", false},
      {L"*", L"*.gz;*.zip", L"a.zip", false},
      {L"*.log; app?.txt", L"", L"app1.txt", true},
      {L"*.log;\t  app?.txt", L"", L"app1.txt", true},  // a run of blanks after ';' goes
      {L"*.log; app?.txt", L"", L"app12.txt", false},
      {L" *.log", L"", L"a.log", false},  // a leading blank stays part of the pattern
      {L" *.log", L"", L" a.log", true},
      {L"app(1).log", L"", L"app(1).log", true},  // expression characters are literal
      {L"app(1).log", L"", L"app1.log", false},
      {L"a+b$^{2}[x]|y.log", L"", L"a+b$^{2}[x]|y.log", true},
      {L"", L"", L"a", false},  // an empty include list matches no non-empty name
      {L"*", L"", L"a", true},  // an empty exclude list excludes nothing
      {L"logs\\app.log", L"", L"logs/app.log", true},
      {L"logs\\app.log", L"", L"logs\\\\app.log", true},
      {L"logs/app.log", L"", L"logs//app.log", true},
  };
  // Each row gets a new filter, so one row's lists never affect another row.
  for (const auto& c : cases) {
    FileNameFilter filter(c.include, c.exclude);
    EXPECT_EQ(c.expected, filter.IsMatch(c.name)) << c.include << L" / " << c.exclude << L" / " << c.name;
  }
}

TEST(FileNameFilterTest, TrimGlobListRemovesOnlyBlanksAfterSeparators) {
  std::wstring list = L" a b;  c ;\td";
  TrimGlobList(list);
  // The leading blank and the blank before ';' stay; the blanks after each ';' go.
  EXPECT_EQ(L" a b;c ;d", list);
}

TEST(FileNameFilterTest, GlobToRegexStaysInOnePathElement) {
  struct Case {
    const wchar_t* glob;
    const wchar_t* name;
    bool expected;
  } cases[] = {
      {L"*.log", L"app.log", true},
      {L"*.log", L"dir/app.log", false},
      {L"app?.log", L"app1.log", true},
      {L"a;b", L"a;b", true},
      {L"a;b", L"a", false},
      {L"dir\\*.log", L"dir/x.log", true},
      {L"(x).log", L"(x).log", true},
  };
  // In this variant '*' stops at '/', ';' is an ordinary character, and a backslash in the glob is
  // read as a separator.
  for (const auto& c : cases) {
    EXPECT_EQ(c.expected, boost::regex_match(std::wstring(c.name), GlobToRegex(c.glob)))
        << c.glob << L" " << c.name;
  }
}

TEST(FileNameFilterTest, WildcardPathToRegexSpansDirectories) {
  EXPECT_EQ(L"\\/var\\/log(\\/[^\\/]*)*\\/[^\\/]*\\.log", WildcardPathToRegex(L"/var/log/**/*.log").str());
  struct Case {
    const wchar_t* pattern;
    const wchar_t* path;
    bool expected;
  } cases[] = {
      {L"/var/log/**/*.log", L"/var/log/a.log", true},
      {L"/var/log/**/*.log", L"/var/log/x/y/a.log", true},
      {L"/var/log/**/*.log", L"/var/log/x/a.txt", false},
      {L"/a/**", L"/a", true},
      {L"/a/**", L"/a/b/c", true},
      {L"/a/**", L"/ab", false},
      {L"/a**", L"/ab/c", true},  // '**' not after '/' is any run
      {L"/a/*/c?", L"/a/b/c1", true},
      {L"/a/*/c?", L"/a/b/x/c1", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.expected, boost::regex_match(std::wstring(c.path), WildcardPathToRegex(c.pattern)))
        << c.pattern << L" " << c.path;
  }
}

TEST(FileNameFilterTest, GlobPatternToRegexAcceptsEveryGlob) {
  // Every character is escaped, so no glob list can produce an invalid expression.
  EXPECT_NO_THROW(GlobPatternToRegex(L"[a-(*.log;{?}"));
  // Unbalanced parentheses and a lone backslash also compile, because they are escaped.
  EXPECT_NO_THROW(FileNameFilter(L"((", L"\\"));
}

TEST(FileNameFilterTest, OpenReadOnly) {
  testing_util::TempDir dir;
  testing_util::WriteFile(dir / "f", "abc");
  int fd = OpenReadOnly(dir / "f");
  ASSERT_GE(fd, 0);
  // The descriptor was opened read-only, so writing through it fails.
  EXPECT_EQ(-1, ::write(fd, "x", 1));
  ::close(fd);
  // A missing file gives -1 and leaves ENOENT in errno.
  EXPECT_EQ(-1, OpenReadOnly(dir / "missing"));
  EXPECT_EQ(ENOENT, errno);

  std::FILE* f = OpenReadOnlyStream(dir / "f");
  ASSERT_NE(nullptr, f);
  // The buffer is zero-filled with one spare byte, so the three bytes read remain a terminated
  // string.
  char buf[4] = {};
  EXPECT_EQ(3u, std::fread(buf, 1, 3, f));
  EXPECT_STREQ("abc", buf);
  std::fclose(f);
  EXPECT_EQ(nullptr, OpenReadOnlyStream(dir / "missing"));
}
