/*
 * Checks FindUnknownKeys, WarnUnknownKeys, FindSwitchedOffSections and WarnSwitchedOffSections
 * against configuration text written to a temporary "norvane.ini". The key tests build a Config
 * from the file and pass its local tree. The switch tests pass the merged tree, which also holds
 * text given as the server's. Expected results name sections as written, such as "filelog|x".
 */
#include "norvane/daemon/config_key_check.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "common/utils/testing/log_capture.h"
#include "common/utils/testing/temp_dir.h"

namespace {

using Found = std::vector<std::pair<std::wstring, std::wstring>>;

// Each test gets its own temporary directory, so the file written by one test is never seen by
// another.
class ConfigKeyCheckTest : public ::testing::Test {
 protected:
  // Every call overwrites the same "norvane.ini" and reads it back, so a test may call it several
  // times with independent texts.
  Found Check(const std::string& ini) {
    testing_util::WriteFile(dir_ / "norvane.ini", ini);
    return FindUnknownKeys(Config(dir_ / "norvane.ini").GetLocalTree());
  }
  testing_util::TempDir dir_;
};

// Every key that the agent reads, in every section that holds it, with merge_priority in each.
TEST_F(ConfigKeyCheckTest, EveryKnownKeyPasses) {
  // Keys of a destination, used in both [server] and [server|b]. ssl_fips_mode is added to
  // [server] only, because in a named destination it counts as unknown (see the next test).
  const std::string destination =
      "hostname=h\nport=1\nssl=no\nssl_accept_any=no\nssl_accept_any_trusted=no\nssl_cn=c\nssl_ca_path=/p\n"
      "ssl_fallback_to_os_ca_path=no\nreconnect=5\ncompress=no\ncentral_config=no\nipv=4\nproto=syslog\n"
      "filter={;.*;}\nmax_disk_buffer=100\npassword=p\nmerge_priority=agent\n";
  // Keys that each collector section ([filelog|...], [journaldlog|...], [scriptlog|...]) accepts
  // besides its own.
  const std::string assembler =
      "tags={}\nexclude_fields=a\nwhitelist=true\nblacklist=false\nparser=auto\nraw_syslog=no\n";
  // Used in full by [common|global] and [common|filelog]; [common|journaldlog] and
  // [common|scriptlog] accept only the assembler keys without include, exclude, charset and
  // event_marker.
  const std::string common =
      "include=*\nexclude=x\ncharset=UTF-8\nevent_marker=^\ntags={}\nexclude_fields=a\n"
      "parser=auto\nraw_syslog=no\nmerge_priority=agent\n";
  EXPECT_EQ(Found(), Check("[server]\n" + destination + "ssl_fips_mode=0\n[server|b]\n" + destination +
                           "[storage]\nmax_disk_buffer=100\nsync_mode=off\nmerge_priority=agent\n"
                           "[logging]\ndebug_level=0\nstats_period=15\nsmart_stats=no\nmerge_priority=agent\n"
                           "[update]\nauto_update=no\npackage_type=DEB\nmerge_priority=agent\n"
                           "[filelog|f]\ndirectory=/d\ninclude=*\nexclude=x\ncharset=UTF-8\nevent_marker=^\n"
                           "enabled=yes\nmerge_priority=agent\n" +
                           assembler +
                           "[journaldlog|j]\njournal_files=all\nfetch_fields=*\nenabled=yes\n"
                           "merge_priority=agent\n" +
                           assembler +
                           "[scriptlog|s]\nscript=a.sh\nevent_marker=^\nlaunch_interval=60\nenabled=yes\n"
                           "merge_priority=agent\n" +
                           assembler + "[common|global]\n" + common + "[common|filelog]\n" + common +
                           "[common|journaldlog]\ntags={}\nexclude_fields=a\nparser=auto\nraw_syslog=no\n"
                           "[common|scriptlog]\ntags={}\nexclude_fields=a\nparser=auto\nraw_syslog=no\n"));
}

TEST_F(ConfigKeyCheckTest, UnknownKeysAreNamedOnceWithTheirSection) {
  // In tree order. "hostnmae" twice in [server] and "incldue" in both [filelog|x] blocks are each
  // named once. A key that is known in one section is still unknown in another, e.g. event_marker
  // in [journaldlog|j] and directory in [scriptlog|s].
  EXPECT_EQ((Found{{L"server", L"hostnmae"},
                   {L"server|b", L"hostnmae"},
                   {L"server|b", L"ssl_fips_mode"},
                   {L"storage", L"max_disk_buffers"},
                   {L"logging", L"debug"},
                   {L"update", L"auto"},
                   {L"filelog|x", L"incldue"},
                   {L"journaldlog|j", L"event_marker"},
                   {L"scriptlog|s", L"directory"},
                   {L"common|global", L"whitelist"},
                   {L"common|journaldlog", L"include"},
                   {L"common|scriptlog", L"event_marker"}}),
            Check("[server]\nhostnmae=h\nhostnmae=h2\n"
                  "[server|b]\nhostname=b\nhostnmae=b\nssl_fips_mode=0\n"
                  "[storage]\nmax_disk_buffers=100\n"
                  "[logging]\ndebug=1\n"
                  "[update]\nauto=no\n"
                  "[filelog|x]\ndirectory=/d\nincldue=*.log\n"
                  "[filelog|x]\nincldue=*.txt\n"
                  "[journaldlog|j]\njournal_files=all\nevent_marker=^\n"
                  "[scriptlog|s]\nscript=a.sh\ndirectory=/d\n"
                  "[common|global]\nwhitelist=true\n"
                  "[common|journaldlog]\ninclude=*\n"
                  "[common|scriptlog]\nevent_marker=^\n"));
}

// Sections whose keys are checked elsewhere or not read at all, and the empty named destination, which
// looks like a [server] key without a value.
TEST_F(ConfigKeyCheckTest, SectionsNotCheckedHereAreLeftAlone) {
  // [server|empty] has no keys and must not be mistaken for one; [parser|p] and the winlog
  // sections are outside the checked set, so their odd keys pass.
  EXPECT_EQ(Found(), Check("[server]\nhostname=h\n[server|empty]\n"
                           "[parser|p]\nbase_parser=kvp\nfieldz=a\n"
                           "[common|winlog]\nanything=1\n"
                           "[winlog|w]\nanything=1\n"));
}

TEST_F(ConfigKeyCheckTest, ServerTextIsNotChecked) {
  testing_util::WriteFile(dir_ / "norvane.ini", "[server]\nhostname=h\n[filelog|x]\ndirectory=/d\n");
  // The second argument is text as pushed by the server. Its unknown "newer_key" must reach
  // neither the warning nor the result, because only the local tree is checked.
  const Config config(dir_ / "norvane.ini", UTF8String("[server]\nnewer_key=1\n[filelog|x]\nnewer_key=1\n"));
  testing_util::LogCapture log;
  WarnUnknownKeys(config.GetLocalTree());
  EXPECT_FALSE(log.Contains("newer_key"));
  EXPECT_EQ(Found(), FindUnknownKeys(config.GetLocalTree()));

  testing_util::WriteFile(dir_ / "norvane.ini", "[filelog|x]\ndirectory=/d\nincldue=*.log\n");
  WarnUnknownKeys(Config(dir_ / "norvane.ini").GetLocalTree());
  // The warning names the key, the section as written and "local configuration", and is logged
  // once for the one pair.
  EXPECT_EQ(1u, log.Count("Unknown key 'incldue' in section [filelog|x] of the local configuration"));
}

// Which sections each setting of the two switches turns off: [scriptlog|<name>] without the script
// switch, [filelog|<name>] with several directories or a wildcard without Globbing; sections switched off
// with enabled = no are not named, nor are the server's sections other than those.
TEST_F(ConfigKeyCheckTest, SectionsASwitchTurnsOffAreNamed) {
  // [filelog|trailing] holds one directory despite the spaces and the trailing ';', so it is never
  // named. [filelog|off] (enabled=no) and [scriptlog|quiet] (enabled=0) are switched off by the
  // user and are left out in every case.
  testing_util::WriteFile(dir_ / "norvane.ini",
                          "[server]\nhostname=h\n"
                          "[filelog|one]\ndirectory=/var/log\n"
                          "[filelog|trailing]\ndirectory= /var/log ; \n"
                          "[filelog|two]\ndirectory=/var/log; /srv/log\n"
                          "[filelog|star]\ndirectory=/var/log/*/app\n"
                          "[filelog|mark]\ndirectory=/var/log/app?\n"
                          "[filelog|off]\ndirectory=/a;/b\nenabled=no\n"
                          "[scriptlog|s]\nscript=a.sh\n"
                          "[scriptlog|quiet]\nscript=b.sh\nenabled=0\n"
                          "[journaldlog|j]\njournal_files=all\n");
  // [scriptlog|pushed] exists only in the server text, so it is named only because the merged tree
  // is searched.
  const Config config(dir_ / "norvane.ini", UTF8String("[scriptlog|pushed]\nscript=c.sh\n"));
  struct Case {
    bool globbing;
    bool scriptedInput;
    std::vector<std::wstring> sections;
  } cases[] = {
      {true, false, {L"scriptlog|s", L"scriptlog|pushed"}},
      {false, true, {L"filelog|two", L"filelog|star", L"filelog|mark"}},
      {false, false, {L"filelog|two", L"filelog|star", L"filelog|mark", L"scriptlog|s", L"scriptlog|pushed"}},
      {true, true, {}},
  };
  for (const Case& c : cases) {
    // Labels a failure with the two switches, e.g. "10" for Globbing on and ScriptedInput off.
    SCOPED_TRACE(std::to_string(c.globbing) + std::to_string(c.scriptedInput));
    FeatureSwitches switches;
    switches.globbing = c.globbing;
    switches.scriptedInput = c.scriptedInput;
    std::vector<std::wstring> sections;
    for (const SwitchedOffSection& found : FindSwitchedOffSections(config.GetTree(), switches)) {
      sections.push_back(found.section);
    }
    // Both lists are sorted so that the comparison does not depend on where the pushed section
    // falls among the local ones.
    std::sort(sections.begin(), sections.end());
    std::vector<std::wstring> expected = c.sections;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(expected, sections);
  }
}

// The warning names the section and the switch that enables it, at warning level.
TEST_F(ConfigKeyCheckTest, ASectionTurnedOffIsWarnedWithItsSwitch) {
  testing_util::WriteFile(dir_ / "norvane.ini",
                          "[filelog|star]\ndirectory=/var/log/*/app\n[scriptlog|s]\nscript=a.sh\n");
  const Config config(dir_ / "norvane.ini");
  testing_util::LogCapture log;
  FeatureSwitches off;
  off.globbing = false;
  off.scriptedInput = false;
  WarnSwitchedOffSections(config.GetTree(), off);
  const auto lines = log.Lines();
  // One warning per section, [filelog|star] first as in the file.
  ASSERT_EQ(2u, lines.size());
  EXPECT_EQ(Logger::kWarng, lines[0].level);
  EXPECT_NE(std::string::npos, lines[0].message.find("Section [filelog|star] "));
  EXPECT_NE(std::string::npos, lines[0].message.find("OSTREL_AGENT_GLOBBING=0"));
  EXPECT_EQ(Logger::kWarng, lines[1].level);
  // The full text is pinned: it names the variable to set and the file where it is set.
  EXPECT_EQ(
      "Section [scriptlog|s] is not used: scripts run only when the agent's environment has "
      "OSTREL_AGENT_SCRIPTEDINPUT=1 (set in /etc/default/norvaned).",
      lines[1].message);
}

}  // namespace
