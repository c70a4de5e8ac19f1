// Warns about keys of the local configuration that no part of the agent reads, such as a misspelled
// "incldue" in a [filelog|<name>] section, and about sections that a feature switch of the agent's
// environment turns off, which would otherwise be ignored without a word.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "common/core/config.h"

// The (section, key) pairs of the local tree that the agent does not know, in tree order and each once;
// the section as written in the file, for example "filelog|web". Covers the sections [server],
// [server|<name>], [storage], [logging], [update], [filelog|<name>], [journaldlog|<name>],
// [scriptlog|<name>] and the [common|<name>] sections that collectors read. [parser|<name>] sections are
// left out: their keys depend on the parser they derive from, and the parser manager reports the options
// that a definition does not use.
std::vector<std::pair<std::wstring, std::wstring>> FindUnknownKeys(const Config::Tree& local);

// Logs one warning for each pair of FindUnknownKeys.
void WarnUnknownKeys(const Config::Tree& local);

// The feature switches the agent was started with (OSTREL_AGENT_GLOBBING, OSTREL_AGENT_SCRIPTEDINPUT).
struct FeatureSwitches {
  bool globbing = true;
  bool scriptedInput = false;
};

// A section that does nothing because a switch is off, and the warning that says which switch enables it.
struct SwitchedOffSection {
  std::wstring section;  // as written in the file, for example "scriptlog|disk"
  std::wstring warning;
};

// The sections of the configuration (local and server-pushed) that a switch turns off, in tree order:
// [scriptlog|<name>] while ScriptedInput is off, and [filelog|<name>] whose "directory" lists several
// directories or holds a wildcard while Globbing is off (only the wildcard file collector reads those).
// Sections with "enabled" set to no are left out.
std::vector<SwitchedOffSection> FindSwitchedOffSections(const Config::Tree& tree,
                                                        const FeatureSwitches& switches);

// Logs the warning of each section of FindSwitchedOffSections.
void WarnSwitchedOffSections(const Config::Tree& tree, const FeatureSwitches& switches);
