/*
 * Checks the switch rules by setting and clearing the entries the code reads, then calling
 * IsFeatureEnabled directly. The two global flags were already fixed before any test ran, so they
 * cannot show the effect of these settings. Also checks the shape of the version text.
 */
#include "common/utils/feature_flags.h"

#include <gtest/gtest.h>

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

const char* const kGlobbing = "OSTREL_AGENT_GLOBBING";
const char* const kScripted = "OSTREL_AGENT_SCRIPTEDINPUT";
const char* const kAll = "OSTREL_AGENT_ALL_FEATURES_ENABLED";

void SetOrUnset(const char* name, const char* value) {
  if (value)
    ::setenv(name, value, 1);
  else
    ::unsetenv(name);
}

class FeatureFlagsTest : public ::testing::Test {
 protected:
  // Clears all three entries so that no later test inherits a value set here.
  void TearDown() override {
    for (const char* name : {kGlobbing, kScripted, kAll}) ::unsetenv(name);
  }
};

TEST_F(FeatureFlagsTest, EnvironmentSwitchesFeatures) {
  struct Case {
    const char* globbing;
    const char* scripted;
    const char* all;
    bool globbing_on;
    bool scripted_on;
  };
  // Rows show that only "0" or "off" turns off the default-on feature. They also show that only
  // "1" or "on" turns on the default-off one, either in its own entry or in the all-features
  // entry. A "0" in the feature's own entry cannot undo the all-features entry.
  const Case cases[] = {
      {nullptr, nullptr, nullptr, true, false},
      {"OFF", nullptr, nullptr, false, false},
      {" \toff \n", nullptr, nullptr, false, false},
      {"0", nullptr, nullptr, false, false},
      {"false", nullptr, nullptr, true, false},
      {"no", nullptr, nullptr, true, false},
      {"00", nullptr, nullptr, true, false},
      {"", nullptr, nullptr, true, false},
      {nullptr, "On", nullptr, true, true},
      {nullptr, " 1", nullptr, true, true},
      {nullptr, "yes", nullptr, true, false},
      {nullptr, "true", nullptr, true, false},
      {nullptr, "yes", "ON", true, true},
      {nullptr, "0", "1", true, true},
      {"0", nullptr, "1", false, true},
      {nullptr, nullptr, "2", true, false},
  };
  for (const Case& c : cases) {
    // All three entries are rewritten on every pass, with a null value unsetting the entry, so a
    // row never sees values left by the row before.
    SetOrUnset(kGlobbing, c.globbing);
    SetOrUnset(kScripted, c.scripted);
    SetOrUnset(kAll, c.all);
    SCOPED_TRACE(std::string("globbing=") + (c.globbing ? c.globbing : "(unset)") + " scripted=" +
                 (c.scripted ? c.scripted : "(unset)") + " all=" + (c.all ? c.all : "(unset)"));
    EXPECT_EQ(c.globbing_on, IsFeatureEnabled("Globbing", true));
    EXPECT_EQ(c.scripted_on, IsFeatureEnabled("ScriptedInput", false));
  }
}

TEST_F(FeatureFlagsTest, OnlyLowerCaseLettersAreUpperCasedInTheEntryName) {
  ::setenv("OSTREL_AGENT_MY-FEATURE_2", "on", 1);
  // Capitals, '-', '_' and digits reach the entry name unchanged.
  EXPECT_TRUE(IsFeatureEnabled("my-Feature_2", false));
  ::unsetenv("OSTREL_AGENT_MY-FEATURE_2");
  EXPECT_FALSE(IsFeatureEnabled("my-Feature_2", false));
}

TEST(VersionTextTest, FourDotSeparatedNumbersEndingWithTheBuildNumber) {
  std::string version = GetVersionString();
  std::vector<std::string> parts;
  boost::algorithm::split(parts, version, boost::algorithm::is_any_of("."));
  // The text must have four parts, each non-empty and all digits, and must equal the constants
  // joined with '.'.
  ASSERT_EQ(4u, parts.size()) << version;
  for (const std::string& part : parts)
    EXPECT_TRUE(!part.empty() && part.find_first_not_of("0123456789") == std::string::npos) << version;
  EXPECT_EQ(std::to_string(kVersionMajor) + "." + std::to_string(kVersionMinor) + "." +
                std::to_string(kVersionRevision) + "." + GetBuildNumberString(),
            version);
  EXPECT_EQ(std::to_string(kBuildNumber), GetBuildNumberString());
}

}  // namespace
