#include "common/core/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/filesystem.hpp>
#include <boost/regex.hpp>
#include <sstream>

#include "common/utils/ini_file.h"
#include "common/utils/testing/log_capture.h"
#include "common/utils/testing/temp_dir.h"

namespace fs = boost::filesystem;
using testing::ElementsAre;
using testing::HasSubstr;
using testing_util::LogCapture;
using testing_util::ReadFile;
using testing_util::TempDir;
using testing_util::WriteFile;

namespace {

std::string Written(const Config& config) {
  std::wostringstream out;
  WriteIniTree(out, config.GetTree(), L"");
  return WideToUtf8(out.str());
}

std::vector<std::string> Messages(const LogCapture& log, int min_level) {
  std::vector<std::string> out;
  for (const auto& line : log.Lines()) {
    if (line.level >= min_level) out.push_back(line.message);
  }
  return out;
}

class ConfigTest : public ::testing::Test {
 protected:
  fs::path Local(const std::string& content) {
    WriteFile(local_, content);
    return local_;
  }

  LogCapture quiet_;  // keeps the statements of the whole test off the console
  TempDir dir_;
  fs::path local_ = dir_ / "norvane.ini";
};

}  // namespace

TEST_F(ConfigTest, NoLocalFileAndNoServerText) {
  LogCapture log;
  Config config(dir_ / "missing.ini", "");
  EXPECT_TRUE(config.GetTree().empty());
  std::string expected =
      "Cannot open config file: " + (dir_ / "missing.ini").string() + ". No such file or directory";
  EXPECT_EQ(expected, WideToUtf8(config.LocalFileError()));
  EXPECT_THAT(Messages(log, 4), ElementsAre(expected));
  EXPECT_EQ(L"cfapi", config.GetString(L"", ConfigStringParam{L"server", L"proto", L"cfapi", 1}));
}

// A local configuration that was not read whole is reported to the caller, which can then keep the
// configuration it runs; the server part is still merged.
TEST_F(ConfigTest, UnreadableLocalFileIsReported) {
  struct Case {
    const char* name;
    std::string content;
    const char* error;
  } cases[] = {
      {"invalid UTF-8", "[logging]\ndebug_level=1\n[update]\nk=\xFF\n",
       "Invalid character encountered on line 4. UTF8 encoding is required."},
      {"cut in the middle of a character", "[logging]\ndebug_level=1\nk=\xC3",
       "Invalid character encountered on line 3"},
      {"missing include directory",
       "[logging]\ndebug_level=1\n@include " + (dir_ / "nodir" / "*.ini").string() + "\n", "nodir"},
      {"broken included file", "[logging]\ndebug_level=1\n@include " + (dir_ / "bad.ini").string() + "\n",
       "Cannot parse config from"},
      {"missing included file", "[logging]\ndebug_level=1\n@include " + (dir_ / "gone.ini").string() + "\n",
       "Cannot open config file: "},
  };
  WriteFile(dir_ / "bad.ini", "[update]\nk=\xFE\n");
  for (const auto& c : cases) {
    LogCapture log;
    Config config(Local(c.content), "[server|d]\nhostname=h\n");
    EXPECT_THAT(WideToUtf8(config.LocalFileError()), HasSubstr(c.error)) << c.name;
    EXPECT_THAT(Written(config), HasSubstr("\n[server|d]\nhostname=h\n")) << c.name;
    if (std::string(c.name).find("included file") == std::string::npos) {
      EXPECT_EQ("\n[server|d]\nhostname=h\n", Written(config)) << c.name;
      EXPECT_EQ(
          1u, log.Count("ERROR! Cannot read configuration file. Please make sure that congif.ini is correct "
                        "and encoded in UTF8 format."))
          << c.name;
    }
  }
  LogCapture log;
  Config good(Local("[logging]\ndebug_level=1\n"), "");
  EXPECT_TRUE(good.LocalFileError().empty());
  EXPECT_THAT(Messages(log, 3), ElementsAre());
}

// A local file that is not a regular file is refused, not read (a FIFO is not waited on: see the reader's
// own test).
TEST_F(ConfigTest, LocalFileThatIsNotARegularFileIsRefused) {
  fs::create_directory(dir_ / "dir.ini");
  fs::create_symlink("/dev/null", dir_ / "null.ini");
  for (const fs::path& path : {dir_ / "dir.ini", dir_ / "null.ini"}) {
    LogCapture log;
    Config config(path, "[server|d]\nhostname=h\n");
    const std::string expected = "Cannot open config file: " + path.string() + ". Not a regular file";
    EXPECT_EQ(expected, WideToUtf8(config.LocalFileError())) << path;
    EXPECT_THAT(Messages(log, 4), ElementsAre(expected)) << path;
    EXPECT_EQ("\n[server|d]\nhostname=h\n", Written(config)) << path;
  }
}

TEST_F(ConfigTest, ProtectedKeysAreTakenOutOfServerText) {
  LogCapture log;
  Config config(
      Local("[server]\nhostname=local\nproto=cfapi\n[update]\nauto_update=no\n"),
      "[server]\nhostname=evil\npassword=p\n[server|port]\nk=1\n[server|d]\nhostname=named\nport=9\n"
      "[update]\nauto_update=yes\npackage_type=RPM\nother=1\n");
  EXPECT_EQ(
      "\n[server]\nhostname=local\nproto=cfapi\npassword=p\n\n[server|d]\nhostname=named\nport=9\n"
      "\n[update]\nauto_update=no\nother=1\n",
      Written(config));
  EXPECT_THAT(Messages(log, 3),
              ElementsAre("Config key [server].hostname received from server will be ignored.",
                          "Config key [server].port received from server will be ignored.",
                          "Config key [update].auto_update received from server will be ignored.",
                          "Config key [update].package_type received from server will be ignored."));
}

TEST_F(ConfigTest, EveryProtectedKeyKeepsItsLocalValue) {
  const struct {
    std::string section;
    std::string key;
  } cases[] = {
      {"server", "proto"},       {"server", "hostname"},       {"server", "port"},
      {"server", "ssl"},         {"server", "ssl_accept_any"}, {"server", "central_config"},
      {"update", "auto_update"}, {"update", "package_type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    LogCapture log;
    Config config(Local("[" + c.section + "]\n" + c.key + "=local\n"),
                  "[" + c.section + "]\n" + c.key + "=server\nother=1\n");
    EXPECT_EQ("\n[" + c.section + "]\n" + c.key + "=local\nother=1\n", Written(config));
    EXPECT_EQ(
        1u, log.Count("Config key [" + c.section + "]." + c.key + " received from server will be ignored."));
  }
}

TEST_F(ConfigTest, MergePriorityTable) {
  struct Case {
    const char* name;
    const char* local;
    const char* server;
    const char* merged;
  } cases[] = {
      {"local priority keeps local values", "[filelog|web]\nk=a\nmerge_priority=agent\n",
       "[filelog|web]\nk=b\nnew=1\n", "\n[filelog|web]\nk=a\nmerge_priority=agent\nnew=1\n"},
      {"no priority lets the server win", "[filelog|web]\nk=a\n", "[filelog|web]\nk=b\nnew=1\n",
       "\n[filelog|web]\nk=b\nnew=1\n"},
      {"server priority applies too", "[filelog|web]\nk=a\n", "[filelog|web]\nk=b\nmerge_priority=agent\n",
       "\n[filelog|web]\nk=a\nmerge_priority=agent\n"},
      {"server priority overrides the local one", "[filelog|web]\nk=a\nmerge_priority=agent\n",
       "[filelog|web]\nk=b\nmerge_priority=server\n", "\n[filelog|web]\nk=b\nmerge_priority=server\n"},
      {"priority value is case-sensitive", "[filelog|web]\nk=a\nmerge_priority=Agent\n",
       "[filelog|web]\nk=b\n", "\n[filelog|web]\nk=b\nmerge_priority=Agent\n"},
      {"plain section priority does not reach sub-sections",
       "[server]\nk=a\nmerge_priority=agent\n[server|d]\nk=a\n", "[server]\nk=b\n[server|d]\nk=b\n",
       "\n[server]\nk=a\nmerge_priority=agent\n\n[server|d]\nk=b\n"},
      {"sections only on one side", "[logging]\nk=1\n[update]\nk=2\n", "[filelog|n]\nk=3\n[update]\nk=4\n",
       "\n[logging]\nk=1\n\n[update]\nk=4\n\n[filelog|n]\nk=3\n"},
      {"dotted custom name from the server", "", "[filelog|web.access]\nk=1\n",
       "\n[filelog|web.access]\nk=1\n"},
  };
  for (const auto& c : cases) {
    Config config(Local(c.local), c.server);
    EXPECT_EQ(c.merged, Written(config)) << c.name;
  }
}

// The first writer of a section wins among the local files, the server text wins over all of them.
TEST_F(ConfigTest, SameKeyWrittenTwiceThroughAnInclude) {
  WriteFile(dir_ / "inc.ini",
            "[logging]\ndebug_level=2\ndebug_level=0\n[update]\nk=inc\n[filelog|x]\nk=inc\n");
  Local("[logging]\ndebug_level=1\n@include " + (dir_ / "inc.ini").string() + "\n[update]\nk=main\n");
  const ConfigIntParam debug_level{L"logging", L"debug_level", 0, 0, 2, 1};
  const ConfigStringParam update_k{L"update", L"k", L"", 1};
  {
    LogCapture log;
    Config config(local_, "");
    EXPECT_EQ(1, config.GetInt(L"", debug_level));
    EXPECT_EQ(L"inc", config.GetString(L"", update_k));
    EXPECT_THAT(Messages(log, 3),
                ElementsAre("INI parser Error: duplicate key 'debug_level' on line 3, ignoring line.",
                            "Configuration file has duplicate section logging ignoring.",
                            "INI parser Error: duplicate section in line 4, ignoring section.",
                            "INI parser Error: Line 5 is out of section, ignoring line."));
    EXPECT_THAT(config.GetIncludedFiles(), ElementsAre(Utf8ToWide((dir_ / "inc.ini").string())));
  }
  Config config(local_, "[logging]\ndebug_level=2\n");
  EXPECT_EQ(2, config.GetInt(L"", debug_level));
}

TEST_F(ConfigTest, TextConstructorKeepsEverythingAndLocalOnlyIgnoresServer) {
  Config text(std::string("[server]\nhostname=h\n; note\n[filelog|a.b]\nk=1\n"));
  EXPECT_EQ("\n[server]\nhostname=h\n; note\n\n[filelog|a.b]\nk=1\n", Written(text));
  EXPECT_TRUE(text.GetIncludedFiles().empty());
  EXPECT_TRUE(Config(std::string()).GetTree().empty());

  Config local(Local("[server]\nhostname=h\n; dropped\n"));
  EXPECT_EQ("\n[server]\nhostname=h\n", Written(local));
}

TEST_F(ConfigTest, EffectiveFileMatchesGoldenText) {
  Local(
      "[server]\nhostname=local\npassword=secret\n; local comment\n[server|b]\nhostname=b\npassword=\n"
      "password2=x\n");
  Config config(local_,
                "; outside\n[server|b]\n; server comment\npassword=pushed\n[logging]\ndebug_level=1\n");
  fs::path effective = dir_ / "norvane-effective.ini";
  WriteFile(effective, "old");
  ::chmod(effective.c_str(), 0444);

  LogCapture log;
  config.DumpEffectiveConfig(effective);
  EXPECT_EQ(1u, log.Count("The current effective configuration is dumped into file " + effective.string()));
  std::string text = ReadFile(effective);
  boost::regex time_line("; Creation time: \\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}(\\.\\d{6})?\n");
  boost::smatch match;
  ASSERT_TRUE(boost::regex_search(text, match, time_line)) << text;
  text.replace(static_cast<std::size_t>(match.position()), static_cast<std::size_t>(match.length()),
               "; Creation time: <now>\n");
  EXPECT_EQ(
      "; Dynamic file representing the effective configuration of Dravik Ossaric Varnoth Agent (merged "
      "server-side and client-side configuration)\n"
      ";     DO NOT EDIT THIS FILE BY HAND -- YOUR CHANGES WILL BE OVERWRITTEN\n"
      "; Creation time: <now>\n"
      "\n[server]\nhostname=local\npassword=********\n"
      "\n[server|b]\nhostname=b\npassword=********\npassword2=x\n; server comment\n"
      "\n[logging]\ndebug_level=1\n",
      text);
  struct stat st;
  ASSERT_EQ(0, ::stat(effective.c_str(), &st));
  EXPECT_EQ(0444u, st.st_mode & 07777);

  // The configuration itself keeps the real values; comments go before components read it.
  EXPECT_EQ(L"pushed", config.GetString(L"b", ConfigStringParam{L"server", L"password", L"", 2}));
  config.RemoveComments();
  EXPECT_EQ(std::string::npos, Written(config).find(';'));
}

TEST_F(ConfigTest, EffectiveFileFailuresAreLogged) {
  LogCapture log;
  Config config(std::string("[logging]\nk=1\n"));
  fs::path path = dir_ / "no&dir" / "norvane-effective.ini";
  config.DumpEffectiveConfig(path);
  std::vector<std::string> messages = Messages(log, 3);
  ASSERT_EQ(2u, messages.size());
  EXPECT_EQ("Cannot open " + path.string() + " file for write operation. No such file or directory",
            messages[0]);
  EXPECT_THAT(messages[1], testing::StartsWith("Cannot write config to \"" + (dir_ / "no&&dir").string() +
                                               "/norvane-effective.ini\". "));
}
