// Warns about keys of the local configuration that no part of the agent reads, such as a misspelled
// "incldue" in a [filelog|<name>] section, which would otherwise be ignored without a word.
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
