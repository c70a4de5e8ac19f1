/*
 * Tests the typed getters of Config against one shared configuration built from server-style text.
 * Each case checks both the returned value and the exact log lines, across quietness levels,
 * missing sections, sub-sections and keys, and malformed or out-of-range values. Each case opens
 * its own LogCapture, so it compares only the messages of its own call, in order and by level. The
 * last test passes a secret value through every getter and checks that no message contains it.
 */
#include <gtest/gtest.h>

#include <climits>
#include <utility>

#include "common/core/config.h"
#include "common/utils/testing/log_capture.h"

using testing_util::LogCapture;

namespace {

// Levels expected in captured lines for trace and warning messages.
constexpr int kTrace = 2;
constexpr int kWarng = 3;
using Messages = std::vector<std::pair<int, std::string>>;

// Reduces captured lines to level and text pairs, so EXPECT_EQ compares whole sequences and any
// extra, missing or reordered message fails.
Messages Captured(const LogCapture& log) {
  Messages out;
  for (const auto& line : log.Lines()) out.emplace_back(line.level, line.message);
  return out;
}

// Built once on first use and shared by all tests; the getters are const, so no test can change
// it. The text constructor neither strips protected keys nor merges, so [server|d] keeps hostname
// and supplies sub-section "d". plus has blanks and a sign; bad, hex and dec are malformed; big is
// INT32_MAX + 1 and low is INT32_MIN; high and neg fall outside 1 to 100, while min and max sit on
// its bounds.
const Config& Settings() {
  static const Config config(std::string(
      "[server]\nproto=syslog\npassword=hunter2\nempty=\nplus= +42 \nbad=12abc\nhex=0x10\ndec=1.5\n"
      "big=2147483648\nlow=-2147483648\nhigh=150\nmin=1\nmax=100\nneg=-5\n"
      "yes1=YeS\none=1\nno=No\nzero=0\ntrue=true\n"
      "[server|d]\nhostname=named\n"));
  return config;
}

}  // namespace

// Quietness 1 still logs the value read, quietness 2 hides it, and a missing sub-section warns
// even at quietness 2. A null default comes back empty and shows as nothing after "Using default:
// ". With sub-section "x" and no [update] section, the top-level lookup fails first, so the
// message names only "update".
TEST(ConfigGettersTest, GetString) {
  struct Case {
    const wchar_t* sub;
    ConfigStringParam param;
    const wchar_t* expected;
    Messages messages;
  } cases[] = {
      {L"",
       {L"server", L"proto", L"cfapi", 0},
       L"syslog",
       {{kTrace, "Read config param [server].proto = syslog"}}},
      {L"",
       {L"server", L"proto", L"cfapi", 1},
       L"syslog",
       {{kTrace, "Read config param [server].proto = syslog"}}},
      {L"", {L"server", L"password", L"", 2}, L"hunter2", {}},
      {L"d",
       {L"server", L"hostname", L"", 1},
       L"named",
       {{kTrace, "Read config param [server|d].hostname = named"}}},
      {L"",
       {L"update", L"package_type", L"UNKNOWN", 0},
       L"UNKNOWN",
       {{kWarng, "Cannot find section for [update].package_type in config. Using default: UNKNOWN"}}},
      {L"x",
       {L"update", L"package_type", L"UNKNOWN", 0},
       L"UNKNOWN",
       {{kWarng, "Cannot find section for [update].package_type in config. Using default: UNKNOWN"}}},
      {L"", {L"update", L"package_type", L"UNKNOWN", 1}, L"UNKNOWN", {}},
      {L"x",
       {L"server", L"proto", L"cfapi", 2},
       L"cfapi",
       {{kWarng, "Cannot find section for [server|x].proto in config. Using default: cfapi"}}},
      {L"",
       {L"server", L"nokey", L"d", 0},
       L"d",
       {{kTrace, "Configuration key [server].nokey is not specified. Using default: d"}}},
      {L"", {L"server", L"nokey", L"d", 1}, L"d", {}},
      {L"",
       {L"server", L"empty", L"d", 0},
       L"d",
       {{kWarng, "Config param [server].empty is empty. Using default: d"}}},
      {L"", {L"server", L"empty", L"d", 1}, L"d", {}},
      {L"", {L"server", L"empty", L"d", 2}, L"d", {}},
      {L"",
       {L"server", L"empty", nullptr, 0},
       L"",
       {{kWarng, "Config param [server].empty is empty. Using default: "}}},
  };
  // A fresh capture per case, so messages from earlier cases cannot leak into the comparison.
  for (const auto& c : cases) {
    LogCapture log;
    EXPECT_EQ(c.expected, Settings().GetString(c.sub, c.param)) << c.param.key << L" " << c.param.quietness;
    EXPECT_EQ(c.messages, Captured(log)) << c.param.key << L" " << c.param.quietness;
  }
}

// Every case uses default 7 and range 1 to 100. Expected messages are built from a fixed prefix,
// the key and the range text, with the default suffix only at quietness 0, where the code adds it.
TEST(ConfigGettersTest, GetInt) {
  const std::string wrong = "Wrong value is specified for config param [server].";
  const std::string range = ". The value should be an integer in range (1,100)";
  const std::string suffix = ". Using default: 7";
  struct Case {
    const wchar_t* sub;
    const wchar_t* section;
    const wchar_t* key;
    int quietness;
    int expected;
    Messages messages;
  } cases[] = {
      {L"", L"server", L"plus", 0, 42, {{kTrace, "Read config param [server].plus = 42"}}},
      {L"", L"server", L"plus", 1, 42, {{kTrace, "Read config param [server].plus = 42"}}},
      {L"", L"server", L"plus", 2, 42, {}},
      {L"", L"server", L"min", 1, 1, {{kTrace, "Read config param [server].min = 1"}}},
      {L"", L"server", L"max", 1, 100, {{kTrace, "Read config param [server].max = 100"}}},
      {L"", L"server", L"bad", 0, 7, {{kWarng, wrong + "bad" + range + suffix}}},
      {L"", L"server", L"bad", 1, 7, {{kWarng, wrong + "bad" + range}}},
      {L"", L"server", L"bad", 2, 7, {{kWarng, wrong + "bad" + range}}},
      {L"", L"server", L"hex", 1, 7, {{kWarng, wrong + "hex" + range}}},
      {L"", L"server", L"dec", 1, 7, {{kWarng, wrong + "dec" + range}}},
      {L"", L"server", L"big", 1, 7, {{kWarng, wrong + "big" + range}}},
      {L"", L"server", L"empty", 0, 7, {{kWarng, wrong + "empty" + range + suffix}}},
      {L"", L"server", L"proto", 1, 7, {{kWarng, wrong + "proto" + range}}},
      {L"",
       L"server",
       L"high",
       0,
       7,
       {{kWarng, "Config param [server].high = 150 is out of range (1,100)" + suffix}}},
      {L"", L"server", L"neg", 1, 7, {{kWarng, "Config param [server].neg = -5 is out of range (1,100)"}}},
      {L"",
       L"server",
       L"low",
       1,
       7,
       {{kWarng, "Config param [server].low = -2147483648 is out of range (1,100)"}}},
      // A quiet value stays out of the log even when it is refused.
      {L"", L"server", L"high", 2, 7, {{kWarng, "Config param [server].high is out of range (1,100)"}}},
      {L"", L"update", L"k", 0, 7, {{kWarng, "Cannot find section for [update].k in config" + suffix}}},
      {L"x", L"update", L"k", 0, 7, {{kWarng, "Cannot find section for [update].k in config" + suffix}}},
      {L"", L"update", L"k", 1, 7, {}},
      {L"x", L"server", L"k", 2, 7, {{kWarng, "Cannot find section for [server|x].k in config" + suffix}}},
      {L"",
       L"server",
       L"nokey",
       0,
       7,
       {{kTrace, "Configuration key [server].nokey is not specified" + suffix}}},
      {L"d",
       L"server",
       L"nokey",
       0,
       7,
       {{kTrace, "Configuration key [server|d].nokey is not specified" + suffix}}},
      {L"", L"server", L"nokey", 1, 7, {}},
  };
  for (const auto& c : cases) {
    LogCapture log;
    // No case in the table reads a stored 7, so an expected 7 always means the default was used.
    ConfigIntParam param{c.section, c.key, 7, 1, 100, c.quietness};
    EXPECT_EQ(c.expected, Settings().GetInt(c.sub, param)) << c.key << L" " << c.quietness;
    EXPECT_EQ(c.messages, Captured(log)) << c.key << L" " << c.quietness;
  }

  LogCapture log;
  // With the full int32 range, "-2147483648" parses and is returned, while "2147483648" fails to
  // parse and gives the default 0.
  EXPECT_EQ(INT32_MIN, Settings().GetInt(L"", ConfigIntParam{L"server", L"low", 0, INT32_MIN, INT32_MAX, 2}));
  EXPECT_EQ(0, Settings().GetInt(L"", ConfigIntParam{L"server", L"big", 0, INT32_MIN, INT32_MAX, 2}));
}

// Only yes, no, 1 and 0 are accepted, in any case: "YeS" is true, while "true" and an empty value
// are invalid and fall back to the default. At quietness 1 a valid value is read silently, because
// GetBool turns logging on only at quietness 0.
TEST(ConfigGettersTest, GetBool) {
  const std::string invalid =
      "' in section [server]. Only 'yes', 1, 'no' or 0 are acceptable. Using default: ";
  struct Case {
    const wchar_t* sub;
    ConfigBoolParam param;
    bool expected;
    Messages messages;
  } cases[] = {
      {L"", {L"server", L"yes1", false, 0}, true, {{kTrace, "Read config param [server].yes1 = yes"}}},
      {L"", {L"server", L"yes1", false, 1}, true, {}},
      {L"", {L"server", L"one", false, 0}, true, {{kTrace, "Read config param [server].one = 1"}}},
      {L"", {L"server", L"no", true, 0}, false, {{kTrace, "Read config param [server].no = no"}}},
      {L"", {L"server", L"zero", true, 0}, false, {{kTrace, "Read config param [server].zero = 0"}}},
      {L"",
       {L"server", L"true", false, 0},
       false,
       {{kWarng, "Invalid value for key 'true" + invalid + "no"}}},
      {L"",
       {L"server", L"empty", true, 0},
       true,
       {{kWarng, "Invalid value for key 'empty" + invalid + "yes"}}},
      {L"", {L"server", L"true", false, 1}, false, {}},
      {L"",
       {L"server", L"nokey", true, 0},
       true,
       {{kTrace, "Configuration key [server].nokey is not specified. Using default: yes"}}},
      {L"", {L"server", L"nokey", true, 2}, true, {}},
      {L"x",
       {L"update", L"auto_update", true, 0},
       true,
       {{kWarng, "Cannot find section for [update|x].auto_update in config. Using default: yes"}}},
      {L"x",
       {L"server", L"k", false, 0},
       false,
       {{kWarng, "Cannot find section for [server|x].k in config. Using default: no"}}},
      {L"x", {L"server", L"k", false, 1}, false, {}},
  };
  for (const auto& c : cases) {
    LogCapture log;
    EXPECT_EQ(c.expected, Settings().GetBool(c.sub, c.param)) << c.param.key << L" " << c.param.quietness;
    EXPECT_EQ(c.messages, Captured(log)) << c.param.key << L" " << c.param.quietness;
  }
}

// The first block expects silence: log false hides the value trace and the invalid warning, and
// quietness 2 hides the value trace even with log true.
TEST(ConfigGettersTest, ReadBoolFollowsTheLogSwitch) {
  const Config::Tree& server = Settings().GetTree().get_child(L"server");
  LogCapture log;
  EXPECT_TRUE(Config::ReadBool({L"yes1", false, 0}, server, L"filelog|a", false));
  EXPECT_FALSE(Config::ReadBool({L"true", false, 0}, server, L"filelog|a", false));
  EXPECT_TRUE(Config::ReadBool({L"one", false, 2}, server, L"filelog|a", true));
  EXPECT_TRUE(Captured(log).empty());

  // log is false but quietness is 0, so the not-specified trace still appears.
  EXPECT_TRUE(Config::ReadBool({L"nokey", true, 0}, server, L"filelog|a", false));
  // With quietness 2 and log true, the invalid warning appears, yet it shows no value.
  EXPECT_FALSE(Config::ReadBool({L"true", false, 2}, server, L"filelog|a", true));
  EXPECT_EQ((Messages{{kTrace, "Configuration key [filelog|a].nokey is not specified. Using default: yes"},
                      {kWarng,
                       "Invalid value for key 'true' in section [filelog|a]. Only 'yes', 1, 'no' or 0 are "
                       "acceptable. Using default: no"}}),
            Captured(log));
}

// An empty value still counts as present, and misses return false without any message. Only the
// quietness-2 password is read without a trace.
TEST(ConfigGettersTest, HasParam) {
  LogCapture log;
  EXPECT_TRUE(Settings().HasParam(L"", {L"server", L"empty", false, 0}));
  EXPECT_TRUE(Settings().HasParam(L"", {L"server", L"yes1", false, 1}));
  EXPECT_TRUE(Settings().HasParam(L"", {L"server", L"password", false, 2}));
  EXPECT_TRUE(Settings().HasParam(L"d", {L"server", L"hostname", false, 0}));
  EXPECT_FALSE(Settings().HasParam(L"", {L"server", L"nokey", false, 0}));
  EXPECT_FALSE(Settings().HasParam(L"x", {L"server", L"proto", false, 0}));
  EXPECT_FALSE(Settings().HasParam(L"", {L"update", L"k", false, 0}));
  EXPECT_EQ((Messages{{kTrace, "Read config param [server].empty = "},
                      {kTrace, "Read config param [server].yes1 = yes"},
                      {kTrace, "Read config param [server|d].hostname = named"}}),
            Captured(log));
}

// Secret values never reach the log, whatever happens to them.
TEST(ConfigGettersTest, SecretValuesAreNeverLogged) {
  // GetInt, GetBool and ReadBool all reject this value and warn. So this checks the warnings too,
  // not just the read traces, and each must leave the value out.
  LogCapture log;
  Settings().GetString(L"", {L"server", L"password", L"", 2});
  Settings().GetInt(L"", {L"server", L"password", 0, 0, 1, 2});
  Settings().GetBool(L"", {L"server", L"password", false, 2});
  Settings().HasParam(L"", {L"server", L"password", false, 2});
  Config::ReadBool({L"password", false, 2}, Settings().GetTree().get_child(L"server"), L"server", true);
  for (const auto& line : Captured(log))
    EXPECT_EQ(std::string::npos, line.second.find("hunter2")) << line.second;
}
