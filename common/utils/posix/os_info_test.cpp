/*
 * Checks OsDescription by pointing its sources at a fresh temporary directory and seeing which one
 * answers, then against the real host. The cases follow the source order: the command's output,
 * the lsb-release file, os-release, the release-files directory, and last the fixed "Linux". A
 * source falls through when it gives nothing usable, such as "(none)" from the command or an empty
 * DISTRIB_DESCRIPTION. On the host, lsb_release itself and a shell reading /etc/os-release supply
 * the expected texts.
 */
#include "common/utils/posix/os_info.h"

#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <algorithm>
#include <boost/filesystem.hpp>
#include <cctype>
#include <cstdio>
#include <map>

#include "common/utils/testing/temp_dir.h"
#include "common/utils/text_conv.h"

namespace fs = boost::filesystem;
using testing_util::TempDir;
using testing_util::WriteFile;

namespace {

// A command that cannot run, so the command source gives nothing and the file sources decide the
// case.
const char kNoCommand[] = "/nonexistent/lsb_release -d -s";

// Output of a command run by the test itself, trailing white space removed.
std::string CommandOutput(const std::string& command) {
  std::string text;
  // A command that cannot be started gives an empty text. Otherwise the output is read in 256-byte
  // pieces until end of file.
  if (std::FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe)) text += buffer;
    ::pclose(pipe);
  }
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  return text;
}

}  // namespace

TEST(OsDescriptionTest, SourcesInOrder) {
  struct Case {
    const char* name;
    std::string command;
    const char* lsb_release;  // nullptr: no such file
    const char* os_release;
    std::map<std::string, std::string> release_dir;
    std::string expected;
  } cases[] = {
      {"quoted command output",
       "printf '%s\\n' '  \"Distro 1.0\"  '",
       "DISTRIB_DESCRIPTION=\"Other\"\n",
       nullptr,
       {},
       "Distro 1.0"},
      {"(none) falls through",
       "echo '(none)'",
       "DISTRIB_ID=X\nDISTRIB_DESCRIPTION\nDISTRIB_DESCRIPTION = \"Ubuntu 22.04\"\n",
       nullptr,
       {},
       "Ubuntu 22.04"},
      {"empty lsb answer falls through",
       kNoCommand,
       "DISTRIB_DESCRIPTION=\"\"\n",
       "PRETTY_NAME=\"Pretty\"\n",
       {},
       "Pretty"},
      {"name and version",
       kNoCommand,
       nullptr,
       "PRETTY_NAME=\"Pretty 2\"\nNAME=\"Foo Linux\"\nVERSION=\"2 (two)\"\n",
       {},
       "Foo Linux 2 (two)"},
      {"first of repeated keys",
       kNoCommand,
       nullptr,
       "NAME=\nNAME=\"First\"\nNAME=\"Second\"\nVERSION = 3\nVERSION=4\n",
       {},
       "First 3"},
      {"name alone keeps single quotes", kNoCommand, nullptr, "NAME='Bar'\nversion=5\n", {}, "'Bar'"},
      {"release file first line",
       kNoCommand,
       nullptr,
       "ID=x\n",
       {{"other.txt", "Not this\n"},
        {"empty-release", ""},
        {"gentoo-release", "  Gentoo Base System 2.14  \nmore\n"}},
       "Gentoo Base System 2.14"},
      {"release file key and value",
       kNoCommand,
       nullptr,
       nullptr,
       {{"sys-release", "DESC=\"Sys 7\"\n"}},
       "Sys 7"},
      {"nothing at all", kNoCommand, nullptr, nullptr, {{"release", "not a -release name\n"}}, "Linux"},
  };
  // Each case gets its own TempDir, so no file from an earlier case can answer.
  for (const auto& c : cases) {
    TempDir dir;
    OsInfoSources sources;
    sources.lsb_release_command = c.command;
    sources.lsb_release_file = (dir / "lsb-release").string();
    sources.os_release_file = (dir / "os-release").string();
    sources.release_files_dir = (dir / "etc").string();
    if (c.lsb_release) WriteFile(sources.lsb_release_file, c.lsb_release);
    if (c.os_release) WriteFile(sources.os_release_file, c.os_release);
    // The release-files directory always exists here, because a directory that cannot be listed
    // throws (see MissingReleaseDirectoryThrows).
    fs::create_directories(sources.release_files_dir);
    // Its name matches "*-release" but it is not a regular file, so it must be passed over; the
    // "nothing at all" case still ends at "Linux".
    fs::create_directories(dir / "etc" / "dir-release");
    for (const auto& file : c.release_dir) WriteFile(dir / "etc" / file.first, file.second);
    EXPECT_EQ(c.expected, OsDescription(sources)) << c.name;
  }
}

// Every source is missing, so listing the release-files directory fails and throws instead of
// yielding "Linux".
TEST(OsDescriptionTest, MissingReleaseDirectoryThrows) {
  OsInfoSources sources;
  sources.lsb_release_command = kNoCommand;
  sources.lsb_release_file = "/nonexistent/lsb-release";
  sources.os_release_file = "/nonexistent/os-release";
  sources.release_files_dir = "/nonexistent/etc";
  EXPECT_THROW(OsDescription(sources), fs::filesystem_error);
}

TEST(OsDescriptionTest, MatchesThisHost) {
  std::string lsb = CommandOutput("lsb_release -d -s 2>/dev/null");
  // lsb_release may quote the description, and OsDescription strips the quotes, as the "quoted
  // command output" case shows.
  lsb.erase(std::remove(lsb.begin(), lsb.end(), '"'), lsb.end());
  // Empty output (no lsb_release) and "(none)" fall through to later sources, so there is nothing
  // to compare in those cases.
  if (!lsb.empty() && lsb != "(none)") {
    EXPECT_EQ(lsb, OsDescription());
  }

  if (!fs::is_regular_file("/etc/os-release")) GTEST_SKIP() << "no /etc/os-release";
  // With both lsb sources disabled, the host's /etc/os-release decides, while release_files_dir
  // keeps its default.
  OsInfoSources sources;
  sources.lsb_release_command = kNoCommand;
  sources.lsb_release_file = "/nonexistent/lsb-release";
  // The file is shell syntax: the shell reads it independently.
  std::string expected = CommandOutput(
      "sh -c '. /etc/os-release; if [ -n \"$NAME\" ] && [ -n \"$VERSION\" ]; then echo \"$NAME $VERSION\"; "
      "else echo \"${PRETTY_NAME:-$NAME}\"; fi'");
  // An empty expectation means the shell read no name from the file, and the comparison would
  // prove nothing.
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(expected, OsDescription(sources));
}

TEST(OsInfoTest, ArchitectureAndVersion) {
  utsname names;
  ASSERT_EQ(0, ::uname(&names));
  // The architecture must equal uname's machine field, widened.
  EXPECT_EQ(NarrowToWide(names.machine), GetMachineArchitecture());
  EXPECT_EQ(L"", GetOsVersion());
}
