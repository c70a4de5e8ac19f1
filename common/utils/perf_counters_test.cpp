/*
 * Checks PerfMon's name shortening, its handling of an empty or duplicate registry, and the report
 * layout and window resets. The counters are locals, so each test registers its own and
 * unregisters them on return. Lines splits a report at newlines, which keeps the blank line that
 * separates the internal block.
 */
#include "common/utils/perf_counters.h"

#include <gtest/gtest.h>

#include <boost/format.hpp>
#include <regex>

namespace {

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(PerfMonTest, ShortFunctionNames) {
  EXPECT_EQ("DbConnection::GetDbSize", PerfMon::ShortFunctionName("int64_t DbConnection::GetDbSize()"));
  EXPECT_EQ("EventQueue::RemoveOldEvents",
            PerfMon::ShortFunctionName("virtual void EventQueue::RemoveOldEvents(EventId)"));
  EXPECT_EQ("main", PerfMon::ShortFunctionName("main"));
}

TEST(PerfMonTest, NoCountersNoReport) {
  // Passes only while no counter is alive, so the registry is null.
  EXPECT_EQ("Stats: no time counters available", PerfMon::GetReport(true));
}

TEST(PerfMonTest, DuplicateNamesGetNumbers) {
  SimpleCounter a("dup"), b("dup"), c("dup");
  EXPECT_EQ("dup", a.GetName());
  EXPECT_EQ("dup 2", b.GetName());
  EXPECT_EQ("dup 3", c.GetName());
  EXPECT_EQ(&b, PerfMon::FindCounter("dup 2"));
}

TEST(PerfMonTest, ReportLayoutAndWindows) {
  TimeCounter timer("Ordinary Timer");
  TimeCounter idle("Idle Timer");
  SimpleCounter simple("Simple");
  TimeCounter internal("Internal::Thing", true);
  timer.AddSample(1234567890);
  // The total is 1,234,567,890 + 10,000 = 1,234,577,890 ns, which is 1,234,577 us. The max is
  // 1,234,567 us.
  timer.AddSample(10000);
  simple.Increment();
  simple.Increment();
  internal.AddSample(5000);

  // Six lines: the title, the column heads, three ordinary counters and the closing rule. The
  // internal counter is left out.
  std::vector<std::string> lines = Lines(PerfMon::GetReport(false));
  ASSERT_EQ(6u, lines.size());
  EXPECT_TRUE(std::regex_match(lines[0],
                               std::regex("    Performance Counters -{30} For Last +\\d{1,} seconds -{24}    "
                                          "-{26} Cumulative -{27}")))
      << lines[0];
  EXPECT_EQ(0u, lines[1].find(std::string(45, ' ') + "count     min(us)"));
  // Counters in name order: Idle Timer, Ordinary Timer, Simple.
  EXPECT_EQ("    " + (boost::format("%-36s %9s %11s %11s %11s %14d    %10s %12s %12s %12s %15s") %
                      "Idle Timer" % "0" % "" % "0" % "0" % "0" % "0" % "" % "0" % "0" % "0")
                         .str(),
            lines[2]);
  EXPECT_NE(std::string::npos, lines[3].find("1,234,577")) << lines[3];  // total in microseconds
  EXPECT_NE(std::string::npos, lines[3].find("1,234,567")) << lines[3];  // max
  EXPECT_EQ(0u, lines[4].find("    Simple "));
  EXPECT_EQ("    " + std::string(97, '-') + "    " + std::string(65, '-'), lines[5]);

  // The ordinary window was reset; the internal one kept counting.
  internal.AddSample(7000);
  // Nine lines: the six above plus a blank line, the internal heading and one internal line before
  // the rule.
  lines = Lines(PerfMon::GetReport(true));
  ASSERT_EQ(9u, lines.size());
  EXPECT_EQ("    Internal Debug Counters " + std::string(73, '-') + "    " + std::string(65, '-'), lines[6]);
  // The internal counter was not reset by GetReport(false), so its window holds both 5000 and 7000
  // ns.
  EXPECT_TRUE(std::regex_search(lines[7], std::regex("Internal::Thing +2 +5 +7 +6 +12 "))) << lines[7];
  // Simple's window was reset to 0, while its cumulative column still shows 2.
  EXPECT_TRUE(std::regex_search(lines[4], std::regex("^    Simple +0 +2$"))) << lines[4];
}

}  // namespace
