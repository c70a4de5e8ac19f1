#include "common/core/config.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/filesystem/detail/utf8_codecvt_facet.hpp>
#include <boost/filesystem/operations.hpp>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <locale>
#include <sstream>

#include "common/utils/ini_file.h"
#include "common/utils/logger.h"
#include "common/utils/system_log.h"

namespace fs = boost::filesystem;

namespace {

const wchar_t kProductName[] = L"Dravik Ossaric Varnoth Agent";
const wchar_t kMergePriorityKey[] = L"merge_priority";
const wchar_t kMaskedValue[] = L"********";

struct SectionKey {
  const wchar_t* section;
  const wchar_t* key;
};

// Keys that only the local file may set.
const SectionKey kProtectedKeys[] = {
    {L"server", L"proto"},        {L"server", L"hostname"},       {L"server", L"port"},
    {L"server", L"ssl"},          {L"server", L"ssl_accept_any"}, {L"update", L"auto_update"},
    {L"update", L"package_type"}, {L"server", L"central_config"},
};

// Keys whose values are secrets, in plain and named sections of their type.
const SectionKey kSecretKeys[] = {
    {L"server", L"password"},
};

std::locale Utf8Locale() { return std::locale(std::locale::classic(), new fs::detail::utf8_codecvt_facet); }

std::wstring PathText(const fs::path& path) { return Utf8ToWide(path.string()); }

// A path as the file-system library writes it to a stream: in double quotes, '&' before '"' and '&'.
std::wstring QuotedPathText(const fs::path& path) {
  std::wstring out = L"\"";
  for (wchar_t c : PathText(path)) {
    if (c == L'"' || c == L'&') out += L'&';
    out += c;
  }
  return out + L"\"";
}

const Config::Tree* FindFirstChild(const Config::Tree& node, const std::wstring& key) {
  for (const auto& child : node) {
    if (child.first == key) return &child.second;
  }
  return nullptr;
}

Config::Tree* FindFirstChild(Config::Tree& node, const std::wstring& key) {
  for (auto& child : node) {
    if (child.first == key) return &child.second;
  }
  return nullptr;
}

void RemoveCommentsFrom(Config::Tree& node) {
  for (auto it = node.begin(); it != node.end();) {
    if (!it->first.empty() && it->first[0] == L';') {
      it = node.erase(it);
    } else {
      if (!it->second.empty()) RemoveCommentsFrom(it->second);
      ++it;
    }
  }
}

void MaskSecrets(const std::wstring& type, Config::Tree& section) {
  for (auto& child : section) {
    if (!child.second.empty()) {
      MaskSecrets(type, child.second);
    } else if (!child.second.data().empty() && Config::IsSecretKey(type, child.first)) {
      child.second.data() = kMaskedValue;
    }
  }
}

}  // namespace

Config::Config(const fs::path& local_file, const UTF8String& server_text) {
  Tree local;
  local_file_error_ = ReadLocalFile(local_file, local, included_files_);
  local_tree_ = local;
  Tree server;
  ParseText(server_text, server);
  RemoveProtectedKeys(server);
  MergeTree(local, server, true);
  tree_.swap(local);
}

Config::Config(const UTF8String& text) { ParseText(text, tree_); }

Config::Config(const fs::path& local_file) {
  local_file_error_ = ReadLocalFile(local_file, tree_, included_files_);
  local_tree_ = tree_;
}

std::wstring Config::ReadLocalFile(const fs::path& path, Tree& tree, std::set<std::wstring>& included) {
  std::string bytes;
  const std::wstring reason = ReadConfigFile(path, bytes);
  if (!reason.empty()) {
    std::wstring message = L"Cannot open config file: " + PathText(path) + L". " + reason;
    ReportToSystemLog(message.c_str());
    LOG_ERROR(message);
    tree.clear();
    return message;
  }
  LOG_TRACE(L"Reading configuration from: " << PathText(path));
  try {
    std::wistringstream in(DecodeConfigText(bytes));
    IniFileParser parser;
    parser.Parse(in, tree, CheckLocalSectionName, false, true);
    included = parser.IncludedFiles();
    if (!parser.IncludeErrors().empty()) return parser.IncludeErrors().front();
    return std::wstring();
  } catch (const std::exception& e) {
    std::wstring message = L"Cannot parse config from " + PathText(path) + L". " + Utf8ToWide(e.what());
    ReportToSystemLog(message.c_str());
    LOG_ERROR(message << L"\n\n            ERROR! Cannot read configuration file. Please make sure that "
                         L"congif.ini is correct and encoded in UTF8 format.\n");
    tree.clear();
    return message;
  }
}

void Config::ParseText(const UTF8String& text, Tree& tree) {
  try {
    std::wistringstream in(Utf8ToWide(text));
    IniFileParser parser;
    parser.Parse(in, tree, CheckServerSectionName, true, false);
  } catch (const std::exception& e) {
    LOG_ERROR(L"Cannot parse configuration text. " << Utf8ToWide(e.what()));
    tree.clear();
  }
}

void Config::RemoveProtectedKeys(Tree& tree) {
  for (const auto& protected_key : kProtectedKeys) {
    Tree* section = FindFirstChild(tree, protected_key.section);
    if (section == nullptr || FindFirstChild(*section, protected_key.key) == nullptr) continue;
    LOG_WARNG(L"Config key [" << protected_key.section << L"]." << protected_key.key
                              << L" received from server will be ignored.");
    section->erase(protected_key.key);
  }
}

void Config::MergeTree(Tree& target, const Tree& source, bool overwrite) {
  for (const auto& child : source) {
    Tree* target_child = FindFirstChild(target, child.first);
    if (target_child == nullptr) {
      target_child = &target.push_back(std::make_pair(child.first, Tree(child.second.data())))->second;
    } else if (overwrite) {
      target_child->data() = child.second.data();
    }
    if (child.second.empty()) continue;
    const Tree* priority = FindFirstChild(child.second, kMergePriorityKey);
    if (priority == nullptr)
      priority = FindFirstChild(static_cast<const Tree&>(*target_child), kMergePriorityKey);
    MergeTree(*target_child, child.second, priority == nullptr || priority->data() != L"agent");
  }
}

void Config::RemoveComments() { RemoveCommentsFrom(tree_); }

bool Config::IsSecretKey(const std::wstring& section_type, const std::wstring& key) {
  for (const auto& secret : kSecretKeys) {
    if (section_type == secret.section && key == secret.key) return true;
  }
  return false;
}

void Config::DumpEffectiveConfig(const fs::path& path) const {
  try {
    boost::system::error_code ec;
    fs::file_status status = fs::status(path, ec);
    if (!ec && status.type() != fs::file_not_found) {
      fs::permissions(path, fs::owner_write | fs::group_write);
    }
    std::wofstream file;
    file.imbue(Utf8Locale());
    file.open(path.c_str(), std::ios::out | std::ios::trunc);
    if (!file.is_open()) {
      int error = errno;
      LOG_WARNG(L"Cannot open " << PathText(path) << L" file for write operation. "
                                << NarrowToWide(std::strerror(error)));
    } else {
      file << L"; Dynamic file representing the effective configuration of " << kProductName
           << L" (merged server-side and client-side configuration)\n"
           << std::flush;
      file << L";     DO NOT EDIT THIS FILE BY HAND -- YOUR CHANGES WILL BE OVERWRITTEN\n" << std::flush;
      file << L"; Creation time: "
           << Utf8ToWide(
                  boost::posix_time::to_iso_extended_string(boost::posix_time::microsec_clock::local_time()))
           << L"\n"
           << std::flush;
      Tree shown = tree_;
      for (auto& section : shown) MaskSecrets(section.first, section.second);
      WriteIniTree(file, shown, std::wstring());
      LOG_TRACE(L"The current effective configuration is dumped into file " << PathText(path));
    }
    fs::permissions(path, fs::owner_read | fs::group_read | fs::others_read);
    file.close();
  } catch (const std::exception& e) {
    LOG_ERROR(L"Cannot write config to " << QuotedPathText(path) << L". " << Utf8ToWide(e.what()));
  }
}
