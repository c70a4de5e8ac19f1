/*
 * Table tests of LTSVParser's output for single lines, plus a check that its debug message places
 * the caret under the refused label.
 */
#include "common/parsers/ltsv_parser.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/parsers/parser_test_util.h"
#include "common/utils/testing/log_capture.h"

namespace {

using testing_util::Configured;
using testing_util::Describe;

typedef std::vector<std::string> Fields;

TEST(LTSVParser, ParsesLabelledValues) {
  auto parser = Configured(LTSVParser(), {});
  const std::pair<std::string, Fields> cases[] = {
      {"host:a\tstatus:200", {"host=a", "status=200"}},
      {"Host:a", {"host=a"}},
      {"a:1\tb:", {"a=1"}},
      {"a:\ta:2", {"a=2"}},
      {"a:1\tA:2", {}},
      {"a.b:1\ta-b:2", {}},
      {"a:1\tx y:2", {}},
      {"a:1\t:2", {}},
      {"source:1", {}},
      {"src.ip:1", {"src_ip=1"}},
      {"9x:1", {"_9x=1"}},
      {"time:10:00:01", {"time=10:00:01"}},
      {"a:1\tjunk", {"a=1"}},
      {"no colon here", {}},
      {"a:1\tb:2\n", {"a=1", "b=2"}},
      {"", {}},
  };
  // One parser serves every row. The \n after the last value is removed by the framework's trim
  // step.
  for (const auto& c : cases) EXPECT_EQ(Describe(parser->parse(c.first, "")), c.second) << c.first;
}

// The debug text must name the faulty label and show the input with its tab made visible.
TEST(LTSVParser, DebugMessageMarksTheFaultyLabel) {
  Logger::SetLevel(1);
  testing_util::LogCapture log;
  auto parser = Configured(LTSVParser(), {}, true);
  parser->parse("a:1\tx y:2", "");
  ASSERT_TRUE(log.Contains("Invalid label 'x y' detected in the log."));
  std::string message;
  // Keeps the last logged line that carries the input, which here is the refusal of the label "x
  // y".
  for (const auto& line : log.Lines()) {
    if (line.message.find("Failed to parse the following input:") != std::string::npos)
      message = line.message;
  }
  EXPECT_NE(message.find("\"a:1<TAB>x y:2\""), std::string::npos);
  // The caret sits under the label: column 1 + width of "a:1<TAB>" in the shown input.
  std::size_t input_line = message.find("\"a:1<TAB>");
  std::size_t input_start = message.rfind('\n', input_line) + 1;
  std::size_t caret = message.find('^', input_line);
  std::size_t caret_start = message.rfind('\n', caret) + 1;
  EXPECT_EQ(caret - caret_start, input_line - input_start + 9);
  Logger::SetLevel(0);
}

}  // namespace
