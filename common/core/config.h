// The agent's configuration as one wide-character tree: the local "norvane.ini" with its @include files,
// overlaid by the configuration text that the server pushed (without the keys that only the local file
// may set). Built whole by a constructor, then only read: concurrent const access is safe.
#pragma once

#include <boost/filesystem/path.hpp>
#include <boost/property_tree/ptree.hpp>
#include <cstdint>
#include <set>
#include <string>

#include "common/core/config_params.h"
#include "common/utils/text_conv.h"

class Config {
 public:
  using Tree = boost::property_tree::wptree;

  // The configuration of one pass: the local file merged with the server text. Never throws for a missing
  // or broken local file or for bad server text; a local file that could not be read whole is reported by
  // LocalFileError, so that a caller holding an earlier configuration can keep it.
  Config(const boost::filesystem::path& local_file, const UTF8String& server_text);
  // INI text alone, read with the rules for server text.
  explicit Config(const UTF8String& text);
  // The local file alone.
  explicit Config(const boost::filesystem::path& local_file);
  // A literal could be either a path or text: say which.
  explicit Config(const char*) = delete;

  const Tree& GetTree() const { return tree_; }
  // What the local file and its includes hold, before the server text was merged in; empty for a
  // configuration made from text.
  const Tree& GetLocalTree() const { return local_tree_; }
  const std::set<std::wstring>& GetIncludedFiles() const { return included_files_; }

  // Empty when the local file and every file it includes were read; otherwise why they were not (the
  // configuration then lacks what they hold).
  const std::wstring& LocalFileError() const { return local_file_error_; }

  void RemoveComments();

  // Writes the effective-configuration file (mode 0444) with secret values masked. Logs and swallows
  // every failure.
  void DumpEffectiveConfig(const boost::filesystem::path& path) const;

  // Typed getters; none throws. An empty sub-section name means the plain section.
  std::wstring GetString(const std::wstring& sub_section, const ConfigStringParam& param) const;
  bool GetBool(const std::wstring& sub_section, const ConfigBoolParam& param) const;
  std::int32_t GetInt(const std::wstring& sub_section, const ConfigIntParam& param) const;
  bool HasParam(const std::wstring& sub_section, const ConfigBoolParam& param) const;
  static bool ReadBool(const ConfigBoolKeyParam& param, const Tree& section, const std::wstring& display_name,
                       bool log);

  // Reads the local file with its includes into tree and included; returns the error text (empty on
  // success), after which tree is empty or lacks what could not be read.
  static std::wstring ReadLocalFile(const boost::filesystem::path& path, Tree& tree,
                                    std::set<std::wstring>& included);
  // Reads server-style INI text (comments kept, custom names may hold '.', no @include).
  static void ParseText(const UTF8String& text, Tree& tree);
  static void RemoveProtectedKeys(Tree& tree);
  // Overlays source on target; see the "merge_priority" key.
  static void MergeTree(Tree& target, const Tree& source, bool overwrite);

  // True for keys whose values are secrets: never logged, masked in the effective-configuration file.
  static bool IsSecretKey(const std::wstring& section_type, const std::wstring& key);

 private:
  Tree tree_;
  Tree local_tree_;
  std::set<std::wstring> included_files_;
  std::wstring local_file_error_;
};
