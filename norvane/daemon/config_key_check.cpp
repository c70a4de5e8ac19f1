/*
 * Compares the local configuration tree with the keys the agent reads in each section, and
 * separately finds enabled collector sections that the current feature switches leave unused. A
 * section is addressed as [type] or [type|name]: under a type, a child that has children of its
 * own is a sub-section, and a child without them is a key of the plain section. Both searches
 * return lists, and the Warn functions log one warning per entry.
 */
#include "norvane/daemon/config_key_check.h"

#include <set>

#include "common/core/config_params.h"
#include "common/utils/logger.h"

namespace {

using KeyList = std::set<std::wstring>;

// The keys that every section may hold: how its local and server values merge.
const wchar_t kMergePriority[] = L"merge_priority";

// Keys of [server] and [server|<name>].
const KeyList kDestinationKeys = {L"hostname",
                                  L"port",
                                  L"ssl",
                                  L"ssl_accept_any",
                                  L"ssl_accept_any_trusted",
                                  L"ssl_cn",
                                  L"ssl_ca_path",
                                  L"ssl_fallback_to_os_ca_path",
                                  L"reconnect",
                                  L"compress",
                                  L"central_config",
                                  L"ipv",
                                  L"proto",
                                  L"filter",
                                  L"max_disk_buffer",
                                  L"password"};

// Keys that the event assembler reads from a collector section; the common sections supply defaults for
// all but the two filter expressions.
const KeyList kAssemblerCommonKeys = {L"tags", L"exclude_fields", L"parser", L"raw_syslog"};
// Filter expressions are read only from a collector's own section, so the common sections leave
// them out.
const KeyList kAssemblerOwnKeys = {L"whitelist", L"blacklist"};
// Keys of a file section for which the common sections supply defaults.
const KeyList kFileCommonKeys = {L"include", L"exclude", L"charset", L"event_marker"};

// The result is a set, so a key listed in more than one input appears once.
KeyList Union(std::initializer_list<const KeyList*> lists, std::initializer_list<const wchar_t*> more) {
  KeyList all(more.begin(), more.end());
  for (const KeyList* list : lists) all.insert(list->begin(), list->end());
  return all;
}

// The keys of a sub-section [type|name] that the agent reads, or null when it does not read such a
// section or its keys are not checked here.
const KeyList* SubSectionKeys(const std::wstring& type, const std::wstring& name) {
  // Built once, on the first call, and shared by every later lookup.
  static const KeyList filelog =
      Union({&kAssemblerCommonKeys, &kAssemblerOwnKeys, &kFileCommonKeys}, {L"directory", L"enabled"});
  static const KeyList journaldlog =
      Union({&kAssemblerCommonKeys, &kAssemblerOwnKeys}, {L"journal_files", L"fetch_fields", L"enabled"});
  static const KeyList scriptlog = Union({&kAssemblerCommonKeys, &kAssemblerOwnKeys},
                                         {L"script", L"event_marker", L"launch_interval", L"enabled"});
  // Common sections hold only defaults, so they lack a collector's own keys such as directory,
  // enabled and the filters.
  static const KeyList common_files = Union({&kAssemblerCommonKeys, &kFileCommonKeys}, {});
  // Named [server|name] sections get the destination keys without ssl_fips_mode, which only the
  // plain [server] allows.
  if (type == L"server") return &kDestinationKeys;
  if (type == L"filelog") return &filelog;
  if (type == L"journaldlog") return &journaldlog;
  if (type == L"scriptlog") return &scriptlog;
  // A [common|...] section with any other name returns null and is not checked.
  if (type == L"common") {
    if (name == L"global" || name == L"filelog") return &common_files;
    if (name == L"journaldlog" || name == L"scriptlog") return &kAssemblerCommonKeys;
  }
  return nullptr;
}

// The keys of a plain section [type], or null when the agent reads none.
const KeyList* PlainSectionKeys(const std::wstring& type) {
  static const KeyList server = Union({&kDestinationKeys}, {L"ssl_fips_mode"});
  static const KeyList storage = {L"max_disk_buffer", L"sync_mode"};
  static const KeyList logging = {L"debug_level", L"stats_period", L"smart_stats"};
  static const KeyList update = {L"auto_update", L"package_type"};
  if (type == L"server") return &server;
  if (type == L"storage") return &storage;
  if (type == L"logging") return &logging;
  if (type == L"update") return &update;
  return nullptr;
}

using Found = std::vector<std::pair<std::wstring, std::wstring>>;

// merge_priority is allowed in every section. The seen set is keyed by section and key joined by a
// newline, so a key repeated in the tree is reported once, and the pair "a","bc" stays distinct
// from "ab","c".
void Check(const std::wstring& section, const std::wstring& key, const KeyList& known,
           std::set<std::wstring>& seen, Found& unknown) {
  if (known.count(key) != 0 || key == kMergePriority) return;
  if (seen.insert(section + L"\n" + key).second) unknown.emplace_back(section, key);
}

}  // namespace

// Types that neither function knows produce no checks, so sections the agent does not read are
// never reported.
Found FindUnknownKeys(const Config::Tree& local) {
  Found unknown;
  std::set<std::wstring> seen;
  for (const auto& type : local) {
    const KeyList* plain = PlainSectionKeys(type.first);
    for (const auto& child : type.second) {
      // A child with children of its own is a sub-section; it is checked only if SubSectionKeys
      // knows the pair.
      if (!child.second.empty()) {
        if (const KeyList* known = SubSectionKeys(type.first, child.first)) {
          const std::wstring section = type.first + L"|" + child.first;
          for (const auto& key : child.second) Check(section, key.first, *known, seen, unknown);
        }
      } else if (plain != nullptr) {
        // [server|<name>] without keys and a [server] key without a value look alike: only the latter
        // can be told apart, by its value.
        if (type.first == L"server" && child.second.data().empty()) continue;
        // Reached only when the plain section has a key list.
        Check(type.first, child.first, *plain, seen, unknown);
      }
    }
  }
  return unknown;
}

void WarnUnknownKeys(const Config::Tree& local) {
  for (const auto& found : FindUnknownKeys(local)) {
    LOG_WARNG(L"Unknown key '" << found.second << L"' in section [" << found.first
                               << L"] of the local configuration; it is ignored.");
  }
}

namespace {

const ConfigBoolKeyParam kEnabledParam{L"enabled", true, 1};

bool Enabled(const std::wstring& section, const Config::Tree& keys) {
  return Config::ReadBool(kEnabledParam, keys, section, false);
}

// Several directories (";"-separated) or a wildcard.
bool NeedsGlobbing(const std::wstring& directory) {
  if (directory.find_first_of(L"*?") != std::wstring::npos) return true;
  int listed = 0;
  std::size_t start = 0;
  // Using <= gives the text after the last ';' its own turn; start then passes size and the loop
  // ends.
  while (start <= directory.size()) {
    std::size_t end = directory.find(L';', start);
    if (end == std::wstring::npos) end = directory.size();
    // A segment counts only if it has a character other than a space or tab before its end.
    if (directory.find_first_not_of(L" \t", start) < end) ++listed;
    start = end + 1;
  }
  return listed > 1;
}

}  // namespace

std::vector<SwitchedOffSection> FindSwitchedOffSections(const Config::Tree& tree,
                                                        const FeatureSwitches& switches) {
  std::vector<SwitchedOffSection> found;
  for (const auto& type : tree) {
    const bool scripts = type.first == L"scriptlog";
    const bool files = type.first == L"filelog";
    // Skips every type other than filelog and scriptlog, and those two as well when their switch
    // is on.
    if ((!scripts || switches.scriptedInput) && (!files || switches.globbing)) continue;
    for (const auto& child : type.second) {
      // Keys directly under the type are not collector sections.
      if (child.second.empty()) continue;
      const std::wstring section = type.first + L"|" + child.first;
      if (!Enabled(section, child.second)) continue;
      if (scripts) {
        found.push_back({section, L"Section [" + section +
                                      L"] is not used: scripts run only when the agent's environment has "
                                      L"OSTREL_AGENT_SCRIPTEDINPUT=1 (set in /etc/default/norvaned)."});
      } else if (NeedsGlobbing(child.second.get<std::wstring>(L"directory", L""))) {
        found.push_back(
            {section, L"Section [" + section +
                          L"] lists several directories or a wildcard in 'directory', which only "
                          L"the wildcard file collector reads; the agent's environment has switched "
                          L"it off (OSTREL_AGENT_GLOBBING=0 or off): remove that setting (in "
                          L"/etc/default/norvaned) to collect this section."});
      }
    }
  }
  return found;
}

void WarnSwitchedOffSections(const Config::Tree& tree, const FeatureSwitches& switches) {
  for (const auto& found : FindSwitchedOffSections(tree, switches)) LOG_WARNG(found.warning);
}
