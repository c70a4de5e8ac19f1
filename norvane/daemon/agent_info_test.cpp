/*
 * Checks the duration and CPU formatting and the directory walk over unreadable entries. Also
 * checks that the statistics block turns a throwing machine-id reader into text, and the
 * start-time line before and after it is set.
 */
#include "norvane/daemon/agent_info.h"

#include <gtest/gtest.h>

#include <boost/filesystem/operations.hpp>
#include <stdexcept>

#include "common/utils/testing/temp_dir.h"

namespace fs = boost::filesystem;

namespace {

using testing_util::TempDir;
using testing_util::WriteFile;

TEST(AgentInfoTest, Formats) {
  // 3723500 ms is 1 h 2 min 3.5 s, and the half second shows as six fraction digits.
  EXPECT_EQ(L"01:02:03.500000", AgentInfo::FormatDuration(boost::posix_time::milliseconds(3723500)));
  EXPECT_EQ(L"00:00:00", AgentInfo::FormatDuration(boost::posix_time::milliseconds(0)));
  // Hours are neither wrapped nor limited to two digits.
  EXPECT_EQ(L"100:00:01",
            AgentInfo::FormatDuration(boost::posix_time::hours(100) + boost::posix_time::seconds(1)));
  struct Case {
    double cpu;
    unsigned capacity;
    const wchar_t* text;
  } cases[] = {{0.04, 400, L"0"}, {0.05, 400, L"0.1"}, {12.34, 400, L"12.3"}, {450, 400, L"400.0"}};
  for (const Case& c : cases) EXPECT_EQ(c.text, AgentInfo::FormatCpu(c.cpu, c.capacity)) << c.cpu;
}

TEST(AgentInfoTest, DirectorySizeSkipsWhatCannotBeRead) {
  TempDir dir;
  WriteFile(dir / "a", std::string(100, 'a'));
  fs::create_directories(dir / "sub" / "deeper");
  WriteFile(dir / "sub" / "deeper" / "b", std::string(20, 'b'));
  fs::create_symlink(dir / "gone", dir / "dangling");
  fs::create_directory_symlink(dir / "sub", dir / "loop");
  // Only the 100-byte and 20-byte files count. The dangling link fails its status, and the
  // directory link is neither sized nor walked into.
  EXPECT_EQ(120u, GetDirectorySize(dir.str()));
  EXPECT_EQ(0u, GetDirectorySize((dir / "missing").string()));
}

TEST(AgentInfoTest, StatsBlockNeverThrows) {
  TempDir dir;
  AgentInfo info;
  CpuUsageMeter meter;
  // The reader's exception must end up on the Machine UID line instead of escaping the call.
  const std::wstring text = info.GetStatsText(meter, (dir / "missing").string(), L"agent-id", [] {
    throw std::runtime_error("no SMBIOS");
    return std::wstring();
  });
  EXPECT_EQ(0u, text.find(L"    Agent Up Time "));
  EXPECT_NE(std::wstring::npos, text.find(L"\n\n    CPU Usage       : "));
  EXPECT_NE(std::wstring::npos, text.find(L"    Disk Space Used : 0 bytes\n"));
  EXPECT_NE(std::wstring::npos, text.find(L"    Machine UID     : Failed to get machine ID: no SMBIOS\n"));
  EXPECT_NE(std::wstring::npos, text.find(L"    Agent UID       : agent-id\n"));
}

TEST(AgentInfoTest, InfoBlock) {
  AgentInfo info;
  // A default start time prints not-a-date-time for both the date and the clock part.
  EXPECT_NE(std::wstring::npos,
            info.GetInfoText().find(L"    Start Time      : not-a-date-time not-a-date-time\n"));
  info.SetStartTime(
      boost::posix_time::ptime(boost::gregorian::date(2024, 3, 7), boost::posix_time::seconds(3723)));
  EXPECT_NE(std::wstring::npos, info.GetInfoText().find(L"    Start Time      : 2024-03-07 01:02:03\n"));
}

}  // namespace
