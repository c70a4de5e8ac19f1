/*
 * Checks the text HintStream builds for a parser error: a message line, optional input lines
 * indented by four spaces, and a hint line with carets under a column range and the hint text
 * beside them. A table of cases compares whole lines built with Blanks, and Carets checks that
 * each expected line has its carets at the intended columns. The second test checks that several
 * lines become one log statement.
 */
#include "common/utils/parser_hints.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/utils/logger.h"
#include "common/utils/testing/log_capture.h"

namespace {

// A run of n spaces, used to build the expected lines column by column.
std::wstring Blanks(std::size_t n) { return std::wstring(n, L' '); }

// Columns of the carets of a line.
std::vector<std::size_t> Carets(const std::wstring& line) {
  std::vector<std::size_t> columns;
  // Each search starts one past the last caret found, so every caret is collected in order, and a
  // line without a caret gives an empty vector.
  for (std::size_t i = line.find(L'^'); i != std::wstring::npos; i = line.find(L'^', i + 1))
    columns.push_back(i);
  return columns;
}

}  // namespace

TEST(HintStreamTest, CaretLines) {
  const std::wstring arrow = L"    ----- see hint on the right ----->";
  const std::wstring text16(16, L'h');
  const std::wstring text9 = L"bad field";
  struct Case {
    const char* name;
    // The caret column is the offset plus the hint's first field. For example, {5, 1, ...} after
    // an input line puts the caret at 4 + 5 = 9.
    bool input_line;  // after StartInputLine: offset 4, else 75
    HintStream::Hint hint;
    std::wstring expected;
    std::vector<std::size_t> carets;
  } cases[] = {
      {"hint right of the caret", true, {5, 1, text16}, Blanks(9) + L"^----- " + text16, {9}},
      {"hint left of the caret", true, {60, 3, text9}, Blanks(49) + text9 + L" -----^-^", {64, 66}},
      {"empty hint", true, {6, 1, L""}, Blanks(10) + L"^", {10}},
      {"empty hint, length 0 marks one", true, {6, 0, L""}, Blanks(10) + L"^", {10}},
      {"empty hint marks a range", true, {6, 4, L""}, Blanks(10) + L"^--^", {10, 13}},
      {"range, hint on the right", true, {0, 5, L"here"}, Blanks(4) + L"^---^----- here", {4, 8}},
      {"far caret, empty hint", true, {196, 1, L""}, arrow + Blanks(162) + L"^", {200}},
      {"far caret, hint left", true, {196, 2, L"why"}, arrow + Blanks(153) + L"why -----^^", {200, 201}},
      {"far caret, long hint right",
       true,
       {146, 1, std::wstring(150, L'x')},
       arrow + Blanks(112) + L"^----- " + std::wstring(150, L'x'),
       {150}},
      {"message column without input line", false, {0, 1, L""}, Blanks(75) + L"^", {75}},
      {"hint left at message column", false, {0, 1, L"x"}, Blanks(68) + L"x -----^", {75}},
  };
  for (const auto& c : cases) {
    HintStream stream;
    stream << L"Parser 'p' error:";
    if (c.input_line) stream.StartInputLine() << L"input";
    stream.PrintHint(c.hint);
    const std::wstring prefix = c.input_line ? L"Parser 'p' error:\n    input\n" : L"Parser 'p' error:\n";
    EXPECT_EQ(prefix + c.expected, stream.Text()) << c.name;
    EXPECT_EQ(c.carets, Carets(c.expected)) << c.name;  // the table itself puts the carets where they belong
  }
}

TEST(HintStreamTest, SeveralLinesComposeOneLogStatement) {
  testing_util::LogCapture log;
  HintStream stream;
  stream << L"Parser 'kv' error:";
  stream.StartInputLine();
  // Each StartInputLine begins a new indented line, even an empty one, which is why the expected
  // text has "\n    \n".
  stream.StartInputLine() << L"a=1 b";
  stream.PrintHint(4, 1, L"'=' expected");
  stream.StartInputLine();
  // The embedded newlines stay inside one captured log entry rather than splitting it.
  LOG_WARNG(stream.Text());
  ASSERT_EQ(1u, log.Lines().size());
  EXPECT_EQ("Parser 'kv' error:\n    \n    a=1 b\n        ^----- '=' expected\n    ", log.Lines()[0].message);
}
