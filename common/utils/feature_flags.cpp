/*
 * Turns environment entries into on/off switches and builds the version text from the version
 * constants. Each feature maps to one entry: a fixed prefix followed by the upper-cased feature
 * name. The entry's text is trimmed and then compared without regard to case.
 */
#include "common/utils/feature_flags.h"

#include <boost/algorithm/string/predicate.hpp>
#include <boost/algorithm/string/trim.hpp>
#include <boost/format.hpp>
#include <cstdlib>

namespace {

std::string ReadTrimmedEnv(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  std::string text = value ? value : "";
  boost::algorithm::trim(text);
  return text;
}

std::string FeatureEnvName(const std::string& feature) {
  std::string name = "OSTREL_AGENT_";
  // Only 'a' to 'z' are upper-cased. Digits, '-', '_' and capitals pass through unchanged, so
  // "my-Feature_2" gives OSTREL_AGENT_MY-FEATURE_2.
  for (char c : feature) name += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  return name;
}

}  // namespace

bool IsEnvSwitchOn(const std::string& name) {
  std::string text = ReadTrimmedEnv(name);
  return text == "1" || boost::algorithm::iequals(text, "on");
}

bool IsFeatureEnabled(const std::string& feature, bool default_on) {
  std::string env_name = FeatureEnvName(feature);
  if (default_on) {
    std::string text = ReadTrimmedEnv(env_name);
    // An unset or empty entry, or any other text such as "false" or "00", keeps the feature on.
    return !(text == "0" || boost::algorithm::iequals(text, "off"));
  }
  return IsEnvSwitchOn(env_name) || IsEnvSwitchOn("OSTREL_AGENT_ALL_FEATURES_ENABLED");
}

const bool g_feature_scripted_input = IsFeatureEnabled("ScriptedInput", false);
const bool g_feature_globbing = IsFeatureEnabled("Globbing", true);

std::string GetBuildNumberString() { return std::to_string(kBuildNumber); }

std::string GetVersionString() {
  return (boost::format("%d.%d.%d.%s") % kVersionMajor % kVersionMinor % kVersionRevision %
          GetBuildNumberString())
      .str();
}
