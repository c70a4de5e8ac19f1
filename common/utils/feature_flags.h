// Feature flags read from the process environment, and the release version of the programs.
#pragma once

#include <string>

// Version of this build.
constexpr int kVersionMajor = 2;
constexpr int kVersionMinor = 7;
constexpr int kVersionRevision = 0;
// Fixed by the build (cmake -DNORVANE_BUILD_NUMBER=<n>). Defined alone in build_number.cpp, so that the
// same objects can be linked into programs of another build number (the self-update tests do).
extern const int kBuildNumber;

// True when the environment entry `name`, trimmed of white space, is "1" or "on" in any case. An entry
// that is not set counts as the empty text.
bool IsEnvSwitchOn(const std::string& name);

// Reads OSTREL_AGENT_<FEATURE> (the feature name upper-cased). A feature on by default is switched off by
// "0" or "off"; one off by default is switched on by "1" or "on" in its own entry or in
// OSTREL_AGENT_ALL_FEATURES_ENABLED.
bool IsFeatureEnabled(const std::string& feature, bool default_on);

// The two flags of the agent, computed once during static initialisation (ScriptedInput first); later
// changes of the environment have no effect.
extern const bool g_feature_scripted_input;
extern const bool g_feature_globbing;

// The build number in plain decimal digits.
std::string GetBuildNumberString();

// "<major>.<minor>.<revision>.<build>".
std::string GetVersionString();
