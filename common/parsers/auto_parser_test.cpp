/*
 * Tests AutoParser directly and through a parser definition, with a fake clock in place for each
 * test. The cases cover which digit runs and names may start a timestamp, how the key text before
 * the time is trimmed, upper-case month names, and the 214-byte search window.
 */
#include "common/parsers/auto_parser.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/parsers/parser_test_util.h"
#include "common/parsers/timestamp_fake_clock.h"

namespace {

using testing_util::Configured;
using testing_util::Describe;
typedef std::vector<std::string> Fields;

TEST(AutoParser, FindsTheTimestampAndPairsAroundIt) {
  testing_util::FakeTimestampClock clock("2021-06-15 12:00:00", 0);
  const std::string ts = "time:2023-05-01T10:00:00Z";
  // In the cases, "12345" fails as a five-digit run, "0/" and "2150" fail the candidate rules, and
  // "a=1 May" loses "a=1" because the trimmed prefix is only 3 bytes. "a=1 2023-05-01" is too
  // short for any search to start.
  struct Case {
    std::string input;
    Fields expected;
  } cases[] = {
      {"2023-05-01T10:00:00Z level=info msg=started", {"level=info", "msg=started", "timestamp=" + ts}},
      {"host=a 2023-05-01T10:00:00Z x=1", {"host=a", "x=1", "timestamp=" + ts}},
      {"ab= 2023-05-01T10:00:00Z x=1", {"x=1", "timestamp=" + ts}},
      {"<13>2023-05-01T10:00:00Z x=1", {"x=1", "timestamp=" + ts}},
      {"time=2023-05-01T10:00:00Z x=1", {"x=1", "timestamp=" + ts}},
      {"timestamp=a,2023-05-01T10:00:00Z,x=1", {"timestamp=a", "x=1", "timestamp=" + ts}},
      {"ab=1 May  1 10:00:00 2023 b=2", {"ab=1", "b=2", "timestamp=" + ts}},
      {"a=1 May  1 10:00:00 2023 b=2", {"b=2", "timestamp=" + ts}},
      {"ab=1 MAY  1 10:00:00 2023 b=2", {"ab=1", "b=2", "timestamp=" + ts}},
      {"12345 10:15:00 a=1 b=2 c=3 d=4", {"a=1", "b=2", "c=3", "d=4"}},
      {"0/05/2023 10:00:00 a=1", {"a=1"}},
      {"2150-05-01 10:00:00 a=1", {"a=1"}},
      {"1/05/2023 10:00:00Z a=1", {"a=1", "timestamp=time:2023-05-01T10:00:00Z"}},
      {"01/May/2023:10:00:00 +0000 a=1", {"a=1", "timestamp=" + ts}},
      // 14 bytes or fewer: pairs only.
      {"a=1 2023-05-01", {"a=1"}},
      {"", {}},
  };
  auto parser = Configured(AutoParser(), {});
  for (const Case& c : cases) EXPECT_EQ(Describe(parser->parse(c.input, "")), c.expected) << c.input;
}

TEST(AutoParser, LinesThroughTheParserManager) {
  testing_util::FakeTimestampClock clock("2021-06-15 12:00:00", 0);
  const struct {
    std::string input;
    Fields expected;
  } cases[] = {
      // What follows the timestamp is read from the byte right behind it, here the end of the line.
      {"host=a 2023-05-01T10:00:00Z", {"host=a", "timestamp=time:2023-05-01T10:00:00Z"}},
      {"host=a 2023-05-01T10:00:00Z,b=1", {"b=1", "host=a", "timestamp=time:2023-05-01T10:00:00Z"}},
      {"host=a 2023-05-01 10:00:00 amount=5", {"amount=5", "host=a", "timestamp=time:2023-05-01T10:00:00Z"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(testing_util::RunDefinition("base_parser=auto", c.input), c.expected) << c.input;
}

TEST(AutoParser, SearchesTheFirst214BytesOnly) {
  testing_util::FakeTimestampClock clock("2021-06-15 12:00:00", 0);
  auto parser = Configured(AutoParser(), {});
  const std::string stamp = "2023-05-01T10:00:00Z";
  // Inside the window, with more than 14 bytes left in it: found.
  std::string inside = std::string(190, 'x') + " " + stamp + " a=1";
  // The stamp starts at byte 191, where 23 window bytes remain, and it ends at byte 211, inside
  // the window.
  EXPECT_THAT(Describe(parser->parse(inside, "")),
              ::testing::Contains("timestamp=time:2023-05-01T10:00:00Z"));
  // Running past the window: not recognised as a whole.
  std::string across = std::string(200, 'x') + " " + stamp + " a=1";
  // Here the stamp starts at byte 201, where only 13 window bytes remain, so no search starts
  // there and the line is parsed as pairs only.
  EXPECT_EQ(Describe(parser->parse(across, "")), (Fields{"a=1"}));
}

}  // namespace
