/*
 * Tests the "timestamp" parser through configuration and parse(). The cases cover detection when
 * the format is blank, reading by format with zone offsets, keeping the format in a derived
 * definition, turning bad formats into configuration errors, and logging the failure reason in
 * debug mode.
 */
#include "common/parsers/timestamp_parser.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "common/parsers/parser_test_util.h"
#include "common/parsers/timestamp_fake_clock.h"
#include "common/utils/testing/log_capture.h"

namespace {

using testing_util::ConfigErrorText;
using testing_util::Configured;

// Renders the first parsed field as name=time, or "none" when parsing produced no field.
std::string Parsed(const BaseParser& parser, const std::string& text) {
  ParsedFieldList fields = parser.parse(text, "ts");
  if (fields.empty()) return "none";
  return fields.front().name + "=" + boost::posix_time::to_simple_string(fields.front().value.ToTime());
}

TEST(TimestampValueParser, DetectsOrReadsByFormat) {
  testing_util::FakeTimestampClock clock("2021-06-15 12:00:00", 60);
  auto detecting = Configured(TimestampValueParser(), {{L"format", L"   "}});
  EXPECT_TRUE(detecting->autoDetect());
  EXPECT_EQ(Parsed(*detecting, "2020-05-06T07:08:09Z"), "ts=2020-May-06 07:08:09");

  auto formatted = Configured(TimestampValueParser(), {{L"format", L" %d/%b/%Y:%H:%M:%S %z "}});
  // 13:55:36 at -0700 is 20:55:36 in UTC, and the trailing " GET /" is ignored.
  EXPECT_EQ(Parsed(*formatted, "10/Oct/2000:13:55:36 -0700 GET /"), "ts=2000-Oct-10 20:55:36");
  // The format ends with %z, so text without the zone cannot satisfy it and nothing is parsed.
  EXPECT_EQ(Parsed(*formatted, "10/Oct/2000:13:55:36"), "none");

  // A definition based on a formatted one keeps its format.
  auto derived = Configured(*formatted, {});
  // The copy reads by the copied format, and with +0000 the time stays as written.
  EXPECT_EQ(Parsed(*derived, "10/Oct/2000:13:55:36 +0000"), "ts=2000-Oct-10 13:55:36");
  EXPECT_EQ(ConfigErrorText(TimestampValueParser(), {{L"format", L"%s"}}), "no error");
}

TEST(TimestampValueParser, BadFormatsAreConfigErrors) {
  std::string error = ConfigErrorText(TimestampValueParser(), {{L"format", L"%H:%M"}});
  EXPECT_THAT(error, ::testing::HasSubstr("Cannot find month specifier for "));
  EXPECT_THAT(error, ::testing::HasSubstr("'format'"));
  // An unknown specifier also fails configuration.
  EXPECT_NE(ConfigErrorText(TimestampValueParser(), {{L"format", L"%d %Q"}}), "no error");
}

TEST(TimestampValueParser, DebugMarksWhereMatchingStopped) {
  testing_util::FakeTimestampClock clock("2021-06-15 12:00:00", 0);
  Logger::SetLevel(1);
  testing_util::LogCapture log;
  auto parser = Configured(TimestampValueParser(), {{L"format", L"%d/%b/%Y:%H:%M:%S %z"}}, true);
  EXPECT_EQ(Parsed(*parser, "10/Oct/2000:13:55:36"), "none");
  EXPECT_TRUE(log.Contains("Cannot parse timestamp. "));
  EXPECT_TRUE(log.Contains("10/Oct/2000:13:55:36"));
  // The caret line carries the engine's reason.
  EXPECT_TRUE(log.Contains("Received timestamp and the format are inconsistent."));
  // A parser without a format reports the detector's reason instead of the format engine's.
  auto detecting = Configured(TimestampValueParser(), {}, true);
  EXPECT_EQ(Parsed(*detecting, "no time here"), "none");
  EXPECT_TRUE(log.Contains("Cannot find date in the timestamp from this position."));
  // The log level is global, so it is restored for later tests.
  Logger::SetLevel(0);
}

}  // namespace
