// The INI syntax of every configuration text: the local "norvane.ini" with its @include files and the
// configuration that the server pushes. IniFileParser reads such text into a wide property tree
// (sections, "type|name" sub-sections under their type node, keys as leaves, retained comments as leaves
// keyed ";<number>"); WriteIniTree writes a tree back.
#pragma once

#include <boost/filesystem/path.hpp>
#include <boost/property_tree/ptree.hpp>
#include <cstdint>
#include <functional>
#include <istream>
#include <ostream>
#include <set>
#include <string>
#include <vector>

// Called with the text between the brackets of a section header; returns false to refuse the section
// and then fills the error text.
using SectionNameCheck = std::function<bool(const std::wstring& name, std::wstring& error)>;

bool CheckLocalSectionName(const std::wstring& name, std::wstring& error);
bool CheckServerSectionName(const std::wstring& name, std::wstring& error);
// The type and custom-name rules shared by both checks.
bool CheckSectionType(const std::wstring& name, std::wstring& error);

// The part before the last '.' of a section's custom name; empty when it has no '.'.
std::wstring GetSectionCustomName(const std::wstring& section_name);

// The largest configuration file that is read; a larger one is refused.
constexpr std::uint64_t kMaxConfigFileSize = 4 * 1024 * 1024;

// Reads a whole configuration file. The file is opened without blocking (a FIFO or a device in its place
// is refused, not waited on) and read only when it is a regular file of at most kMaxConfigFileSize bytes.
// Returns an empty text when read, else the reason ("Permission denied", "Not a regular file", ...).
std::wstring ReadConfigFile(const boost::filesystem::path& path, std::string& bytes);

// Decodes the UTF-8 bytes of a configuration file. Throws std::runtime_error ("Invalid character
// encountered on line N. UTF8 encoding is required.") for an invalid or cut-off byte sequence.
std::wstring DecodeConfigText(const std::string& bytes);

// Writes node as INI text; an empty name writes a whole tree.
void WriteIniTree(std::wostream& out, const boost::property_tree::wptree& node, const std::wstring& name);

// Reads one configuration text. Confined to one thread and one read; the only state shared between
// parsers is the process-wide counter that numbers retained comments.
class IniFileParser {
 public:
  IniFileParser() = default;
  IniFileParser(const IniFileParser&) = delete;
  IniFileParser& operator=(const IniFileParser&) = delete;

  // Reads the stream (wide characters decoded from UTF-8) to its end and replaces tree with what was read.
  // Bad lines are logged as warnings and skipped. Throws std::runtime_error when the stream stops on bytes
  // that are not valid UTF-8, and the file-system exception when an @include cannot be resolved; tree is
  // then left unchanged. check may be empty; it is referenced only during the call.
  void Parse(std::wistream& in, boost::property_tree::wptree& tree, const SectionNameCheck& check,
             bool keep_comments, bool allow_include);

  // The path of every @include line without a wildcard (also when the file could not be read) and the
  // pattern of every wildcard include.
  const std::set<std::wstring>& IncludedFiles() const { return included_files_; }

  // One text per included file that could not be opened, read or decoded (its content is then missing).
  const std::vector<std::wstring>& IncludeErrors() const { return include_errors_; }

  // Reads one included file with a fresh parser and merges it into target.
  void ReadIncludedFile(boost::property_tree::wptree& target, const boost::filesystem::path& path);

  static void MergeIncludedTree(boost::property_tree::wptree& target,
                                const boost::property_tree::wptree& source);

 private:
  void HandleLine(boost::property_tree::wptree& tree);
  void StartSection(boost::property_tree::wptree& tree, const std::wstring& name);
  bool SplitSectionName(const std::wstring& name, std::vector<std::wstring>& parts);
  void CloseSection();
  void ParseKey();
  void ParseDirective(boost::property_tree::wptree& tree);

  const SectionNameCheck* check_ = nullptr;
  bool keep_comments_ = false;
  bool allow_include_ = false;
  std::wistream* in_ = nullptr;
  std::uint64_t line_number_ = 0;
  std::wstring line_;
  boost::property_tree::wptree* section_ = nullptr;
  std::vector<boost::property_tree::wptree*> created_parents_;
  std::wstring section_name_;
  std::set<std::wstring> included_files_;
  std::vector<std::wstring> include_errors_;
};
